// Numbered Security records through the whole agent while a destination is stalled or down for
// long: the agent's memory stays what the queues can hold, a crash before anything was delivered
// (the first run with the only collector not up yet) loses nothing, and a crash while a stalled
// destination held the reading position back, followed by a wrap of the log, is told as what it
// is: records read before the crash that only the stalled destination may miss, not records lost.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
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

constexpr double kOutageTimeScale = 0.01;

// A value of /proc/<pid>/status in kilobytes ("RssAnon", "VmHWM"); 0 when it cannot be read.
std::uint64_t outageStatusKb(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return 0;
}

// The agents of the memory test run with the address sanitizer's quarantine of freed memory made
// small: by default it keeps 256 MB of what the agent freed away from reuse, which would show as
// growth in every agent alike and hide what this test looks for.
std::vector<std::string> outageMemoryEnvironment() {
#if defined(__SANITIZE_ADDRESS__)
  const char* options = std::getenv("ASAN_OPTIONS");
  return {std::string("ASAN_OPTIONS=") + (options != nullptr ? std::string(options) + ":" : "") +
          "quarantine_size_mb=4:thread_local_quarantine_size_kb=256"};
#else
  return {};
#endif
}

class RoadOutageMemory : public RoadRecords {};

// Two agents side by side on the same schedule of records, each with two destinations: both
// healthy for one, one of them accepting connections but never reading for the other. The
// healthy destination of each gets every record; the agent with the stalled one needs no more
// memory than the other, and its memory does not grow with the records read while the stall lasts.
TEST_F(RoadOutageMemory, AStalledDestinationCostsNoMoreMemoryThanAHealthyOne) {
  constexpr std::uint64_t kRecords = 40000;
  constexpr int kBatches = 40;
  constexpr std::uint64_t kBatch = kRecords / kBatches;
  constexpr auto kEvery = 250ms;  // 4,000 records a second
  AgentHost healthyHost;
  ASSERT_NO_FATAL_FAILURE(prepare(healthyHost));
  AgentHost& stalledHost = host_;
  // Room in the Security log for every record (and the probes): this test weighs memory beside a
  // stall. At this rate the standard log wraps within four seconds, and a machine too busy for an
  // agent to keep that pace costs records, which the agent says and the pace suites judge.
  constexpr std::uint64_t kLogKeeps = kRecords * 5 / 4;
  ASSERT_TRUE(securityKeeps(kLogKeeps));
  ASSERT_TRUE(securityLogBytesOf(healthyHost, kLogKeeps * kRoadRecordBytes));
  test::Rsyslog healthyFast(test::Rsyslog::TCP);
  test::Rsyslog stalledFast(test::Rsyslog::TCP);
  LineCollector healthySlow;
  LineCollector stalledSlow;
  ASSERT_TRUE(healthyFast.ready() && stalledFast.ready());
  const auto destinations = [](unsigned short fast, unsigned short slow) {
    auto values = AgentHost::destinationValues(1, fast, 1, 1);
    for (auto&& v : AgentHost::destinationValues(2, slow, 1, 1)) values.push_back(v);
    return values;
  };
  ASSERT_TRUE(healthyHost.setLocal(destinations(healthyFast.port(), healthySlow.port())));
  ASSERT_TRUE(stalledHost.setLocal(destinations(stalledFast.port(), stalledSlow.port())));
  // The agents' own durations: the stalled connection stays for the whole run.
  AgentProcess healthy(healthyHost, {"-c"}, 0, outageMemoryEnvironment());
  AgentProcess stalled(stalledHost, {"-c"}, 0, outageMemoryEnvironment());
  ASSERT_TRUE(readsSecurityAt(healthyHost, {[&] { return healthyFast.lines(); }, [&] { return healthySlow.lines(); }}))
      << healthy.log();
  ASSERT_TRUE(readsSecurityAt(stalledHost, {[&] { return stalledFast.lines(); }, [&] { return stalledSlow.lines(); }}))
      << stalled.log();
  stalledSlow.pause();

  // Each host gets its batches on the same schedule from a thread of its own.
  std::atomic<int> written{0};
  const auto began = std::chrono::steady_clock::now();
  const auto writeOnSchedule = [&](const AgentHost& host) {
    for (int b = 0; b < kBatches; ++b) {
      std::this_thread::sleep_until(began + kEvery * b);
      writeRecordsTo(host, b * kBatch + 1, (b + 1) * kBatch);
      written.fetch_add(1);
    }
  };
  std::thread healthyWriter(writeOnSchedule, std::cref(healthyHost));
  std::thread stalledWriter(writeOnSchedule, std::cref(stalledHost));
  // Whether both healthy destinations have the records up to `last` (counting lines first is cheap).
  const auto bothHold = [&](std::uint64_t last) {
    return healthyFast.lineCount() >= last && stalledFast.lineCount() >= last && holds({&healthyFast}, 1, last) &&
           holds({&stalledFast}, 1, last);
  };
  // What each agent holds at each quarter of the way, read from the anonymous memory alone: the
  // resident pages of the program's file (some 90 MB with the sanitizers) come and go with the
  // kernel's reclaim on a busy machine and with the first run of a code path, whatever the agent
  // allocates. The first quarter warms the agents up (the stalled queue has long been full by then,
  // the sanitizer's quarantine too).
  struct Sample {
    std::uint64_t healthyKb = 0;
    std::uint64_t stalledKb = 0;
  };
  std::vector<Sample> quarters;
  bool arrived = true;
  for (std::uint64_t q = 1; q <= 4 && arrived; ++q) {
    if (q == 4) {
      healthyWriter.join();
      stalledWriter.join();
    }
    arrived = test::waitUntil([&] { return bothHold(kRecords * q / 4); }, 120s);
    quarters.push_back({outageStatusKb(healthy.pid(), "RssAnon"), outageStatusKb(stalled.pid(), "RssAnon")});
  }
  if (healthyWriter.joinable()) healthyWriter.join();
  if (stalledWriter.joinable()) stalledWriter.join();
  ASSERT_TRUE(arrived) << "healthy agent: " << test::checkSequence(healthyFast.lines(), "seq", 1, kRecords).describe()
                       << "\nagent with a stalled destination: "
                       << test::checkSequence(stalledFast.lines(), "seq", 1, kRecords).describe()
                       << "\nthe healthy agent's log:\n"
                       << healthy.log() << "\nthe other agent's log:\n"
                       << stalled.log();
  const std::uint64_t healthyPeakKb = outageStatusKb(healthy.pid(), "VmHWM");
  const std::uint64_t stalledPeakKb = outageStatusKb(stalled.pid(), "VmHWM");
  // Each of the last three quarters: how much more the stalled agent grew than the healthy one.
  // A busy machine can make either agent take a few MB once (a larger batch in flight than any
  // before it raises what the allocator keeps), but memory kept per event grows in every quarter.
  std::vector<std::int64_t> excessKb;
  std::cout << "[ memory   ] " << kRecords << " records: peak " << healthyPeakKb / 1024 << " MB with both healthy, "
            << stalledPeakKb / 1024 << " MB with one stalled; anonymous MB at each quarter (healthy/stalled):";
  for (std::size_t q = 0; q < quarters.size(); ++q) {
    std::cout << " " << quarters[q].healthyKb / 1024 << "/" << quarters[q].stalledKb / 1024;
    if (q == 0) continue;
    const auto grew = [](std::uint64_t before, std::uint64_t after) {
      return static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before);
    };
    excessKb.push_back(grew(quarters[q - 1].stalledKb, quarters[q].stalledKb) -
                       std::max<std::int64_t>(0, grew(quarters[q - 1].healthyKb, quarters[q].healthyKb)));
  }
  std::cout << "\n";
  ASSERT_GT(healthyPeakKb, 0u);
  ASSERT_GT(stalledPeakKb, 0u);
  EXPECT_LE(stalledPeakKb, healthyPeakKb + 20 * 1024) << "the stalled destination costs memory per record read";
  // An agent that kept 400 bytes an event would grow 4 MB in every quarter of 10,000 records.
  std::sort(excessKb.begin(), excessKb.end());
  EXPECT_LE(excessKb[excessKb.size() / 2], 2 * 1024)
      << "memory grows with the records read while a destination is stalled";
  stalledSlow.resume();
  EXPECT_EQ(healthy.stop(SIGTERM), 0) << healthy.log();
  EXPECT_EQ(stalled.stop(SIGTERM), 0) << stalled.log();
}

