// Numbered Security records through the whole agent to two TCP receivers (rsyslog on 127.0.0.1),
// one of them stalled (SIGSTOP: it reads nothing, its connection stays open) or down: the other
// one gets every record at once, the stalled one what its queue held and then what came after,
// and the agent's log says how many it missed. A clean stop during a stall repeats nothing and
// loses nothing; a SIGKILL loses nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../destinations/peers.h"
#include "../agent_harness.h"
#include "road_pace.h"
#include "road_records.h"
#include "../sequence_check.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

constexpr double kDeliveryTimeScale = 0.01;

constexpr int kStallBatches = 40;

// VELUN_E2E_STALL_RECORDS asks for another number of records written during the stall (at
// least 1,000), in 40 batches over 5 seconds.
std::uint64_t stallRecords() {
  static const std::uint64_t count = recordsAsked("VELUN_E2E_STALL_RECORDS", 1000, kStallBatches, 10000);
  return count;
}

// "missed N event(s)" of the destination on the port.
std::uint64_t missedBy(const AgentProcess& agent, unsigned short port) {
  return loggedCount(agent, "127.0.0.1:" + std::to_string(port) + ":", " missed ");
}

class RoadStall : public RoadRecords {
 protected:
  struct Phase {
    std::chrono::milliseconds lasted{0};
    // From each batch's write to its arrival at the receiver, sorted.
    std::vector<std::chrono::milliseconds> lags;
    // The records the receiver had when the last batch was written.
    std::size_t receivedByTheEnd = 0;
    bool arrived = true;
    std::chrono::milliseconds median() const { return lags.empty() ? std::chrono::milliseconds{0} : lags[lags.size() / 2]; }
    std::chrono::milliseconds worst() const { return lags.empty() ? std::chrono::milliseconds{0} : lags.back(); }
  };
  // Writes `batches` batches of `batch` records from `first` on, one every `every`, on a thread
  // of their own; meanwhile counts the receiver's lines (cheap to poll) to learn when each batch
  // has arrived there. `before` is the receiver's line count before the first batch.
  Phase writeOnSchedule(std::uint64_t first, int batches, std::uint64_t batch, std::chrono::milliseconds every,
                        const test::Rsyslog& receiver, std::size_t before) {
    Phase phase;
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::time_point> writtenAt(static_cast<std::size_t>(batches));
    std::atomic<int> written{0};
    bool endSeen = false;
    std::thread writer([&] {
      for (int b = 0; b < batches; ++b) {
        std::this_thread::sleep_until(began + every * b);
        writeRecords(first + b * batch, first + (b + 1) * batch - 1);
        writtenAt[static_cast<std::size_t>(b)] = std::chrono::steady_clock::now();
        written.store(b + 1, std::memory_order_release);
      }
    });
    for (int b = 0; b < batches && phase.arrived; ++b) {
      phase.arrived = test::waitUntil(
          [&] {
            const int done = written.load(std::memory_order_acquire);
            const std::size_t lines = receiver.lineCount();
            // The first look after the last batch went in (within the wait's 5 ms polling).
            if (done == batches && !endSeen) {
              endSeen = true;
              phase.receivedByTheEnd = lines - before;
            }
            return done > b && lines >= before + (b + 1) * batch;
          },
          60s);
      if (!phase.arrived) break;
      phase.lags.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 writtenAt[static_cast<std::size_t>(b)]));
    }
    writer.join();
    std::sort(phase.lags.begin(), phase.lags.end());
    phase.lasted = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    return phase;
  }
};

