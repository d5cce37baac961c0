// Numbered Security records to two collectors while one of them is slower than the records (it
// reads at a fixed rate below the writer's) or takes nothing: the fast one gets every record,
// held back no longer than the log affords, while the Security log wraps beneath them; the slow
// one misses what it cannot take, and the agent's WARNINGs count exactly that. A clean stop while the slow one lags
// lasts about a second when it takes nothing, finishes the line in progress when it reads, and
// nothing comes twice after the restart. The records queued for a destination whose host does not
// resolve, or whose collector is down, reach it once its host is mended or its format changed; a
// cache file whose destination is gone is removed with a WARNING that says whose events it held
// and how many.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
using Clock = std::chrono::steady_clock;

// The records of one run of the host's tool writing a backlog.
constexpr std::uint64_t kPaceBacklogBatch = 5000;

// The time of day, in seconds, of the first line of the agent's log that holds the text.
std::optional<double> paceLoggedAt(const std::string& log, const std::string& text) {
  const std::size_t at = log.find(text);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t lineStart = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  // "[<agent>][<date> HH:MM:SS.ffffff][<channel>][<severity>] ..."
  const std::size_t stamp = log.find("][", lineStart);
  const std::size_t blank = stamp == std::string::npos ? stamp : log.find(' ', stamp);
  if (blank == std::string::npos || blank > at) return std::nullopt;
  int hours = 0;
  int minutes = 0;
  double seconds = 0;
  if (std::sscanf(log.c_str() + blank + 1, "%d:%d:%lf", &hours, &minutes, &seconds) != 3) return std::nullopt;
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

// The lines of an agent's log that tell what a stop or a lost connection did with a destination's
// lines.
std::string paceStopLines(const std::string& log) {
  std::string said;
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string_view line(log.data() + at, end - at);
    at = end + 1;
    for (const char* text : {"Stopping", "cut", "acknowledge", "timeout", "closed", "reconnect"}) {
      if (line.find(text) != std::string_view::npos) {
        said += "\n  ";
        said += line.substr(0, 300);
        break;
      }
    }
  }
  return said;
}

// The records that "<queue>:<first>-<last>,...;<queue>:..." names.
std::uint64_t paceRunsCount(const std::string& runs) {
  std::uint64_t count = 0;
  for (std::size_t at = runs.find_first_of(":,"); at != std::string::npos; at = runs.find_first_of(":,", at + 1)) {
    unsigned long long first = 0;
    unsigned long long last = 0;
    if (std::sscanf(runs.c_str() + at + 1, "%llu-%llu", &first, &last) == 2 && first <= last) count += last - first + 1;
  }
  return count;
}

// The misses not said yet that "<queue>:<runs>:<unsaid>;..." counts.
std::uint64_t paceUnsaid(const std::string& saved) {
  std::uint64_t unsaid = 0;
  std::size_t at = 0;
  while (at < saved.size()) {
    const std::size_t end = std::min(saved.find(';', at), saved.size());
    const std::string entry = saved.substr(at, end - at);
    at = end + 1;
    const std::size_t runs = entry.find(':');
    const std::size_t count = runs == std::string::npos ? runs : entry.find(':', runs + 1);
    if (count != std::string::npos) unsaid += std::strtoull(entry.c_str() + count + 1, nullptr, 10);
  }
  return unsaid;
}

// A collector slower than the records beside one that reads as fast as it can.
struct PaceBeside {
  const char* name;
  // The slow collector's lines a second, as a share of the writer's records a second.
  double share;
  // The seconds of records the Security log keeps, and the seconds the writer goes on once the
  // slow one has begun to miss: a reader held to the slow one's pace would fall behind by more
  // than the log keeps, so that the log wraps past records the fast one has not had.
  double logSeconds;
  double seconds;
};

class RoadPaceBeside : public RoadPace, public ::testing::WithParamInterface<PaceBeside> {};

