/*
 * Checks how a comma-separated list of criticalities becomes a set of ten values, how the set is
 * printed, and how its first six values become numbers. Most cases run through one helper that
 * parses into a new set and prints it, so input and result are compared as text. The first value
 * matters most, because missing or invalid ones after it are derived from it.
 */
#include "settings/agent/criticality_set.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Velun {
namespace {

std::string parsed(const std::string& text, const std::string& priority = "8") {
  CriticalitySet set;
  set.parse(text, priority);
  return set.toString();
}

TEST(CriticalitySetTest, DefaultsAndPrinting) {
  EXPECT_EQ(CriticalitySet().toString(), "0,4,4,4,0,1,0,0,0,0");
  CriticalitySet set;
  set.clear();
  EXPECT_EQ(set.toString(), ",,,,,,,,,");
}

TEST(CriticalitySetTest, ParseKeepsValidValuesAndDerivesTheRest) {
  struct Case {
    std::string text;
    std::string priority;
    std::string expected;
  };
  // With priority 8 the second to fourth values fall back to 7 minus the first: "2,9,4,4,99,0"
  // turns the 9 into 5. A lower priority is used directly, so "4,,6" with 5 fills in 5.
  const Case cases[] = {
      {"3,4,4,4,8,8,0,0,0,0", "8", "3,4,4,4,8,8,0,0,0,0"},
      {"9,4,4,4,0,1", "8", "0,4,4,4,0,1,0,0,0,0"},
      {"2,9,4,4,99,0", "8", "2,5,4,4,5,5,0,0,0,0"},
      {"4,,6", "8", "4,6,3,3,10,10,0,0,0,0"},
      {"4,,6", "5", "4,6,5,5,10,10,0,0,0,0"},
      {" 1 , 2 ,3 , 4, 5 ,6", "8", "1,2,3,4,5,6,0,0,0,0"},
      {"1,2,3,4,5,6,7,7,7,7", "8", "1,2,3,4,5,6,0,0,0,0"},
      {"", "8", "0,7,7,7,0,1,0,0,0,0"},
      {"", "", "0,7,7,7,0,1,0,0,0,0"},
      {"", "6", "0,6,6,6,0,1,0,0,0,0"},
      // A valid agent criticality in another form is kept, and derives the fallback values.
      {"+3", "8", "+3,5,5,5,5,5,0,0,0,0"},
      // Empty pieces are dropped, so the tokens shift left.
      {",,,3,,1", "8", "3,1,4,4,8,8,0,0,0,0"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text, c.priority), c.expected) << c.text << " / " << c.priority;
}

TEST(CriticalitySetTest, OlderOneNumberCriticalityKeepsItsDerivedValues) {
  // Older settings stored only the agent's criticality; each family's value follows from it.
  EXPECT_EQ(parsed("0"), "0,7,7,7,0,1,0,0,0,0");
  EXPECT_EQ(parsed("1"), "1,6,6,6,3,3,0,0,0,0");
  EXPECT_EQ(parsed("2"), "2,5,5,5,5,5,0,0,0,0");
  EXPECT_EQ(parsed("3"), "3,4,4,4,8,8,0,0,0,0");
  EXPECT_EQ(parsed("4"), "4,3,3,3,10,10,0,0,0,0");
}

TEST(CriticalitySetTest, NumbersOfTheFirstSixValues) {
  CriticalitySet set;
  set.parse("3,2,1,0,10,9", "8");
  std::int32_t numbers[6] = {};
  set.toNumbers(numbers);
  EXPECT_EQ((std::vector<std::int32_t>(numbers, numbers + 6)), (std::vector<std::int32_t>{3, 2, 1, 0, 10, 9}));

  // Cleared values are empty texts and no numbers, while 99999999999 is a number too large for 32
  // bits, hence two different exceptions.
  set.clear();
  EXPECT_THROW(set.toNumbers(numbers), std::invalid_argument);
  set[CriticalitySet::VELUN] = "99999999999";
  EXPECT_THROW(set.toNumbers(numbers), std::out_of_range);
}

TEST(CriticalitySetTest, Names) {
  EXPECT_EQ(criticalityName(-1), "IGNORED");
  EXPECT_EQ(criticalityName(0), "CLEAR");
  EXPECT_EQ(criticalityName(1), "INFO");
  EXPECT_EQ(criticalityName(2), "WARNING");
  EXPECT_EQ(criticalityName(3), "PRIORITY");
  EXPECT_EQ(criticalityName(4), "CRITICAL");
  EXPECT_EQ(criticalityName(5), "CLEAR");
  EXPECT_EQ(criticalityName(-2), "CLEAR");
}

}  // namespace
}  // namespace Velun
