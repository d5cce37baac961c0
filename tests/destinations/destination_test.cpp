// The state every destination shares: the per-second budget, its refill timer, the statistics.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>

#include "destinations/destination.h"
#include "base/timing.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;

// Gives the base class just enough to be instantiated. send() drops its completion without calling
// it, so this type suits only tests that never wait for a delivery.
class BareDestination : public Destination {
 public:
  using Destination::Destination;
  bool isAvailable() const override { return true; }
  std::string getStatus() const override { return "bare:Available:1"; }
  std::string getDescription() const override { return "bare"; }
  std::string getStatusHtml() const override { return ""; }
  void send(std::string_view, Completion) override {}
};

TEST(Destination, BudgetAndItsChanges) {
  boost::asio::io_context io;
  BareDestination d(io);
  // Starts as true so that the first call has to write false itself.
  bool changed = true;
  EXPECT_TRUE(d.tryConsume(changed));
  EXPECT_FALSE(changed) << "the first success compares with allowed";
  // Lowering the limit cuts what is left of the current budget to 1, which the next call takes.
  d.setRateLimit(1);
  EXPECT_TRUE(d.tryConsume(changed)) << "a lower limit takes effect at once: one unit left";
  EXPECT_FALSE(d.tryConsume(changed));
  EXPECT_TRUE(changed);
  EXPECT_FALSE(d.tryConsume(changed));
  EXPECT_FALSE(changed) << "only the first refusal reports a change";

  RateBudget budget;
  budget.setLimit(0);
  EXPECT_FALSE(budget.tryTake());
  budget.setLimit(3);
  EXPECT_FALSE(budget.tryTake()) << "a higher limit counts from the next refill";
  budget.refill();
  EXPECT_TRUE(budget.tryTake() && budget.tryTake() && budget.tryTake());
  EXPECT_FALSE(budget.tryTake());
}

TEST(Destination, RefillTimerRunsUntilStopped) {
  timing::setScale(0.001);  // one second becomes one millisecond
  boost::asio::io_context io;
  BareDestination d(io);
  // A limit of 0 empties the budget at once, so the later success can only come from the timer's
  // refill.
  d.setRateLimit(0);
  bool changed = false;
  EXPECT_FALSE(d.tryConsume(changed));
  d.setRateLimit(2);
  io.run_for(20ms);
  EXPECT_TRUE(d.tryConsume(changed)) << "refilled to the new limit";
  d.stop();
  // The limit of 2 is used up by the take before stop and this one. The roughly twenty refills did
  // not add up, or the next call would succeed.
  EXPECT_TRUE(d.tryConsume(changed));
  EXPECT_FALSE(d.tryConsume(changed));
  // Clears a stopped state, so that a timer still pending would get its chance to run and refill.
  io.restart();
  io.run_for(20ms);
  EXPECT_FALSE(d.tryConsume(changed)) << "no refill after stop";
  timing::setScale(1.0);
}

TEST(Destination, Statistics) {
  auto now = timing::TimePoint(std::chrono::sys_days{std::chrono::January / 1 / 2024});
  // Time moves only when the test advances the local variable. The source refers to that variable,
  // so it must be removed before the test returns.
  timing::setNowSource([&now] { return now; });
  DestinationStatistics stats;
  EXPECT_EQ(stats.getDailyPlot(), (std::vector<double>{0, 0}));
  EXPECT_EQ(stats.getPlotStartTime(), stats.getStartTime());
  for (int i = 0; i < 20; ++i) stats.update(100);
  stats.update(0);  // no event
  EXPECT_EQ(stats.getTotalEvents(), 20u);
  EXPECT_DOUBLE_EQ(stats.getTotalBytes(), 2000);
  EXPECT_DOUBLE_EQ(stats.getAverageEventSize(), 100);
  now += 1s;
  stats.update(0);
  // Each second keeps 0.95 of the old rate and adds 0.05 of the new one: 0.05 * 20 events gives 1,
  // and 0.05 * 2000 bytes gives 100.
  EXPECT_EQ(stats.getEventsPerSecond(), 1u) << "20 events folded over one second, a twentieth of them";
  EXPECT_DOUBLE_EQ(stats.getEventsPerSecondAverage(), 1);
  EXPECT_DOUBLE_EQ(stats.getBytesPerSecond(), 100);
  // Without traffic both rates decay toward zero, the small event rate included.
  for (int second = 0; second < 14; ++second) {
    now += 1s;
    stats.update(0);
  }
  EXPECT_NEAR(stats.getEventsPerSecondAverage(), std::pow(0.95, 14), 1e-9);
  // 0.95^14 is about 0.488, the first power below one half, so the whole-number rate is 0 even
  // when rounded.
  EXPECT_EQ(stats.getEventsPerSecond(), 0u);
  EXPECT_NEAR(stats.getBytesPerSecond(), 100 * std::pow(0.95, 14), 1e-9);
  now += 2s;
  stats.update(100);
  now += 6s;
  stats.update(0);
  EXPECT_EQ(stats.getEventsPerSecondAverage(), 0) << "a long gap resets it";
  EXPECT_EQ(stats.getBytesPerSecond(), 0);
  now += 300s;
  stats.update(50);
  // The 300 seconds open a new plot slot. The one before holds 2000 + 100 bytes, the new one 50,
  // which makes 20 + 1 + 1 events for the day.
  EXPECT_EQ(stats.getDailyPlot(), (std::vector<double>{0, 2100, 50}));
  EXPECT_EQ(stats.getDailyEvents(), 22u);
  EXPECT_DOUBLE_EQ(stats.getDailyBytes(), 2150);
  EXPECT_DOUBLE_EQ(stats.getDailyAverageEventSize(), 2150.0 / 22);
  timing::setNowSource(nullptr);
}

}  // namespace
}  // namespace Velun