// The slow collector reads at a share of the writer's rate (the rate the writer reaches, followed
// as the machine's load comes and goes), with the kernel's own receive buffer (which grows as it
// reads), the other as fast as it can; the Security log wraps beneath them. The writer keeps to
// two thirds of the rate the host's tool reaches here (so that the agent has room to read on a
// loaded machine); until the slow one's misses begin it writes twice as fast, to fill what the
// slow one's connection and queue take in sooner. Each time the slow one's connection frees half
// its send buffer (thousands of lines), its queue is emptied at once into the socket, and fills
// again. The reader holds back for the slow one until the records it has not read fill half of
// what the log holds and would fill the rest within seconds (or three quarters of it), then
// passes it over until they are down to half of that: the fast collector gets every record, held
// back no longer than the log affords, and the slow one misses what the log could not keep for
// it, exactly as its WARNINGs count. A reader that kept waiting for the
// slow one would go at its pace, fall behind by more than the log keeps and lose records for
// both (the bench bench/eventlog/pace_bench.sh runs the writer's 4,000 records a second and a
// collector at 1,500 lines a second). On a machine that starves the agent (a twin host reading
// the same writer's records for two fast collectors falls half the log behind, or loses
// records to the log's wrapping), the fast collector lacks only what the log overwrote or what
// the agent said it passed over for it while the log was about to overwrite, and every miss of
// either collector is said.
TEST_P(RoadPaceBeside, TheFastCollectorGetsEveryRecordInAboutTheTimeItTakesAloneAndTheSlowOneMissesWhatItsWarningsSay) {
  const PaceBeside& pace = GetParam();
  const double rate = writerRate() * 2 / 3;
  const std::uint64_t keeps = static_cast<std::uint64_t>(pace.logSeconds * rate) + kPaceBatch;
  ASSERT_TRUE(securityKeeps(keeps));
  // The yardstick of a starved machine: a twin host whose agent reads the same writer's records,
  // at the same time, for two collectors as fast as the fast one.
  AgentHost twinHost;
  ASSERT_NO_FATAL_FAILURE(prepare(twinHost));
  ASSERT_TRUE(securityLogBytesOf(twinHost, keeps * kRoadRecordBytes));
  test::Rsyslog fast(test::Rsyslog::TCP);
  test::Rsyslog twinFast(test::Rsyslog::TCP);
  test::Rsyslog twinOther(test::Rsyslog::TCP);
  LineCollector slow(0, static_cast<std::size_t>(pace.share * rate), LineCollector::KERNEL_BUFFER);
  ASSERT_TRUE(fast.ready() && twinFast.ready() && twinOther.ready());
  ASSERT_TRUE(twoDestinations(fast.port(), slow.port()));
  auto twinValues = AgentHost::destinationValues(1, twinFast.port(), 1, 1);
  for (auto&& v : AgentHost::destinationValues(2, twinOther.port(), 1, 1)) twinValues.push_back(v);
  ASSERT_TRUE(twinHost.setLocal(twinValues));
  std::uint64_t said = 0;
  std::uint64_t last = 0;
  std::size_t cutSaid = 0;
  std::uint64_t unacknowledgedSaid = 0;
  std::uint64_t overwritten = 0;
  std::uint64_t fastSaid = 0;
  bool starved = false;
  {
    AgentProcess agent(host_, {"-c"}, kPaceScale);
    AgentProcess twinAgent(twinHost, {"-c"}, kPaceScale);
    ASSERT_TRUE(readsSecurityAt({[&] { return fast.lines(); }, [&] { return slow.lines(); }})) << agent.log();
    ASSERT_TRUE(readsSecurityAt(twinHost, {[&] { return twinFast.lines(); }, [&] { return twinOther.lines(); }}))
        << twinAgent.log();
    // How long a batch takes to reach the fast collector on this machine before the writer
    // presses: as on its own. The slow one may miss part of it already (its queue holds what its
    // connection has not acknowledged): the WARNINGs count those too.
    const auto baselineBegan = Clock::now();
    writeRecords(800001, 800000 + kPaceBatch);
    ASSERT_TRUE(test::waitUntil([&] { return holds({&fast}, 800001, 800000 + kPaceBatch); }, 60s)) << agent.log();
    const auto alone = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - baselineBegan);
    std::this_thread::sleep_for(300ms);
    const std::size_t twinProbes = twinFast.lineCount();
    const auto twinHas = [&] { return static_cast<std::uint64_t>(twinFast.lineCount() - twinProbes); };
    Writer writer(*this, 2 * rate);
    Writer twinWriter(*this, 2 * rate, &twinHost);
    LatenessWatch twinWatch(twinWriter.times(), twinHas);
    // The slow one's misses begin, or the reader does not keep up with the writer even at the
    // slow one's pace: the log overwrites records it has not read. What the slow one's
    // connection and queue take in first is counted in records, not seconds: a starved machine's
    // writer brings them more slowly. Its growing receive buffer and the agent's send buffer take
    // in under 20,000 of them.
    constexpr double kTakenIn = 20000;
    ASSERT_TRUE(following(writer, slow, pace.share,
                          [&] {
                            return paceMissedBy(agent, slow.port()) > 0 || paceOverwritten(agent) > 0 ||
                                   static_cast<double>(writer.written()) * (1 - pace.share) > kTakenIn;
                          },
                          300s) &&
                (paceMissedBy(agent, slow.port()) > 0 || paceOverwritten(agent) > 0))
        << "the slow collector never missed a record of " << writer.written() << paceTroubles(agent);
    writer.pace(rate);
    twinWriter.pace(rate);
    const std::uint64_t missingFrom = writer.written();
    following(writer, slow, pace.share, [] { return false; },
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pace.seconds)));
    last = writer.stop();
    const auto lastWritten = Clock::now();
    const std::uint64_t twinLast = twinWriter.stop();
    // Ends early when the fast one can no longer get them all: the log wrapped past records not
    // read yet, or its own queue missed some.
    const auto lost = [&] { return paceOverwritten(agent) > 0 || paceMissedBy(agent, fast.port()) > 0; };
    test::waitUntil([&] { return holds({&fast}, 1, last) || lost(); }, 60s);
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastWritten);
    test::waitUntil([&] { return twinHas() >= twinLast || paceOverwritten(twinAgent) > 0; }, 60s);
    const auto twinMost = twinWatch.stop();
    // The machine starves the agent when, reading for two fast collectors, it fell behind
    // the writer by half of what the log keeps, or further: then the reader presses or the log
    // wraps whatever the slow one does.
    starved = paceOverwritten(twinAgent) > 0 ||
              twinMost >= std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::duration<double>(pace.logSeconds / 2));
    std::cout << "[ pace     ] " << last << " records at about " << static_cast<int>(rate)
              << " a second, the slow collector reading " << pace.share * 100
              << "% as many lines a second and missing from about record " << missingFrom << ": the fast one had "
              << (holds({&fast}, 1, last) ? "them all " : "what it gets ") << late.count()
              << " ms after the last was written (" << alone.count() << " ms for a batch as on its own); on the twin "
              << "it lagged at most " << twinMost.count() << " ms" << (starved ? ": the machine starves the agent" : "")
              << "\n";
    if (!starved) {
      ASSERT_TRUE(holds({&fast}, 1, last)) << test::checkSequence(fast.lines(), "seq", 1, last).describe() << " after "
                                           << late.count() << " ms" << paceTroubles(agent);
      // Held back no longer than the log affords: the reader passes the slow one over before the
      // records not read fill three quarters of what the log holds. When the writer stops, the
      // reader waits for the slow one to take what it holds back for it, at most those three
      // quarters, at the slow one's pace.
      const auto affords = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(
          (pace.logSeconds * rate + kPaceBatch) * 3 / 4 / (pace.share * rate)));
      EXPECT_LE(late, 2 * alone + 2s + affords)
          << "the fast collector waited for the slow one longer than the log affords" << paceTroubles(agent);
      EXPECT_EQ(paceOverwritten(agent), 0u) << paceTroubles(agent);
    }
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    EXPECT_EQ(twinAgent.stop(SIGTERM), 0) << twinAgent.log();
    said += paceMissedBy(agent, slow.port());
    fastSaid = paceMissedBy(agent, fast.port());
    overwritten = paceOverwritten(agent);
    cutSaid = agent.countInLog("its connection closes with the line cut");
    // A stop that gave up on the slow one keeps what it did not see acknowledged: a delayed
    // acknowledgement on a busy machine may come after the reset, and those lines go again.
    unacknowledgedSaid = loggedCount(agent, "did not acknowledge ", "did not acknowledge ");
    if (!starved) {
      EXPECT_EQ(fastSaid, 0u) << paceTroubles(agent);
    }
  }
  ASSERT_NO_FATAL_FAILURE(deliverTheRest(slow, said));
  const auto atFast = test::checkSequence(fast.lines(), "seq", 1, last);
  EXPECT_TRUE(atFast.duplicated.empty()) << atFast.describe();
  // A starved machine costs the fast collector only what the log overwrote or what the agent
  // said it passed over while the log was about to overwrite; each miss is said.
  EXPECT_EQ(atFast.missingCount(), starved ? overwritten + fastSaid : 0) << atFast.describe();
  // A stop that left lines unacknowledged resets their connection: the line the collector had
  // begun to take reaches it cut, which the stop says.
  std::size_t cut = 0;
  const auto atSlow = test::checkSequence(wholeLines(slow, fast, cut), "seq", 1, last);
  // A line said cut may also reach it whole, and again after the restart (see wholeLines), as
  // may the lines the stop said it did not see acknowledged.
  EXPECT_LE(cut + atSlow.extraCopies, cutSaid + unacknowledgedSaid) << atSlow.describe();
  const auto ofTheBaseline = test::checkSequence(slow.lines(), "seq", 800001, 800000 + kPaceBatch);
  EXPECT_EQ(said + overwritten, atSlow.missingCount() + ofTheBaseline.missingCount())
      << "the WARNINGs count what the slow collector lacks: " << atSlow.describe() << "; of the first batch "
      << ofTheBaseline.describe();
}

