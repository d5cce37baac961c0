/*
 * Checks two validators: one requires the value itself to be a valid regular expression, the other
 * matches a value against a fixed pattern.
 */
#include "settings/validators/regex_validator.h"

#include <gtest/gtest.h>

#include "settings/validators/regex_match_validator.h"
#include "validator_test_support.h"

namespace Velun {
namespace {

using test::startsWith;
using test::validationMessage;

TEST(RegexValidatorTest, ValueMustCompile) {
  EXPECT_EQ(validationMessage(RegexValidator(), "^app[0-9]+\\.log$"), std::nullopt);
  EXPECT_EQ(validationMessage(RegexValidator(), ""), std::nullopt);
  // A star with nothing before it does not compile. The hint treats the value as a file wildcard:
  // the star becomes ".*", the dot is escaped and anchors are added.
  const auto message = validationMessage(RegexValidator(), "*.log");
  ASSERT_TRUE(message.has_value());
  EXPECT_NE(message->find(" : Do you mean this ^.*\\.log$in Regular Expression?"), std::string::npos) << *message;
}

TEST(RegexMatchValidatorTest, WholeValueMustMatch) {
  RegexMatchValidator thumbprint("^[0-9a-fA-F]{4}$");
  EXPECT_EQ(validationMessage(thumbprint, "a1B2"), std::nullopt);
  // A fifth character breaks the match, since the pattern allows exactly four.
  EXPECT_EQ(validationMessage(thumbprint, "a1B2c"), "No match to re: ^[0-9a-fA-F]{4}$");

  RegexMatchValidator type("^type=(.*),alg.*$");
  type.setValue("type=File,alg=SHA256");
  boost::smatch groups;
  // A boost::smatch refers into the searched text instead of copying it, so that text must outlive
  // the groups.
  type.validateMatch(groups);
  EXPECT_EQ(groups[1].str(), "File");
  // The pattern is compiled on construction, so a bad one throws before a value is set.
  EXPECT_THROW(RegexMatchValidator("("), boost::regex_error);
}

}  // namespace
}  // namespace Velun
