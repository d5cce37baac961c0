// Fields taken from records, joined by a destination's delimiter: whatever they hold, a collector
// splitting the line at the delimiter (from the left, as a text split does) gets back as many
// fields as were written, each the field with the delimiter kept out.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../support/delimited_fields.h"
#include "events/rendering/event_text.h"

namespace Velun {
namespace {

std::string joined(const std::vector<std::string>& fields, const std::string& delimiter) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += delimiter;
    appendDelimitedField(line, fields[i], delimiter);
  }
  return line;
}

TEST(EventText, AFieldNeverHoldsTheDelimiter) {
  struct Case {
    const char* delimiter;
    std::vector<std::string> fields;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"|", {"evil|N/A|Success Audit", "x"}, {"evil N/A Success Audit", "x"}},
      {",", {"a,b", ",", "c\r\nd"}, {"a b", " ", "c  d"}},
      {"\t", {"a\tb"}, {"a b"}},
      {" ", {"LOCAL SERVICE", "C:\\Program Files\\a b.exe"}, {"LOCAL_SERVICE", "C:\\Program_Files\\a_b.exe"}},
      // A line break becomes a blank first: where the delimiter is a blank, it is then one.
      {" ", {"a\r\nb", "c\n"}, {"a__b", "c_"}},
      {"\n", {"a\nb", "c\r"}, {"a b", "c "}},
      // A longer delimiter: only where it would begin, also where it would run on into the
      // delimiter after the field; a blank inside it leaves other blanks alone.
      {"::", {"a::b", "c:", ":d", "e:f"}, {"a :b", "c ", ":d", "e:f"}},
      {" | ", {"a | b", "x |", "y z"}, {"a_| b", "x_|", "y z"}},
      {"ab", {"cab", "a", "bab"}, {"c b", "a", "b b"}},
      {"", {"a", "b"}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("delimiter '") + c.delimiter + "'");
    const std::string line = joined(c.fields, c.delimiter);
    if (*c.delimiter == '\0') {
      EXPECT_EQ(line, "ab");
      continue;
    }
    EXPECT_EQ(test::splitAtDelimiter(line, c.delimiter), c.written) << line;
  }
}

// Fields made of the delimiter's own characters, in every arrangement a short run allows.
TEST(EventText, FieldsOfTheDelimitersCharactersSplitBackAsWritten) {
  std::mt19937 random(20240105);
  for (const std::string delimiter : {"|", " ", "::", " | ", "aba", "abab", "xy"}) {
    const std::string alphabet = delimiter + "_ ";
    for (int round = 0; round < 2000; ++round) {
      std::vector<std::string> fields(1 + random() % 4);
      for (auto& field : fields) {
        const std::size_t size = random() % 7;
        for (std::size_t i = 0; i < size; ++i) field += alphabet[random() % alphabet.size()];
      }
      const std::string line = joined(fields, delimiter);
      ASSERT_EQ(test::splitAtDelimiter(line, delimiter).size(), fields.size()) << "'" << delimiter << "': " << line;
    }
  }
}

}  // namespace
}  // namespace Velun