INSTANTIATE_TEST_SUITE_P(Shares, RoadPaceBeside,
                         ::testing::Values(PaceBeside{"TwoFifths", 0.4, 4, 3}, PaceBeside{"ThreeQuarters", 0.75, 2, 8}),
                         [](const ::testing::TestParamInfo<PaceBeside>& info) { return info.param.name; });

// The same with the slow collector taking nothing and a clean stop and restart in the middle,
// once its misses have begun, while the writer goes on: the stop waits about a second for it, and
// the fast collector gets every record that the log still held when the agent came back (it
// holds five seconds of them; a machine slow to end and start the agent may let it wrap meanwhile,
// which the restart says).
TEST_F(RoadPace, AStopAndRestartWhileACollectorTakesNothingAreShortAndCostTheOtherNothing) {
  const double rate = writerRate();
  ASSERT_TRUE(securityKeeps(static_cast<std::uint64_t>(5 * rate) + kPaceBatch));
  test::Rsyslog fast(test::Rsyslog::TCP);
  LineCollector slow;
  ASSERT_TRUE(fast.ready());
  ASSERT_TRUE(twoDestinations(fast.port(), slow.port()));
  std::uint64_t said = 0;
  // The agent's own durations: the stop's bound is ten seconds.
  auto agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"});
  ASSERT_TRUE(readsSecurityAt({[&] { return fast.lines(); }, [&] { return slow.lines(); }})) << agent->log();
  slow.pause();
  // At most the rate measured: the log keeps its five seconds when a load goes.
  Writer writer(*this, rate);
  ASSERT_TRUE(misses(*agent, slow.port())) << agent->log();
  const auto stopping = Clock::now();
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();
  const auto stopLasted = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping);
  said += paceMissedBy(*agent, slow.port());
  const std::string firstLog = agent->log();
  // A stop that gave up on the collector keeps what it did not see acknowledged: a delayed
  // acknowledgement on a busy machine may come after the reset, and those lines go again.
  const std::uint64_t unacknowledgedSaid = loggedCount(*agent, "did not acknowledge ", "did not acknowledge ");
  agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kPaceScale);
  ASSERT_TRUE(agent->waitForLog("Service started")) << agent->log();
  std::this_thread::sleep_for(2s);
  const std::uint64_t last = writer.stop();
  // Only a wrap while the agent was down may take records from it: the restart says so.
  const auto lostInTheDowntime = [&] { return paceOverwritten(*agent); };
  const bool arrived = test::waitUntil(
      [&] {
        return holds({&fast}, last, last) &&
               test::checkSequence(fast.lines(), "seq", 1, last).missingCount() == lostInTheDowntime();
      },
      60s);
  // What the stop waited for the collector that takes nothing: from its note of the write in
  // progress to the WARNING that it gave up (none when the write stood between two lines).
  const std::string slowAt = "127.0.0.1:" + std::to_string(slow.port());
  const auto waitBegan = paceLoggedAt(firstLog, "Stopping: the write in progress to " + slowAt);
  const auto gaveUp = paceLoggedAt(firstLog, "Stopping: " + slowAt);
  const double waited = waitBegan && gaveUp ? *gaveUp - *waitBegan : 0;
  std::cout << "[ pace     ] " << last << " records at " << static_cast<int>(rate)
            << " a second; the stop with a collector that takes nothing lasted " << stopLasted.count()
            << " ms, of which it waited for that collector " << static_cast<int>(waited * 1000) << " ms\n";
  ASSERT_TRUE(arrived) << test::checkSequence(fast.lines(), "seq", 1, last).describe() << "\n" << agent->log();
  EXPECT_LE(waited, 2.0) << firstLog;
  // Its bound is ten seconds: what the agent takes to end besides stays well below.
  EXPECT_LE(stopLasted, 8s) << firstLog;
  const std::uint64_t lost = lostInTheDowntime();
  slow.resume();
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();
  said += paceMissedBy(*agent, slow.port());
  const std::string lastLog = agent->log();
  agent.reset();
  ASSERT_NO_FATAL_FAILURE(deliverTheRest(slow, said));
  const auto atFast = test::checkSequence(fast.lines(), "seq", 1, last);
  EXPECT_TRUE(atFast.duplicated.empty() && atFast.unexpected.empty()) << atFast.describe();
  // A collector that took nothing at the stop may have a cut line, which the stop said.
  std::size_t cut = 0;
  std::string cutLines;
  const auto atSlow = test::checkSequence(wholeLines(slow, fast, cut, &cutLines), "seq", 1, last);
  // A stop says its cut once; a connection lost while the agent runs (the collector that takes
  // nothing meets the write deadline before it is resumed, on a busy machine) says each of its own.
  const auto cutSaid = [](const std::string& log) {
    std::size_t said = log.find("its connection closes with the line cut") != std::string::npos ? 1u : 0u;
    for (std::size_t at = log.find("lost its connection with the line cut"); at != std::string::npos;
         at = log.find("lost its connection with the line cut", at + 1)) {
      ++said;
    }
    return said;
  };
  const std::size_t cutsSaid = cutSaid(firstLog) + cutSaid(lastLog);
  const std::string stops = atSlow.describe() + cutLines + "\nfirst run:" + paceStopLines(firstLog) +
                            "\nlast run:" + paceStopLines(lastLog);
  EXPECT_LE(cut, cutsSaid) << stops;
  EXPECT_LE(cut + atSlow.extraCopies, cutsSaid + unacknowledgedSaid) << stops;
  EXPECT_TRUE(atSlow.unexpected.empty()) << atSlow.describe();
  // What the wrap took, the slow collector lacks too, unsaid by its WARNINGs.
  EXPECT_EQ(said + lost, atSlow.missingCount()) << atSlow.describe();
}

