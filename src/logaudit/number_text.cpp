/*
 * Reads numbers with strtoll and strtoull, giving no value on overflow or leftover characters.
 */
#include "logaudit/number_text.h"

#include <cerrno>
#include <cstdlib>

namespace LogAudit {

std::optional<std::int64_t> parseDecimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // strtoll would skip a leading blank by itself, hence the explicit tests.
  if (errno != 0 || end != text.c_str() + text.size() || text[0] == ' ' || text[0] == '\t') return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parseNumberWithBase(const std::string& text) {
  // strtoull accepts a minus sign and wraps, turning "-1" into the largest value.
  if (text.empty() || text[0] == '-' || text[0] == ' ' || text[0] == '\t') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

}  // namespace LogAudit
