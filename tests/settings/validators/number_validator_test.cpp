/*
 * Checks how text becomes an unsigned 32-bit number and how the number, criticality and emptiness
 * validators accept or refuse it. Most checks go through validationMessage, which hands a text to
 * a validator and gives back the failure text, or nullopt when the value is accepted. Failure
 * texts are mostly compared in full, so rewording a message breaks these tests.
 */
#include "settings/validators/number_validator.h"

#include <gtest/gtest.h>

#include "settings/validators/criticality_validator.h"
#include "settings/validators/disjunction_validator.h"
#include "settings/validators/empty_validator.h"
#include "validator_test_support.h"

namespace Velun {
namespace {

using test::validationMessage;

const std::string NOT_A_NUMBER = "Value is not a number";
// The limits in this text come from the validator's bounds, so it fits only a range of 1 to 65535.
const std::string PORT_BOUNDS = "Number not in bounds. The valid range is:1 <=  x  <= 65535";

TEST(NumberValidatorTest, ParsesUnsigned32WithWrappingMinus) {
  EXPECT_EQ(parseUnsigned32("0"), 0u);
  EXPECT_EQ(parseUnsigned32("+17"), 17u);
  EXPECT_EQ(parseUnsigned32("4294967295"), 4294967295u);
  // A minus sign negates modulo 2 to the power 32, so -1 becomes 4294967296 - 1 = 4294967295.
  EXPECT_EQ(parseUnsigned32("-1"), 4294967295u);
  EXPECT_EQ(parseUnsigned32("-0"), 0u);
  // 4294967296 is one past the largest value and is refused, not wrapped. Spaces, trailing
  // letters, hex and a sign without digits are refused as well.
  for (const char* bad : {"", "+", "-", "4294967296", " 80", "80a", "0x10", "1.0", "--1"})
    EXPECT_EQ(parseUnsigned32(bad), std::nullopt) << bad;
}

TEST(NumberValidatorTest, BoundsAndMessages) {
  NumberValidator<> port(1, 65535);
  EXPECT_EQ(validationMessage(port, "0"), PORT_BOUNDS);
  EXPECT_EQ(validationMessage(port, "-1"), PORT_BOUNDS);  // wraps to 4294967295
  EXPECT_EQ(validationMessage(port, " 80"), NOT_A_NUMBER);
  EXPECT_EQ(validationMessage(port, "80a"), NOT_A_NUMBER);
  EXPECT_EQ(validationMessage(port, ""), NOT_A_NUMBER);
  EXPECT_EQ(validationMessage(port, "65535"), std::nullopt);
  // A number can also be set directly, without passing through text; validate then reports failure
  // by throwing.
  port.setValue(80);
  EXPECT_NO_THROW(port.validate());

  // Without bounds the full 32-bit range is accepted, but the text must still be a number.
  EXPECT_EQ(validationMessage(NumberValidator<>(), "4294967295"), std::nullopt);
  EXPECT_EQ(validationMessage(NumberValidator<>(), "x"), NOT_A_NUMBER);
}

TEST(NumberValidatorTest, OnOffAndItsEmptyDisjunction) {
  OnOffValidator onOff;
  EXPECT_EQ(validationMessage(onOff, "0"), std::nullopt);
  EXPECT_EQ(validationMessage(onOff, "1"), std::nullopt);
  EXPECT_EQ(validationMessage(onOff, "2"), "Number not in bounds. The valid range is:0 <=  x  <= 1");

  // One alternative accepting the value is enough: "" passes as empty, "0" and "1" as numbers.
  // When both refuse, the message is the number validator's.
  DisjunctionValidator<NumberValidator<0, 1, 1>, EmptyValidator> onOffOrEmpty;
  for (const char* good : {"", "0", "1"}) EXPECT_EQ(validationMessage(onOffOrEmpty, good), std::nullopt) << good;
  EXPECT_EQ(validationMessage(onOffOrEmpty, "yes"), NOT_A_NUMBER);
  onOffOrEmpty.setValue(1);
  EXPECT_NO_THROW(onOffOrEmpty.validate());
}

TEST(NumberValidatorTest, CriticalityRanges) {
  VelunCriticalityValidator velun;
  SyslogCriticalityValidator syslog;
  CEFCriticalityValidator cef;
  LEEFCriticalityValidator leef;
  // Pointers to the common base let one loop run all four validators, each with its lowest and
  // highest accepted level.
  const std::pair<NumberValidatorBase*, std::pair<int, int>> ranges[] = {
      {&velun, {0, 4}}, {&syslog, {0, 7}}, {&cef, {0, 10}}, {&leef, {1, 10}}};
  for (const auto& [validator, range] : ranges) {
    EXPECT_EQ(validationMessage(*validator, std::to_string(range.first)), std::nullopt);
    EXPECT_EQ(validationMessage(*validator, std::to_string(range.second)), std::nullopt);
    EXPECT_TRUE(validationMessage(*validator, std::to_string(range.second + 1)).has_value());
    // Skipped for ranges starting at 0, where one less would be -1 and test the wrapping instead
    // of the lower bound. Only the LEEF range, starting at 1, gets this check, with 0.
    if (range.first > 0) {
      EXPECT_TRUE(validationMessage(*validator, std::to_string(range.first - 1)).has_value());
    }
  }
}

TEST(NumberValidatorTest, EmptinessChecks) {
  EXPECT_EQ(validationMessage(NonEmptyValidator(), ""), "Cannot Be Empty.");
  EXPECT_EQ(validationMessage(NonEmptyValidator(), "x"), std::nullopt);
  EXPECT_EQ(validationMessage(EmptyValidator(), "x"), "Must Be Empty.");
  EXPECT_EQ(validationMessage(EmptyValidator(), ""), std::nullopt);
  // Accepts a value that the empty check above would refuse.
  EXPECT_EQ(validationMessage(NoValidator(), "anything"), std::nullopt);
}

}  // namespace
}  // namespace Velun
