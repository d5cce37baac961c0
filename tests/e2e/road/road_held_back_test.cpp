// Numbered Security records to a healthy collector beside one slower than the records, at the
// paces users meet: a slow destination holds the healthy one back for a moment only (the bound
// the README states), never for the minutes it takes to drain, and what the slow one then misses
// its WARNINGs count. The yardstick is a twin host in the same run: the same writer and the same
// agent with two healthy collectors, so that a machine too busy for the agent to keep pace costs
// both alike and is not taken for holding back.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../destinations/peers.h"
#include "../agent_harness.h"
#include "../sequence_check.h"
#include "road_pace.h"
#include "road_records.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = PaceClock;
using Millis = std::chrono::milliseconds;

Millis heldMillis(Clock::duration duration) { return std::chrono::duration_cast<Millis>(duration); }

// One pace: the writer's records a second (or bursts), the slow collector's lines a second and
// the log's size.
struct HeldBackPace {
  const char* name;
  // Records a second the writer keeps to at most (0 with bursts).
  double rate;
  // Bursts of this many records every `every` seconds (0: a steady writer).
  std::uint64_t burst;
  double every;
  // The slow collector's lines a second beside the writer's records a second: where the writer
  // cannot reach its rate (the host's tool on a busy machine), the slow collector keeps to the
  // same share of the rate it reaches, slower than the records as asked.
  std::size_t slowLines;
  // The records the Security log keeps (0: its default size).
  std::uint64_t logRecords;
  // How long the writer goes on.
  double seconds;
  // Records a run of the host's tool.
  std::uint64_t batch;
  // With a busy loop on every core: the healthy collector's queue is found full for moments.
  bool busy = false;

  double share() const { return static_cast<double>(slowLines) / (burst > 0 ? burst / every : rate); }
};

// A host with this test's objective that sends to two healthy collectors: its agent does the
// same work as the one beside the slow collector, and nothing holds it back.
struct HeldBackTwin {
  AgentHost host;
  test::Rsyslog collector{test::Rsyslog::TCP};
  test::Rsyslog other{test::Rsyslog::TCP};
};

class RoadHeldBack : public RoadPace, public ::testing::WithParamInterface<HeldBackPace> {
 protected:
  // The newest of the writer's records the collector has. Not a count of its lines: a record the
  // log overwrote before the agent read it never comes (the agent says so), and a count would
  // take each of them for one still on its way, a lag that grows with every loss.
  static std::function<std::uint64_t()> newestAt(const test::Rsyslog& collector) {
    auto newest = std::make_shared<std::atomic<std::uint64_t>>(0);
    return [&collector, newest] {
      // A line without a number (a probe, a notice of the agent's) leaves the newest as it was.
      if (const auto number = test::numberAfter(collector.lastLine(), "seq")) {
        std::uint64_t seen = newest->load();
        while (*number > seen && !newest->compare_exchange_weak(seen, *number)) {
        }
      }
      return newest->load();
    };
  }
};

// What a collector got and when: the most it lagged behind the writer while it wrote, the longest
// it got nothing while it lacked records, and how long after the last record was written it had
// them all (or the agent said it never would).
struct HeldBackRun {
  Millis most{0};
  Millis stall{0};
  Millis last{0};
};

