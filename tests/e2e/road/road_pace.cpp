/*
 * Supplies the pieces that tests of a lagging collector combine: a thread that writes numbered
 * records, a thread that samples how far a collector trails them, and helpers that read the
 * agent's log. WrittenTimes is the state the two threads share: Writer notes a batch's last number
 * and end time there, and LatenessWatch sets its callback's count against those notes, so the
 * WrittenTimes must outlive the watch. Meanwhile following() turns the writer's recent progress
 * into a line limit for the slow collector. Once the agent has stopped, deliverTheRest() runs it
 * again, and wholeLines() then separates whole lines from cut ones.
 */
#include "road_pace.h"

#include <signal.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>

namespace Velun::e2e {

using namespace std::chrono_literals;

std::uint64_t paceMissedBy(const AgentProcess& agent, unsigned short port) {
  return loggedCount(agent, "127.0.0.1:" + std::to_string(port) + ":", " missed ");
}

std::uint64_t paceOverwritten(const AgentProcess& agent) {
  return loggedCount(agent, "were overwritten before they were read", "read: ");
}

bool paceCacheHoldsFiles(const AgentHost& host) {
  std::error_code code;
  // With the error code, a directory that does not exist yields an empty range, so the answer is
  // false instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(host.driveC() / "VelunCache", code)) {
    if (entry.path().extension() == ".cache") return true;
  }
  return false;
}

std::string paceTroubles(const AgentProcess& agent) {
  std::string troubles;
  std::size_t shown = 0;
  const std::string log = agent.log();
  for (std::size_t at = 0; at < log.size() && shown < 40;) {
    // A last line without a newline ends at the log's size; `at` then passes the size and the loop
    // ends.
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string_view line(log.data() + at, end - at);
    at = end + 1;
    if (line.find("][warning] ") == std::string_view::npos && line.find("][error] ") == std::string_view::npos &&
        line.find("after refusing a record") == std::string_view::npos) {
      continue;
    }
    troubles += "\n  ";
    troubles += line.substr(0, 300);
    ++shown;
  }
  return troubles;
}

// Batches must come in rising order of `last`: lateness() searches them by halves.
void WrittenTimes::wrote(std::uint64_t last, PaceClock::time_point at) {
  const std::lock_guard<std::mutex> lock(mutex_);
  batches_.emplace_back(last, at);
}

std::uint64_t WrittenTimes::last() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return batches_.empty() ? 0 : batches_.back().first;
}

PaceClock::duration WrittenTimes::lateness(std::uint64_t received, PaceClock::time_point now) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The first batch whose last line is past what the collector has holds the oldest it lacks.
  const auto batch = std::upper_bound(batches_.begin(), batches_.end(), received,
                                      [](std::uint64_t n, const auto& written) { return n < written.first; });
  // With batches ending at 500 and 1000, a collector that has 499 waits on the first, one that has
  // 500 on the second, and one that has 1000 on none. A batch noted after the caller took `now`
  // would give a negative lateness, so it counts as zero.
  if (batch == batches_.end() || batch->second > now) return PaceClock::duration::zero();
  return now - batch->second;
}

LatenessWatch::LatenessWatch(const WrittenTimes& written, std::function<std::uint64_t()> received)
    : thread_([this, &written, received = std::move(received)] {
        std::uint64_t had = 0;
        auto advanced = PaceClock::now();
        while (!stop_.load()) {
          const std::uint64_t has = received();
          const auto now = PaceClock::now();
          const auto lateness = written.lateness(has, now);
          const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(lateness).count();
          // Only this thread stores the maxima, so a load followed by a store loses no update.
          if (late > most_.load()) most_.store(late);
          if (has > had) {
            had = has;
            advanced = now;
          }
          // Stalled since its last new line, or since the oldest line it lacks was written.
          const auto stalled = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(lateness, now - advanced));
          if (stalled.count() > longestStall_.load()) longestStall_.store(stalled.count());
          const std::uint64_t wrote = written.last();
          // Lines can arrive before their batch is noted, so `has` may exceed `wrote`; the first
          // test keeps the unsigned difference from wrapping.
          if (wrote > has && wrote - has > mostBehind_.load()) mostBehind_.store(wrote - has);
          std::this_thread::sleep_for(250ms);
        }
      }) {}

LatenessWatch::~LatenessWatch() { stop(); }

std::chrono::milliseconds LatenessWatch::stop() {
  stop_.store(true);
  // The destructor calls this again after an explicit stop; a thread already joined is skipped.
  if (thread_.joinable()) thread_.join();
  return most();
}

std::string RoadPace::savedMisses() const {
  return host_.tool({"reg", "get", "HKLM\\SOFTWARE\\Kovarent\\AuditService\\Status", "MISSED_LOG_TYPE_SECURITY"}).out;
}

