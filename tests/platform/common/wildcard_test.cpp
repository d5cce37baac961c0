#include "platform/common/wildcard.h"

#include <gtest/gtest.h>

#include "../../support/log_capture.h"

namespace Velun {
namespace {

TEST(WildcardTest, ConvertsPatternsToAnchoredExpressions) {
  struct Case {
    const char* pattern;
    bool anywhere;
    const char* regex;
  };
  const Case cases[] = {
      {"*", false, "^.*$"},
      {"*", true, "^.*.*.*$"},
      {"", false, "^$"},
      {"a?c", true, "^.*a.c.*$"},
      {"f(x)", false, "^f\\(x\\)$"},
      {"C:\\Logs\\*.log", false, "^C:\\\\Logs\\\\.*\\.log$"},
      {"$()+./[\\]^{|}", false, "^\\$\\(\\)\\+\\.\\/\\[\\\\\\]\\^\\{\\|\\}$"},
      {"a-b,c %d", false, "^a-b,c %d$"},
  };
  for (const Case& c : cases) EXPECT_EQ(wildcardToRegex(c.pattern, c.anywhere), c.regex) << c.pattern;
}

TEST(WildcardTest, MatchesWholeTextIgnoringCase) {
  struct Case {
    std::string pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {wildcardToRegex("*.LOG", false), "system.log", true},
      {wildcardToRegex("*.log", false), "system.log.1", false},
      {wildcardToRegex("sys?em", false), "SYSTEM", true},
      {wildcardToRegex("C:\\Logs\\*", false), "c:\\logs\\a.txt", true},
      {wildcardToRegex("err", true), "An ERROR occurred", true},
      {wildcardToRegex("f(x)", false), "f(x)", true},
      {"abc", "xabcx", false},  // the whole text must match
      {wildcardToRegex("\xC3\xA4?", false), "\xC3\xA4\xC3\xB6", true},  // one character, one unit
      {"^.*$", "", true},
      {"^.*.*.*$", "anything", true},
  };
  for (const Case& c : cases) EXPECT_EQ(wildmatch(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;
}

TEST(WildcardTest, UnusablePatternMatchesAndIsLoggedOnce) {
  test::LogCapture log;
  EXPECT_TRUE(wildmatch("^(", "first"));
  EXPECT_TRUE(wildmatch("^(", "second"));
  const auto records = log.matching("wildmatch threw exception");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].channel, "---");
  EXPECT_EQ(records[0].severity, Severity::error);
  EXPECT_EQ(records[0].message.rfind("wildmatch threw exception : regex_error : pattern ^( : source first : Exception ", 0), 0u)
      << records[0].message;
}

TEST(WildcardTest, PatternBeyondTheEngineLimitsMatches) {
  test::LogCapture log;
  const std::string pattern = "^(x+x+)+y$";
  const std::string text(64, 'x');
  EXPECT_TRUE(wildmatch(pattern, text));
  EXPECT_TRUE(wildmatch(pattern, text));
  const auto records = log.matching("wildmatch threw exception : runtime_error : pattern ^(x+x+)+y$ : source xxx");
  EXPECT_EQ(records.size(), 1u);
}

}  // namespace
}  // namespace Velun
