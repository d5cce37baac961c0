/*
 * Covers parsing, printing, refusal and comparison of versions. A version remembers whether its
 * patch was written: that shows in the printed text but does not affect equality.
 */
#include "platform/common/version.h"

#include <stdexcept>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

namespace Velun {
namespace {

TEST(Version, ParsesAndPrints) {
  const struct {
    const char* text;
    const char* printed;
    std::uint64_t major, minor, patch;
    const char* suffix;
  } cases[] = {
      {"5.8", "5.8", 5, 8, 0, ""},
      {"5.8.1-beta_2", "5.8.1-beta_2", 5, 8, 1, "-beta_2"},
      {"5.8-rc1", "5.8-rc1", 5, 8, 0, "-rc1"},
      {"01.02.003", "1.2.3", 1, 2, 3, ""},
  };
  for (const auto& c : cases) {
    const Version version(c.text);
    EXPECT_EQ(version.toString(), c.printed) << c.text;
    EXPECT_EQ(version.getMajor(), c.major) << c.text;
    EXPECT_EQ(version.getMinor(), c.minor) << c.text;
    EXPECT_EQ(version.getPatch(), c.patch) << c.text;
    EXPECT_EQ(version.getSuffix(), c.suffix) << c.text;
  }
  // Built from numbers, a zero patch is printed, whereas the text "5.8" above prints without one.
  EXPECT_EQ(Version(5, 8, 0).toString(), "5.8.0");
  EXPECT_EQ(Version().toString(), "0.0.0");
}

TEST(Version, RefusesOtherTexts) {
  for (const char* text : {"5.8.1.2", "v5.8", " 5.8", "5.8.1-", "5", ""}) {
    try {
      Version version{std::string(text)};
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Invalid Version:") + text);
    }
  }
  // The form is acceptable, but 21 digits exceed 64 bits, so the number conversion throws its own
  // exception type, which is not a std::runtime_error.
  EXPECT_THROW(Version(std::string("123456789012345678901.0")), boost::bad_lexical_cast);
}

TEST(Version, EqualityIgnoresAnUnwrittenPatch) {
  EXPECT_EQ(Version("1.0"), Version("1.0.0"));
  // Unlike the patch, a suffix does make two versions differ.
  EXPECT_NE(Version("1.0.0"), Version("1.0.0-a"));
}

}  // namespace
}  // namespace Velun
