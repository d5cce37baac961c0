// Numbered Security records (and a first integrity scan) to destinations side by side that are all
// healthy, each in its own way: a TLS or UDP collector or a file output beside a TCP collector, a
// collector a 100 ms round trip away beside one on this machine, two identical collectors on a
// machine with a busy loop on every core, a collector that pauses now and then as a collector's
// garbage collection does. Each gets every record, and the agent says no miss: a destination
// misses records only when holding back for it would cost records, never because another one
// empties the same bursts faster.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../destinations/peers.h"
#include "../../support/peer_helpers.h"
#include "../agent_harness.h"
#include "road_pace.h"
#include "road_records.h"
#include "../sequence_check.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A count from the environment (at least 1), else the default.
int besideRuns(const char* variable, int byDefault) {
  const char* text = std::getenv(variable);
  const int asked = text != nullptr ? std::atoi(text) : 0;
  return asked >= 1 ? asked : byDefault;
}

std::uint64_t besideMissed(const AgentProcess& agent) { return loggedCount(agent, " missed ", " missed "); }

// The datagrams this machine's UDP sockets have dropped so far for want of room in their receive
// buffers (the kernel's own count, /proc/net/snmp).
std::uint64_t udpReceiveBufferDrops() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names;
  std::string values;
  while (std::getline(snmp, names)) {
    if (names.rfind("Udp:", 0) != 0 || !std::getline(snmp, values)) continue;
    std::istringstream nameWords(names);
    std::istringstream valueWords(values);
    std::string name;
    std::string value;
    while (nameWords >> name && valueWords >> value) {
      if (name == "RcvbufErrors") return std::stoull(value);
    }
  }
  return 0;
}

// The lines of every file a file output wrote into the folder (it names its files by the day).
std::vector<std::string> besideFileLines(const fs::path& folder) {
  std::vector<std::string> lines;
  std::error_code error;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder, error)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    for (auto&& line : test::fileLines(file)) lines.push_back(std::move(line));
  }
  return lines;
}

class RoadBeside : public RoadRecords {
 protected:

  // Writes records first.. in bursts of `burst`, one burst every `every` (from when the first
  // began); the number of the last record written.
  std::uint64_t writeInBursts(std::uint64_t first, std::uint64_t count, std::uint64_t burst, Clock::duration every) {
    const auto began = Clock::now();
    std::uint64_t next = first;
    for (std::uint64_t b = 0; next < first + count; ++b) {
      std::this_thread::sleep_until(began + every * b);
      const std::uint64_t last = std::min(first + count, next + burst) - 1;
      writeRecords(next, last);
      next = last + 1;
    }
    return next - 1;
  }
};

// A destination of another kind beside a TCP collector.
struct BesideKind {
  const char* name;
  // The socket type of the network destination beside the TCP collector (0 UDP, 2 TLS); -1: a file
  // output.
  int socketType;
};

class RoadKinds : public RoadBeside, public ::testing::WithParamInterface<BesideKind> {};

