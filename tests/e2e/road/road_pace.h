// What the whole-road tests of a collector slower than the records share: a writer of numbered
// Security records at a set pace that remembers when each batch stood in the log, the lateness
// of a collector behind it, a slow collector kept at a share of the writer's pace, the misses
// and troubles the agent's log states, and the last run that delivers what a slow collector's
// queue and disk cache still hold.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../support/peer_helpers.h"
#include "road_records.h"

namespace Velun::e2e {

using PaceClock = std::chrono::steady_clock;

// The agent's durations at a fifth: a line of misses at most every two seconds, the stop's bound
// two seconds. The wait for a full queue and the stop's judgement of a collector that takes
// nothing keep their real second.
inline constexpr double kPaceScale = 0.2;
// The records of one run of the host's tool.
inline constexpr std::uint64_t kPaceBatch = 500;
// How long the agent holds the others back for a destination slower than what comes (the
// README's bound, the same for event-log records and followed files), and what a look every
// quarter of a second and a line's way to its collector add to a lateness measured beside a
// twin's.
inline constexpr std::chrono::milliseconds kRoadHoldBound{3000};
inline constexpr std::chrono::milliseconds kRoadLookSlack{1000};

// How much longer than the twin's collector a healthy one beside a slower destination may be
// late or stalled: the bound, a look's slack, and a quarter of the twin's own figure. Two agents
// that share a machine too busy for either to keep pace get uneven shares of it, the more uneven
// the longer they fall behind; on a machine that keeps pace the twin's figure is a fraction of a
// second.
inline std::chrono::milliseconds roadBesideAllowance(std::chrono::milliseconds twinLate) {
  return kRoadHoldBound + kRoadLookSlack + twinLate / 4;
}

// What the agent's WARNINGs say the destination on the port missed.
std::uint64_t paceMissedBy(const AgentProcess& agent, unsigned short port);
// The records the agent said the log overwrote before they were read.
std::uint64_t paceOverwritten(const AgentProcess& agent);
// Whether the host's disk cache holds a file.
bool paceCacheHoldsFiles(const AgentHost& host);
// The agent's WARNING and ERROR lines and what it said of the reader's refusals, each cut short
// and at most 40 of them: why a run went wrong, where the whole log would be cut.
std::string paceTroubles(const AgentProcess& agent);

// When each of the numbered lines or records 1.. stood where the agent reads them (the end of the
// batch that wrote it), and how late a collector that has the first `received` of them is: how
// long the oldest one it lacks has been written. Shared between a writer's thread and the test's.
class WrittenTimes {
 public:
  void wrote(std::uint64_t last, PaceClock::time_point at);
  std::uint64_t last() const;
  // How long the record after the first `received` has waited at `now` (zero when it is not
  // written yet).
  PaceClock::duration lateness(std::uint64_t received, PaceClock::time_point now = PaceClock::now()) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, PaceClock::time_point>> batches_;
};

// The most a collector lagged behind a writer and the longest it stalled, looked at every quarter
// of a second on a thread of its own while it lives; `received` tells the writer's lines it has
// (cheaply: it is asked often while the agent works beside it).
class LatenessWatch {
 public:
  LatenessWatch(const WrittenTimes& written, std::function<std::uint64_t()> received);
  ~LatenessWatch();
  LatenessWatch(const LatenessWatch&) = delete;
  LatenessWatch& operator=(const LatenessWatch&) = delete;
  // Ends the watch: the most it saw.
  std::chrono::milliseconds stop();
  std::chrono::milliseconds most() const { return std::chrono::milliseconds(most_.load()); }
  // The most records the writer had written that the collector did not have yet.
  std::uint64_t mostBehind() const { return mostBehind_.load(); }
  // The longest the collector got no new line while it lacked some: how long it was held back
  // at once. A machine too busy to keep pace slows a collector down; a full queue waited for
  // stops it.
  std::chrono::milliseconds longestStall() const { return std::chrono::milliseconds(longestStall_.load()); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> most_{0};
  std::atomic<std::uint64_t> mostBehind_{0};
  std::atomic<long long> longestStall_{0};
  std::thread thread_;
};

// Waits until the collector's line count has not moved for a while: it has read all it gets.
template <typename Collector>
bool settles(const Collector& collector, std::chrono::milliseconds quiet = std::chrono::milliseconds(1500)) {
  std::size_t last = collector.lineCount();
  auto since = PaceClock::now();
  const auto deadline = PaceClock::now() + std::chrono::seconds(90);
  while (PaceClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t now = collector.lineCount();
    if (now != last) {
      last = now;
      since = PaceClock::now();
    } else if (PaceClock::now() - since >= quiet) {
      return true;
    }
  }
  return false;
}

// A busy loop on every core while it lives: the agent shares the processors with them.
class BusyMachine {
 public:
  BusyMachine() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      loops_.push_back(std::make_unique<test::ChildProcess>("/bin/sh", std::vector<std::string>{"-c", "while :; do :; done"}));
    }
  }

