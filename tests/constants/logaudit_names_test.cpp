/*
 * Checks the names and patterns used for log auditing. Log types are looked up by name and by
 * code, separators are run through a boost tokenizer, and directive, filter and legacy texts are
 * matched whole against their patterns. The directive rows compare every captured group, so they
 * fix the order of the fields as well as what is accepted.
 */
#include "constants/logaudit_names.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <boost/tokenizer.hpp>
#include <optional>
#include <string>
#include <vector>

namespace Velun {
namespace {

using Groups = std::optional<std::vector<std::string>>;

// Compiles the pattern and returns its groups from 1 on if it fits the whole value. A pattern
// without groups gives an empty vector on a match, so G{} in a row means accepted and nullopt
// means refused.
Groups matchWhole(const std::string& pattern, const std::string& value) {
  boost::smatch match;
  if (!boost::regex_match(value, match, boost::regex(pattern))) return std::nullopt;
  std::vector<std::string> groups;
  for (std::size_t i = 1; i < match.size(); ++i) groups.push_back(match[i].str());
  return groups;
}

TEST(LogAuditNames, TypesInOfferOrderAndLookups) {
  std::vector<int> codes;
  for (const auto& type : MAP_LOG_TYPES) codes.push_back(type.code);
  // The offer order is not the numeric order: 13 comes straight after 8, and 12 is last.
  EXPECT_EQ(codes, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 13, 9, 10, 11, 14, 15, 12}));

  EXPECT_EQ(logTypeCode("ApacheLog").code, 1);
  EXPECT_EQ(logTypeCode("ApacheLog").customName, "");
  // Names are compared with case. A name that is not known becomes the custom type and is kept as
  // its custom name, so "apachelog" is not ApacheLog.
  EXPECT_EQ(logTypeCode("apachelog").code, LOG_TYPE_CODE_CUSTOM);
  EXPECT_EQ(logTypeCode("apachelog").customName, "apachelog");
  EXPECT_EQ(logTypeCode("MyAppLog").customName, "MyAppLog");

  EXPECT_EQ(logTypeName(13, ""), "MSDNSServer");
  EXPECT_EQ(logTypeName(LOG_TYPE_CODE_NCR, ""), "NCRATMLog");
  // The second argument counts for the custom code; a built-in code gives its own name. Codes
  // outside 0 to 15 give "None", even when a custom name is passed.
  EXPECT_EQ(logTypeName(LOG_TYPE_CODE_CUSTOM, "MyAppLog"), "MyAppLog");
  EXPECT_EQ(logTypeName(16, "x"), "None");
  EXPECT_EQ(logTypeName(-1, "x"), "None");
}

std::vector<std::string> split(const std::string& line, const FieldSeparator& separator) {
  const boost::tokenizer<FieldSeparator> tokens(line, separator);
  return {tokens.begin(), tokens.end()};
}

TEST(LogAuditNames, FieldSeparators) {
  using Fields = std::vector<std::string>;
  // Tabs in a row make no empty field with this separator, and dots and blanks stay inside a
  // field.
  EXPECT_EQ(split("a\t\tb.c d", SEPARATOR_TAB), (Fields{"a", "b.c d"}));
  // Only blanks separate here, so the tab stays in the last field.
  EXPECT_EQ(split(" a  b\t", SEPARATOR_SPACE), (Fields{"a", "b\t"}));
  EXPECT_EQ(split("a  b", SEPARATOR_SPACE_KEEP_EMPTY), (Fields{"a", "", "b"}));
  // A comma at the end yields one more, empty field.
  EXPECT_EQ(split("a,,b,", SEPARATOR_COMMA_KEEP_EMPTY), (Fields{"a", "", "b", ""}));
}

struct DirectiveCase {
  const char* name;
  const std::string& pattern;
  std::string value;
  Groups expected;
};