// All at full speed: records in bursts of 1,000 once a second, then 3,000 a second in bursts of
// 1,000, then a backlog of 50,000 written while the agent is stopped and read at once by its next
// start (VELUN_E2E_BACKLOG_RECORDS asks for another). The TCP collector empties each burst sooner
// than the other destination, which must not cost that one anything: both get every record, and
// no miss is said. Nothing acknowledges a datagram: a UDP collector gets every record but those
// its own kernel dropped for want of room in its receive buffer, which the kernel counts.
TEST_P(RoadKinds, ADestinationOfAnotherKindBesideATcpCollectorGetsEveryRecord) {
  const BesideKind& kind = GetParam();
  const std::uint64_t backlog = recordsAsked("VELUN_E2E_BACKLOG_RECORDS", 1000, 1000, 50000);
  ASSERT_TRUE(securityKeeps(2 * backlog));
  test::Rsyslog tcp(test::Rsyslog::TCP);
  ASSERT_TRUE(tcp.ready());
  const bool datagrams = kind.socketType == 0;
  const std::uint64_t dropsBefore = udpReceiveBufferDrops();
  std::unique_ptr<test::Rsyslog> other;
  auto values = AgentHost::destinationValues(1, tcp.port(), 1, 1);
  const fs::path outputs = host_.driveC() / "Out";
  if (kind.socketType < 0) {
    fs::create_directories(outputs);
    values.push_back({"Network", "FileOutput1FileName", "sz", "C:\\Out\\events.log"});
  } else {
    other = std::make_unique<test::Rsyslog>(datagrams ? test::Rsyslog::UDP : test::Rsyslog::TLS);
    ASSERT_TRUE(other->ready());
    for (auto&& v : AgentHost::destinationValues(2, other->port(), static_cast<unsigned>(kind.socketType), 1)) {
      values.push_back(v);
    }
  }
  ASSERT_TRUE(host_.setLocal(values));
  const auto otherLines = [&] { return other ? other->lines() : besideFileLines(outputs); };
  // Every record at the other destination; at a UDP collector, all but those its kernel dropped.
  const auto otherHas = [&](std::uint64_t last) {
    const std::uint64_t lacks = test::checkSequence(otherLines(), "seq", 1, last).missingCount();
    return lacks == 0 || (datagrams && lacks <= udpReceiveBufferDrops() - dropsBefore);
  };
  const auto allHave = [&](std::uint64_t last) { return holds({&tcp}, 1, last) && otherHas(last); };
  auto agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"});
  if (datagrams) {
    ASSERT_TRUE(readsSecurityAt({[&] { return tcp.lines(); }})) << agent->log();
  } else {
    ASSERT_TRUE(readsSecurityAt({[&] { return tcp.lines(); }, otherLines})) << agent->log();
  }

  std::uint64_t last = writeInBursts(1, 5000, 1000, 1s);
  ASSERT_TRUE(test::waitUntil([&] { return allHave(last); }, 120s))
      << "1,000 a second: " << test::checkSequence(otherLines(), "seq", 1, last).describe() << agent->log();
  last = writeInBursts(last + 1, 9000, 1000, std::chrono::milliseconds(333));
  ASSERT_TRUE(test::waitUntil([&] { return allHave(last); }, 120s))
      << "3,000 a second: " << test::checkSequence(otherLines(), "seq", 1, last).describe() << agent->log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();
  std::uint64_t missed = besideMissed(*agent);
  // The backlog waits in the log while the agent is stopped, and the next start reads it at once.
  // It is written in parts, each within the writer tool's time.
  const std::uint64_t first = last + 1;
  last = writeInBursts(first, backlog, 5000, 0s);
  agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"});
  const auto backlogAt = Clock::now();
  ASSERT_TRUE(test::waitUntil([&] { return allHave(last); }, 300s))
      << "a backlog: " << test::checkSequence(otherLines(), "seq", 1, last).describe() << agent->log();
  std::cout << "[ kinds    ] " << kind.name << " beside TCP: a backlog of " << backlog << " records at both in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - backlogAt).count()
            << " ms from the start\n";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();
  missed += besideMissed(*agent);
  EXPECT_EQ(missed, 0u) << agent->log();
  EXPECT_TRUE(test::checkSequence(tcp.lines(), "seq", 1, last).exact())
      << test::checkSequence(tcp.lines(), "seq", 1, last).describe();
  if (datagrams) {
    // Other tests on this machine may drop datagrams of their own meanwhile: the kernel's count
    // bounds what this collector lacks.
    const test::SequenceReport udp = test::checkSequence(otherLines(), "seq", 1, last);
    const std::uint64_t dropped = udpReceiveBufferDrops() - dropsBefore;
    std::cout << "[ kinds    ] the UDP collector " << udp.describe() << "; its kernel dropped " << dropped << "\n";
    EXPECT_LE(udp.missingCount(), dropped) << udp.describe();
    EXPECT_TRUE(udp.duplicated.empty() && udp.unexpected.empty()) << udp.describe();
  } else {
    EXPECT_TRUE(test::checkSequence(otherLines(), "seq", 1, last).exact())
        << test::checkSequence(otherLines(), "seq", 1, last).describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RoadKinds, ::testing::Values(BesideKind{"Tls", 2}, BesideKind{"Udp", 0},
                                                                    BesideKind{"FileOutput", -1}),
                         [](const ::testing::TestParamInfo<BesideKind>& info) { return info.param.name; });

class RoadFar : public RoadBeside {};

// A collector behind a link with a round trip of 100 ms (the host's sockets learn what its end
// acknowledged that late) beside one on this machine, records at 4,000 a second on the default
// log: the far one keeps pace as the near one does, and both get every record.
// VELUN_E2E_BESIDE_RECORDS asks for another number of records than 20,000.
TEST_F(RoadFar, ACollectorARoundTripAwayGetsEveryRecordBesideANearOne) {
  const std::uint64_t kRecords = recordsAsked("VELUN_E2E_BESIDE_RECORDS", 1000, 500, 20000);
  test::Rsyslog near(test::Rsyslog::TCP);
  test::Rsyslog far(test::Rsyslog::TCP);
  ASSERT_TRUE(near.ready() && far.ready());
  ASSERT_TRUE(twoDestinations(near.port(), far.port()));
  ASSERT_EQ(host_.tool({"net", "link", "127.0.0.1", std::to_string(far.port()), "100"}).exitCode, 0);
  AgentProcess agent(host_, {"-c"});
  ASSERT_TRUE(readsSecurity({&near, &far})) << agent.log();
  // 4,000 a second: 500 every 125 ms.
  const std::uint64_t last = writeInBursts(1, kRecords, 500, std::chrono::milliseconds(125));
  const auto written = Clock::now();
  ASSERT_TRUE(test::waitUntil([&] { return holds({&near}, 1, last); }, 120s))
      << test::checkSequence(near.lines(), "seq", 1, last).describe() << agent.log();
  const auto nearAt = Clock::now() - written;
  ASSERT_TRUE(test::waitUntil([&] { return holds({&far}, 1, last); }, 120s))
      << test::checkSequence(far.lines(), "seq", 1, last).describe() << agent.log();
  const auto farAt = Clock::now() - written;
  std::cout << "[ far      ] " << kRecords << " records at 4,000 a second: the near collector had them all "
            << std::chrono::duration_cast<std::chrono::milliseconds>(nearAt).count() << " ms after the last was "
            << "written, the one 100 ms away " << std::chrono::duration_cast<std::chrono::milliseconds>(farAt).count()
            << " ms\n";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(besideMissed(agent), 0u) << agent.log();
  EXPECT_TRUE(test::checkSequence(near.lines(), "seq", 1, last).exact());
  EXPECT_TRUE(test::checkSequence(far.lines(), "seq", 1, last).exact())
      << test::checkSequence(far.lines(), "seq", 1, last).describe();
}

class RoadBusy : public RoadBeside {};

// Two identical collectors at full speed on a machine with a busy loop on every core, bursts of
// 5,000 records from each start on: a worker left without the processor for a moment, or a
// collector a moment slower than the other, costs it nothing. VELUN_E2E_BUSY_RUNS sets the number
// of runs (a start and five bursts each; 2 by default).
TEST_F(RoadBusy, TwoIdenticalCollectorsOnABusyMachineMissNothingOfBursts) {
  const int runs = besideRuns("VELUN_E2E_BUSY_RUNS", 2);
  constexpr std::uint64_t kBurst = 5000;
  constexpr int kBursts = 5;
  // The log holds two runs' records: a burst costs nothing to hold back for while the log keeps
  // it. With the default log the sanitizer build, sharing every core with a busy loop, may read
  // fewer records a second than the bursts bring for seconds on end; the log is then about to
  // overwrite records not read, and the collector that is behind at that moment rightly misses
  // what the log cannot keep for it.
  ASSERT_TRUE(securityKeeps(2 * kBurst * kBursts));
  test::Rsyslog first(test::Rsyslog::TCP);
  test::Rsyslog second(test::Rsyslog::TCP);
  ASSERT_TRUE(first.ready() && second.ready());
  ASSERT_TRUE(twoDestinations(first.port(), second.port()));
  const BusyMachine busy;
  std::uint64_t next = 1;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    AgentProcess agent(host_, {"-c"});
    if (run == 0) {
      ASSERT_TRUE(readsSecurity({&first, &second})) << agent.log();
    } else {
      ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    }
    const std::uint64_t last = writeInBursts(next, kBurst * kBursts, kBurst, 1s);
    ASSERT_TRUE(test::waitUntil([&] { return holds({&first}, next, last) && holds({&second}, next, last); }, 180s))
        << test::checkSequence(first.lines(), "seq", next, last).describe() << "\n"
        << test::checkSequence(second.lines(), "seq", next, last).describe() << agent.log();
    std::cout << "[ busy     ] run " << run + 1 << ": records " << next << " to " << last << " at both collectors\n";
    next = last + 1;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    EXPECT_EQ(besideMissed(agent), 0u) << agent.log();
    EXPECT_EQ(agent.countInLog("were overwritten before they were read"), 0u) << agent.log();
  }
  for (const auto* collector : {&first, &second}) {
    const auto report = test::checkSequence(collector->lines(), "seq", 1, next - 1);
    EXPECT_TRUE(report.exact()) << report.describe();
  }
}