// A clean stop while a batch of lines is on its way to a collector that reads a kilobyte a
// second: a line in progress is finished (the collector keeps reading), the lines the collector
// acknowledged count as delivered and the rest goes to the disk cache, the connection reset;
// after the restart no line comes twice, and the only cut line is the one the stop said. The
// slow collector takes events, slowly: the reader holds back for it while the log affords it, so
// the stop comes once the fast one has what the reader handed over, and the rest after the
// restart.
TEST_F(RoadPace, ACleanStopWithABatchInFlightToASlowReaderRepeatsNothingAndCutsAtMostTheLineItSays) {
  constexpr std::uint64_t kRecords = 3000;
  std::size_t cutSaid = 0;
  test::Rsyslog fast(test::Rsyslog::TCP);
  LineCollector slow(1024);
  ASSERT_TRUE(fast.ready());
  ASSERT_TRUE(twoDestinations(fast.port(), slow.port()));
  std::uint64_t said = 0;
  {
    // Half the agent's durations: the stop's bound is five seconds, time for a line at 1 KiB/s.
    AgentProcess agent(host_, {"-c"}, 0.5);
    ASSERT_TRUE(readsSecurityAt({[&] { return fast.lines(); }, [&] { return slow.lines(); }})) << agent.log();
    writeRecords(1, kRecords);
    // The reader holds back for the slow one: the fast one's count stands still.
    ASSERT_TRUE(settles(fast)) << agent.log();
    const auto stopping = Clock::now();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping);
    std::cout << "[ pace     ] the stop with a batch in flight to a collector reading 1 KiB/s lasted " << lasted.count()
              << " ms\n";
    EXPECT_EQ(agent.countInLog("did not take the write in progress"), 0u) << agent.log();
    // Lines the collector had not acknowledged when the stop's bound passed stay queued, their
    // connection reset: the line its end had begun to take may reach it cut, and the stop says so.
    cutSaid = agent.countInLog("its connection closes with the line cut");
    said += paceMissedBy(agent, slow.port());
  }
  // What stayed queued for it comes at full speed after the restart, and the fast one gets what
  // the reader had not read.
  ASSERT_NO_FATAL_FAILURE(deliverTheRest(slow, said, &fast, kRecords));
  // Every line the slow collector has is a whole record, as the fast one has it, but the one cut
  // line the stop said.
  std::size_t cut = 0;
  const auto whole = wholeLines(slow, fast, cut);
  const auto atSlow = test::checkSequence(whole, "seq", 1, kRecords);
  EXPECT_EQ(cut + atSlow.extraCopies, cutSaid) << "lines cut or twice at a collector that kept reading: "
                                               << atSlow.describe();
  EXPECT_LE(cutSaid, 1u);
  EXPECT_TRUE(atSlow.unexpected.empty()) << atSlow.describe();
  EXPECT_EQ(said, atSlow.missingCount()) << atSlow.describe();
}

}  // namespace