RoadPace::Writer::Writer(RoadPace& road, double rate, const AgentHost* host, Bursts bursts, std::uint64_t batch)
    : rate_(rate), thread_([this, &road, &target = host != nullptr ? *host : road.host_, bursts, batch] {
        const auto first = PaceClock::now();
        // The cap ends the thread after 1000 batches, 500,000 records at the default size;
        // written() stands still from then on.
        for (std::uint64_t b = 0; b < 1000 && !stop_.load(); ++b) {
          // A burst's start is noticed only where a batch begins. With 1000 records a burst and
          // batches of 500, batches 0, 2 and 4 wait for periods 0, 1 and 2; `records` should
          // therefore be a multiple of `batch`, or some periods start without a wait.
          if (bursts.records > 0 && b * batch % bursts.records == 0) {
            const auto burst = first + bursts.every * static_cast<long>(b * batch / bursts.records);
            while (!stop_.load() && PaceClock::now() < burst) std::this_thread::sleep_for(10ms);
            if (stop_.load()) break;
          }
          const auto began = PaceClock::now();
          road.writeRecordsTo(target, b * batch + 1, (b + 1) * batch);
          times_.wrote((b + 1) * batch, PaceClock::now());
          // Evaluated again at each look, so pace() takes effect during the wait. At 250 records a
          // second a batch of 500 is due 2 s after it began, writing time included; a rate of 0 is
          // due at once.
          const auto due = [&] {
            const double rate = rate_.load();
            if (rate <= 0) return began;
            return began + std::chrono::duration_cast<PaceClock::duration>(
                               std::chrono::duration<double>(static_cast<double>(batch) / rate));
          };
          while (!stop_.load() && PaceClock::now() < due()) std::this_thread::sleep_for(10ms);
        }
      }) {}

std::uint64_t RoadPace::Writer::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  return times_.last();
}

bool RoadPace::following(const Writer& writer, const LineCollector& slow, double share,
                         const std::function<bool()>& done, PaceClock::duration time) {
  std::deque<std::pair<PaceClock::time_point, std::uint64_t>> seen;
  for (const auto until = PaceClock::now() + time; PaceClock::now() < until; std::this_thread::sleep_for(250ms)) {
    if (done()) return true;
    const auto now = PaceClock::now();
    seen.emplace_back(now, writer.written());
    // Drops the oldest sample only while the next one still spans 5 s and two batches, so a slow
    // writer gets a longer window instead of a rate from too few records.
    while (seen.size() > 2 && now - seen[1].first >= 5s && seen.back().second - seen[1].second >= 2 * kPaceBatch) {
      seen.pop_front();
    }
    const std::uint64_t records = seen.back().second - seen.front().second;
    const double seconds = std::chrono::duration<double>(now - seen.front().first).count();
    // Two batches of progress also mean two samples taken at different times, so `seconds` is not
    // zero. For example, 2000 records in 5 s at a share of 0.4 give a limit of 160 lines a second.
    if (records >= 2 * kPaceBatch) {
      slow.limitLines(static_cast<std::size_t>(share * static_cast<double>(records) / seconds));
    }
  }
  // Asked once more, since the condition may have come true during the last sleep.
  return done();
}

bool RoadPace::misses(const AgentProcess& agent, unsigned short port) {
  return test::waitUntil([&] { return paceMissedBy(agent, port) > 0; }, 60s);
}

double RoadPace::writerRate() {
  const auto began = PaceClock::now();
  writeRecords(900001, 900000 + kPaceBatch);
  const double seconds = std::chrono::duration<double>(PaceClock::now() - began).count();
  // The floor of 0.05 s caps the result at 10,000 records a second.
  return static_cast<double>(kPaceBatch) / std::max(seconds, 0.05);
}

std::vector<std::string> RoadPace::wholeLines(const LineCollector& collector, const test::Rsyslog& other,
                                              std::size_t& cut, std::string* shown) {
  // A record read again after a crash comes with the counters of the run that read it: each
  // of its lines is whole.
  std::map<std::uint64_t, std::set<std::string>> whole;
  for (auto& line : other.lines()) {
    if (const auto n = test::numberAfter(line, "seq")) whole[*n].insert(std::move(line));
  }
  std::vector<std::string> kept;
  cut = 0;
  for (auto& line : collector.lines()) {
    const auto n = test::numberAfter(line, "seq");
    const auto found = n ? whole.find(*n) : whole.end();
    // Any numbered line that differs from the other collector's copies counts as cut, as does one
    // whose number that collector lacks, so `other` should have its records first. Probe lines are
    // kept without comparison.
    if (line.find("probe") == std::string::npos && (found == whole.end() || found->second.count(line) == 0)) {
      if (shown != nullptr && cut < 3) *shown += "\n  " + line.substr(0, 300);
      ++cut;
      continue;
    }
    kept.push_back(std::move(line));
  }
  return kept;
}

void RoadPace::deliverTheRest(LineCollector& slow, std::uint64_t& said, const test::Rsyslog* fast, std::uint64_t last) {
  // Lifted before the agent starts, so the backlog is not read at the old limit.
  slow.unlimit();
  AgentProcess agent(host_, {"-c"}, kPaceScale);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  ASSERT_TRUE(test::waitUntil([&] { return !paceCacheHoldsFiles(host_); }, 30s)) << agent.log();
  if (fast != nullptr) {
    ASSERT_TRUE(test::waitUntil([&] { return holds({fast}, 1, last); }, 60s))
        << test::checkSequence(fast->lines(), "seq", 1, last).describe() << paceTroubles(agent);
  }
  // An empty cache does not show that the lines have arrived, hence this wait for the count to
  // stand still.
  ASSERT_TRUE(settles(slow)) << slow.errors();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  // Counted after the stop, to include misses logged while stopping. A failed ASSERT above returns
  // early and leaves `said` unchanged, so callers must check for fatal failures.
  said += paceMissedBy(agent, slow.port());
}

}  // namespace Velun::e2e