// The healthy collector gets every record: it goes without new records at most the bound longer
// than the twin's collector does (and a share of that on a machine too busy for the twin to keep
// pace), and its last comes within the bound of the twin's last. Its lateness while the writer
// writes is not the measure: two agents that share a machine too busy for either to keep pace
// get uneven shares of it for the whole run, and the one with the smaller share falls seconds
// further behind with nothing held back; what holding back does is stop the healthy collector
// for a while, which a busy machine only slows. The slow one misses what it cannot take, exactly
// as its WARNINGs count, once the rest of its queue has reached it after a restart. On a machine
// so busy that either agent fell half a log behind its writer (where holding back gives way to
// the log's danger) or the twin lost records to the log's wrapping, the agent beside the slow
// collector may lose records as well: the healthy collector then lacks only what its agent said
// the log overwrote or passed over for it while the log was about to overwrite.
TEST_P(RoadHeldBack, ASlowerDestinationHoldsTheHealthyOneBackNoLongerThanTheBound) {
  const HeldBackPace& pace = GetParam();
  HeldBackTwin twin;
  ASSERT_NO_FATAL_FAILURE(prepare(twin.host));
  if (pace.logRecords > 0) {
    ASSERT_TRUE(securityKeeps(pace.logRecords));
    ASSERT_TRUE(securityLogBytesOf(twin.host, pace.logRecords * kRoadRecordBytes));
  }
  test::Rsyslog fast(test::Rsyslog::TCP);
  LineCollector slow(0, pace.slowLines, LineCollector::KERNEL_BUFFER);
  ASSERT_TRUE(fast.ready() && twin.collector.ready() && twin.other.ready());
  ASSERT_TRUE(twoDestinations(fast.port(), slow.port()));
  auto twinValues = AgentHost::destinationValues(1, twin.collector.port(), 1, 1);
  for (auto&& v : AgentHost::destinationValues(2, twin.other.port(), 1, 1)) twinValues.push_back(v);
  ASSERT_TRUE(twin.host.setLocal(twinValues));
  std::uint64_t said = 0;
  std::uint64_t last = 0;
  std::uint64_t overwritten = 0;
  std::uint64_t twinOverwritten = 0;
  std::uint64_t twinBehind = 0;
  std::uint64_t besideBehind = 0;
  std::uint64_t fastSaid = 0;
  std::size_t cutSaid = 0;
  std::uint64_t unacknowledgedSaid = 0;
  HeldBackRun beside;
  HeldBackRun twinRun;
  {
    const std::unique_ptr<BusyMachine> busy = pace.busy ? std::make_unique<BusyMachine>() : nullptr;
    AgentProcess agent(host_, {"-c"});
    AgentProcess twinAgent(twin.host, {"-c"});
    ASSERT_TRUE(readsSecurityAt({[&] { return fast.lines(); }, [&] { return slow.lines(); }})) << agent.log();
    ASSERT_TRUE(readsSecurityAt(twin.host, {[&] { return twin.collector.lines(); }, [&] { return twin.other.lines(); }}))
        << twinAgent.log();
    std::this_thread::sleep_for(300ms);
    const auto fastHas = newestAt(fast);
    const auto twinHas = newestAt(twin.collector);
    const Bursts bursts{pace.burst, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pace.every))};
    Writer writer(*this, pace.rate, nullptr, bursts, pace.batch);
    Writer twinWriter(*this, pace.rate, &twin.host, bursts, pace.batch);
    LatenessWatch fastWatch(writer.times(), fastHas);
    LatenessWatch twinWatch(twinWriter.times(), twinHas);
    following(writer, slow, pace.share(), [] { return false; },
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pace.seconds)));
    // What the slow collector's connection and queue take in may hold more than those seconds of
    // the records a busy machine writes: the writer goes on until the slow one misses records.
    following(writer, slow, pace.share(), [&] { return paceMissedBy(agent, slow.port()) > 0; }, 90s);
    last = writer.stop();
    const auto lastWritten = Clock::now();
    const std::uint64_t twinLast = twinWriter.stop();
    const auto twinLastWritten = Clock::now();
    // Ends early when a collector can no longer get them all: the log wrapped past records not
    // read yet, or its own queue missed some.
    const auto fastLost = [&] { return paceOverwritten(agent) > 0 || paceMissedBy(agent, fast.port()) > 0; };
    test::waitUntil([&] { return fastHas() >= last || fastLost(); }, 120s);
    beside.last = heldMillis(Clock::now() - lastWritten);
    test::waitUntil([&] { return twinHas() >= twinLast || paceOverwritten(twinAgent) > 0; }, 120s);
    twinRun.last = heldMillis(Clock::now() - twinLastWritten);
    beside.most = fastWatch.stop();
    twinRun.most = twinWatch.stop();
    twinBehind = twinWatch.mostBehind();
    besideBehind = fastWatch.mostBehind();
    beside.stall = fastWatch.longestStall();
    twinRun.stall = twinWatch.longestStall();
    std::cout << "[ held     ] " << pace.name << ": " << last << " records in " << pace.seconds
              << " s, the slow collector reading " << pace.share() * 100 << "% as many lines a second: the healthy one lagged at most " << beside.most.count() << " ms ("
              << besideBehind << " records), went without records for at most " << beside.stall.count()
              << " ms and had its last " << beside.last.count() << " ms after the last write; on the twin "
              << twinRun.most.count() << " ms (" << twinBehind << " records), " << twinRun.stall.count() << " ms and "
              << twinRun.last.count() << " ms; the slow one missed " << paceMissedBy(agent, slow.port()) << "\n";
    EXPECT_LE(beside.stall, twinRun.stall + roadBesideAllowance(twinRun.stall))
        << "the healthy collector was held back longer than the bound" << paceTroubles(agent);
    EXPECT_LE(beside.last, twinRun.last + roadBesideAllowance(twinRun.last))
        << "the healthy collector's last record came later than the bound" << paceTroubles(agent);
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    EXPECT_EQ(twinAgent.stop(SIGTERM), 0) << twinAgent.log();
    said += paceMissedBy(agent, slow.port());
    fastSaid = paceMissedBy(agent, fast.port());
    overwritten = paceOverwritten(agent);
    twinOverwritten = paceOverwritten(twinAgent);
    cutSaid = agent.countInLog("its connection closes with the line cut");
    // A stop that gave up on the slow one keeps what it did not see acknowledged: a delayed
    // acknowledgement on a busy machine may come after the reset, and those lines go again.
    unacknowledgedSaid = loggedCount(agent, "did not acknowledge ", "did not acknowledge ");
  }
  EXPECT_GT(said, 0u) << "the slow collector never fell behind the records: nothing held the healthy one back";
  ASSERT_NO_FATAL_FAILURE(deliverTheRest(slow, said));
  const auto atFast = test::checkSequence(fast.lines(), "seq", 1, last);
  EXPECT_TRUE(atFast.duplicated.empty() && atFast.unexpected.empty()) << atFast.describe();
  const std::uint64_t logKeeps = pace.logRecords > 0 ? pace.logRecords : kRoadSecurityDefaultBytes / kRoadRecordBytes;
  if (twinOverwritten == 0 && twinBehind < logKeeps / 2 && besideBehind < logKeeps / 2) {
    EXPECT_TRUE(atFast.complete()) << atFast.describe() << "; the log overwrote " << overwritten
                                   << ", the WARNINGs say the healthy collector missed " << fastSaid
                                   << "; the twin was at most " << twinBehind << " records behind its writer";
  } else {
    EXPECT_EQ(atFast.missingCount(), overwritten + fastSaid) << atFast.describe();
  }
  std::size_t cut = 0;
  const auto atSlow = test::checkSequence(wholeLines(slow, fast, cut), "seq", 1, last);
  // A line said cut may also reach it whole, and again after the restart, as may the lines the
  // stop said it did not see acknowledged.
  EXPECT_LE(cut + atSlow.extraCopies, cutSaid + unacknowledgedSaid) << atSlow.describe();
  EXPECT_EQ(said + overwritten, atSlow.missingCount()) << "the WARNINGs count what the slow collector lacks: "
                                                      << atSlow.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Paces, RoadHeldBack,
    ::testing::Values(HeldBackPace{"TwoHundredBesideFifty", 200, 0, 0, 50, 0, 60, 500},
                      HeldBackPace{"BurstsIntoASmallLogBesideAHundred", 0, 6000, 10, 100, 1200, 35, 2000},
                      HeldBackPace{"FourThousandBesideFifteenHundred", 4000, 0, 0, 1500, 0, 30, 2000},
                      HeldBackPace{"FourThousandBesideFiveHundred", 4000, 0, 0, 500, 0, 30, 2000}),
    [](const ::testing::TestParamInfo<HeldBackPace>& info) { return info.param.name; });

