/*
 * Pins the build date and the single range of supported versions, from 5.8.0 to 999.999.999, so a
 * new release has to change the expected date here as well.
 */
#include "constants/master_config_keys.h"

#include <gtest/gtest.h>

namespace Velun {
namespace {

TEST(MasterConfigKeys, BuildDateIsTheReleaseDate) { EXPECT_EQ(*TEXT_BUILD_DATE, "2024-06-12"); }

TEST(MasterConfigKeys, OneSupportedRange) {
  // Stops the test if the size is wrong, because element 0 is read next.
  ASSERT_EQ(SUPPORTED_VERSION_RANGES.size(), 1u);
  const auto& [lowest, highest] = SUPPORTED_VERSION_RANGES[0];
  EXPECT_EQ(lowest.major, 5u);
  EXPECT_EQ(lowest.minor, 8u);
  EXPECT_EQ(lowest.patch, 0u);
  EXPECT_EQ(highest.major, 999u);
  EXPECT_EQ(highest.minor, 999u);
  EXPECT_EQ(highest.patch, 999u);
}

}  // namespace
}  // namespace Velun
