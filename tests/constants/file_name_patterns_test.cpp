/*
 * Checks which file filters are accepted and which characters a directory filter may not hold. The
 * file filter cases go through a helper that combines three patterns into one verdict.
 */
#include "constants/file_name_patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Velun {
namespace {

// The file-filter check as its validator makes it, in its order.
bool acceptableFileFilter(const std::string& value) {
  // The first two patterns must fit the whole value; the third is searched for and must be found
  // nowhere, hence the negation.
  return boost::regex_match(value, *REGEX_FILE_FILTER_CHARACTERS) && boost::regex_match(value, *REGEX_FILE_FILTER_PERCENT) &&
         !boost::regex_search(value, *REGEX_FILE_FILTER_STAR_RUN);
}

TEST(FileNamePatterns, FileFilters) {
  struct Case {
    std::string value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"", true},           {"*.log", true},     {"a*b*.txt", true},    {TEXT_DEFAULT_FILE_FILTER, true},
      {"**.log", false},    {"*.x**", false},    {"a*b**c*", false},    {"%a%.log", false},
      {"C:x.log", false},   {"dir/x.log", false}, {"dir\\x.log", false}, {"a|b", false},
      {"a=b", false},       {"\"a\"", false},     {"<a>", false},        {"report 1.log", true},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptableFileFilter(c.value), c.accepted) << c.value;
}

// Colon, backslash and asterisk are not in the forbidden set, so a drive path with wildcards gives
// npos.
TEST(FileNamePatterns, DirectoryFilterCharacters) {
  EXPECT_EQ(TEXT_DIR_FILTER_FORBIDDEN_CHARACTERS, "?<>|\"=");
  const std::string accepted = "C:\\logs\\*\\app*";
  EXPECT_EQ(accepted.find_first_of(TEXT_DIR_FILTER_FORBIDDEN_CHARACTERS), std::string::npos);
}

}  // namespace
}  // namespace Velun