// The same beside a collector slower than the records but not by much, on a machine with a busy
// loop on every core: the healthy collector's queue is found full now and then for milliseconds,
// which marks it as nothing when the log presses; it lacks only what the log overwrote and the
// agent said.
INSTANTIATE_TEST_SUITE_P(
    BusyPaces, RoadHeldBack,
    ::testing::Values(HeldBackPace{"FourThousandBesideFifteenHundredOnABusyMachine", 4000, 0, 0, 1500, 0, 30, 2000, true},
                      HeldBackPace{"FourThousandBesideFiveHundredOnABusyMachine", 4000, 0, 0, 500, 0, 30, 2000, true}),
    [](const ::testing::TestParamInfo<HeldBackPace>& info) { return info.param.name; });

// The healthy collector leaves and comes back beside a collector slower than the records: killed
// and started again on its port (the agent connects again after its delay), or paused. While it is
// away the slow one paces the reader; what that leaves unread is no backlog, so once the healthy
// one is back the slow one holds it back at most the bound: from the agent's first delivery to it
// again, it goes without records at most the bound longer than its twin (whose other collector is
// healthy) does, and has its last record within the bound of the twin's last. The slow one misses
// what its WARNINGs count.
struct ComeBack {
  bool killed;              // killed and started again, else paused
  PaceClock::duration away; // how long it is away
};

class RoadComeBack : public RoadHeldBack {
 protected:
  void comeBack(const ComeBack& how);
};

