#include "platform/common/text_conversion.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

#include <boost/locale/utf.hpp>

namespace Velun {

namespace {

// How many units the text begins with that are ASCII: eight bytes at a time, each unit's bits
// above the seven of ASCII tested at once.
template <class From>
std::size_t asciiPrefix(std::basic_string_view<From> text) {
  constexpr std::size_t perWord = 8 / sizeof(From);
  constexpr std::uint64_t unitMask = sizeof(From) == 1 ? 0x80 : 0xFF80;
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < perWord; ++i) mask |= unitMask << (i * 8 * sizeof(From));
  std::size_t at = 0;
  for (; at + perWord <= text.size(); at += perWord) {
    std::uint64_t units;
    std::memcpy(&units, text.data() + at, 8);
    if ((units & mask) != 0) break;
  }
  while (at < text.size() && static_cast<std::make_unsigned_t<From>>(text[at]) < 0x80) ++at;
  return at;
}

// Decodes code point by code point. After an invalid or truncated sequence only its first unit is
// dropped and decoding resumes at the next one, so a valid character right after a broken
// sequence is kept (a plain skip would also swallow the unit that revealed the break).
template <class To, class From>
std::basic_string<To> convert(std::basic_string_view<From> text) {
  namespace utf = boost::locale::utf;
  // The ASCII part, which is most of what the system's texts hold (an event record's XML, its
  // names), unit for unit; the decoder takes over at the first other unit.
  const std::size_t ascii = asciiPrefix(text);
  std::basic_string<To> out(ascii, To{});
  out.reserve(text.size());
  To* const copied = out.data();
  for (std::size_t i = 0; i < ascii; ++i) copied[i] = static_cast<To>(text[i]);
  auto inserter = std::back_inserter(out);
  const From* p = text.data() + ascii;
  const From* const end = text.data() + text.size();
  while (p != end) {
    const From* const start = p;
    const utf::code_point c = utf::utf_traits<From>::decode(p, end);
    if (c == utf::illegal || c == utf::incomplete) {
      p = start + 1;
      continue;
    }
    utf::utf_traits<To>::encode(c, inserter);
  }
  return out;
}

}  // namespace

std::u16string toWide(std::string_view text) { return convert<char16_t>(text); }

std::string toNarrow(std::u16string_view text) { return convert<char>(text); }

}  // namespace Velun
