#include "eventlog/objectives/position_trail.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "base/timing.h"
#include "events/rendering/event.h"
#include "events/queues/queue.h"

namespace Velun {

namespace {
constexpr std::chrono::milliseconds kTrailSpacing(250);

// What the runs of one destination's missed records may take of the saved value: far more than
// the queues ever hold back (a destination misses in runs of at least half its queue), and well
// within what the reader takes back at a start (parseMissedRecords). A run takes at most two
// numbers of 20 digits and two separators.
constexpr std::size_t kTrailMissedBytes = 64 * 1024;
constexpr std::size_t kTrailRunBytes = 42;
constexpr std::size_t kTrailMissedRuns = kTrailMissedBytes / kTrailRunBytes;

// Keeps the runs within kTrailMissedRuns: never reached while the queues hold back the position,
// should it be, the two runs closest to each other become one (no miss is dropped, or said again
// after a crash; the records between count as missed by that destination should a crash follow).
void trailBoundRuns(std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs) {
  while (runs.size() > kTrailMissedRuns) {
    std::size_t closest = 0;
    for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
      if (runs[i + 1].first - runs[i].second < runs[closest + 1].first - runs[closest].second) closest = i;
    }
    runs[closest].second = runs[closest + 1].second;
    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(closest) + 1);
  }
}

// Whether two position texts differ. Texts of one log's positions differ in their record
// numbers, near the end: compared from there, a settle that moves the position on costs a few
// characters, not the whole text.
bool trailTextsDiffer(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return true;
  for (std::size_t i = a.size(); i > 0; --i) {
    if (a[i - 1] != b[i - 1]) return true;
  }
  return false;
}

// Adds the runs to the ascending runs, joining those that overlap or touch, within the bound.
void trailMergeRuns(std::vector<std::pair<std::uint64_t, std::uint64_t>>& into,
                    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& from) {
  if (from.empty()) return;
  into.insert(into.end(), from.begin(), from.end());
  std::sort(into.begin(), into.end());
  std::size_t kept = 0;
  for (std::size_t i = 1; i < into.size(); ++i) {
    auto& last = into[kept];
    if (into[i].first <= last.second + 1) {
      last.second = std::max(last.second, into[i].second);
    } else {
      into[++kept] = into[i];
    }
  }
  into.resize(kept + 1);
  trailBoundRuns(into);
}

// Adds the misses of one queue, by name, to the list.
void trailMergeMissed(MissedRecords& into, const std::string& name,
                      const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs, std::uint64_t unsaid = 0) {
  if (runs.empty() && unsaid == 0) return;
  const auto it = std::find_if(into.begin(), into.end(), [&name](const auto& entry) { return entry.queue == name; });
  if (it == into.end()) {
    into.push_back(QueueMisses{name, runs, unsaid});
  } else {
    trailMergeRuns(it->runs, runs);
    it->unsaid += unsaid;
  }
}

// A decimal number that is the whole text.
bool trailNumber(std::string_view text, std::uint64_t& number) {
  const std::string digits(text);
  unsigned long long value = 0;
  int used = 0;
  if (digits.empty() || std::sscanf(digits.c_str(), "%llu%n", &value, &used) != 1 ||
      static_cast<std::size_t>(used) != digits.size() || digits[0] == '-' || digits[0] == '+') {
    return false;
  }
  number = value;
  return true;
}
}  // namespace

PositionTrail::PositionTrail(Writer writer) : writer_(std::move(writer)) {}

std::uint64_t PositionTrail::offer(const std::shared_ptr<Event>& event, ReadPosition before) {
  const std::lock_guard lock(mutex_);
  return trail_.offer(event, std::move(before));
}

void PositionTrail::confirm(std::uint64_t key, std::uint64_t record) {
  const std::lock_guard lock(mutex_);
  if (record != 0) {
    readRecord_ = record;
    takenThrough_ = std::max(takenThrough_, record);
  }
  trail_.confirm(key);
}

ReadPosition PositionTrail::withdraw(std::uint64_t key) {
  const std::lock_guard lock(mutex_);
  std::optional<ReadPosition> before = trail_.withdraw(key);
  return before ? std::move(*before) : ReadPosition{};
}

void PositionTrail::handled(const ReadPosition& position) {
  const std::lock_guard lock(mutex_);
  handled_ = position;
  readRecord_ = position.record;
  advanceLocked(false);
}

void PositionTrail::settle(std::uint64_t key) {
  const std::lock_guard lock(mutex_);
  trail_.settle(key);
  advanceLocked(false);
}

void PositionTrail::flush(bool all) {
  const std::lock_guard lock(mutex_);
  advanceLocked(all);
}