void RoadComeBack::comeBack(const ComeBack& how) {
  constexpr double kRate = 200;
  constexpr std::size_t kSlowLines = 50;
  HeldBackTwin twin;
  ASSERT_NO_FATAL_FAILURE(prepare(twin.host));
  const unsigned short fastPort = test::freeLoopbackPort();
  const unsigned short twinPort = test::freeLoopbackPort();
  auto fast = std::make_unique<test::Rsyslog>(test::Rsyslog::TCP, fastPort);
  auto twinFast = std::make_unique<test::Rsyslog>(test::Rsyslog::TCP, twinPort);
  LineCollector slow(0, kSlowLines, LineCollector::KERNEL_BUFFER);
  ASSERT_TRUE(fast->ready() && twinFast->ready() && twin.other.ready());
  ASSERT_TRUE(twoDestinations(fastPort, slow.port()));
  auto twinValues = AgentHost::destinationValues(1, twinPort, 1, 1);
  for (auto&& v : AgentHost::destinationValues(2, twin.other.port(), 1, 1)) twinValues.push_back(v);
  ASSERT_TRUE(twin.host.setLocal(twinValues));
  std::unique_ptr<test::Rsyslog> fastAgain;
  std::unique_ptr<test::Rsyslog> twinAgain;
  std::uint64_t said = 0;
  std::uint64_t last = 0;
  std::uint64_t twinLast = 0;
  std::uint64_t overwritten = 0;
  std::uint64_t twinOverwritten = 0;
  std::uint64_t fastSaid = 0;
  std::uint64_t twinSaid = 0;
  std::size_t cutSaid = 0;
  std::uint64_t unacknowledgedSaid = 0;
  HeldBackRun beside;
  HeldBackRun twinRun;
  {
    AgentProcess agent(host_, {"-c"});
    AgentProcess twinAgent(twin.host, {"-c"});
    ASSERT_TRUE(readsSecurityAt({[&] { return fast->lines(); }, [&] { return slow.lines(); }})) << agent.log();
    ASSERT_TRUE(readsSecurityAt(twin.host, {[&] { return twinFast->lines(); }, [&] { return twin.other.lines(); }}))
        << twinAgent.log();
    Writer writer(*this, kRate);
    Writer twinWriter(*this, kRate, &twin.host);
    following(writer, slow, kSlowLines / kRate, [] { return false; }, 30s);
    const auto left = Clock::now();
    if (how.killed) {
      fast->stop();
      twinFast->stop();
    } else {
      fast->pause();
      twinFast->pause();
    }
    following(writer, slow, kSlowLines / kRate, [&] { return Clock::now() - left >= how.away; }, how.away + 10s);
    const test::Rsyslog* fastNow = fast.get();
    const test::Rsyslog* twinNow = twinFast.get();
    if (how.killed) {
      fastAgain = std::make_unique<test::Rsyslog>(test::Rsyslog::TCP, fastPort);
      twinAgain = std::make_unique<test::Rsyslog>(test::Rsyslog::TCP, twinPort);
      ASSERT_TRUE(fastAgain->ready() && twinAgain->ready());
      fastNow = fastAgain.get();
      twinNow = twinAgain.get();
    } else {
      fast->resume();
      twinFast->resume();
    }
    // Each is back once its agent delivers to it again: a killed one after the agent's delay
    // before it connects again.
    const std::size_t fastBefore = how.killed ? 0 : fast->lineCount();
    const std::size_t twinBefore = how.killed ? 0 : twinFast->lineCount();
    following(writer, slow, kSlowLines / kRate,
              [&] { return fastNow->lineCount() > fastBefore && twinNow->lineCount() > twinBefore; }, 60s);
    ASSERT_TRUE(fastNow->lineCount() > fastBefore && twinNow->lineCount() > twinBefore)
        << "the agents never delivered to the collectors again" << paceTroubles(agent) << paceTroubles(twinAgent);
    // From then on: how long each went without any record while it lacked some, and how late its
    // last one came. The records the slow one left unread while the healthy one was away reach it
    // first (its twin missed them): the reader catches up with them once the slow one has held it
    // back for the bound, at the pace the machine lets it read, which a busy machine slows but
    // never stops. A reader still paced by the slow one after the bound (what it left unread taken
    // for a backlog) gives the healthy one a trickle, and its last record comes tens of seconds
    // late.
    LatenessWatch fastWatch(writer.times(), newestAt(*fastNow));
    LatenessWatch twinWatch(twinWriter.times(), newestAt(*twinNow));
    following(writer, slow, kSlowLines / kRate, [] { return false; }, 20s);
    last = writer.stop();
    const auto lastWritten = Clock::now();
    twinLast = twinWriter.stop();
    const auto twinLastWritten = Clock::now();
    const auto fastHas = newestAt(*fastNow);
    const auto twinHas = newestAt(*twinNow);
    test::waitUntil([&] { return fastHas() >= last || paceOverwritten(agent) > 0; }, 120s);
    beside.last = heldMillis(Clock::now() - lastWritten);
    test::waitUntil([&] { return twinHas() >= twinLast || paceOverwritten(twinAgent) > 0; }, 120s);
    twinRun.last = heldMillis(Clock::now() - twinLastWritten);
    beside.most = fastWatch.stop();
    twinRun.most = twinWatch.stop();
    beside.stall = fastWatch.longestStall();
    twinRun.stall = twinWatch.longestStall();
    std::cout << "[ back     ] " << (how.killed ? "killed" : "paused") << " for "
              << std::chrono::duration_cast<Millis>(how.away).count() << " ms beside " << kSlowLines
              << " lines a second: once back, the healthy one was at most " << beside.most.count()
              << " ms behind the writer, went without records for at most " << beside.stall.count() << " ms and had its last "
              << beside.last.count() << " ms after the last write; its twin " << twinRun.most.count() << " ms, "
              << twinRun.stall.count() << " ms and " << twinRun.last.count() << " ms; the slow one missed "
              << paceMissedBy(agent, slow.port()) << "\n";
    EXPECT_LE(beside.stall, twinRun.stall + roadBesideAllowance(twinRun.stall))
        << "once back, the healthy collector was held back longer than the bound" << paceTroubles(agent);
    EXPECT_LE(beside.last, twinRun.last + roadBesideAllowance(twinRun.last))
        << "the healthy collector's last record came later than the bound" << paceTroubles(agent);
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    EXPECT_EQ(twinAgent.stop(SIGTERM), 0) << twinAgent.log();
    said += paceMissedBy(agent, slow.port());
    fastSaid = paceMissedBy(agent, fastPort);
    twinSaid = paceMissedBy(twinAgent, twinPort);
    overwritten = paceOverwritten(agent);
    twinOverwritten = paceOverwritten(twinAgent);
    cutSaid = agent.countInLog("its connection closes with the line cut");
    unacknowledgedSaid = loggedCount(agent, "did not acknowledge ", "did not acknowledge ");
  }
  std::vector<const test::Rsyslog*> fastParts{fast.get()};
  if (fastAgain) fastParts.push_back(fastAgain.get());
  std::vector<const test::Rsyslog*> twinParts{twinFast.get()};
  if (twinAgain) twinParts.push_back(twinAgain.get());
  // The healthy collectors lack what the agents said they missed while they were away and what
  // the logs overwrote; a killed one also what its kernel had taken in when it was killed.
  const auto atFast = test::checkSequence(joined(fastParts), "seq", 1, last);
  const auto atTwin = test::checkSequence(joined(twinParts), "seq", 1, twinLast);
  EXPECT_TRUE(atFast.unexpected.empty()) << atFast.describe();
  if (how.killed) {
    EXPECT_GE(atFast.missingCount(), fastSaid) << atFast.describe();
    EXPECT_GE(atTwin.missingCount(), twinSaid) << atTwin.describe();
  } else {
    EXPECT_EQ(atFast.missingCount(), fastSaid + overwritten) << atFast.describe();
    EXPECT_EQ(atTwin.missingCount(), twinSaid + twinOverwritten) << atTwin.describe();
  }
  ASSERT_NO_FATAL_FAILURE(deliverTheRest(slow, said, fastAgain ? fastAgain.get() : fast.get()));
  // The slow one has records the healthy one missed while it was away: no collector holds their
  // whole lines to tell a cut one by. A line cut at a stop comes whole again after it.
  const auto atSlow = test::checkSequence(slow.lines(), "seq", 1, last);
  EXPECT_LE(atSlow.extraCopies, cutSaid + unacknowledgedSaid) << atSlow.describe();
  EXPECT_EQ(said + overwritten, atSlow.missingCount()) << "the WARNINGs count what the slow collector lacks: "
                                                      << atSlow.describe();
}

TEST_F(RoadComeBack, AHealthyCollectorKilledAndBackIsHeldBackNoLongerThanTheBound) {
  comeBack({true, 3s});
}

// A suite of its own, so that it runs beside the one above.
class RoadPauseBack : public RoadComeBack {};

TEST_F(RoadPauseBack, AHealthyCollectorPausedAndBackIsHeldBackNoLongerThanTheBound) {
  comeBack({false, 8s});
}

}  // namespace
}  // namespace Velun::e2e
