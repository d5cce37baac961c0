/*
 * Converts security identifiers between packed bytes and text, with one layout behind every
 * function: revision byte, count byte, six authority bytes with the highest first, then four bytes
 * per sub-authority in the machine's own order. The readers check revision and count before
 * touching the rest, and an invalid input gives an empty text or a length of 0. The parser splits
 * the text at its dashes, sizes the result from the number of parts and gives no value if one part
 * fails. For example, "S-1-5-32-544" has two sub-authorities and so takes 8 + 4 * 2 = 16 bytes.
 */
#include "win/sim/security/sid.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "win/security.h"

namespace win::sim {

namespace {

DWORD subAuthority(const BYTE* sid, int index) {
  DWORD value = 0;
  std::memcpy(&value, sid + 8 + 4 * index, sizeof(value));
  return value;
}

}  // namespace

bool isValidSidBytes(const void* sid) {
  if (sid == nullptr) return false;
  const auto* bytes = static_cast<const BYTE*>(sid);
  // Only the first two bytes are looked at, so the caller must make sure that the length they
  // announce is readable.
  return bytes[0] == SID_REVISION && bytes[1] <= SID_MAX_SUB_AUTHORITIES;
}

DWORD sidByteLength(const void* sid) { return isValidSidBytes(sid) ? 8u + 4u * static_cast<const BYTE*>(sid)[1] : 0u; }

std::string sidText(const void* sid) {
  if (!isValidSidBytes(sid)) return {};
  const auto* bytes = static_cast<const BYTE*>(sid);
  std::uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | bytes[2 + i];
  std::string text = "S-1-";
  if (authority >> 32) {
    char hex[20];
    std::snprintf(hex, sizeof(hex), "0x%012llX", static_cast<unsigned long long>(authority));
    text += hex;
  } else {
    text += std::to_string(authority);
  }
  for (int i = 0; i < bytes[1]; ++i) {
    text += '-';
    text += std::to_string(subAuthority(bytes, i));
  }
  return text;
}

std::optional<SidBytes> sidFromText(std::string_view text) {
  if (text.size() < 4 || std::toupper(static_cast<unsigned char>(text[0])) != 'S' || text[1] != '-')
    return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 2;
  while (true) {
    const std::size_t dash = text.find('-', start);
    // Empty parts are kept, so "S-1-5-" ends in an empty part that number() refuses.
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // The size test comes first because parts.size() - 2 would wrap around for a single part.
  if (parts.size() < 2 || parts[0] != "1" || parts.size() - 2 > SID_MAX_SUB_AUTHORITIES) return std::nullopt;
  auto number = [](std::string_view part, int base, std::uint64_t& value) {
    if (part.empty()) return false;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value, base);
    // Requiring the end of the part refuses trailing characters such as "5x"; a value too large
    // for 64 bits arrives as an error.
    return error == std::errc() && end == part.data() + part.size();
  };
  std::uint64_t authority = 0;
  const bool hex = parts[1].size() > 2 && parts[1][0] == '0' && (parts[1][1] == 'x' || parts[1][1] == 'X');
  if (!number(hex ? parts[1].substr(2) : parts[1], hex ? 16 : 10, authority) || authority >> 48) return std::nullopt;
  SidBytes sid(8 + 4 * (parts.size() - 2));
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(parts.size() - 2);
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
  for (std::size_t i = 2; i < parts.size(); ++i) {
    std::uint64_t value = 0;
    if (!number(parts[i], 10, value) || value > 0xFFFFFFFFull) return std::nullopt;
    const auto word = static_cast<DWORD>(value);
    std::memcpy(sid.data() + 8 + 4 * (i - 2), &word, sizeof(word));
  }
  return sid;
}

}  // namespace win::sim
