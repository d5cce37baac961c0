// The file destination in a temporary directory reached through the drive map (Z:\tmp\...),
// with a clock of the test's own for date changes and scaled pauses.
#include <gtest/gtest.h>

#include <atomic>

#include "../support/full_disk.h"
#include "../support/log_capture.h"
#include "destinations/file_destination.h"
#include "destinations/destination_configuration.h"
#include "io_thread.h"
#include "peers.h"
#include "base/timing.h"
#include "win/file_system.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
namespace fs = std::filesystem;

// Runs each destination on its own I/O thread while the test thread moves the clock and looks at
// the files. One second of the destination's time lasts 10 ms.
class FileDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timing::setScale(0.01);
    // The clock is read on the I/O thread and set from the test thread, so it is kept as an atomic
    // count of microseconds.
    timing::setNowSource([this] { return timing::TimePoint(std::chrono::microseconds(now.load())); });
    // Noon is far enough from midnight that the date is the 31st both in UTC and in Berlin.
    setNow(std::chrono::sys_days{2024y / 1 / 31} + 12h);
  }
  // The order matters. The release runs on the I/O thread and waits for it, so it would hang once
  // the thread had stopped. The clock source uses this fixture, so it is removed only after the
  // thread has been joined.
  void TearDown() override {
    if (destination) thread.release(destination);
    thread.stop();
    timing::setNowSource(nullptr);
    timing::setScale(1.0);
  }

  void setNow(std::chrono::sys_time<std::chrono::microseconds> time) { now = time.time_since_epoch().count(); }

  // The Windows path of a file in the test's directory.
  std::string windowsPath(const std::string& name) const { return win::toWindowsPath(directory.path() / name); }

  // Returns as soon as the destination exists, whether or not its file is open; tests call
  // waitOpened() before they deliver.
  void open(const std::string& name, std::int32_t maxSizeMiB = 2048, bool useUTC = false) {
    FileConfiguration file;
    file.path = windowsPath(name);
    file.maxSizeMiB = maxSizeMiB;
    file.useUTCDate = useUTC;
    destination = thread.makeCounted<FileDestination>(connected, file);
  }

  // Counts only connected callbacks without an error, so failed opens do not end the wait.
  bool waitOpened(int count = 1) { return test::waitUntil([&] { return connected >= count; }); }

  std::string contents(const std::string& name) const { return test::readFile(directory.path() / name); }

  // Declared before the thread and therefore destroyed after it, so the files outlive whatever
  // still runs there.
  test::TemporaryDirectory directory;
  test::IoThread thread;
  std::shared_ptr<FileDestination> destination;
  std::atomic<int> connected{0};
  std::atomic<std::int64_t> now{0};
};

TEST_F(FileDestinationTest, WritesTheDatedFileWithWindowsLineEnds) {
  open("events.log");
  ASSERT_TRUE(waitOpened());
  // deliver() returns an error code, so false means that the event was written.
  for (const std::string line : {"first", "second", "third"}) ASSERT_FALSE(thread.deliver(destination, line + "\n"));
  EXPECT_EQ(contents("events_20240131.log"), "first\r\nsecond\r\nthird\r\n");
  EXPECT_FALSE(fs::exists(directory.path() / "events.log")) << "the undated name is never written";
  // The status names the configured path, while the current path and the description carry the
  // date.
  EXPECT_EQ(destination->getStatus(), windowsPath("events.log") + ":Opened:Available:1");
  EXPECT_EQ(destination->getStatusHtml(), "<span class='success'>Opened</span>");
  EXPECT_EQ(destination->getCurrentPath(), windowsPath("events_20240131.log"));
  EXPECT_EQ(destination->getDescription(), windowsPath("events_20240131.log"));
  EXPECT_EQ(destination->statistics().getTotalEvents(), 3u);
  // Counts the bytes handed over, each with its \n; the added \r is left out, although the file
  // holds 22 bytes.
  EXPECT_DOUBLE_EQ(destination->statistics().getTotalBytes(), 6 + 7 + 6);
}

TEST_F(FileDestinationTest, SizeRotationTakesTheNextFreeNumber) {
  open("events.log", 1);
  ASSERT_TRUE(waitOpened());
  // Someone else's file takes number 1 after the destination has counted.
  test::writeFile(directory.path() / "events_20240131_1.log", "keep\r\n");
  // Each event takes a little over 100,000 bytes in the file. Ten make about 1,000,030, and one
  // more would pass the limit of 1,048,576.
  const std::string big(100000, 'x');
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(test::waitUntil([&] { return destination->isAvailable(); }));
    ASSERT_FALSE(thread.deliver(destination, std::to_string(i) + big + "\n")) << i;
  }
  // Ten events fill a mebibyte to within one event; the newest lines stay under the dated name.
  EXPECT_EQ(contents("events_20240131_1.log"), "keep\r\n");
  // The count stood at 0 when the file was opened, so number 1 would have come next. The name is
  // found taken at the rotation and skipped, not overwritten.
  auto first = test::fileLines(directory.path() / "events_20240131_2.log");
  auto second = test::fileLines(directory.path() / "events_20240131_3.log");
  auto current = test::fileLines(directory.path() / "events_20240131.log");
  ASSERT_EQ(first.size(), 10u);
  ASSERT_EQ(second.size(), 10u);
  ASSERT_EQ(current.size(), 5u);
  // The leading digits are the event's index and the x is the first filler character. The 25
  // events therefore lie in order as 0 to 9, 10 to 19 and 20 to 24.
  EXPECT_EQ(first.front().substr(0, 2), "0x");
  EXPECT_EQ(second.front().substr(0, 3), "10x");
  EXPECT_EQ(current.front().substr(0, 3), "20x");
  EXPECT_EQ(destination->getSequence(), 3);
}

