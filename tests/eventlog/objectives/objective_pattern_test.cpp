// Compiled wildcard terms mean what their anchored expressions mean to the case-insensitive
// engine (wildmatch): every term of the table against every text gives the same answer.
#include "eventlog/objectives/objective_pattern.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <string>
#include <utility>
#include <vector>

#include "eventlog/objectives/piece_search.h"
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

// One prepared text serves every term of a record, and pieces are remembered across terms: the
// answers stay those of each term alone, for texts long enough to be searched many bytes at once
// and pieces that stand at the ends, across block edges, twice, or only before the place a term
// searches from. Each term is made and dropped in turn, as a reload drops terms while a text's
// places are still remembered.
TEST(ObjectivePattern, TermsSharingOneTextAgreeWithTheirExpressions) {
  const std::string filler(37, '.');
  const std::vector<std::string> texts = {
      "Logon Type: 10" + filler + "Account Name: alice" + filler + "Kerberos",
      "kerberos" + filler + "Logon Type: 3" + filler + "logon type: 10" + filler,
      filler + filler + "ab" + filler + "abc" + filler + "xyz",
      std::string(31, 'a') + "b" + std::string(33, 'a') + "bc",
      "abcabcabcabcabcabcabcabcabcabcabcabcabcabcabcab" + filler + "abcd",
      filler + "ÃtÃ©" + filler + "kerberos",
  };
  const std::vector<std::string> terms = {
      "*logon type:*10*",  "*Kerberos*",    "*kerberos*logon type:*", "*logon type:*kerberos*", "logon*kerberos",
      "*10*logon type:*",  "*ab*abc*xyz",   "*ab*abc*xyz*",           "*abc*ab*",               "*aab*",
      "*ab*bc",            "a*b*bc",        "*abcd*",                 "*abcd",                  "*bca*abcd",
      "*b*b*b*",           "*alice*10*",    "*?erberos*",             "*account name:*al?ce*",  "*.*kerberos",
      "*Ã©tÃ©*", "*ÉTÉ*kerberos*",
  };
  for (const std::string& text : texts) {
    MatchText shared;
    shared.assign(text);
    for (const std::string& term : terms) {
      const bool expected = wildmatch(wildcardToRegex(term, false), text);
      EXPECT_EQ(WildcardPattern(term).matches(shared), expected) << "term '" << term << "' text '" << text << "'";
    }
  }
  // The same text object, given another text, forgets the places of the first.
  MatchText reused;
  for (const std::string& text : texts) {
    reused.assign(text);
    for (const std::string& term : terms) {
      EXPECT_EQ(WildcardPattern(term).matches(reused), wildmatch(wildcardToRegex(term, false), text)) << term;
    }
  }
}

TEST(ObjectivePattern, PieceSearchAnswersAsFind) {
  std::string text;
  for (int i = 0; i < 150; ++i) text += static_cast<char>('a' + (i * 7) % 5);  // a c e b d a c ...
  text += "xyzzy";
  const std::vector<std::string> pieces = {"", "a", "x", "ac", "ca", "xy", "zy", "zz", "yzzy", "xyzzy", "axyzzy",
                                           "aceb", "acebdacebd", "q", "qq", "xyzzyx", text, text + "a"};
  for (const std::string& piece : pieces) {
    for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{31},
                             std::size_t{33}, std::size_t{140}, std::size_t{150}, text.size(), text.size() + 1}) {
      // Every length of the text, so that a piece ends at each place of a block.
      for (std::size_t size : {text.size(), text.size() - 1, std::size_t{48}, std::size_t{33}, std::size_t{2}}) {
        const std::string_view t = std::string_view(text).substr(0, size);
        EXPECT_EQ(findPiece(t, piece, from), t.find(piece, from)) << piece << " from " << from << " in " << size;
      }
    }
  }
  // Places remembered for one text are never given for another, nor for a different piece with the same key.
  PiecePlaces places;
  const std::string other = "xyzzy";
  EXPECT_EQ(places.first(text, "xyzzy", pieceKey("xyzzy")), text.size() - 5);
  EXPECT_EQ(places.first(other, "xyzzy", pieceKey("xyzzy")), 0u);
  EXPECT_EQ(places.first(text, "xyzzy", pieceKey("xyzzy")), text.size() - 5);
  EXPECT_EQ(places.first(text, "yzzy", pieceKey("xyzzy")), text.size() - 4);
  places.forget();
  EXPECT_EQ(places.first(text, "qq", pieceKey("qq")), PiecePlaces::npos);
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
  RegexSearchFailure failure;
  EXPECT_TRUE(pattern->search("x Logon Type:  3 y", failure));
  EXPECT_FALSE(pattern->search("logon type: 3", failure));
  EXPECT_FALSE(failure.failed);
  // Nested repeats over a long run without the final letter exhaust the engine's budget.
  const auto complex = ObjectiveRegex::compile("(a+)+b", error);
  ASSERT_NE(complex, nullptr);
  EXPECT_FALSE(complex->search(std::string(64, 'a'), failure));
  EXPECT_TRUE(failure.failed);
  EXPECT_TRUE(failure.engineError);
  EXPECT_FALSE(failure.text.empty());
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
    MatchText shared;
    for (const char* text : {"x Logon Type:  10", "Account", "abd", "acd", "abcccd", "b", "LOGON", "x.y", "ad"}) {
      const bool expected = boost::regex_search(std::string(text), boost::regex(expression, boost::regex::perl));
      RegexSearchFailure failure;
      EXPECT_EQ(pattern->search(text, failure), expected) << expression << " in " << text;
      shared.assign(text);
      EXPECT_EQ(pattern->search(shared, failure), expected) << expression << " in " << text;
      EXPECT_EQ(pattern->search(shared, failure), expected) << expression << " in " << text << " (again)";
      EXPECT_FALSE(failure.failed);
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