class RoadPausing : public RoadBeside {};

// A collector that pauses 0.3 s every 2 s (as a collector's garbage collection or a flush to disk
// makes it do) beside one that reads without pause, records at 3,500 a second on the default
// log: the pauses cost it nothing. VELUN_E2E_BESIDE_RECORDS asks for another number of records
// than 20,000.
TEST_F(RoadPausing, ACollectorThatPausesNowAndThenMissesNothing) {
  const std::uint64_t kRecords = recordsAsked("VELUN_E2E_BESIDE_RECORDS", 1000, 350, 20000);
  test::Rsyslog steady(test::Rsyslog::TCP);
  LineCollector pausing(0, 0, LineCollector::KERNEL_BUFFER);
  ASSERT_TRUE(steady.ready());
  ASSERT_TRUE(twoDestinations(steady.port(), pausing.port()));
  AgentProcess agent(host_, {"-c"});
  ASSERT_TRUE(readsSecurityAt({[&] { return steady.lines(); }, [&] { return pausing.lines(); }})) << agent.log();
  std::atomic<bool> writing{true};
  int pauses = 0;
  std::thread pauser([&] {
    while (writing.load()) {
      std::this_thread::sleep_for(1700ms);
      pausing.pause();
      std::this_thread::sleep_for(300ms);
      pausing.resume();
      ++pauses;
    }
  });
  // 3,500 a second: 350 every 100 ms.
  const std::uint64_t last = writeInBursts(1, kRecords, 350, std::chrono::milliseconds(100));
  writing.store(false);
  pauser.join();
  ASSERT_TRUE(test::waitUntil([&] { return holds({&steady}, 1, last); }, 120s))
      << test::checkSequence(steady.lines(), "seq", 1, last).describe() << agent.log();
  ASSERT_TRUE(test::waitUntil(
      [&] { return pausing.lineCount() >= last && test::checkSequence(pausing.lines(), "seq", 1, last).complete(); }, 120s))
      << test::checkSequence(pausing.lines(), "seq", 1, last).describe() << agent.log();
  std::cout << "[ pausing  ] " << kRecords << " records at 3,500 a second through " << pauses << " pauses of 0.3 s\n";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(besideMissed(agent), 0u) << agent.log();
  EXPECT_TRUE(test::checkSequence(steady.lines(), "seq", 1, last).exact());
  EXPECT_TRUE(test::checkSequence(pausing.lines(), "seq", 1, last).exact())
      << test::checkSequence(pausing.lines(), "seq", 1, last).describe();
}