TEST_F(FileDestinationTest, NumberingContinuesAfterARestart) {
  // Besides the first, each name breaks one part of the pattern: the date, the start of the stem,
  // the number, the end of the name, or the dot before the extension. Counting any of the numbered
  // ones would give 8, 9, 11 or 12 instead of 7.
  for (const std::string name : {"events_20240131_7.log", "events_20240130_9.log", "old_events_20240131_12.log",
                                 "events_20240131_x.log", "events_20240131_11.log.bak", "events_20240131_8xlog"}) {
    test::writeFile(directory.path() / name, "");
  }
  open("events.log");
  ASSERT_TRUE(waitOpened());
  EXPECT_EQ(destination->getSequence(), 7) << "only this date's numbered files of this name count";
}

TEST_F(FileDestinationTest, StemAndExtensionAreTakenLiterally) {
  // Read as a regular expression, ev+nts(1) would match evvvnts1 and give 5. Taken literally, only
  // the second file counts.
  test::writeFile(directory.path() / "evvvnts1_20240131_5.log", "");
  test::writeFile(directory.path() / "ev+nts(1)_20240131_4.log", "");
  open("ev+nts(1).log");
  ASSERT_TRUE(waitOpened());
  EXPECT_EQ(destination->getSequence(), 4);
  ASSERT_FALSE(thread.deliver(destination, "x\n"));
  EXPECT_EQ(contents("ev+nts(1)_20240131.log"), "x\r\n");
}

TEST_F(FileDestinationTest, NewDateStartsItsFileBeforeItsFirstEvent) {
  open("events.log");
  ASSERT_TRUE(waitOpened());
  // 23:59:59 in Berlin, then a second past midnight.
  setNow(std::chrono::sys_days{2024y / 1 / 31} + 22h + 59min + 59s);
  ASSERT_FALSE(thread.deliver(destination, "old day\n"));
  setNow(std::chrono::sys_days{2024y / 1 / 31} + 23h + 1s);
  // Nothing waits for the destination to notice midnight; the date is compared when the event
  // arrives, before it is written.
  ASSERT_FALSE(thread.deliver(destination, "new day\n"));
  EXPECT_EQ(contents("events_20240131.log"), "old day\r\n");
  EXPECT_EQ(contents("events_20240201.log"), "new day\r\n");
  EXPECT_EQ(destination->getCurrentPath(), windowsPath("events_20240201.log"));
}

TEST_F(FileDestinationTest, LastFileOfADayWithSizeRotationsMovesOn) {
  open("events.log", 1, true);
  ASSERT_TRUE(waitOpened());
  // One such line takes 600,002 bytes and leaves less than its own size below the limit of
  // 1,048,576. The file is therefore set aside at once, although the short line that follows would
  // have fitted.
  const std::string big(600000, 'y');
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(test::waitUntil([&] { return destination->isAvailable(); }));
    ASSERT_FALSE(thread.deliver(destination, big + "\n"));
  }
  ASSERT_TRUE(test::waitUntil([&] { return destination->isAvailable(); }));
  ASSERT_FALSE(thread.deliver(destination, "last of the day\n"));
  // In UTC the date changes at midnight UTC.
  setNow(std::chrono::sys_days{2024y / 2 / 1} + 1s);
  // Once a day has numbered files, its last one gets a number too, here 3, and no file keeps the
  // plain dated name. The new date starts again at 0. A day without rotations keeps its plain
  // name, as the test above shows.
  ASSERT_FALSE(thread.deliver(destination, "first of the next\n"));
  // Each large event fills the file to within one event of the limit.
  EXPECT_EQ(fs::file_size(directory.path() / "events_20240131_1.log"), big.size() + 2);
  EXPECT_EQ(fs::file_size(directory.path() / "events_20240131_2.log"), big.size() + 2);
  EXPECT_EQ(contents("events_20240131_3.log"), "last of the day\r\n");
  EXPECT_FALSE(fs::exists(directory.path() / "events_20240131.log"));
  EXPECT_EQ(contents("events_20240201.log"), "first of the next\r\n");
  EXPECT_EQ(destination->getSequence(), 0);
}

