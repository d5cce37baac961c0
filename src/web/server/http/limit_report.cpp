/*
 * Gathers events under one mutex and turns them into a single log line. note records an event and,
 * when telling at once, may write the line itself; when telling after a spell it only records, so
 * tellDue has to be called repeatedly for anything to be logged. Both get the line from take,
 * which formats it through text and then clears the counts, and both log it after the mutex is
 * released, so a slow log does not hold up other threads.
 */
#include "web/server/http/limit_report.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <utility>

#include "base/logging.h"

namespace http::server {

// counts_ is sized from the member kinds_, which is declared before it; the parameter has been
// moved from by then.
limit_report::limit_report(std::string channel, std::string subject, std::vector<std::string> kinds, telling when)
    : channel_(std::move(channel)),
      subject_(std::move(subject)),
      kinds_(std::move(kinds)),
      counts_(kinds_.size(), 0),
      telling_(when) {}

bool limit_report::note(std::size_t kind, const std::string& address) {
  const Velun::timing::TimePoint now = Velun::timing::now();
  std::string line;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = !pending_;
    if (first) spellBegan_ = now;
    pending_ = true;
    lastEvent_ = now;
    // at throws std::out_of_range for a kind beyond the constructor's list.
    ++counts_.at(kind);
    const auto it = addresses_.find(address);
    if (it != addresses_.end()) {
      ++it->second;
    } else if (addresses_.size() < MAX_ADDRESSES) {
      addresses_.emplace(address, 1);
    }
    // The "<=" lets the set reach 65537 entries, one past the limit; that extra entry is how text
    // knows to say "more than".
    if (distinct_.size() <= MAX_DISTINCT) distinct_.insert(std::hash<std::string>{}(address));
    if (telling_ == telling::after_spell) return first;
    // A clock set back starts a new minute rather than silencing the report.
    if (warned_ && now >= lastWarning_ && now - lastWarning_ < INTERVAL) return first;
    line = take(now);
  }
  // Addresses and counts only; the formatter escapes whatever else a line might carry.
  VELUN_LOG(channel_.c_str(), warning) << line;
  return first;
}

bool limit_report::tellDue() {
  const Velun::timing::TimePoint now = Velun::timing::now();
  std::string line;
  {
    std::lock_guard lock(mutex_);
    if (!pending_) return false;
    // As in note, a clock set back neither silences the report nor holds a spell for ever.
    const auto since = [now](Velun::timing::TimePoint then) { return now >= then ? now - then : std::chrono::microseconds(INTERVAL); };
    if (warned_ && since(lastWarning_) < INTERVAL) return true;
    // A lone event is told from 2 s after it came; events arriving every second keep the spell
    // open until 60 s after its first.
    if (since(lastEvent_) < SPELL_PASSED && since(spellBegan_) < INTERVAL) return true;
    line = take(now);
  }
  VELUN_LOG(channel_.c_str(), warning) << line;
  return false;
}

std::string limit_report::take(Velun::timing::TimePoint now) {
  // The text must be made first: it needs the counts and the time of the previous WARNING, both
  // overwritten below.
  std::string line = text(now);
  warned_ = true;
  lastWarning_ = now;
  pending_ = false;
  std::fill(counts_.begin(), counts_.end(), 0);
  addresses_.clear();
  // Given back, not kept for the next minute: a wide flood's table is large.
  std::unordered_set<std::size_t>().swap(distinct_);
  return line;
}

std::string limit_report::text(Velun::timing::TimePoint now) const {
  std::ostringstream out;
  out << subject_ << ":";
  const char* separator = " ";
  for (std::size_t kind = 0; kind < kinds_.size(); ++kind) {
    if (counts_[kind] == 0) continue;
    out << separator << counts_[kind] << " " << kinds_[kind];
    separator = ", ";
  }
  if (warned_) {
    out << " in the last " << std::chrono::duration_cast<std::chrono::seconds>(now - lastWarning_).count() << " s";
  }
  std::vector<std::pair<std::string, std::size_t>> top(addresses_.begin(), addresses_.end());
  const std::size_t named = std::min(top.size(), TOP_ADDRESSES);
  // Only the first five places are put in order. Equal counts go by address, so the result does
  // not depend on the hash table's order.
  std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(named), top.end(),
                    [](const auto& a, const auto& b) { return a.second > b.second || (a.second == b.second && a.first < b.first); });
  if (distinct_.size() > MAX_DISTINCT) {
    out << ", from more than " << MAX_DISTINCT << " addresses";
  } else {
    out << ", from " << distinct_.size() << (distinct_.size() == 1 ? " address" : " addresses");
  }
  out << "; top addresses:";
  for (std::size_t i = 0; i < named; ++i) out << (i == 0 ? " " : ", ") << top[i].first << " (" << top[i].second << ")";
  return out.str();
}

}  // namespace http::server
