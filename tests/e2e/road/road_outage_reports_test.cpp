// The delivery road through an outage and across crashes: what a lagging destination missed is in
// the agent's WARNINGs even when the agent is killed afterwards; "-d" with heartbeats forwards
// no growing copies of its own lines; hosts with the default cache folder keep their own files.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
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

// The agent's durations at a fifth: a line of misses at most every two seconds, a queue check
// every second, a write time-out of twelve seconds. The judgement of a destination that takes
// nothing keeps its two real seconds.
constexpr double kOutageScale = 0.2;
constexpr auto kMissSpacing = std::chrono::milliseconds(2000);
// The lagging collector's cycle: it reads for a moment (it gets what its connection holds, and
// what the queue held), then stops while a lagging stop's records come (lagRecords below), and
// stays stopped until the reader has read past all of them: the agent's socket and the queue
// take in what they can, the agent waits for the collector, then passes it over for the rest.
// The stop ends on the reader, not on the clock, so that a busy machine, which makes the
// host's tool and the reader slow, cannot end it before the queue is full. Each run has two such
// cycles; the kill comes that long into the stop after them, while the records of one more
// batch are held back.
constexpr auto kLagReading = 500ms;
constexpr int kLagCycles = 2;
constexpr std::uint64_t kReportBatch = 600;
constexpr auto kLagKilledAfter = 2500ms;

// What the stopped collector's side of the road can take in: the agent's socket buffer at its
// largest (the kernel's limit), a few kilobytes the collector's socket holds, and the events of
// the queues (a cache of 10 MB in events of 16 KB at most), in lines of the given length. A
// lagging stop brings twice that: however slowly the records come, the agent misses about as
// many as one connection of the stopped collector takes in.
std::uint64_t lagRecords(std::size_t lineLength) {
  std::uint64_t socketBuffer = 4u << 20;
  std::istringstream limits(test::readFile("/proc/sys/net/ipv4/tcp_wmem"));
  std::uint64_t least = 0;
  std::uint64_t usual = 0;
  limits >> least >> usual >> socketBuffer;
  const std::uint64_t takenIn = (socketBuffer + 64 * 1024) / std::max<std::size_t>(lineLength, 1) + 640;
  return 2 * takenIn;
}

std::uint64_t outageMissedAt(const AgentProcess& agent, unsigned short port) {
  return loggedCount(agent, "127.0.0.1:" + std::to_string(port) + ":", " missed ");
}

class RoadOutage : public RoadRecords {
 protected:
  using Clock = std::chrono::steady_clock;

  // Writes records in runs of the host's tool, numbering on from `next`, and keeps when each run
  // began and the last record id it wrote.
  class Writer {
   public:
    Writer(RoadOutage& road, std::uint64_t next) : road_(road), next_(next) {}
    // Writes the next `count` records in one run; the last record id.
    std::uint64_t write(std::uint64_t count) {
      const auto began = Clock::now();
      const auto written = road_.writeRecords(next_, next_ + count - 1);
      written_.push_back({began, written.last});
      next_ += count;
      return written.last;
    }
    // The number after the last record written.
    std::uint64_t next() const { return next_; }
    // The last record id of the runs begun before `when`: no later record can have been read.
    std::uint64_t lastIdBefore(Clock::time_point when) const {
      std::uint64_t last = 0;
      for (const auto& batch : written_) {
        if (batch.began < when) last = std::max(last, batch.lastId);
      }
      return last;
    }

   private:
    struct Batch {
      Clock::time_point began;
      std::uint64_t lastId;
    };
    RoadOutage& road_;
    std::uint64_t next_;
    std::vector<Batch> written_;
  };

  // Looks at the saved Security position again and again on a thread of its own, to tell how far
  // the reader had read by a given time.
  class ReadHeads {
   public:
    explicit ReadHeads(RoadOutage& road) : road_(road) {
      thread_ = std::thread([this] {
        while (!stop_.load()) {
          const auto saved = road_.savedSecurity();
          const auto seen = Clock::now();
          {
            std::lock_guard lock(mutex_);
            seen_.push_back({seen, std::max(saved.record, saved.readThrough)});
          }
          std::this_thread::sleep_for(100ms);
        }
      });
    }
    ~ReadHeads() {
      stop_.store(true);
      thread_.join();
    }
    // A record id that the reader had read through by `when` (0 when none was seen by then): the
    // saved position lags the reader, never leads it.
    std::uint64_t readBy(Clock::time_point when) {
      std::lock_guard lock(mutex_);
      std::uint64_t head = 0;
      for (const auto& look : seen_) {
        if (look.seen <= when) head = std::max(head, look.head);
      }
      return head;
    }