class RoadFirstRun : public RoadRecords {
 protected:
  // Waits until the agent has read the Security log up to the record while its position is held
  // back (saved with the position).
  bool readThrough(std::uint64_t recordId) {
    return test::waitUntil([&] { return savedReadThrough() >= recordId; }, 60s);
  }
};
class RoadFirstRunBeside : public RoadFirstRun {};

// The first run of the agent on a fresh host whose only collector is not up yet: records read
// but never delivered, a SIGKILL, records written while the agent is down; once the collector
// and the agent start, every record arrives, once.
TEST_F(RoadFirstRun, ACrashBeforeTheOnlyCollectorIsUpLosesNothing) {
  test::HeldPort later;
  ASSERT_TRUE(host_.setDestination(1, later.port(), 1, 1));
  auto agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kOutageTimeScale);
  // The first read of the log saves where it starts: from then on the log is read.
  ASSERT_TRUE(test::waitUntil([&] { return positionSaved(); }, 60s)) << agent->log();
  const auto first = writeRecords(1, 5000);
  // Read as far as the queue takes them (the reader waits for room then).
  ASSERT_TRUE(readThrough(first.first)) << agent->log();
  EXPECT_EQ(agent->stop(SIGKILL), 128 + SIGKILL);
  writeRecords(5001, 6000);

  later.release();
  test::Rsyslog collector(test::Rsyslog::TCP, later.port());
  ASSERT_TRUE(collector.ready());
  agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kOutageTimeScale);
  ASSERT_TRUE(agent->waitForLog("Service started")) << agent->log();
  writeRecords(6001, 7000);
  test::waitUntil([&] { return holds({&collector}, 1, 7000); }, 120s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();
  const auto report = test::checkSequence(collector.lines(), "seq", 1, 7000);
  EXPECT_TRUE(report.exact()) << report.describe();
}

