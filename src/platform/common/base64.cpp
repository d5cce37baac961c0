/*
 * Encodes three bytes as four characters of six bits each, and reverses it. Decoding checks the
 * length, then the padding, then each character through a lookup table built at compile time;
 * errors leave as exceptions, so no partial result is returned.
 */
#include "platform/common/base64.h"

#include <array>
#include <cstdint>

#include <boost/archive/iterators/dataflow_exception.hpp>

namespace Velun {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Cannot clash with a decoded value, since those run from 0 to 63.
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> decodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto sextets = decodeTable();

[[noreturn]] void fail(boost::archive::iterators::dataflow_exception::exception_code code) {
  throw boost::archive::iterators::dataflow_exception(code);
}

std::uint32_t sextet(char c) {
  // The cast keeps the index within 0 to 255 even where char is signed.
  const std::uint8_t value = sextets[static_cast<unsigned char>(c)];
  if (value == invalid) fail(boost::archive::iterators::dataflow_exception::invalid_base64_character);
  return value;
}

// Only the last one or two characters may be padding; a "=" elsewhere would otherwise decode as
// zero bits and silently corrupt the result.
std::size_t paddingOf(std::string_view text) {
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // In "A===" two signs count as padding and the third is found here.
  if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) {
    fail(boost::archive::iterators::dataflow_exception::invalid_base64_character);
  }
  return padding;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // For "Man" the group is 0x4D616E, whose six-bit parts 19, 22, 5 and 46 give "TWFu".
    const std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[group >> 18]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(alphabet[(group >> 6) & 0x3F]);
    out.push_back(alphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes are left, and missing ones count as zero: "M" gives 0x4D0000, so 19 and 16,
  // written "TQ==".
  if (rest > 0) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[group >> 18]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) fail(boost::archive::iterators::dataflow_exception::invalid_conversion);
  // Must come before the loop, which takes any "=" as zero bits.
  const std::size_t padding = paddingOf(text);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    // Padding decodes as "A" (zero bits); its bytes are dropped below.
    for (std::size_t k = 0; k < 4; ++k) group = group << 6 | (text[i + k] == '=' ? 0 : sextet(text[i + k]));
    out.push_back(static_cast<char>(group >> 16));
    out.push_back(static_cast<char>((group >> 8) & 0xFF));
    out.push_back(static_cast<char>(group & 0xFF));
  }
  // "TQ==" decoded to 0x4D, 0, 0; its two padding characters remove two bytes and leave "M".
  out.erase(out.size() - std::min(padding, out.size()));
  return out;
}

}  // namespace Velun