   private:
    struct Look {
      Clock::time_point seen;
      std::uint64_t head;
    };
    RoadOutage& road_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Look> seen_;
    std::thread thread_;
  };

  // Room for every record of the test: the log must not wrap.
  bool largeSecurityLog() const {
    return securityLogBytes(536870912);
  }

  // The last run after the kills: the lagging collector reads as it should again, and the stop
  // delivers or says the rest. One record after the others is the mark that the collector has
  // everything it will get of them. The last record of a killed run is no such mark: on a busy
  // machine the collector's moment of reading may leave its queue full before that run's last
  // batch, which it then missed, with a WARNING, and never gets. Adds what the run's WARNINGs
  // name to `named`.
  void lastRun(test::Rsyslog& fast, LineCollector& slow, std::uint64_t last, std::uint64_t& named,
               std::string& figures) {
    AgentProcess agent(host_, {"-c"}, kOutageScale);
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    const std::uint64_t mark = last + 1;
    writeRecords(mark, mark);
    ASSERT_TRUE(test::waitUntil([&] { return holds({&fast}, 1, mark); }, 60s))
        << test::checkSequence(fast.lines(), "seq", 1, mark).describe();
    // Each line is looked at once: the collector's output grows to tens of megabytes.
    std::uint64_t looked = 0;
    bool caughtUp = false;
    ASSERT_TRUE(test::waitUntil(
        [&] {
          caughtUp = caughtUp || test::checkSequence(slow.linesAfter(looked), "seq", mark, mark).missing.empty();
          return caughtUp;
        },
        60s))
        << "the lagging collector did not catch up: " << test::checkSequence(slow.lines(), "seq", 1, mark).describe()
        << "\n" << slow.errors() << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    const std::uint64_t said = outageMissedAt(agent, slow.port());
    named += said;
    figures += "\n  last run: named " + std::to_string(said);
  }
};