// The healthy receiver keeps getting records while the other is stalled, as soon as with both
// healthy: within two seconds of their writing (or, on a machine so busy that records take
// longer even with both receivers healthy, within twice the time they take then, on the same
// schedule), plus the one wait the agent gives a full queue whose destination takes nothing
// before it passes it over (it cannot tell a stalled collector from one that pauses for a
// moment; the records of that wait take a while to catch up). The stalled one gets what its queue and its
// connection held, then what comes after the stall, and the agent's log counts what it missed.
// On a machine so busy that the stall outlasts the agent's write time-out, the agent gives the
// stalled connection up and backs off before it connects again, its queue still full: records
// written before it is back are missed too, and counted.
TEST_F(RoadStall, TheHealthyDestinationKeepsUpAndTheStalledOneSaysWhatItMissed) {
  // Longer than the agent's wait for a full queue whose destination takes nothing: time for the
  // stalled queue to fill, be passed over and miss records.
  constexpr auto kStall = 8s;
  const std::uint64_t records = stallRecords();
  const std::uint64_t batch = records / kStallBatches;
  const auto every = std::chrono::duration_cast<std::chrono::milliseconds>(kStall) / kStallBatches;
  test::Rsyslog fast(test::Rsyslog::TCP);
  LineCollector slow;
  ASSERT_TRUE(fast.ready());
  ASSERT_TRUE(twoDestinations(fast.port(), slow.port()));
  // The agent's own durations: a shorter write time-out would end the stalled connection within
  // the stall, and a new one would take in more before the queue fills.
  AgentProcess agent(host_, {"-c"});
  ASSERT_TRUE(readsSecurityAt({[&] { return fast.lines(); }, [&] { return slow.lines(); }})) << agent.log();
  const auto slowReport = [&](std::uint64_t last) { return test::checkSequence(slow.lines(), "seq", 1, last); };

  // How long records take on this machine with both receivers healthy, on the same schedule.
  const Phase healthy = writeOnSchedule(1, kStallBatches, batch, every, fast, fast.lineCount());
  ASSERT_TRUE(healthy.arrived && holds({&fast}, 1, records)) << agent.log();
  ASSERT_TRUE(test::waitUntil([&] { return slow.lineCount() >= records && slowReport(records).missing.empty(); }, 60s))
      << agent.log();

  slow.pause();
  const Phase stalled = writeOnSchedule(records + 1, kStallBatches, batch, every, fast, fast.lineCount());
  const std::uint64_t last = 2 * records;
  ASSERT_TRUE(stalled.arrived && holds({&fast}, 1, last)) << test::checkSequence(fast.lines(), "seq", 1, last).describe();
  std::cout << "[ stall    ] " << records << " records in " << stalled.lasted.count()
            << " ms with one receiver stalled: the healthy one had a batch " << stalled.median().count()
            << " ms after it was written (median), at most " << stalled.worst().count() << " ms; with both healthy "
            << healthy.median().count() << " ms, at most " << healthy.worst().count() << " ms; "
            << stalled.receivedByTheEnd << " of them there when the last was written (" << healthy.receivedByTheEnd
            << " with both healthy)\n";
  // Held back by the stalled one, it would have had next to nothing of the stall by its end; on
  // its own it has at least half of what it had of the healthy phase by that phase's end.
  EXPECT_GE(stalled.receivedByTheEnd, std::min<std::size_t>(records, healthy.receivedByTheEnd) / 2)
      << "the healthy destination waited for the stalled one";
  constexpr auto kFullQueueWait = 3s;  // the agent's one wait for a full queue that takes nothing
  EXPECT_LE(stalled.median(), std::max<std::chrono::milliseconds>(2s, 2 * healthy.median()) + kFullQueueWait)
      << "the healthy destination waited for the stalled one";

  // The stall ends; what comes once it has caught up reaches both. The stalled one first takes in
  // what waited for it: from then on its connection has moved, or the agent had given it up before. Its count
  // is taken while it still reads nothing: once it goes on, it may read what its kernel held at
  // once, and no more would come to wait for.
  const std::size_t heldAtTheEnd = slow.lineCount();
  slow.resume();
  ASSERT_TRUE(test::waitUntil([&] { return slow.lineCount() > heldAtTheEnd; }, 60s))
      << slowReport(last).describe() << "\n" << slow.errors() << agent.log();
  const std::string slowEndpoint = "127.0.0.1:" + std::to_string(slow.port());
  const bool givenUp = agent.log().find("Write timeout " + slowEndpoint) != std::string::npos;
  if (givenUp) {
    std::cout << "[ stall    ] the stall outlasted the agent's write time-out: waiting for its next connection\n";
    // Delivering again after the last time-out: its back-off (30 s) and a second for the reset.
    const auto backAfterTheLastTimeout = [&] {
      const std::string log = agent.log();
      const std::size_t timeout = log.rfind("Write timeout " + slowEndpoint);
      return log.find("Sending to " + slowEndpoint + ":TCP:Connected:Available:1 resumed after", timeout) !=
             std::string::npos;
    };
    ASSERT_TRUE(test::waitUntil(backAfterTheLastTimeout, 60s)) << agent.log();
  }
  // A destination passed over takes again once it has caught up with what its queue held (its
  // queue has drained to half): what comes before that it misses, and the agent says so. The
  // batch after the stall is written once the collector has read all that reached it.
  ASSERT_TRUE(settles(slow)) << slowReport(last).describe() << "\n" << agent.log();
  writeRecords(last + 1, last + batch);
  ASSERT_TRUE(test::waitUntil([&] { return holds({&fast}, 1, last + batch); }, 60s));
  ASSERT_TRUE(test::waitUntil(
      [&] { return test::checkSequence(slow.lines(), "seq", last + 1, last + batch).missing.empty(); }, 60s))
      << slowReport(last + batch).describe() << "\n" << slow.errors() << agent.log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();

  const auto atFast = test::checkSequence(fast.lines(), "seq", 1, last + batch);
  EXPECT_TRUE(atFast.exact()) << "healthy receiver: " << atFast.describe();
  const auto atSlow = slowReport(last + batch);
  EXPECT_TRUE(atSlow.duplicated.empty() && atSlow.unexpected.empty()) << "stalled receiver: " << atSlow.describe();
  const std::uint64_t missing = atSlow.missingCount();
  EXPECT_GT(missing, 0u) << "the stall was too short to fill the queue";
  EXPECT_EQ(missedBy(agent, slow.port()), missing) << "the agent's count of what the stalled one missed";
  EXPECT_EQ(missedBy(agent, fast.port()), 0u);
  // It missed what came while its queue was full: of the stall it has one run from the start,
  // what its queue and its connection held. Where the agent gave the connection up, one made
  // again within the stall takes in records of its own, and the misses fall in several runs.
  ASSERT_FALSE(atSlow.missing.empty()) << atSlow.describe();
  EXPECT_GT(atSlow.missing.front().first, records) << atSlow.describe();
  if (givenUp) {
    EXPECT_LE(atSlow.missing.back().last, last) << atSlow.describe();
  } else {
    ASSERT_EQ(atSlow.missing.size(), 1u) << atSlow.describe();
    EXPECT_EQ(atSlow.missing.front().last, last);
  }
}

