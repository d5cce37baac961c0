// Numbered Security records through the whole agent while the receiver and the agent are stopped
// and started again in the middle: every record must arrive, and none twice. Each record carries
// its number in the workstation name ("seq<N>"), which every rendering shows in its message.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../destinations/peers.h"
#include "../agent_harness.h"
#include "road_records.h"
#include "../sequence_check.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

// Reconnection waits and the spacing of position saves shortened a hundredfold.
constexpr double kSequenceTimeScale = 0.01;
constexpr std::uint64_t kSequenceBlocks = 4;

// 10,000 numbered records; VELUN_E2E_SEQUENCE_RECORDS asks for another count (at least 100),
// rounded down to whole blocks.
std::uint64_t sequenceRecords() {
  static const std::uint64_t count = recordsAsked("VELUN_E2E_SEQUENCE_RECORDS", 100, kSequenceBlocks, 10000);
  return count;
}

// How long the agent may take for a count of records: the suite's bounds, longer for larger counts.
std::chrono::milliseconds patienceFor(std::uint64_t records, std::chrono::milliseconds least) {
  return std::max(least, std::chrono::milliseconds(records * 20));
}

TEST(SequenceCheck, NamesMissingRepeatedAndUnexpectedRanges) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<test::NumberRange> missing;
    std::vector<test::NumberRange> duplicated;
    std::size_t extraCopies;
    std::vector<test::NumberRange> unexpected;
  } cases[] = {
      {"all once, other lines ignored", {"a seq1 b", "heartbeat", "seq2", "x seq3"}, {}, {}, 0, {}},
      {"gaps", {"seq2"}, {{1, 1}, {3, 3}}, {}, 0, {}},
      {"repeats", {"seq1", "seq2", "seq3", "seq2", "seq3", "seq3"}, {}, {{2, 3}}, 3, {}},
      {"outside the range", {"seq0", "seq1", "seq2", "seq3", "seq9"}, {}, {}, 0, {{0, 0}, {9, 9}}},
      {"marker without digits", {"seq", "seqx1", "seq1", "seq2", "seq3"}, {}, {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = test::checkSequence(c.lines, "seq", 1, 3);
    EXPECT_EQ(report.missing, c.missing) << report.describe();
    EXPECT_EQ(report.duplicated, c.duplicated) << report.describe();
    EXPECT_EQ(report.extraCopies, c.extraCopies);
    EXPECT_EQ(report.unexpected, c.unexpected) << report.describe();
  }
  EXPECT_EQ(test::checkSequence({"seq1", "seq1", "seq3"}, "seq", 1, 4).describe(),
            "received 3 numbered lines; missing 2, 4; duplicated 1 (1 extra copies)");
}

class RoadSequence : public RoadRecords {
 protected:
  static std::size_t numbered(const std::vector<const test::Rsyslog*>& receivers) {
    return RoadRecords::numbered(receivers, sequenceRecords());
  }
};

TEST_F(RoadSequence, EveryRecordArrivesOnceAcrossReceiverAndAgentRestarts) {
  const std::uint64_t records = sequenceRecords();
  const std::uint64_t block = records / kSequenceBlocks;
  const unsigned short port = test::freeLoopbackPort();
  ASSERT_TRUE(host_.setDestination(1, port, 1, 1));
  auto first = std::make_unique<test::Rsyslog>(test::Rsyslog::TCP, port);
  ASSERT_TRUE(first->ready());
  auto agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kSequenceTimeScale);
  ASSERT_TRUE(readsSecurity({first.get()})) << agent->log();

  // The receiver goes away after the first block, misses the second, and comes back on its port.
  // (It goes between blocks: what a plain TCP receiver has taken into its socket when it is
  // killed is gone without the sender ever hearing of it, whatever the sender does.)
  writeRecords(1, block);
  ASSERT_TRUE(test::waitUntil([&] { return numbered({first.get()}) >= block; }, patienceFor(block, 30s))) << agent->log();
  first->stop();
  writeRecords(block + 1, 2 * block);
  test::Rsyslog second(test::Rsyslog::TCP, port);
  ASSERT_TRUE(second.ready());

  // The agent stops while records are on their way, more are written while it is down, and the
  // last block after it is back.
  ASSERT_TRUE(test::waitUntil([&] { return numbered({first.get(), &second}) >= block * 3 / 2; }, patienceFor(block, 30s)))
      << agent->log();
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();
  writeRecords(2 * block + 1, 3 * block);
  agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kSequenceTimeScale);
  ASSERT_TRUE(agent->waitForLog("Service started")) << agent->log();
  writeRecords(3 * block + 1, records);

  test::waitUntil([&] { return numbered({first.get(), &second}) >= records; }, patienceFor(records, 60s));
  // What is still on its way arrives within a moment; anything later would be a repeat.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();
  const auto report = test::checkSequence(joined({first.get(), &second}), "seq", 1, records);
  EXPECT_TRUE(report.exact()) << report.describe();
}

