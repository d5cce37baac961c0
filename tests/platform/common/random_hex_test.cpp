/*
 * Checks the length, alphabet and variation of random hex strings, the logged refusal of an
 * oversized count, and plain upper-case hex conversion.
 */
#include "platform/common/random_hex.h"

#include <gtest/gtest.h>

#include <limits>

#include "../../support/log_capture.h"

namespace Velun {
namespace {

TEST(RandomHexTest, UpperCaseDigitsOfTheCount) {
  const std::string text = genRandHexString(32);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(genRandHexString(16), genRandHexString(16));
  EXPECT_EQ(genRandHexString(0), "");
}

TEST(RandomHexTest, RefusesCountsBeyondSigned32Bits) {
  test::LogCapture log;
  // One past the largest int, 2147483648, must give an empty string.
  EXPECT_EQ(genRandHexString(static_cast<std::size_t>(std::numeric_limits<int>::max()) + 1), "");
  EXPECT_TRUE(log.contains("Positive overflow: Casting size_t to int. "));
}

TEST(RandomHexTest, UpperHexOfBytes) {
  // The length is explicit because the first byte is zero.
  EXPECT_EQ(toUpperHex(std::string_view("\x00\x0f\xa5\xff", 4)), "000FA5FF");
}

}  // namespace
}  // namespace Velun