// Two runs, each killed while one of two collectors lags: it reads for a moment and stops while
// more records come than the agent can hold for it, again and again, so that its queue fills,
// the agent waits for it and then misses records while it still gets some. A last run, with the
// collector reading as it should and a SIGTERM stop, delivers or says what the kills left held.
// The first run starts on a fresh host, the second and the last after a kill. Each run's misses
// outnumber what its kill leaves open, so that misses left unsaid in any run show; more runs add
// to both alike.
//
// The WARNINGs of all runs together name what the lagging collector lacks, to within what each
// kill leaves open. Fewer by at most (a) the records read within the miss lines' spacing before
// the kill, whose misses the kill may have swallowed (from how far the reader had read by then
// to the last record written). More by at most (b) the records read within the last second
// before the kill: the next run reads again what the saved position lay before, and passes each
// over for the destinations the save said had missed it, so that only misses the kill kept from
// the save (it is written every quarter second) can be said twice. The healthy collector lacks
// nothing.
TEST_F(RoadOutage, TheMissWarningsOfKilledRunsAddUpToWhatTheLaggingCollectorLacks) {
  constexpr int kRuns = 2;
  ASSERT_TRUE(largeSecurityLog());
  test::Rsyslog fast(test::Rsyslog::TCP);
  LineCollector slow;
  ASSERT_TRUE(fast.ready());
  ASSERT_TRUE(twoDestinations(fast.port(), slow.port()));
  std::uint64_t next = 1;
  std::uint64_t named = 0;
  std::uint64_t unsaid = 0;
  std::uint64_t saidTwice = 0;
  std::uint64_t lagging = 0;
  std::string figures;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    AgentProcess agent(host_, {"-c"}, kOutageScale);
    if (run == 0) {
      ASSERT_TRUE(readsSecurityAt({[&] { return fast.lines(); }, [&] { return slow.lines(); }})) << agent.log();
      // The probe's line is as long as a numbered record's, to a few bytes.
      std::size_t lineLength = 0;
      for (const auto& line : fast.lines()) {
        if (line.find("probe") != std::string::npos) lineLength = line.size() + 1;
      }
      lagging = lagRecords(lineLength);
      figures += "\n  lines of " + std::to_string(lineLength) + " bytes, " + std::to_string(lagging) +
                 " records a lagging stop";
    } else {
      ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    }
    ReadHeads heads(*this);
    Writer writer(*this, next);
    std::string stops;
    for (int cycle = 0; cycle < kLagCycles; ++cycle) {
      slow.resume();
      std::this_thread::sleep_for(kLagReading);
      slow.pause();
      const auto stopped = Clock::now();
      const std::uint64_t lastId = writer.write(lagging);
      ASSERT_TRUE(test::waitUntil([&] { return heads.readBy(Clock::now()) >= lastId; }, 60s))
          << "the reader did not read past the records of a lagging stop\n" << agent.log();
      const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
      stops += " " + std::to_string(lasted.count()) + " ms";
    }
    slow.resume();
    std::this_thread::sleep_for(kLagReading);
    slow.pause();
    const auto stopped = Clock::now();
    writer.write(kReportBatch);
    std::this_thread::sleep_until(stopped + kLagKilledAfter);
    const auto killedAt = Clock::now();
    EXPECT_EQ(agent.stop(SIGKILL), 128 + SIGKILL);
    next = writer.next();
    const std::uint64_t said = outageMissedAt(agent, slow.port());
    EXPECT_EQ(outageMissedAt(agent, fast.port()), 0u) << "the healthy collector missed records";
    named += said;
    const std::uint64_t readByThen = heads.readBy(killedAt - kMissSpacing);
    const std::uint64_t lastId = writer.lastIdBefore(killedAt);
    const std::uint64_t withinSpacing = lastId > readByThen ? lastId - readByThen : 0;
    const std::uint64_t readLastSecond = heads.readBy(killedAt - 1s);
    const std::uint64_t withinSecond = lastId > readLastSecond ? lastId - readLastSecond : 0;
    const auto saved = savedSecurity();
    const std::uint64_t readAgain = saved.readThrough > saved.record ? saved.readThrough - saved.record : 0;
    unsaid += withinSpacing;
    saidTwice += withinSecond;
    figures += "\n  kill " + std::to_string(run + 1) + " (lagging stops of" + stops + "): named " +
               std::to_string(said) + "; (a) read within the " +
               "spacing " + std::to_string(withinSpacing) + " (ids " + std::to_string(readByThen + 1) + "-" +
               std::to_string(lastId) + "), (b) read within the last second " + std::to_string(withinSecond) +
               "; read again " + std::to_string(readAgain) +
               (readAgain == 0 ? std::string()
                               : " (ids " + std::to_string(saved.record + 1) + "-" + std::to_string(saved.readThrough) + ")");
  }
  // The last run: the collector reads as it should, and the stop delivers or says the rest.
  slow.resume();
  const std::uint64_t last = next - 1;
  ASSERT_NO_FATAL_FAILURE(lastRun(fast, slow, last, named, figures));
  const std::uint64_t lacking = test::checkSequence(slow.lines(), "seq", 1, last).missingCount();
  std::cout << "[ misses   ] " << last << " records in " << kRuns << " killed runs and a stopped one: the lagging "
            << "collector lacks " << lacking << ", the WARNINGs name " << named << ", the kills leave " << unsaid
            << " unsaid at most and " << saidTwice << " said twice at most" << figures << "\n";
  EXPECT_GT(named, 0u) << "the lagging collector missed nothing";
  EXPECT_LE(named, lacking + saidTwice) << "misses said that the collector has, or said twice" << figures;
  EXPECT_LE(lacking, named + unsaid) << "misses that no WARNING named" << figures;
}