// The integrity scans' road: a first scan of 20,000 files to two identical collectors.
constexpr double kScanScale = 0.005;  // a minute of schedule is 0.3 s
constexpr std::size_t kScanFiles = 20000;

std::string besideWindowsPath(const fs::path& path) {
  std::string text = "Z:" + path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// The distinct files of the folder that the collector's NEW lines name, and how many NEW lines
// there are.
std::set<std::string> besideNewFiles(const test::Rsyslog& collector, const std::string& root, std::size_t& lines) {
  std::set<std::string> files;
  lines = 0;
  for (const auto& line : collector.lines()) {
    if (line.find("FIMLog") == std::string::npos || line.find("\tNEW\t") == std::string::npos) continue;
    const auto at = line.find(root);
    if (at == std::string::npos) continue;
    ++lines;
    files.insert(line.substr(at + root.size(), line.find('\t', at) - at - root.size()));
  }
  return files;
}

// Each run a new host whose directive has no baseline yet: its first scan reports each of the
// 20,000 files as NEW, and both collectors get each of them once. VELUN_E2E_SCAN_RUNS sets the
// number of runs (1 by default).
TEST(RoadFirstScans, AFirstScanOfTwentyThousandFilesReachesTwoIdenticalCollectorsWhole) {
  const int runs = besideRuns("VELUN_E2E_SCAN_RUNS", 1);
  test::TemporaryDirectory tree;
  const fs::path root = tree.path() / "scanned";
  fs::create_directories(root);
  for (std::size_t i = 0; i < kScanFiles; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << i << "\n";
  }
  const std::string windowsRoot = besideWindowsPath(root);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    AgentHost host;
    test::Rsyslog first(test::Rsyslog::TCP);
    test::Rsyslog second(test::Rsyslog::TCP);
    ASSERT_TRUE(first.ready() && second.ready());
    auto values = AgentHost::destinationValues(1, first.port(), 1);
    for (auto&& v : AgentHost::destinationValues(2, second.port(), 1)) values.push_back(v);
    values.push_back({"FIM", "FIM1", "sz",
                      "type=0,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=CRON(* * * * *),dirfilter=\"" +
                          windowsRoot + "\\*\",filefilter=\"*\",exclusions=\"\",features=16,state=1,"
                          "uuid=5a0c1e2d-3b4f-4a6e-8d7c-9b0a1f2e3d4c"});
    ASSERT_TRUE(host.setLocal(values));
    AgentProcess agent(host, {"-c"}, kScanScale);
    const std::string prefix = windowsRoot + "\\";
    std::size_t firstLines = 0;
    std::size_t secondLines = 0;
    const auto began = Clock::now();
    const bool whole = test::waitUntil(
        [&] {
          return besideNewFiles(first, prefix, firstLines).size() >= kScanFiles &&
                 besideNewFiles(second, prefix, secondLines).size() >= kScanFiles;
        },
        300s);
    const auto atFirst = besideNewFiles(first, prefix, firstLines);
    const auto atSecond = besideNewFiles(second, prefix, secondLines);
    std::cout << "[ scans    ] run " << run + 1 << ": " << atFirst.size() << " and " << atSecond.size() << " of "
              << kScanFiles << " files in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << " ms\n";
    ASSERT_TRUE(whole) << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    EXPECT_EQ(besideMissed(agent), 0u) << agent.log();
    EXPECT_EQ(firstLines, kScanFiles) << "a file named twice";
    EXPECT_EQ(secondLines, kScanFiles) << "a file named twice";
  }
}

}  // namespace
}  // namespace Velun::e2e