void PositionTrail::noteMissed(std::uint64_t record, Queue& queue, std::uint64_t turn) {
  const std::lock_guard lock(mutex_);
  if (kept_) return;
  auto it = std::find_if(missed_.begin(), missed_.end(), [&queue](const Missed& m) { return m.queue == &queue; });
  if (it == missed_.end()) {
    // Once per queue: its name is copied here, not for every miss.
    missed_.push_back(Missed{&queue, queue.weak_from_this(), queue.getName(), {}});
    it = missed_.end() - 1;
  }
  // A reader's misses come in the order of their turns; only the latest turn can be unsaid.
  if (turn > it->unsaidTurn) {
    it->unsaidTurn = turn;
    it->unsaidCount = 1;
  } else if (turn != 0 && turn == it->unsaidTurn) {
    ++it->unsaidCount;
  }
  auto& runs = it->runs;
  // Records come in order, nearly always after the last run. The run goes on over the records
  // between unless a queue took one of them: one it missed too would be in the run, so that one
  // the queue took, and the run ends. Records no objective forwards, offered to no queue, leave
  // it whole: a destination that misses every record it is offered misses them in one run.
  if (!runs.empty() && record >= runs.back().first &&
      (record <= runs.back().second + 1 || takenThrough_ <= runs.back().second)) {
    runs.back().second = std::max(runs.back().second, record);
  } else {
    runs.emplace_back(record, record);
    trailBoundRuns(runs);
  }
  waiting_ = true;
}

void PositionTrail::missesTaken(const Queue& queue) {
  const std::lock_guard lock(mutex_);
  if (kept_) return;
  const auto it = std::find_if(missed_.begin(), missed_.end(), [&queue](const Missed& m) { return m.queue == &queue; });
  // A miss of the next turn may have come meanwhile: the written count is what matters.
  if (it == missed_.end() || it->writtenCount == 0 || queue.missTurnsTaken() < it->writtenTurn) return;
  // What was saved of them as unsaid is said now: written again before the WARNING goes out.
  waiting_ = true;
  advanceLocked(true);
}

std::uint64_t PositionTrail::unsaidLocked(Missed& missed) {
  if (missed.unsaidCount == 0) return 0;
  const auto queue = missed.owner.lock();
  if (!queue || queue->missTurnsTaken() >= missed.unsaidTurn) missed.unsaidCount = 0;
  return missed.unsaidCount;
}

void PositionTrail::carryMissed(std::uint64_t readThrough, const MissedRecords& missed) {
  const std::lock_guard lock(mutex_);
  if (kept_ || readThrough == 0) return;
  carriedThrough_ = std::max(carriedThrough_, readThrough);
  for (const auto& entry : missed) trailMergeMissed(carried_, entry.queue, entry.runs);
  waiting_ = true;
}

std::uint64_t PositionTrail::carriedThrough() const {
  const std::lock_guard lock(mutex_);
  return carriedThrough_;
}

MissedRecords PositionTrail::carriedMissed() const {
  const std::lock_guard lock(mutex_);
  return carried_;
}

void PositionTrail::trimCarriedLocked() {
  if (carriedThrough_ == 0) return;
  // Records at or before the position are never read again. The reader's place is no measure:
  // a record read again within its turn lies after the position until the turn ends, and is
  // written with this run's own misses only while an event holds the position back.
  const std::uint64_t passed = latest_.record;
  if (passed >= carriedThrough_) {
    carriedThrough_ = 0;
    carried_.clear();
    return;
  }
  for (auto& entry : carried_) {
    auto& runs = entry.runs;
    runs.erase(std::remove_if(runs.begin(), runs.end(), [passed](const auto& run) { return run.second <= passed; }),
               runs.end());
    if (!runs.empty() && runs.front().first <= passed) runs.front().first = passed + 1;
  }
  carried_.erase(std::remove_if(carried_.begin(), carried_.end(), [](const auto& entry) { return entry.runs.empty(); }),
                 carried_.end());
}

ReadPosition PositionTrail::readPosition() const {
  const std::lock_guard lock(mutex_);
  return handled_;
}

void PositionTrail::keepReadPosition() {
  const std::lock_guard lock(mutex_);
  if (kept_) return;
  trail_.clear();
  if (!handled_.empty()) {
    latest_ = handled_;
    readThrough_ = 0;
    writeLocked(std::chrono::steady_clock::now(), nullptr);
  }
  kept_ = true;
}

std::size_t PositionTrail::held() const {
  const std::lock_guard lock(mutex_);
  return trail_.live();
}

std::size_t PositionTrail::kept() const {
  const std::lock_guard lock(mutex_);
  return trail_.kept();
}

