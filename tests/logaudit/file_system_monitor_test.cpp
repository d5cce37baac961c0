// The log module's timer of directory walks: its 5-second grid (scaled down through the timing
// seam) and a stop right after a start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../support/log_test_files.h"
#include "filewalk/file_system_filter.h"
#include "filewalk/file_system_observer.h"
#include "logaudit/file_system_monitor.h"
#include "base/timing.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { timing::setScale(0.01); }  // 5 s becomes 50 ms
  void TearDown() override { timing::setScale(1); }
};

// Counts walks and can make one of them slow.
class CountingListener : public FileSystemListener {
 public:
  void onScanBegin(FileSystemObserver&) override {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex);
      begins.push_back(now);
    }
    if (slowWalk.exchange(0) != 0) std::this_thread::sleep_for(slowFor);
    std::lock_guard lock(mutex);
    ends.push_back(std::chrono::steady_clock::now());
  }
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> begins;
  std::vector<std::chrono::steady_clock::time_point> ends;
  std::atomic<int> slowWalk{0};
  std::chrono::milliseconds slowFor{0};
};

TEST_F(MonitorTest, ALateTickIsFollowedAtOnceByTheTicksItMissed) {
  timing::setScale(0.1);  // 5 s becomes 500 ms
  const auto interval = 500ms;
  test::LogDirectory dir;
  const std::string root = dir.windowsPath();
  auto observer = std::make_shared<FileSystemObserver>(
      root, std::make_shared<RegularFileSystemFilter>(root, test::wildcardPattern(root), test::wildcardPattern("*"), 0, 0), 0);
  auto counter = std::make_shared<CountingListener>();
  counter->slowWalk = 1;
  counter->slowFor = 1050ms;  // past the next two grid points
  observer->addListener(counter);

  FileSystemMonitor monitor;
  monitor.addObserver(observer);
  monitor.addObserver(observer);  // held once
  const auto started = std::chrono::steady_clock::now();
  monitor.start();
  const auto deadline = started + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(counter->mutex);
      if (counter->begins.size() >= 4) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  monitor.stop();
  std::lock_guard lock(counter->mutex);
  ASSERT_GE(counter->begins.size(), 4u);
  // The two ticks that fell due during the slow walk run back to back right after it; waiting for
  // the next grid point would have cost about 450 ms.
  EXPECT_LT(counter->begins[1] - counter->ends[0], interval / 2);
  EXPECT_LT(counter->begins[2] - counter->ends[1], interval / 2);
  // Then the grid holds: the fourth tick is due four intervals after the start, not earlier.
  EXPECT_GE(counter->begins[3] - started, 4 * interval);
}

TEST_F(MonitorTest, StopRightAfterStartWalksNothingAndStartsAgain) {
  test::LogDirectory dir;
  const std::string root = dir.windowsPath();
  auto observer = std::make_shared<FileSystemObserver>(
      root, std::make_shared<RegularFileSystemFilter>(root, test::wildcardPattern(root), test::wildcardPattern("*"), 0, 0), 0);
  auto counter = std::make_shared<CountingListener>();
  observer->addListener(counter);
  FileSystemMonitor monitor;
  monitor.addObserver(observer);
  monitor.start();
  monitor.stop();
  {
    std::lock_guard lock(counter->mutex);
    EXPECT_TRUE(counter->begins.empty());
  }
  monitor.start();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(counter->mutex);
      if (!counter->begins.empty() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  monitor.removeObserver(observer);
  monitor.stop();
  std::lock_guard lock(counter->mutex);
  EXPECT_FALSE(counter->begins.empty());
}

}  // namespace
}  // namespace Velun
