// HTML escaping, byte sizes and UTF-8/UTF-16 conversion.
#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <random>
#include <utility>

#include "platform/common/byte_size.h"
#include "platform/common/html.h"
#include "platform/common/text_conversion.h"
#include "win/sim/host/text.h"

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

// A name the system gave must open the same object again, whatever it holds: a byte that is no
// UTF-8 crosses as the lone surrogate U+DC00 + byte, another lone surrogate as its generalised
// three-byte form, and each comes back as it was. A valid character right after a broken
// sequence stays that character.
TEST(TextConversionTest, BytesThatAreNoUtf8AndLoneSurrogatesCrossUnchanged) {
  const auto units = [](std::initializer_list<char16_t> list) { return std::u16string(list); };
  const std::pair<std::string, std::u16string> cases[] = {
      {"a\xFF" "b\xC3", units({u'a', 0xDCFF, u'b', 0xDCC3})},  // invalid byte, truncated sequence
      {"caf\xE9 ok \xE2\x82" "b", u"caf" + units({0xDCE9}) + u" ok " + units({0xDCE2, 0xDC82, u'b'})},
      {"\xC0\xAF\xE0\x80\xAF", units({0xDCC0, 0xDCAF, 0xDCE0, 0xDC80, 0xDCAF})},  // overlong "/"
      {"\xF4\x90\x80\x80", units({0xDCF4, 0xDC90, 0xDC80, 0xDC80})},              // above U+10FFFF
      {"\x80\xBF", units({0xDC80, 0xDCBF})},                                      // stray continuations
      // A lone surrogate in its three-byte form is that surrogate...
      {"a\xED\xA0\x80" "b", units({u'a', 0xD800, u'b'})},
      {"\xED\xBF\xBF", units({0xDFFF})},
      {"\xED\xA0\x80\xED\xA0\x81", units({0xD800, 0xD801})},
      // ... but U+DC80..U+DCFF always stand for bytes, and two halves that would pair name
      // another character: their bytes cross one by one.
      {"\xED\xB3\xBF", units({0xDCED, 0xDCB3, 0xDCBF})},
      {"\xED\xA0\x80\xED\xB0\x80", units({0xDCED, 0xDCA0, 0xDC80, 0xDC00})},
      {"\xED\xA0\x80\xFF", units({0xDCED, 0xDCA0, 0xDC80, 0xDCFF})},
      {"\xED\xA0\x80\xED\xB3\xBF", units({0xDCED, 0xDCA0, 0xDC80, 0xDCED, 0xDCB3, 0xDCBF})},
      {"\xED\xA0\x80\xF0\x9F\x98\x80", units({0xD800, 0xD83D, 0xDE00})},
  };
  for (const auto& [narrow, wide] : cases) {
    EXPECT_EQ(toWide(narrow), wide) << narrow;
    EXPECT_EQ(toNarrow(wide), narrow) << narrow;
  }
  // A pair is one character; a surrogate without its partner keeps its three bytes.
  EXPECT_EQ(toNarrow(units({u'a', 0xD800, u'b', 0xDC00, u'c'})), "a\xED\xA0\x80" "b\xED\xB0\x80" "c");
  EXPECT_EQ(toNarrow(units({0xD800, 0xDC00})), "\xF0\x90\x80\x80");
  EXPECT_EQ(toNarrow(units({0xDBFF})), "\xED\xAF\xBF");
}

// Any bytes cross to UTF-16 and back unchanged, and the host opens the same bytes by the units
// (its own conversion of a file name agrees); units without U+DC80..U+DCFF cross to UTF-8 and back
// unchanged.
TEST(TextConversionTest, AnyBytesAndAnyUnitsComeBackAsTheyWere) {
  std::mt19937 random(20240105);
  const unsigned char likely[] = {0x80, 0xBF, 0xC2, 0xC3, 0xE0, 0xE4, 0xED, 0xEF, 0xF0, 0xF4, 0xFF, 0xA0, 0xB3, 'a'};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes(random() % 24, '\0');
    for (char& c : bytes) {
      c = static_cast<char>(random() % 2 == 0 ? likely[random() % sizeof likely] : random() % 256);
    }
    const std::u16string wide = toWide(bytes);
    ASSERT_EQ(toNarrow(wide), bytes) << round;
    ASSERT_EQ(win::sim::fileNameTo8(wide), bytes) << round;
  }
  const char16_t likelyUnits[] = {0xD800, 0xDBFF, 0xDC00, 0xDC7F, 0xDD00, 0xDFFF, 0xE000, 0xFFFF, 0x7F, 0x80, 0x7FF, u'a'};
  for (int round = 0; round < 20000; ++round) {
    std::u16string units(random() % 12, u'\0');
    for (char16_t& unit : units) {
      unit = random() % 2 == 0 ? likelyUnits[random() % std::size(likelyUnits)] : static_cast<char16_t>(random());
      if (unit >= 0xDC80 && unit <= 0xDCFF) unit = u'b';
    }
    ASSERT_EQ(toWide(toNarrow(units)), units) << round;
  }
}

// Long ASCII texts are taken several units at a time: a character of another kind, a broken
// sequence or a lone surrogate anywhere (at every place of the first chunks and of the last) is
// still converted as in a short text.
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
    const std::u16string escaped = wideAscii.substr(0, at) + char16_t(0xDCFF) + wideAscii.substr(at);
    EXPECT_EQ(toWide(ascii.substr(0, at) + "\xFF" + ascii.substr(at)), escaped) << at;
    EXPECT_EQ(toNarrow(escaped), ascii.substr(0, at) + "\xFF" + ascii.substr(at)) << at;
    EXPECT_EQ(toNarrow(wideAscii.substr(0, at) + char16_t(0xDC00) + wideAscii.substr(at)),
              ascii.substr(0, at) + "\xED\xB0\x80" + ascii.substr(at))
        << at;
  }
}

}  // namespace
}  // namespace Velun
