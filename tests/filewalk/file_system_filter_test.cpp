// The scan filters: regular name matching with recursion and directory wildcards, and the
// date-based filter of daily files.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "../support/log_test_files.h"
#include "filewalk/file_system_filter.h"
#include "platform/common/wildcard.h"
#include "base/timing.h"

namespace Velun {
namespace {

TEST(RegularFilterTest, RecursionAndDirectoryWildcard) {
  test::LogDirectory dir;
  dir.write("a.log", "x");
  dir.write("b.txt", "x");
  dir.write("sub/app/c.log", "x");
  dir.write("sub/other/d.log", "x");
  const std::string root = dir.windowsPath();

  RegularFileSystemFilter linear(root, test::wildcardPattern(root), test::wildcardPattern("*.log"), FileSystemFilter::LINEAR, 0);
  EXPECT_TRUE(linear.acceptEntry(dir.windowsPath("a.log")));
  EXPECT_FALSE(linear.acceptEntry(dir.windowsPath("b.txt")));
  EXPECT_FALSE(linear.acceptEntry(dir.windowsPath("sub")));  // linear: no directory counts
  EXPECT_FALSE(linear.acceptEntry(dir.windowsPath("none.log")));  // a failing query rejects
  EXPECT_EQ(linear.describe(), "Dirs: " + test::wildcardPattern(root) + "(LINEAR) Files: " + test::wildcardPattern("*.log") + "Regular");

  RegularFileSystemFilter recursive(root, test::wildcardPattern(root + "\\*"), test::wildcardPattern("*.log"), FileSystemFilter::RECURSIVE, 0);
  EXPECT_TRUE(recursive.acceptEntry(dir.windowsPath("sub")));
  EXPECT_TRUE(recursive.acceptEntry(dir.windowsPath("sub/other/d.log")));
  EXPECT_EQ(recursive.describe(), "Dirs: " + test::wildcardPattern(root + "\\*") + "(RECURSIVE) Files: " + test::wildcardPattern("*.log") + "Regular");

  // With the wildcard flag a file's own directory decides; recursive filters test it with a
  // trailing separator.
  RegularFileSystemFilter wildcard(root, test::wildcardPattern(root + "\\*\\app"), test::wildcardPattern("*.log"), FileSystemFilter::LINEAR, 0);
  wildcard.setDirectoryWildcard();
  EXPECT_TRUE(wildcard.hasDirectoryWildcard());
  EXPECT_TRUE(wildcard.acceptEntry(dir.windowsPath("sub/app/c.log")));
  EXPECT_FALSE(wildcard.acceptEntry(dir.windowsPath("sub/other/d.log")));
  RegularFileSystemFilter wildcardRecursive(root, test::wildcardPattern(root + "\\*\\app\\"), test::wildcardPattern("*.log"), FileSystemFilter::RECURSIVE, 0);
  wildcardRecursive.setDirectoryWildcard();
  EXPECT_TRUE(wildcardRecursive.acceptEntry(dir.windowsPath("sub/app/c.log")));
  EXPECT_FALSE(wildcardRecursive.acceptEntry(dir.windowsPath("sub/other/d.log")));

  RegularFileSystemFilter caseless(root, test::wildcardPattern(root), test::wildcardPattern("*.LOG"), FileSystemFilter::LINEAR, 1);
  EXPECT_TRUE(caseless.acceptEntry(dir.windowsPath("a.log")));
  RegularFileSystemFilter caseful(root, test::wildcardPattern(root), test::wildcardPattern("*.LOG"), FileSystemFilter::LINEAR, 0);
  EXPECT_FALSE(caseful.acceptEntry(dir.windowsPath("a.log")));
}

class DateFilterTest : public ::testing::Test {
 protected:
  // Noon of 15 March 2024, local time (the tests run with a fixed time zone).
  void SetUp() override {
    std::tm noon{};
    noon.tm_year = 124;
    noon.tm_mon = 2;
    noon.tm_mday = 15;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    const auto at = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::from_time_t(std::mktime(&noon)));
    timing::setNowSource([at] { return at; });
  }
  void TearDown() override { timing::setNowSource({}); }

  bool accept(DateBasedFileSystemFilter& filter, const std::string& name) {
    return filter.acceptFile(dir.windowsPath(name));
  }