// A crash while a collector that takes nothing holds the reading position back: the restart
// reads again everything since, and passes each record over for that collector when it had
// missed it before the crash. The WARNINGs of all runs count exactly what it lacks: none is said
// twice, also when the restart is stopped before it has read again all that the first run had
// read. With `saidFirst`, the kill comes once every miss was said (it waits for the WARNINGs to
// count what the save holds); without, while the save still counts misses not said (a line
// comes at most every five seconds), which the restart says, once.
void RoadPace::crashWhileACollectorLags(bool saidFirst) {
  const double rate = writerRate();
  ASSERT_TRUE(securityKeeps(100000));
  test::Rsyslog fast(test::Rsyslog::TCP);
  LineCollector slow;
  ASSERT_TRUE(fast.ready());
  ASSERT_TRUE(twoDestinations(fast.port(), slow.port()));
  std::uint64_t said = 0;
  std::uint64_t last = 0;
  std::uint64_t unsaid = 0;
  // What the crashed run's WARNINGs said after the test looked at the save: a spaced WARNING may
  // come between the look and the kill, and says some of what the save counted as not said.
  std::uint64_t saidAfterTheLook = 0;
  {
    // Half the agent's durations: the stalled connection's write time-out (30 s) must not give
    // it up, or a new connection would take in its queue and hold the position back no more.
    AgentProcess agent(host_, {"-c"}, 0.5);
    ASSERT_TRUE(readsSecurityAt({[&] { return fast.lines(); }, [&] { return slow.lines(); }})) << agent.log();
    slow.pause();
    Writer writer(*this);
    ASSERT_TRUE(misses(agent, slow.port())) << agent.log();
    // More misses than a new connection and an empty queue take in after the restart.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(1000 * std::min(8.0, std::max(2.0, 3000 / rate)))));
    if (saidFirst) {
      last = writer.stop();
      ASSERT_TRUE(test::waitUntil([&] { return holds({&fast}, 1, last); }, 60s)) << agent.log();
    }
    // With `saidFirst` the last misses said (a line every five seconds) and saved with the
    // position: the kill comes once this run's WARNINGs count what the save says it missed.
    // Else the kill comes as soon as the save counts misses not said yet.
    std::string savedMissed;
    std::uint64_t saidAtTheLook = 0;
    const bool saved = test::waitUntil(
        [&] {
          std::this_thread::sleep_for(saidFirst ? 100ms : 10ms);
          saidAtTheLook = paceMissedBy(agent, slow.port());
          savedMissed = savedMisses();
          unsaid = paceUnsaid(savedMissed);
          if (!saidFirst) return unsaid > 0;
          const std::uint64_t runs = paceRunsCount(savedMissed);
          return runs > 0 && paceMissedBy(agent, slow.port()) == runs;
        },
        30s);
    if (!saidFirst) {
      EXPECT_EQ(agent.stop(SIGKILL), 128 + SIGKILL);
      last = writer.stop();
      saidAfterTheLook = paceMissedBy(agent, slow.port()) - saidAtTheLook;
    }
    ASSERT_GT(savedReadThrough(), savedRecordId()) << "the stalled collector did not hold the position back";
    std::cout << "[ pace     ] saved " << savedRecordId() << " read " << savedReadThrough() << " missed "
              << savedMissed.substr(0, 2000) << "\n";
    ASSERT_TRUE(saved) << "said " << paceMissedBy(agent, slow.port()) << paceTroubles(agent);
    if (saidFirst) {
      EXPECT_EQ(agent.stop(SIGKILL), 128 + SIGKILL);
    }
    said += paceMissedBy(agent, slow.port());
  }
  {
    AgentProcess agent(host_, {"-c"}, kPaceScale);
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    // The records after the saved position come again to the fast one.
    const std::size_t before = fast.lineCount();
    // Stopped as soon as they come, it has read some of them again, not all: the next start
    // reads the rest, and must pass over those the stalled one missed before the crash too.
    ASSERT_TRUE(test::waitUntil([&] { return fast.lineCount() > before; }, 30s)) << agent.log();
    slow.resume();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    // What the crashed run had not said is said now, once, and counted with the rest.
    const std::uint64_t ofTheCrashedRun = loggedCount(agent, "ended without a stop", " missed ");
    // At least what the save counted when the test looked, a moment before the kill, less what
    // the crashed run said after that look.
    if (saidFirst) {
      EXPECT_EQ(ofTheCrashedRun, 0u) << paceTroubles(agent);
    } else {
      EXPECT_GE(ofTheCrashedRun + saidAfterTheLook, unsaid) << paceTroubles(agent);
    }
    said += paceMissedBy(agent, slow.port());
    // A read-through above the saved record: the save carries on what the first run had read
    // and missed beyond it.
    std::cout << "[ pace     ] after the restart: saved " << savedRecordId() << " read " << savedReadThrough()
              << "; the restart said " << ofTheCrashedRun << " miss(es) of the crashed run\n";
  }
  ASSERT_NO_FATAL_FAILURE(deliverTheRest(slow, said, &fast, last));
  const auto atFast = test::checkSequence(fast.lines(), "seq", 1, last);
  // Without `saidFirst` the writer went on after the kill: the log keeps every record.
  EXPECT_TRUE(atFast.complete() && atFast.unexpected.empty()) << atFast.describe();
  // The kill may have left a line cut where its connection ended.
  std::size_t cut = 0;
  std::string shown;
  const auto atSlow = test::checkSequence(wholeLines(slow, fast, cut, &shown), "seq", 1, last);
  EXPECT_LE(cut, 1u) << shown;
  EXPECT_TRUE(atSlow.unexpected.empty()) << atSlow.describe();
  std::cout << "[ pace     ] " << last << " records, a crash while one collector took nothing: it lacks "
            << atSlow.missingCount() << ", the WARNINGs say " << said << "\n";
  EXPECT_EQ(said, atSlow.missingCount()) << atSlow.describe();
}