class RoadDown : public RoadRecords {};

TEST_F(RoadDown, ADestinationDownForTheWholeRunCostsTheOtherNothing) {
  constexpr std::uint64_t kRecords = 3000;
  test::Rsyslog fast(test::Rsyslog::TCP);
  ASSERT_TRUE(fast.ready());
  // Held for the whole run: down, and no peer of another test takes it.
  test::HeldPort held;
  const unsigned short downPort = held.port();
  ASSERT_TRUE(twoDestinations(fast.port(), downPort));
  AgentProcess agent(host_, {"-c"}, kDeliveryTimeScale);
  ASSERT_TRUE(readsSecurity({&fast})) << agent.log();
  writeRecords(1, kRecords);
  ASSERT_TRUE(test::waitUntil([&] { return holds({&fast}, 1, kRecords); }, 60s))
      << test::checkSequence(fast.lines(), "seq", 1, kRecords).describe();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  const auto atFast = test::checkSequence(fast.lines(), "seq", 1, kRecords);
  EXPECT_TRUE(atFast.exact()) << atFast.describe();
  // Its queue holds what fits (the default capacity shared by two); the rest it missed, said.
  EXPECT_GE(missedBy(agent, downPort), kRecords - 320) << agent.log();
}

class RoadStopDuringStall : public RoadRecords {};