// The same with a healthy collector beside the one that is down from the start: the healthy one
// misses nothing (what it had before the crash it may get again).
TEST_F(RoadFirstRunBeside, ACrashWithOneCollectorDownCostsTheOtherNothing) {
  test::Rsyslog healthy(test::Rsyslog::TCP);
  ASSERT_TRUE(healthy.ready());
  test::HeldPort down;
  ASSERT_TRUE(twoDestinations(healthy.port(), down.port()));
  auto agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kOutageTimeScale);
  ASSERT_TRUE(readsSecurity({&healthy})) << agent->log();
  writeRecords(1, 5000);
  ASSERT_TRUE(test::waitUntil([&] { return holds({&healthy}, 1, 5000); }, 60s)) << agent->log();
  EXPECT_EQ(agent->stop(SIGKILL), 128 + SIGKILL);
  writeRecords(5001, 6000);

  agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kOutageTimeScale);
  ASSERT_TRUE(agent->waitForLog("Service started")) << agent->log();
  writeRecords(6001, 7000);
  test::waitUntil([&] { return holds({&healthy}, 1, 7000); }, 120s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();
  const auto report = test::checkSequence(healthy.lines(), "seq", 1, 7000);
  EXPECT_TRUE(report.complete() && report.unexpected.empty()) << report.describe();
}

class RoadCrashWrap : public RoadRecords {};

// The agent is killed while one of two destinations is stalled: the saved position stays before
// the stalled one's oldest queued record, though the healthy one has every record. The log then
// wraps past all of them while the agent is down. The next start says that the records read
// before the crash could not be read again and names the stalled destination as the one that may
// miss them; only the records never read count as lost, which is exactly what the healthy
// destination lacks.
TEST_F(RoadCrashWrap, RecordsReadBeforeACrashAreNotCountedLostWhenTheLogWrapsMeanwhile) {
  // More than the agent's socket buffer takes in for the stalled receiver (at most 4 MB): its
  // queue holds records at the crash.
  constexpr std::uint64_t kRead = 6000;
  constexpr std::uint64_t kWrapping = 3000;
  test::Rsyslog healthy(test::Rsyslog::TCP);
  LineCollector slow;
  ASSERT_TRUE(healthy.ready());
  ASSERT_TRUE(twoDestinations(healthy.port(), slow.port()));
  // The agent's own durations: a shorter write time-out would end the stalled connection, and a
  // new one would take in more.
  auto agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"});
  ASSERT_TRUE(readsSecurityAt({[&] { return healthy.lines(); }, [&] { return slow.lines(); }})) << agent->log();
  slow.pause();
  const auto read = writeRecords(1, kRead);
  ASSERT_TRUE(test::waitUntil([&] { return holds({&healthy}, 1, kRead); }, 60s)) << agent->log();
  ASSERT_TRUE(test::waitUntil([&] { return savedReadThrough() >= read.last; }, 60s)) << agent->log();
  // Before the oldest record the stalled one's queue holds (it took in a few before it stalled).
  const std::uint64_t saved = savedRecordId();
  ASSERT_LT(saved, read.last) << "the stalled destination did not hold the position back";
  EXPECT_EQ(agent->stop(SIGKILL), 128 + SIGKILL);

  // The Security log keeps a megabyte from now on, a few hundred records: what comes next
  // overwrites every record read before.
  ASSERT_EQ(host_.tool({"reg", "set-values", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Security",
                        "MaxSize", "dword", "1048576"})
                .exitCode,
            0);
  writeRecords(kRead + 1, kRead + kWrapping);
  agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"});
  ASSERT_TRUE(agent->waitForLog("Service started")) << agent->log();
  test::waitUntil([&] { return holds({&healthy}, kRead + kWrapping, kRead + kWrapping); }, 60s);
  ASSERT_TRUE(agent->waitForLog("were overwritten before they were read")) << agent->log();
  slow.resume();
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();

  const auto report = test::checkSequence(healthy.lines(), "seq", 1, kRead + kWrapping);
  const std::uint64_t missing = report.missingCount();
  ASSERT_EQ(report.missing.size(), 1u) << "the log did not wrap past the records read: " << report.describe();
  EXPECT_EQ(report.missing.front().first, kRead + 1) << report.describe();
  EXPECT_EQ(loggedCount(*agent, "were overwritten before they were read", "read: "), missing) << agent->log();
  const std::string readBefore = "Records " + std::to_string(saved + 1) + "-" + std::to_string(read.last) +
                                 " of the Security log were read before the agent ended but could not be read again";
  EXPECT_EQ(agent->countInLog(readBefore), 1u) << agent->log();
  EXPECT_EQ(agent->countInLog(readBefore + " (the log wrapped past them since): " + std::to_string(read.last - saved) +
                              " record(s) that the destination(s) holding the saved position back then (Network:127.0.0.1:" +
                              std::to_string(slow.port()) + ":TCP"),
            1u)
      << "the stalled destination is not named\n" << agent->log();
}

}  // namespace
}  // namespace Velun::e2e
