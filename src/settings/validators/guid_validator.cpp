/*
 * Checks the text form of a GUID by length, strips the braces and then tests each position for a
 * digit or a dash.
 */
#include "settings/validators/guid_validator.h"

#include <string_view>

namespace Velun {

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hexadecimal digits joined by "-"; what follows the 36th character is not examined.
bool isCanonicalUuid(std::string_view text) {
  // Stripping can leave fewer than 36 characters, so the length is tested again before indexing.
  if (text.size() < 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

}  // namespace

void GUIDValidator::validate() {
  std::string_view text(value_);
  // The size test comes first because front() and back() are undefined on an empty view.
  const bool braced = text.size() >= 2 && text.front() == '{' && text.back() == '}';
  if (text.size() < (braced ? 38u : 36u)) throw ValidationException("Invalid GUID/UUID");
  if (!text.empty() && text.front() == '{') text.remove_prefix(1);
  if (!text.empty() && text.back() == '}') text.remove_suffix(1);
  if (!isCanonicalUuid(text)) throw ValidationException("Invalid GUID/UUID");
}

}  // namespace Velun
