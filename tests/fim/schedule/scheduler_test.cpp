// The scan scheduler keeps its thread whatever one executor throws: a scan that cannot be started
// (no thread to be had) is said and tried again at its next run time, and a schedule that has no
// run time left is said and drops out, while the other directives' scans run on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "base/timing.h"
#include "fim/scanner.h"
#include "fim/schedule/schedule.h"
#include "fim/schedule/scheduler.h"
#include "../../support/log_capture.h"
#include "../../support/peer_helpers.h"

namespace FIM {
namespace {

using namespace std::chrono_literals;

// Every 20 ms; after `runTimes` run times it has none left and throws as the cron engine does
// past the calendar's last year.
class SchedulerTestSchedule : public Velun::basic_schedule {
 public:
  explicit SchedulerTestSchedule(int runTimes = -1) : left_(runTimes) {}
  std::string str() const override { return "every 20 ms"; }
  void parse(const std::string&) override {}
  Velun::timing::TimePoint next() const override {
    if (left_.load() == 0) throw std::out_of_range("Year is out of valid range: 1400..9999");
    if (left_.load() > 0) --left_;
    return Velun::timing::now() + std::chrono::milliseconds(20);
  }

 private:
  mutable std::atomic<int> left_;
};

// Counts its starts; the first `failing` starts throw as a thread that cannot be made does.
class SchedulerTestCommand : public Velun::Command {
 public:
  explicit SchedulerTestCommand(int failing = 0) : failing_(failing) {}
  void start() override {
    if (failing_ > 0) {
      --failing_;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    }
    ++started;
  }
  void stop() override {}
  bool isReady() override { return true; }

  std::atomic<int> started{0};

 private:
  int failing_;
};

TEST(SchedulerTest, AStartThatFailsOrAScheduleWithoutARunTimeLeftIsSaidAndTheOtherScansRunOn) {
  Velun::test::LogCapture log;
  Velun::basic_scheduler scheduler;
  auto healthy = std::make_shared<SchedulerTestCommand>();
  auto failingOnce = std::make_shared<SchedulerTestCommand>(1);
  auto ending = std::make_shared<SchedulerTestCommand>();
  scheduler.add(std::make_shared<SchedulerTestSchedule>(), healthy);
  scheduler.add(std::make_shared<SchedulerTestSchedule>(), failingOnce);
  // Its first run time comes from the add, the second from its first run: then none is left.
  const std::uint64_t endingId = scheduler.add(std::make_shared<SchedulerTestSchedule>(2), ending);
  std::thread thread([&] { scheduler.run(); });

  EXPECT_TRUE(Velun::test::waitUntil([&] { return healthy->started >= 5 && failingOnce->started >= 2; }, 30s))
      << healthy->started << " " << failingOnce->started;
  Velun::timing::TimePoint time;
  EXPECT_FALSE(scheduler.nextRunTime(endingId, time)) << "a schedule without a run time left is kept";
  EXPECT_TRUE(scheduler.nextRunTime(0, time));
  scheduler.stop();
  thread.join();

  const auto failed = log.matching("Failed to start a scheduled scan: ");
  ASSERT_EQ(failed.size(), 1u) << log.text();
  EXPECT_EQ(failed[0].severity, Velun::Severity::error);
  const auto ended = log.matching("No next run time for a scheduled scan: Year is out of valid range: 1400..9999");
  ASSERT_EQ(ended.size(), 1u) << log.text();
  EXPECT_EQ(ended[0].severity, Velun::Severity::error);
  EXPECT_EQ(ending->started, 2) << "a schedule without a run time left ran again";
}

}  // namespace
}  // namespace FIM
