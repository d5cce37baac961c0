// Compiled wildcard terms mean what their anchored expressions mean to the case-insensitive
// engine (wildmatch): every term of the table against every text gives the same answer.
#include "eventlog/objectives/objective_pattern.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <string>
#include <utility>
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

TEST(ObjectivePattern, RegularExpressionsLookForTheirPlainStartFirst) {
  const std::pair<std::string, std::string> cases[] = {
      {"Logon Type:\\s+10", "Logon Type:"}, {"^Account", "Account"},   {"abc*d", "ab"},
      {"abc?d", "ab"},                       {"abc{0,2}", "ab"},         {"abc+", "abc"},
      {"a|b", ""},                           {"(?i)logon", ""},          {"[Ll]ogon", ""},
      {".*x", ""},                           {"x\\.y", "x"},             {"\xc3\xa9t\xc3\xa9", ""},
  };
  for (const auto& [expression, required] : cases) {
    std::string error;
    const auto pattern = ObjectiveRegex::compile(expression, error);
    ASSERT_NE(pattern, nullptr) << expression;
    EXPECT_EQ(pattern->requiredText(), required) << expression;
    // The look-up never changes an answer.
    for (const char* text : {"x Logon Type:  10", "Account", "abd", "acd", "abcccd", "b", "LOGON", "x.y", "ad"}) {
      const bool expected = boost::regex_search(std::string(text), boost::regex(expression, boost::regex::perl));
      EXPECT_EQ(pattern->search(text, error), expected) << expression << " in " << text;
    }
  }
}

TEST(ObjectivePattern, CutsNeverSplitACharacter) {
  const std::string text = "ab\xc3\xa9z";  // a, b, e-acute (two bytes), z
  EXPECT_EQ(cutUtf8(text, 3), "ab");
  EXPECT_EQ(cutUtf8(text, 4), "ab\xc3\xa9");
  EXPECT_EQ(cutUtf8(text, 10), text);
}

}  // namespace
}  // namespace Velun