namespace {

TEST_F(RoadPace, ACrashWhileACollectorLagsSaysEachRecordsMissOnce) { crashWhileACollectorLags(true); }

TEST_F(RoadPace, ACrashBeforeItsLastMissesAreSaidHasTheRestartSayThemOnce) { crashWhileACollectorLags(false); }

// Two collectors that read as fast as they can, and a backlog read at once (written while the
// agent was stopped): the reader is faster than the destinations, so that their queues are full
// nearly all the time and each is found full while the other has room. Each is waited for, as
// it keeps pace with the other: neither misses a record. VELUN_PACE_BACKLOG sets the number of
// records (200,000 as a user's backlog may be; fewer by default, which shows the same within the
// time of a test run).
TEST_F(RoadPace, TwoCollectorsAtFullSpeedMissNothingOfABacklogReadAtOnce) {
  const std::uint64_t records = recordsAsked("VELUN_PACE_BACKLOG", 1000, kPaceBacklogBatch, 20000);
  ASSERT_TRUE(securityKeeps(records + kPaceBacklogBatch));
  test::Rsyslog first(test::Rsyslog::TCP);
  test::Rsyslog second(test::Rsyslog::TCP);
  ASSERT_TRUE(first.ready() && second.ready());
  ASSERT_TRUE(twoDestinations(first.port(), second.port()));
  {
    AgentProcess agent(host_, {"-c"}, kPaceScale);
    ASSERT_TRUE(readsSecurity({&first, &second})) << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  }
  for (std::uint64_t from = 1; from <= records; from += kPaceBacklogBatch) {
    writeRecords(from, std::min(records, from + kPaceBacklogBatch - 1));
  }
  AgentProcess agent(host_, {"-c"}, kPaceScale);
  const auto began = Clock::now();
  const auto missed = [&] { return paceMissedBy(agent, first.port()) + paceMissedBy(agent, second.port()); };
  test::waitUntil([&] { return (holds({&first}, 1, records) && holds({&second}, 1, records)) || missed() > 0; },
                  std::chrono::seconds(60 + records / 200));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  std::cout << "[ pace     ] a backlog of " << records << " records to two collectors at full speed: "
            << took.count() << " ms, " << missed() << " missed\n";
  EXPECT_EQ(missed(), 0u) << paceTroubles(agent);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  for (const auto* collector : {&first, &second}) {
    const auto report = test::checkSequence(collector->lines(), "seq", 1, records);
    EXPECT_TRUE(report.exact()) << report.describe();
  }
}

class RoadStaleCache : public RoadRecords {
 protected:
  // Two runs in which destination 1 cannot be reached and destination 2 (`healthy`) can: each
  // reads one numbered record, which destination 2 gets and destination 1's queue keeps; the
  // stop saves it to the disk cache, the next start reads it back and the next stop saves both.
  void queueTwoRecordsForDestinationOne(const LineCollector& healthy) {
    for (std::uint64_t n = 1; n <= 2; ++n) {
      AgentProcess agent(host_, {"-c"}, 0.01);
      ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
      ASSERT_TRUE(readsSecurityAt({[&healthy] { return healthy.lines(); }})) << agent.log();
      writeRecords(n, n);
      ASSERT_TRUE(test::waitUntil([&] { return test::checkSequence(healthy.lines(), "seq", 1, n).complete(); }, 30s))
          << agent.log();
      EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
      EXPECT_EQ(agent.countInLog("which is not configured now"), 0u) << agent.log();
    }
    ASSERT_TRUE(paceCacheHoldsFiles(host_));
  }