 private:
  std::vector<std::unique_ptr<test::ChildProcess>> loops_;
};

// Records written in bursts: `records` at once at the start of each period `every`.
struct PaceBursts {
  std::uint64_t records = 0;
  PaceClock::duration every{};
};

class RoadPace : public RoadRecords {
 protected:
  // What the save of the Security position says destinations missed after it.
  std::string savedMisses() const;

  // Writes batches of kPaceBatch records from 1 on into the host's Security log (this test's
  // host by default), one after the other, on a thread of its own, until told to stop: as fast
  // as the host's tool writes on this machine (writerRate() measured it with a batch of the same
  // size), or at most `rate` records a second (pace() changes it). A rate holds on a machine
  // whose load comes and goes, where the tool's own speed measured once does not: a log sized
  // for it keeps at least the seconds of records it was sized for.
  // With `bursts`, it writes that many records at once (as fast as the tool writes) at the start
  // of each period instead. `batch` records go in one run of the tool: a run costs its start
  // besides its records, so a high rate needs larger runs on a busy machine.
  using Bursts = PaceBursts;
  class Writer {
   public:
    explicit Writer(RoadPace& road, double rate = 0, const AgentHost* host = nullptr, Bursts bursts = {},
                    std::uint64_t batch = kPaceBatch);
    void pace(double rate) { rate_.store(rate); }
    ~Writer() { stop(); }
    // The number of the last record written.
    std::uint64_t written() const { return times_.last(); }
    const WrittenTimes& times() const { return times_; }
    // Stops and waits for the batch being written: the number of the last record written.
    std::uint64_t stop();

   private:
    std::atomic<double> rate_;
    std::atomic<bool> stop_{false};
    WrittenTimes times_;
    std::thread thread_;
  };

  // Keeps the slow collector at `share` of the records a second that the writer reached over the
  // last few seconds (at least two of its batches), until `done` holds or `time` has passed:
  // whether it held. On a machine whose load comes and goes the writer's rate moves with it, and
  // a collector at a fixed share of the rate measured once would be faster than the writer at
  // times.
  static bool following(const Writer& writer, const LineCollector& slow, double share,
                        const std::function<bool()>& done, PaceClock::duration time);

  // Waits until the agent says the destination on the port missed records: its queue was full
  // and it was not waited for.
  static bool misses(const AgentProcess& agent, unsigned short port);

  // The records per second the host's tool writes on this machine in batches of kPaceBatch, from
  // a batch the agent does not read (written before its first start, numbered out of range).
  double writerRate();

  // The lines of the collector without the cut ones: a line that is the start of the record's
  // whole line as the other collector has it. Their number goes to `cut`.
  // The line a stop says its reset cuts reaches the collector cut, or whole when
  // the last of its bytes were already on their way (a reset cannot call back what the
  // collector's end has received and not yet acknowledged); either way it comes whole again
  // after the restart. So each line said cut is one cut line or one extra copy, and no other
  // line comes twice.
  static std::vector<std::string> wholeLines(const LineCollector& collector, const test::Rsyslog& other,
                                             std::size_t& cut, std::string* shown = nullptr);

  void crashWhileACollectorLags(bool saidFirst);

  // Starts the agent again with the slow collector reading at full speed, waits until it has
  // what the disk cache held for it and what the connections before took in, and stops the
  // agent: the misses it says are added. With `fast` and `last`, it first waits for the fast
  // collector to have every record through `last`: the reader has read them all, also those it
  // passes over for the slow one (which then gets nothing for a while).
  void deliverTheRest(LineCollector& slow, std::uint64_t& said, const test::Rsyslog* fast = nullptr,
                      std::uint64_t last = 0);
};

}  // namespace Velun::e2e
