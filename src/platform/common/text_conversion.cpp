#include "platform/common/text_conversion.h"

#include <iterator>

#include <boost/locale/utf.hpp>

namespace Velun {

namespace {

// Decodes code point by code point. After an invalid or truncated sequence only its first unit is
// dropped and decoding resumes at the next one, so a valid character right after a broken
// sequence is kept (a plain skip would also swallow the unit that revealed the break).
template <class To, class From>
std::basic_string<To> convert(std::basic_string_view<From> text) {
  namespace utf = boost::locale::utf;
  std::basic_string<To> out;
  out.reserve(text.size());
  auto inserter = std::back_inserter(out);
  const From* p = text.data();
  const From* const end = p + text.size();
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
