/*
 * Turns decimal text into a 32-bit number and tests it against optional inclusive bounds.
 */
#include "settings/validators/number_validator.h"

#include <limits>

namespace Velun {

std::optional<std::uint32_t> parseUnsigned32(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Reached with nothing left for an empty text and for a sign alone.
  if (i == text.size()) return std::nullopt;
  std::uint64_t number = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit sum from overflowing, however long the text is.
    if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  const auto value = static_cast<std::uint32_t>(number);
  // "-1" gives 4294967295, so under bounds 0 to 4 it fails as out of bounds, not as a non-number.
  return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

void NumberValidatorBase::validate() {
  const auto number = parseUnsigned32(value_);
  if (!number) throw ValidationException("Value is not a number");
  if (bounded_ && (*number < minimum_ || *number > maximum_)) {
    throw ValidationException("Number not in bounds. The valid range is:" + std::to_string(minimum_) + " <=  x  <= " +
                              std::to_string(maximum_));
  }
}

}  // namespace Velun