// The agent stops while one receiver lags with a write begun: the write is finished (the
// receiver goes on within the stop's bound), the rest of its queue goes to the disk cache, and
// the position kept is what was read. After the start nobody gets a record twice, nobody misses
// one.
TEST_F(RoadStopDuringStall, ACleanStopRepeatsNothingAndLosesNothing) {
  // More than the agent's socket buffer takes in for a stalled receiver (at most 4 MB), far
  // fewer than its queue holds (a cache of 400 MB: 12,800 events per destination): the queue
  // holds records at the stop, a write waits, and nothing is missed.
  constexpr std::uint64_t kBlock = 6000;
  // The agent's own durations: the stalled connection stays (a write may wait a minute), and the
  // stop waits ten seconds for the begun write, time for the test to let the receiver go on.
  constexpr double kStopScale = 0;
  test::Rsyslog fast(test::Rsyslog::TCP);
  LineCollector slow;
  ASSERT_TRUE(fast.ready());
  ASSERT_TRUE(twoDestinations(fast.port(), slow.port()));
  ASSERT_TRUE(host_.setLocal("Network", "CacheSizeM", 400u));
  auto agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kStopScale);
  ASSERT_TRUE(readsSecurityAt({[&] { return fast.lines(); }, [&] { return slow.lines(); }})) << agent->log();
  const auto slowReport = [&](std::uint64_t last) { return test::checkSequence(slow.lines(), "seq", 1, last); };

  slow.pause();
  writeRecords(1, kBlock);
  ASSERT_TRUE(test::waitUntil([&] { return holds({&fast}, 1, kBlock); }, 60s)) << agent->log();
  agent->signal(SIGTERM);
  // The receiver goes on once the stop waits for the write it had begun to take.
  const bool waited = agent->waitForLog("Stopping: the write in progress to 127.0.0.1:" + std::to_string(slow.port()),
                                        30s);
  slow.resume();
  EXPECT_EQ(agent->wait(), 0) << agent->log();
  EXPECT_TRUE(waited) << "no write was in progress at the stop\n" << agent->log();
  EXPECT_EQ(agent->countInLog("did not take the write in progress"), 0u) << agent->log();
  EXPECT_EQ(missedBy(*agent, slow.port()), 0u) << agent->log();
  std::this_thread::sleep_for(300ms);
  const auto beforeRestart = slowReport(kBlock);
  EXPECT_TRUE(beforeRestart.duplicated.empty()) << "a cut line: " << beforeRestart.describe();
  EXPECT_FALSE(beforeRestart.missing.empty()) << "the lagging receiver's queue held nothing at the stop";

  agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kStopScale);
  ASSERT_TRUE(agent->waitForLog("Service started")) << agent->log();
  writeRecords(kBlock + 1, kBlock + 100);
  test::waitUntil(
      [&] {
        return holds({&fast}, 1, kBlock + 100) && slow.lineCount() >= kBlock + 100 &&
               slowReport(kBlock + 100).missing.empty();
      },
      60s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();
  const auto atFast = test::checkSequence(fast.lines(), "seq", 1, kBlock + 100);
  EXPECT_TRUE(atFast.exact()) << "receiver that kept up: " << atFast.describe();
  const auto atSlow = slowReport(kBlock + 100);
  EXPECT_TRUE(atSlow.exact()) << "receiver that lagged: " << atSlow.describe();
}

class RoadKill : public RoadRecords {};

// SIGKILL while records flow to two receivers: the restart reads again from the position saved
// last, so nothing is missing; only records after that position come twice.
TEST_F(RoadKill, ASigkillLosesNothing) {
  constexpr std::uint64_t kBlock = 2000;
  test::Rsyslog first(test::Rsyslog::TCP);
  test::Rsyslog second(test::Rsyslog::TCP);
  ASSERT_TRUE(first.ready());
  ASSERT_TRUE(second.ready());
  ASSERT_TRUE(twoDestinations(first.port(), second.port()));
  auto agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kDeliveryTimeScale);
  ASSERT_TRUE(readsSecurity({&first, &second})) << agent->log();

  // A block that both have, a moment for its position to be written, then a block cut short.
  const auto settled = writeRecords(1, kBlock);
  ASSERT_TRUE(test::waitUntil([&] { return holds({&first}, 1, kBlock) && holds({&second}, 1, kBlock); }, 60s));
  std::this_thread::sleep_for(500ms);
  writeRecords(kBlock + 1, 2 * kBlock);
  ASSERT_TRUE(test::waitUntil([&] { return numbered({&first}, 2 * kBlock) >= kBlock + kBlock / 4; }, 60s));
  EXPECT_EQ(agent->stop(SIGKILL), 128 + SIGKILL);
  const std::uint64_t saved = savedRecordId();
  EXPECT_GE(saved, settled.last) << "a position both receivers had passed long ago was not saved";

  agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kDeliveryTimeScale);
  ASSERT_TRUE(agent->waitForLog("Service started")) << agent->log();
  writeRecords(2 * kBlock + 1, 3 * kBlock);
  test::waitUntil([&] { return holds({&first}, 1, 3 * kBlock) && holds({&second}, 1, 3 * kBlock); }, 60s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();
  for (const auto* receiver : {&first, &second}) {
    const auto report = test::checkSequence(receiver->lines(), "seq", 1, 3 * kBlock);
    EXPECT_TRUE(report.complete() && report.unexpected.empty()) << report.describe();
    // Repeats are of records after the saved position only, within the block the kill cut.
    for (const auto& repeated : report.duplicated) {
      EXPECT_GT(repeated.first + settled.first - 1, saved) << report.describe();
      EXPECT_LE(repeated.last, 2 * kBlock) << report.describe();
    }
  }
}

}  // namespace
}  // namespace Velun::e2e