// Two receivers: the fast one always there, the slow one away for a while and the agent stopped
// meanwhile. The position saved at the clean stop is what was read, and the slow one's queue went
// to the disk cache: after the restart the slow one gets everything once, and the fast one
// nothing again.
// A suite of its own, so that it runs beside the one-receiver case.
class RoadTwoReceivers : public RoadSequence {};

TEST_F(RoadTwoReceivers, ACleanStopKeepsWhatWasReadAndTheQueueOfTheAbsentOne) {
  // A block fits the queue of each destination (the default queue capacity shared by two).
  constexpr std::uint64_t kTwoBlock = 250;
  const unsigned short slowPort = test::freeLoopbackPort();
  test::Rsyslog fast(test::Rsyslog::TCP);
  auto slow = std::make_unique<test::Rsyslog>(test::Rsyslog::TCP, slowPort);
  ASSERT_TRUE(fast.ready());
  ASSERT_TRUE(slow->ready());
  ASSERT_TRUE(twoDestinations(fast.port(), slowPort));
  auto agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kSequenceTimeScale);
  ASSERT_TRUE(readsSecurity({&fast, slow.get()})) << agent->log();

  writeRecords(1, kTwoBlock);
  ASSERT_TRUE(test::waitUntil([&] { return numbered({&fast}) >= kTwoBlock; }, 30s)) << agent->log();
  ASSERT_TRUE(test::waitUntil([&] { return numbered({slow.get()}) >= kTwoBlock; }, 30s)) << agent->log();
  slow->stop();
  const auto secondBlock = writeRecords(kTwoBlock + 1, 2 * kTwoBlock);
  ASSERT_TRUE(test::waitUntil([&] { return numbered({&fast}) >= 2 * kTwoBlock; }, 30s)) << agent->log();
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();

  // The saved position names the last record read, which the slow one has only in the cache.
  EXPECT_EQ(savedRecordId(), secondBlock.last);

  test::Rsyslog slowAgain(test::Rsyslog::TCP, slowPort);
  ASSERT_TRUE(slowAgain.ready());
  agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kSequenceTimeScale);
  ASSERT_TRUE(agent->waitForLog("Service started")) << agent->log();
  writeRecords(2 * kTwoBlock + 1, 3 * kTwoBlock);
  test::waitUntil([&] {
    return numbered({slow.get(), &slowAgain}) >= 3 * kTwoBlock && numbered({&fast}) >= 3 * kTwoBlock;
  }, 60s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();

  const auto atSlow = test::checkSequence(joined({slow.get(), &slowAgain}), "seq", 1, 3 * kTwoBlock);
  EXPECT_TRUE(atSlow.exact()) << "slow receiver: " << atSlow.describe();
  const auto atFast = test::checkSequence(joined({&fast}), "seq", 1, 3 * kTwoBlock);
  EXPECT_TRUE(atFast.exact()) << "fast receiver: " << atFast.describe();
}

}  // namespace
}  // namespace Velun::e2e