// The fields follow each other without a separator; a comma after a number makes the directive
// fail. As a raw string it keeps its backslashes single, while the expected groups write them
// doubled.
const std::string kWatch =
    R"(logtype=12logval="MyLog"linetype=1lineval="3"watchtype=4watchval="2"dirfilter="C:\logs\*"filefilter="*%*.log"features=3state=1uuid=0b7e-11)";

// Quoted values take the longest fit: logval runs on to the last linetype that still lets the rest
// match. A criticality list may have one number or ten but not eleven, and its last number must be
// a single digit, so "10,2" fits and "1,10" does not.
TEST(LogAuditNames, DirectivePatterns) {
  using G = std::vector<std::string>;
  const std::vector<DirectiveCase> cases = {
      {"watch directive", REGEX_WATCH_DIRECTIVE, kWatch,
       G{"12", "MyLog", "1", "3", "4", "2", "C:\\logs\\*", "*%*.log", "3", "1", "0b7e-11"}},
      {"quoted value holding a key text takes the longest fit", REGEX_WATCH_DIRECTIVE,
       R"(logtype=12logval="a"linetype=5lineval="b"linetype=0lineval=""watchtype=0watchval=""dirfilter="d"filefilter=""features=0state=0uuid=u)",
       G{"12", "a\"linetype=5lineval=\"b", "0", "", "0", "", "d", "", "0", "0", "u"}},
      {"comma between fields", REGEX_WATCH_DIRECTIVE,
       R"(logtype=0,logval=""linetype=0lineval=""watchtype=0watchval=""dirfilter="d"filefilter=""features=0state=0uuid=u)",
       std::nullopt},
      {"negative number", REGEX_WATCH_DIRECTIVE,
       R"(logtype=-1logval=""linetype=0lineval=""watchtype=0watchval=""dirfilter="d"filefilter=""features=0state=0uuid=u)",
       std::nullopt},
      {"empty uuid", REGEX_WATCH_DIRECTIVE,
       R"(logtype=0logval=""linetype=0lineval=""watchtype=0watchval=""dirfilter="d"filefilter=""features=0state=0uuid=)",
       std::nullopt},
      {"ten criticalities", REGEX_LOG_FILTER,
       R"(criticality=1,6,6,6,3,3,0,0,0,0match="disk full"regex=0state=1uuid=f-1)",
       G{"1,6,6,6,3,3,0,0,0,0", "=", "disk full", "0", "1", "f-1"}},
      {"single criticality, negated", REGEX_LOG_FILTER, R"(criticality=3match!="x.*y"regex=1state=0uuid=f)",
       G{"3", "!=", "x.*y", "1", "0", "f"}},
      {"two-digit numbers before the last", REGEX_LOG_FILTER, R"(criticality=10,2match="t"regex=0state=0uuid=f)",
       G{"10,2", "=", "t", "0", "0", "f"}},
      {"last criticality of two digits", REGEX_LOG_FILTER, R"(criticality=1,10match="t"regex=0state=0uuid=f)",
       std::nullopt},
      {"eleven criticalities", REGEX_LOG_FILTER, R"(criticality=1,1,1,1,1,1,1,1,1,1,1match="t"regex=0state=0uuid=f)",
       std::nullopt},
      {"legacy filter", REGEX_LEGACY_LOG_FILTER, "*failed login*\t1", G{"failed login", "1"}},
      {"legacy filter with a space", REGEX_LEGACY_LOG_FILTER, "*failed login* 1", std::nullopt},
      {"legacy filter with two digits", REGEX_LEGACY_LOG_FILTER, "*failed login*\t10", std::nullopt},
      {"legacy entry", REGEX_LEGACY_LOG_ENTRY, "1|C:\\logs|*.log|0|2|3", G{}},
      {"empty legacy entry", REGEX_LEGACY_LOG_ENTRY, "", G{}},
  };
  for (const auto& c : cases) EXPECT_EQ(matchWhole(c.pattern, c.value), c.expected) << c.name;
}

}  // namespace
}  // namespace Velun
