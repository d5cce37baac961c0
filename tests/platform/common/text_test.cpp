// HTML escaping, byte sizes and UTF-8/UTF-16 conversion.
#include <gtest/gtest.h>

#include "platform/common/byte_size.h"
#include "platform/common/html.h"
#include "platform/common/text_conversion.h"

namespace Velun {
namespace {

TEST(HtmlTest, EscapesMarkupCharacters) {
  EXPECT_EQ(htmlEscape("<a href=\"x\">50% & 'more'</a>"),
            "&lt;a href=&quot;x&quot;&gt;50&#37; &amp; &#39;more&#39;&lt;/a&gt;");
  EXPECT_EQ(htmlEscapeText("'", false), "'");
  EXPECT_EQ(htmlEscapeText("it's <b>", true), "it&#39;s &lt;b&gt;");
  EXPECT_EQ(htmlEscape("pl\xC3\xA4in"), "pl\xC3\xA4in");
}

TEST(ByteSizeTest, WritesFourSignificantDigitsAndUnit) {
  struct Case {
    double bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0B"},         {0.5, "<1B"},          {-5, "-5B"},
      {1, "1B"},         {1023, "1023B"},       {1024, "1kB"},
      {1536, "1.5kB"},   {1048575, "1024kB"},   {1e6, "976.6kB"},
      {1048576, "1MB"},  {5.5 * 1073741824.0, "5.5GB"}, {1099511627776.0, "1TB"},
      {1125899906842624.0, "1PB"}, {1152921504606846976.0, "1EB"},
      {1180591620717411303424.0, "1ZB"}, {1180591620717411303424.0 * 2048, "2048ZB"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatByteSize(c.bytes), c.text) << c.bytes;
}

TEST(TextConversionTest, ConvertsBetweenUtf8AndUtf16) {
  const std::string narrow = "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";  // A, a-umlaut, euro, emoji
  const std::u16string wide = u"A\u00e4\u20ac\U0001F600";
  EXPECT_EQ(toWide(narrow), wide);
  EXPECT_EQ(wide.size(), 5u);  // the emoji is a surrogate pair
  EXPECT_EQ(toNarrow(wide), narrow);
  EXPECT_EQ(toWide(""), u"");
}

TEST(TextConversionTest, SkipsInvalidSequences) {
  EXPECT_EQ(toWide("a\xFF" "b\xC3"), u"ab");         // invalid byte, truncated sequence
  EXPECT_EQ(toWide("a\xED\xA0\x80" "b"), u"ab");     // an encoded surrogate is no character
  // The character right after a broken sequence is kept.
  EXPECT_EQ(toWide("caf\xE9 ok \xE2\x82" "b"), u"caf ok b");
  EXPECT_EQ(toNarrow(std::u16string(u"a") + char16_t(0xD800) + u"b" + char16_t(0xDC00) + u"c"), "abc");
}

// Long ASCII texts are taken several units at a time: a character of another kind, a broken
// sequence or a lone surrogate anywhere (at every place of the first chunks and of the last) is
// still converted or skipped as in a short text.
TEST(TextConversionTest, LongTextsWithOtherUnitsAnywhere) {
  const std::string ascii = "The quick brown fox jumps over the lazy dog 0123456789\x7F";
  const std::u16string wideAscii(ascii.begin(), ascii.end());  // unit for unit
  EXPECT_EQ(toWide(ascii), wideAscii);
  EXPECT_EQ(toNarrow(wideAscii), ascii);
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    const std::string narrow = ascii.substr(0, at) + "\xC3\xA4\xE2\x82\xAC" + ascii.substr(at);
    const std::u16string wide = wideAscii.substr(0, at) + u"\u00e4\u20ac" + wideAscii.substr(at);
    EXPECT_EQ(toWide(narrow), wide) << at;
    EXPECT_EQ(toNarrow(wide), narrow) << at;
    EXPECT_EQ(toWide(ascii.substr(0, at) + "\xFF" + ascii.substr(at)), wideAscii) << at;
    EXPECT_EQ(toNarrow(wideAscii.substr(0, at) + char16_t(0xDC00) + wideAscii.substr(at)), ascii) << at;
  }
}

}  // namespace
}  // namespace Velun