void PositionTrail::advanceLocked(bool all) {
  // An event that left its queues without a delivery report (dropped) holds nothing back.
  const Trail::Entry* holder = trail_.holder();
  if (kept_) return;
  const ReadPosition& target = holder != nullptr ? holder->before : handled_;
  if (!target.empty() && trailTextsDiffer(target.text, latest_.text)) {
    latest_ = target;
    waiting_ = true;
  }
  // While the position is held back, how far the reader has read moves on without it.
  const std::uint64_t readThrough = holder != nullptr ? readRecord_ : 0;
  if (readThrough != readThrough_) {
    readThrough_ = readThrough;
    waiting_ = true;
  }
  if (!waiting_ || latest_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (!all && written_ && now - lastWrite_ < timing::scaled(kTrailSpacing)) return;
  writeLocked(now, holder);
}

void PositionTrail::writeLocked(std::chrono::steady_clock::time_point now, const Trail::Entry* holder) {
  waiting_ = false;
  written_ = true;
  lastWrite_ = now;
  const std::shared_ptr<Event> heldBy = holder != nullptr ? holder->event.lock() : nullptr;
  // Records at or before the position are never read again: their misses are forgotten, though
  // not the count of those not said yet, which a restart after a crash says.
  MissedRecords missed;
  for (auto& entry : missed_) {
    auto& runs = entry.runs;
    runs.erase(std::remove_if(runs.begin(), runs.end(),
                              [this](const auto& run) { return run.second <= latest_.record; }),
               runs.end());
    static const std::vector<std::pair<std::uint64_t, std::uint64_t>> none;
    entry.writtenCount = unsaidLocked(entry);
    entry.writtenTurn = entry.unsaidTurn;
    trailMergeMissed(missed, entry.name, heldBy != nullptr ? runs : none, entry.writtenCount);
  }
  missed_.erase(std::remove_if(missed_.begin(), missed_.end(),
                               [](const Missed& m) { return m.runs.empty() && m.unsaidCount == 0; }),
                missed_.end());
  // What a crashed run before this one read, and this one has not read again yet, is read again
  // after this save too: it goes on with it, whether an event holds the position back or not.
  trimCarriedLocked();
  for (const auto& entry : carried_) trailMergeMissed(missed, entry.queue, entry.runs);
  const std::uint64_t readThrough = std::max(heldBy != nullptr ? readThrough_ : 0, carriedThrough_);
  writer_(latest_, readThrough, heldBy.get(), missedRecordsText(missed));
}

std::string missedRecordsText(const MissedRecords& missed) {
  std::string text;
  for (const auto& entry : missed) {
    if (entry.runs.empty() && entry.unsaid == 0) continue;
    if (!text.empty()) text += ';';
    text += entry.queue;
    text += ':';
    bool first = true;
    for (const auto& [from, to] : entry.runs) {
      if (!first) text += ',';
      first = false;
      text += std::to_string(from);
      text += '-';
      text += std::to_string(to);
    }
    if (entry.unsaid != 0) {
      text += ':';
      text += std::to_string(entry.unsaid);
    }
  }
  return text;
}

MissedRecords parseMissedRecords(std::string_view text) {
  MissedRecords missed;
  // A stored value comes from outside: bounded, and anything malformed is left out.
  constexpr std::size_t kLimit = 1 << 20;
  if (text.size() > kLimit) return missed;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(';'), text.size());
    std::string_view entry = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t colon = entry.find(':');
    if (colon == 0 || colon == std::string_view::npos) continue;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    std::string_view list = entry.substr(colon + 1);
    std::uint64_t unsaid = 0;
    if (const std::size_t count = list.find(':'); count != std::string_view::npos) {
      if (!trailNumber(list.substr(count + 1), unsaid)) unsaid = 0;
      list = list.substr(0, count);
    }
    while (!list.empty()) {
      const std::size_t comma = std::min(list.find(','), list.size());
      const std::string run(list.substr(0, comma));
      list.remove_prefix(std::min(comma + 1, list.size()));
      unsigned long long first = 0;
      unsigned long long last = 0;
      int used = 0;
      if (std::sscanf(run.c_str(), "%llu-%llu%n", &first, &last, &used) == 2 &&
          static_cast<std::size_t>(used) == run.size() && first <= last) {
        runs.emplace_back(first, last);
      }
    }
    std::sort(runs.begin(), runs.end());
    trailBoundRuns(runs);
    if (!runs.empty() || unsaid != 0) missed.push_back(QueueMisses{std::string(entry.substr(0, colon)), std::move(runs), unsaid});
  }
  return missed;
}

std::vector<std::string> queuesThatMissed(const MissedRecords& missed, std::uint64_t record) {
  std::vector<std::string> names;
  for (const auto& entry : missed) {
    const auto& runs = entry.runs;
    const auto at = std::upper_bound(runs.begin(), runs.end(), std::make_pair(record, ~std::uint64_t{0}));
    if (at != runs.begin() && std::prev(at)->second >= record) names.push_back(entry.queue);
  }
  return names;
}

}  // namespace Velun