  // The start after the edit: destination 1 gets both records, in the lines they were queued as
  // (those destination 2 got in the same format), and nothing is said to be dropped.
  void deliversTheQueuedRecords(const LineCollector& mended, const LineCollector& healthy) {
    AgentProcess agent(host_, {"-c"}, 0.01);
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    ASSERT_TRUE(test::waitUntil([&] { return test::checkSequence(mended.lines(), "seq", 1, 2).complete(); }, 30s))
        << test::checkSequence(mended.lines(), "seq", 1, 2).describe() << "\n" << agent.log();
    EXPECT_TRUE(test::waitUntil([&] { return !paceCacheHoldsFiles(host_); }, 10s));
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    EXPECT_EQ(agent.countInLog("which is not configured now"), 0u) << agent.log();
    EXPECT_EQ(agent.countInLog("dropped"), 0u) << agent.log();
    const auto lineOf = [](const std::vector<std::string>& lines, std::uint64_t n) {
      for (const auto& line : lines) {
        if (test::numberAfter(line, "seq") == n) return line;
      }
      return std::string();
    };
    for (std::uint64_t n = 1; n <= 2; ++n) EXPECT_EQ(lineOf(mended.lines(), n), lineOf(healthy.lines(), n)) << n;
  }
};

// A host typo: the records queued for the destination over two runs reach it once its host is
// mended, rendered as they were queued.
TEST_F(RoadStaleCache, AMendedHostGetsWhatWasQueuedForItsDestination) {
  LineCollector healthy(0, 0, LineCollector::KEEPS_UP_BUFFER);
  LineCollector mended(0, 0, LineCollector::KEEPS_UP_BUFFER);
  auto values = AgentHost::destinationValues(1, mended.port(), 1, 0);
  for (auto& value : values) {
    if (value.name == "Destination1Host") value.data = "collector.invalid";
  }
  for (auto&& value : AgentHost::destinationValues(2, healthy.port(), 1, 0)) values.push_back(value);
  ASSERT_TRUE(host_.setLocal(values));
  ASSERT_NO_FATAL_FAILURE(queueTwoRecordsForDestinationOne(healthy));
  ASSERT_TRUE(host_.setLocal("Network", "Destination1Host", "127.0.0.1"));
  ASSERT_NO_FATAL_FAILURE(deliversTheQueuedRecords(mended, healthy));
}

// A collector that is down while its destination's format changes: the records queued in the
// earlier format reach it in that format once it is up; the next ones come in the new one.
TEST_F(RoadStaleCache, AFormatChangeKeepsWhatWasQueuedForTheDestination) {
  LineCollector healthy(0, 0, LineCollector::KEEPS_UP_BUFFER);
  test::HeldPort down;
  auto values = AgentHost::destinationValues(1, down.port(), 1, 0);
  for (auto&& value : AgentHost::destinationValues(2, healthy.port(), 1, 0)) values.push_back(value);
  ASSERT_TRUE(host_.setLocal(values));
  ASSERT_NO_FATAL_FAILURE(queueTwoRecordsForDestinationOne(healthy));
  ASSERT_TRUE(host_.setLocal("Network", "Destination1Format", 6u));
  down.release();
  LineCollector up(0, 0, LineCollector::KEEPS_UP_BUFFER, down.port());
  ASSERT_NO_FATAL_FAILURE(deliversTheQueuedRecords(up, healthy));
}

// A destination removed while records were queued for it: the start removes its cache file with
// one WARNING that names the file, the destination as it was and the count.
TEST_F(RoadStaleCache, ARemovedDestinationsFileGoesWithAWarningThatCountsItsRecords) {
  LineCollector healthy(0, 0, LineCollector::KEEPS_UP_BUFFER);
  const unsigned short unused = test::freeLoopbackPort();
  auto values = AgentHost::destinationValues(1, unused, 1, 0);
  for (auto& value : values) {
    if (value.name == "Destination1Host") value.data = "collector.invalid";
  }
  for (auto&& value : AgentHost::destinationValues(2, healthy.port(), 1, 0)) values.push_back(value);
  ASSERT_TRUE(host_.setLocal(values));
  ASSERT_NO_FATAL_FAILURE(queueTwoRecordsForDestinationOne(healthy));
  std::filesystem::path file;
  std::size_t saved = 0;
  for (const auto& entry : std::filesystem::directory_iterator(host_.driveC() / "VelunCache")) {
    const auto lines = test::fileLines(entry.path());
    if (lines.size() < 2 || lines[1].find("collector.invalid") == std::string::npos) continue;
    file = entry.path();
    saved = lines.size() - 2;
  }
  ASSERT_GE(saved, 2u);
  // Destination 2 alone is left: no destination 1 takes the file's records.
  for (const char* part : {"Host", "Port", "SocketType", "Format", "Delimiter", "TLSAuthKey"}) {
    host_.tool({"reg", "delete", "HKLM\\SOFTWARE\\Kovarent\\AuditService\\Network", std::string("Destination1") + part});
  }
  AgentProcess agent(host_, {"-c"}, 0.01);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  const std::string said = "EventCache: Cache file \"C:\\\\VelunCache\\\\" + file.filename().string() +
                           "\" belongs to destination Network:collector.invalid:" + std::to_string(unused) +
                           ":TCP:";
  EXPECT_EQ(agent.countInLog(said), 1u) << agent.log();
  EXPECT_EQ(agent.countInLog("which is not configured now: removing it drops its " + std::to_string(saved) +
                             " unsent event(s)"),
            1u)
      << agent.log();
}

}  // namespace
}  // namespace Velun::e2e
