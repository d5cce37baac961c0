// Compiled wildcard terms mean what their anchored expressions mean to the case-insensitive
// engine (wildmatch): every term of the table against every text gives the same answer.
#include "eventlog/objectives/objective_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/common/wildcard.h"

namespace Velun {
namespace {

TEST(ObjectivePattern, WildcardTermsAgreeWithTheirExpressions) {
  const std::vector<std::string> terms = {
      "",        "*",        "**",          "***",       "?",          "alice",     "ALICE",    "al?ce",
      "a*e",     "*ice",     "ali*",        "*li*",      "*a*a*",      "a**b",      "?*",       "*?",
      "*??*",    "x.y",      "(a)",         "[ab]",      "a+b",        "c:\\temp*", "*\\temp\\*", "Ärger*",
      "*über*",  "ÄRGER",    "straße",      "*σ*",       "*\xc3\xa9*", "a?c?e",    "*a?c*",    "abc*abc",
  };
  const std::vector<std::string> texts = {
      "",         "a",           "alice",        "ALICE",  "Alice Smith", "al ce",   "aXe",      "ae",
      "a.b",      "x.y",         "xzy",          "(a)",    "[ab]",        "a",       "aab",      "a+b",
      "c:\\temp", "C:\\TEMP\\x", "d:\\temp\\x",  "ärger",  "ÄRGER los",   "Über",    "straße",   "STRASSE",
      "Σ",        "ς",           "\xc3\x89t\xc3\xa9", "abcabc", "abcXabc", "abc",    "abcxabcyabc",
  };
  for (const std::string& term : terms) {
    const WildcardPattern pattern(term);
    const std::string expression = wildcardToRegex(term, false);
    for (const std::string& text : texts) {
      MatchText prepared;
      prepared.assign(text);
      EXPECT_EQ(pattern.matches(prepared), wildmatch(expression, text)) << "term '" << term << "' text '" << text << "'";
    }
  }
}

TEST(ObjectivePattern, MissingTextMatchesNothing) {
  MatchText missing;
  missing.assign(static_cast<const char*>(nullptr));
  EXPECT_FALSE(WildcardPattern("*").matches(missing));
  EXPECT_FALSE(WildcardPattern("").matches(missing));
}

TEST(ObjectivePattern, RegularExpressionsCompileOnceAndReportWhatFails) {
  std::string error;
  EXPECT_EQ(ObjectiveRegex::compile("(unclosed", error), nullptr);
  EXPECT_FALSE(error.empty());
  const auto pattern = ObjectiveRegex::compile("Logon Type:\\s+3", error);
  ASSERT_NE(pattern, nullptr);
  EXPECT_TRUE(error.empty());
  EXPECT_TRUE(pattern->search("x Logon Type:  3 y", error));
  EXPECT_FALSE(pattern->search("logon type: 3", error));
  EXPECT_TRUE(error.empty());
}

TEST(ObjectivePattern, CutsNeverSplitACharacter) {
  const std::string text = "ab\xc3\xa9z";  // a, b, e-acute (two bytes), z
  EXPECT_EQ(cutUtf8(text, 3), "ab");
  EXPECT_EQ(cutUtf8(text, 4), "ab\xc3\xa9");
  EXPECT_EQ(cutUtf8(text, 10), text);
}

}  // namespace
}  // namespace Velun