// An output file is the agent's own: created 0600, and never opened through a link that someone
// sharing the directory planted under the dated name.
TEST_F(FileDestinationTest, DatedNamesAreOpenedPrivatelyAndNeverThroughALink) {
  const fs::path victim = directory.path() / "victim.txt";
  test::writeFile(victim, "precious\n");
  fs::create_symlink(victim, directory.path() / "planted_20240131.log");
  LogCapture log;
  open("planted.log");
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("DM: OPEN_FAILED => " + windowsPath("planted_20240131.log")); }));
  EXPECT_FALSE(destination->isAvailable());
  EXPECT_EQ(test::readFile(victim), "precious\n");
  // Released on the I/O thread first; otherwise open() would replace the pointer and destroy the
  // old destination on the test thread.
  thread.release(destination);

  open("own.log");
  ASSERT_TRUE(waitOpened());
  ASSERT_FALSE(thread.deliver(destination, "mine\n"));
  EXPECT_EQ(fs::status(directory.path() / "own_20240131.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileDestinationTest, FailedOpensAreRetriedEverySecond) {
  LogCapture log;
  open("missing\\events.log");
  const std::string failed = "DM: OPEN_FAILED => " + windowsPath("missing\\events_20240131.log") + " : Error code: 2";
  // Three failures show that the retry repeats and is not a single second attempt.
  ASSERT_TRUE(test::waitUntil([&] { return log.matching(failed).size() >= 3; }));
  EXPECT_EQ(destination->getStatus(), windowsPath("missing\\events.log") + ":Open Failed:Available:0");
  EXPECT_EQ(connected, 0);
  fs::create_directory(directory.path() / "missing");
  // The destination recovers by itself once the directory exists; the count was still 0, so this
  // is its first successful open.
  ASSERT_TRUE(waitOpened());
  ASSERT_FALSE(thread.deliver(destination, "found\n"));
  EXPECT_EQ(contents("missing/events_20240131.log"), "found\r\n");
}

TEST_F(FileDestinationTest, StopEndsTheRetries) {
  LogCapture log;
  open("missing\\events.log");
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("DM: OPEN_FAILED"); }));
  thread.call([this] { destination->stop(); });
  const auto seen = log.matching("DM: OPEN_FAILED").size();
  // Ten scaled seconds, enough for about ten more retries if the timer were still running.
  std::this_thread::sleep_for(100ms);
  // One further line is tolerated, for an attempt already under way.
  EXPECT_LE(log.matching("DM: OPEN_FAILED").size(), seen + 1);
  EXPECT_EQ(destination->getState(), FileDestination::OPEN_FAILED);
}

// After stop nothing opens the file any more: not the retry timer, not an open queued before.
TEST_F(FileDestinationTest, StoppedDestinationOpensNothingMore) {
  LogCapture log;
  open("later\\events.log");
  // A second failure proves that the retry timer is running before stop() is called.
  ASSERT_TRUE(test::waitUntil([&] { return log.matching("DM: OPEN_FAILED").size() >= 2; }));
  thread.call([this] { destination->stop(); });
  fs::create_directory(directory.path() / "later");
  // Retries came every 10 ms before the stop: ten of them would have found the directory now.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(directory.path() / "later" / "events_20240131.log"));
  EXPECT_FALSE(destination->isAvailable());
  EXPECT_EQ(connected, 0);
}

TEST_F(FileDestinationTest, FailingWritesPauseLongerAndLongerAndKeepWholeLines) {
  LogCapture log;
  open("events.log");
  ASSERT_TRUE(waitOpened());
  ASSERT_FALSE(thread.deliver(destination, "before the disk filled\n"));
  // A full disk: files may not grow past what they hold now.
  test::FullDisk full(fs::file_size(directory.path() / "events_20240131.log") + 10);
  ASSERT_TRUE(full.limited());
  // Offer the event whenever the destination is usable, for one (scaled) minute.
  const auto deadline = std::chrono::steady_clock::now() + 600ms;
  int attempts = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!destination->isAvailable()) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ++attempts;
    EXPECT_TRUE(thread.deliver(destination, std::string(100, 'z') + "\n"));
  }
  full.restore();
  // Pauses of 1, 2, 4, 8, 16 and then 30 seconds.
  EXPECT_GE(attempts, 4);
  // With these pauses the attempts fall at about 0, 1, 3, 7, 15 and 31 seconds, six within the
  // minute. The bounds leave room for scheduling delays.
  EXPECT_LE(attempts, 8);
  EXPECT_EQ(log.matching("DM: WRITE_FAILED => " + windowsPath("events_20240131.log") + " : Error code: 27").size(),
            static_cast<std::size_t>(attempts));
  EXPECT_EQ(contents("events_20240131.log"), "before the disk filled\r\n") << "no part of a line stays";
  // The last pause may still have up to 30 scaled seconds to run, so the next event waits for it.
  ASSERT_TRUE(test::waitUntil([&] { return destination->isAvailable(); }));
  ASSERT_FALSE(thread.deliver(destination, "after\n"));
  // The new line follows the first one directly, so the failed attempts left nothing between them.
  EXPECT_EQ(contents("events_20240131.log"), "before the disk filled\r\nafter\r\n");
}

}  // namespace
}  // namespace Velun
