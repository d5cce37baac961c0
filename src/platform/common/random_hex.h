// Random bytes from the cryptographic library, written as upper-case hexadecimal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Velun {

// count random bytes as 2 x count upper-case hexadecimal digits; empty when the generator fails
// or the count does not fit a signed 32-bit number (both logged).
std::string genRandHexString(std::size_t count);

// Bytes as upper-case hexadecimal, high nibble first.
std::string toUpperHex(const unsigned char* bytes, std::size_t count);
inline std::string toUpperHex(std::string_view bytes) {
  return toUpperHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The value of one hexadecimal digit of either case; -1 for any other character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace Velun
