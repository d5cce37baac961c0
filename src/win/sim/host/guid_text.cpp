/*
 * Converts GUIDs to braced upper-case text and parses them back; parsing returns nullopt for a
 * wrong length, dash or digit.
 */
#include "win/sim/host/guid_text.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace win::sim {

std::string guidText(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

std::optional<GUID> guidFromText(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  auto hex = [&text](std::size_t at, std::size_t digits, auto& out) {
    std::uint64_t value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      // Checked first because from_chars stops at a bad character and keeps what it has: 1G would
      // read as 1.
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    std::from_chars(text.data() + at, text.data() + at + digits, value, 16);
    out = static_cast<std::remove_reference_t<decltype(out)>>(value);
    return true;
  };
  GUID guid{};
  bool ok = hex(0, 8, guid.Data1) && hex(9, 4, guid.Data2) && hex(14, 4, guid.Data3);
  // Two digits per byte, stepping over the dash at 23: i = 1 reads at 21, i = 2 at 24 and i = 7 at
  // 34.
  for (std::size_t i = 0; i < 8 && ok; ++i) ok = hex(i < 2 ? 19 + 2 * i : 24 + 2 * (i - 2), 2, guid.Data4[i]);
  if (!ok) return std::nullopt;
  return guid;
}

}  // namespace win::sim