// Four runs, each killed while one of two collectors lags (it reads for a moment, then stops while
// more records come than its connection and queue take in, so that the agent waits for it a few
// seconds and then passes it over), and a last run in which it reads as it should. Among the
// forwarded records lie as many that no objective forwards, so that a lagging collector's misses
// are no run of consecutive record numbers. However many runs the misses fall into and however
// many kills come between, each miss is said once: the WARNINGs of all runs add up to exactly
// what the lagging collector lacks (a kill before a miss was saved leaves its record to be read
// again, offered again, and missed or delivered then).
TEST_F(RoadOutage, KillsWhileACollectorLagsAmongRecordsNoObjectiveForwardsSayEachMissOnce) {
  constexpr int kKills = 4;
  constexpr std::uint64_t kBatch = 1000;
  constexpr int kLaggingBatches = 8;
  ASSERT_TRUE(largeSecurityLog());
  test::Rsyslog fast(test::Rsyslog::TCP);
  LineCollector slow;
  ASSERT_TRUE(fast.ready());
  ASSERT_TRUE(twoDestinations(fast.port(), slow.port()));
  // A logon failure of the same template, which no objective forwards (the objective takes 4624).
  std::string unforwardedBefore = before_;
  const std::size_t id = unforwardedBefore.find(">4624<");
  ASSERT_NE(id, std::string::npos) << before_;
  unforwardedBefore.replace(id, 6, ">4625<");
  // Writes the forwarded records first..last, each followed by one that no objective forwards.
  const auto writeMixed = [&](std::uint64_t first, std::uint64_t last) {
    std::string xml = "<Events>";
    for (std::uint64_t n = first; n <= last; ++n) {
      xml += before_ + "seq" + std::to_string(n) + after_;
      xml += unforwardedBefore + "skip" + after_;
    }
    xml += "</Events>";
    ASSERT_TRUE(host_.writeEvents("Security", xml));
  };
  std::uint64_t next = 1;
  std::uint64_t named = 0;
  std::string figures;
  for (int run = 0; run < kKills; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    AgentProcess agent(host_, {"-c"}, kOutageScale);
    if (run == 0) {
      ASSERT_TRUE(readsSecurityAt({[&] { return fast.lines(); }, [&] { return slow.lines(); }})) << agent.log();
    } else {
      ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    }
    slow.resume();
    std::this_thread::sleep_for(kLagReading);
    slow.pause();
    for (int b = 0; b < kLaggingBatches; ++b) {
      ASSERT_NO_FATAL_FAILURE(writeMixed(next, next + kBatch - 1));
      next += kBatch;
      std::this_thread::sleep_for(300ms);
    }
    // The reader has read past them once the healthy collector has them: the lagging one was
    // waited for, then passed over.
    ASSERT_TRUE(test::waitUntil([&] { return holds({&fast}, 1, next - 1); }, 120s))
        << test::checkSequence(fast.lines(), "seq", 1, next - 1).describe() << agent.log();
    // The kill comes while misses of a last batch are not said yet.
    ASSERT_NO_FATAL_FAILURE(writeMixed(next, next + kBatch - 1));
    next += kBatch;
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(agent.stop(SIGKILL), 128 + SIGKILL);
    const std::uint64_t said = outageMissedAt(agent, slow.port());
    EXPECT_EQ(outageMissedAt(agent, fast.port()), 0u) << "the healthy collector missed records";
    named += said;
    figures += "\n  kill " + std::to_string(run + 1) + ": named " + std::to_string(said);
  }
  slow.resume();
  const std::uint64_t last = next - 1;
  ASSERT_NO_FATAL_FAILURE(lastRun(fast, slow, last, named, figures));
  const auto atSlow = test::checkSequence(slow.lines(), "seq", 1, last);
  const std::uint64_t lacking = atSlow.missingCount();
  std::cout << "[ misses   ] " << last << " forwarded records among as many unforwarded, " << kKills
            << " kills: the lagging collector lacks " << lacking << ", the WARNINGs name " << named << figures << "\n";
  EXPECT_GT(lacking, 0u) << "the lagging collector missed nothing";
  EXPECT_EQ(named, lacking) << "each miss said once: " << atSlow.describe() << figures;
  const auto atFast = test::checkSequence(fast.lines(), "seq", 1, last);
  EXPECT_TRUE(atFast.complete()) << atFast.describe();
}