  test::LogDirectory dir;
};

TEST_F(DateFilterTest, AcceptsTodayAndNeighboursNeverOlderThanTheNewest) {
  DateBasedFileSystemFilter filter(dir.windowsPath(), test::wildcardPattern(dir.windowsPath()), test::wildcardPattern("ex%.log"), FileSystemFilter::LINEAR);
  EXPECT_EQ(filter.describe(), "Dirs: " + test::wildcardPattern(dir.windowsPath()) + "(LINEAR) Files: " +
                                   R"(^ex(\d{2})(\d{2})(\d{2})\.log$)" + "Date Based");
  EXPECT_FALSE(accept(filter, "ex240313.log"));  // two days before
  EXPECT_FALSE(accept(filter, "ex240317.log"));  // two days after
  EXPECT_FALSE(accept(filter, "other240315.log"));
  EXPECT_TRUE(accept(filter, "ex240314.log"));
  EXPECT_TRUE(accept(filter, "ex240315.log"));
  EXPECT_TRUE(accept(filter, "ex240315.log"));  // the same day again counts
  EXPECT_FALSE(accept(filter, "ex240314.log"));  // older than the newest accepted here
  EXPECT_TRUE(accept(filter, "ex240316.log"));
  // A directory the filter never accepted has no newest date: nothing there counts.
  EXPECT_FALSE(filter.acceptFile(dir.windowsPath("elsewhere/ex240316.log")));
}

TEST_F(DateFilterTest, AnImpossibleDateRejectsOnlyThatFile) {
  DateBasedFileSystemFilter filter(dir.windowsPath(), test::wildcardPattern(dir.windowsPath()), test::wildcardPattern("ex%.log"), FileSystemFilter::LINEAR);
  EXPECT_FALSE(accept(filter, "ex241332.log"));
  EXPECT_FALSE(accept(filter, "ex240230.log"));
  EXPECT_TRUE(accept(filter, "ex240315.log"));
}

// Yesterday and tomorrow are the neighbouring calendar days also on the days the clocks change
// (Berlin: 31 March 2024 has 23 hours, 27 October 2024 has 25), when they lie other than 24 hours
// away.
TEST_F(DateFilterTest, NeighbouringDaysAreCalendarDaysWhenTheClocksChange) {
  struct Case {
    int month, day, hour, minute;
    const char* name;
    bool accepted;
  } cases[] = {
      {10, 27, 0, 30, "ex241028.log", true},   // 24 hours on is still the 27th
      {10, 27, 0, 30, "ex241026.log", true},
      {10, 27, 23, 30, "ex241026.log", true},  // 24 hours back is still the 27th
      {10, 27, 23, 30, "ex241029.log", false},
      {4, 1, 0, 30, "ex240330.log", false},    // 24 hours back is already the 30th
      {4, 1, 0, 30, "ex240331.log", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.month) + "/" + std::to_string(c.day) + " " + std::to_string(c.hour) + ":" +
                 std::to_string(c.minute) + " " + c.name);
    std::tm local{};
    local.tm_year = 124, local.tm_mon = c.month - 1, local.tm_mday = c.day;
    local.tm_hour = c.hour, local.tm_min = c.minute, local.tm_isdst = -1;
    const auto at = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::from_time_t(std::mktime(&local)));
    timing::setNowSource([at] { return at; });
    DateBasedFileSystemFilter filter(dir.windowsPath(), test::wildcardPattern(dir.windowsPath()),
                                     test::wildcardPattern("ex%.log"), FileSystemFilter::LINEAR);
    EXPECT_EQ(accept(filter, c.name), c.accepted);
  }
}

TEST_F(DateFilterTest, RecursiveFilterRegistersEveryAcceptedDirectory) {
  dir.write("site1/ex240315.log", "x");
  DateBasedFileSystemFilter filter(dir.windowsPath(), test::wildcardPattern(dir.windowsPath() + "\\*"), test::wildcardPattern("ex%.log"),
                                   FileSystemFilter::RECURSIVE);
  EXPECT_FALSE(accept(filter, "site1/ex240315.log"));
  EXPECT_TRUE(filter.acceptEntry(dir.windowsPath("site1")));
  EXPECT_TRUE(accept(filter, "site1/ex240315.log"));
}

}  // namespace
}  // namespace Velun