// "-d" with heartbeats every minute and one record, for five minutes (scaled): the volume each
// heartbeat forwards does not grow, and every forwarded agent line has the fields of its format.
// The debug copy of each rendered JSON-bodied line goes to the agent's log; forwarded, it would
// come back inside the next heartbeat's lines, copied again and larger each time.
TEST(RoadHeartbeats, WithDebugOutputTheForwardedVolumePerHeartbeatDoesNotGrow) {
  constexpr double kScale = 0.02;  // a minute is 1.2 s; five minutes are 6 s
  AgentHost host;
  ASSERT_TRUE(host.cacheOnDriveC());
  test::Rsyslog v2(test::Rsyslog::TCP);
  test::Rsyslog delimited(test::Rsyslog::TCP);
  ASSERT_TRUE(v2.ready() && delimited.ready());
  auto values = AgentHost::destinationValues(1, v2.port(), 1, 6);
  for (auto&& v : AgentHost::destinationValues(2, delimited.port(), 1, 0)) values.push_back(v);
  values.push_back({"Config", "HeartBeat", "dword", "1"});
  values.push_back({"Config", "Audit", "dword", "1"});
  values.push_back({"Objective", "Objective1", "sz", "0,4,4,4,0,1,0,0,0,0\t24\t32\t4624\t**\t0\t*\t0\t0\t*\t0\t0"});
  ASSERT_TRUE(host.setLocal(values));
  AgentProcess agent(host, {"-c", "-d", "8"}, kScale);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  // One record, written until the agent reads the log.
  ASSERT_TRUE(test::probeUntilSeen(
      [&] {
        return host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4624", "--write",
                          "TargetUserName=onerecord"})
                   .exitCode == 0;
      },
      [&] {
        const auto lines = v2.lines();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.find("onerecord") != std::string::npos; });
      }))
      << agent.log();
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(5min * kScale));
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();

  // The bytes between one heartbeat's "Mark" and the next.
  const auto lines = v2.lines();
  std::vector<std::size_t> volumes;
  std::size_t volume = 0;
  bool marked = false;
  for (const auto& line : lines) {
    if (line.find("AgentHeartBeat") != std::string::npos && line.find("\"Mark\"") != std::string::npos) {
      if (marked) volumes.push_back(volume);
      marked = true;
      volume = 0;
    }
    volume += line.size() + 1;
  }
  ASSERT_GE(volumes.size(), 3u) << "too few heartbeats\n" << agent.log();
  std::string shown;
  for (const auto v : volumes) shown += std::to_string(v) + " ";
  const std::size_t steady = *std::max_element(volumes.begin(), volumes.begin() + 2);
  for (std::size_t i = 2; i < volumes.size(); ++i) {
    EXPECT_LE(volumes[i], steady + steady / 4 + 2048) << "bytes per heartbeat: " << shown;
  }
  for (const auto& line : delimited.lines()) {
    if (line.find("AgentHeartBeat") == std::string::npos) continue;
    // Host, source, date, time, agent name, version, kind, message.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 7) << line;
  }
}

// The default cache folder is the agent's install folder of each host: an agent started on
// another host with default settings keeps its hands off this host's saved events, which the
// next start here delivers.
TEST(RoadCacheFolder, TwoHostsWithTheDefaultCachePathKeepTheirOwnFiles) {
  constexpr double kScale = 0.001;
  AgentHost first;
  AgentHost second;
  test::HeldPort heldFirst;
  test::HeldPort heldSecond;
  const auto cacheFiles = [](const AgentHost& host) {
    std::vector<std::filesystem::path> files;
    std::error_code code;
    for (const auto& entry : std::filesystem::directory_iterator(host.driveC() / "Program Files" / "Velun", code)) {
      if (entry.path().extension() == ".cache") files.push_back(entry.path());
    }
    return files;
  };
  // The events the host's cache file holds (its lines after the header and the destination's);
  // 0 without one file.
  const auto savedBy = [&](AgentHost& host, unsigned short port) -> std::size_t {
    EXPECT_TRUE(host.setDestination(1, port, 1));
    EXPECT_TRUE(host.setLocal("Config", "HeartBeat", 1u));
    AgentProcess agent(host, {"-c"}, kScale);
    // The notice that heartbeats are on waits in the queue of the absent collector.
    EXPECT_TRUE(agent.waitForLog("Service started")) << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    const auto files = cacheFiles(host);
    if (files.size() != 1) return 0;
    return test::fileLines(files.front()).size() - 2;
  };
  const std::size_t saved = savedBy(first, heldFirst.port());
  ASSERT_GT(saved, 0u) << "the first host's agent saved no cache file in its install folder";
  const auto kept = cacheFiles(first);
  const std::string content = test::readFile(kept.front());
  ASSERT_GT(savedBy(second, heldSecond.port()), 0u);
  ASSERT_EQ(cacheFiles(first), kept) << "the other host's start touched this host's cache";
  EXPECT_EQ(test::readFile(kept.front()), content);

  heldFirst.release();
  test::Rsyslog rsyslog(test::Rsyslog::TCP, heldFirst.port());
  ASSERT_TRUE(rsyslog.ready());
  ASSERT_TRUE(first.setLocal("Config", "HeartBeat", 0u));
  AgentProcess agent(first, {"-c"}, kScale);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  EXPECT_TRUE(rsyslog.waitForLines(saved, 20s)) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
}

}  // namespace
}  // namespace Velun::e2e
