// Says in the log when a limit of the console turns clients away: a WARNING with the counts of
// everything since the previous one, how many addresses were turned away and those turned away
// most, at most one a minute. A flood is seen, and how wide it is, without a line per connection.
//
// It is told at once the first time, or once its spell has passed: where the first event of a
// spell may be a bystander's (a user's connection that was in the way when a flood began), a
// WARNING told at once would name that one and none of the flood, which a quiet minute after it
// would leave untold.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/timing.h"

namespace http::server {

class limit_report {
 public:
  static constexpr std::chrono::seconds INTERVAL{60};
  // Addresses named in a WARNING at most.
  static constexpr std::size_t TOP_ADDRESSES = 5;
  // Addresses counted between two WARNINGs at most; events of others count in the totals only.
  static constexpr std::size_t MAX_ADDRESSES = 1024;
  // Distinct addresses told between two WARNINGs at most; a wider flood is told as more than this.
  static constexpr std::size_t MAX_DISTINCT = 65536;

  // A spell has passed once no event came for this long.
  static constexpr std::chrono::seconds SPELL_PASSED{2};

  enum class telling {
    at_once,     // the first event at once, then what came since at the next event a minute later
    after_spell  // a spell once it has passed, or has gone on for a minute (tellDue)
  };

  // The WARNING begins with the subject, then gives the count of each kind of event by its name.
  limit_report(std::string channel, std::string subject, std::vector<std::string> kinds,
               telling when = telling::at_once);

  // One event of the kind (an index into the kinds) for the address. True when it is the first
  // event not yet told.
  bool note(std::size_t kind, const std::string& address);
  // Told after its spell: the WARNING, when it is due. True while events wait to be told.
  bool tellDue();

 private:
  std::string text(Velun::timing::TimePoint now) const;
  // Under the mutex: the WARNING's line, the counts cleared for the next one.
  std::string take(Velun::timing::TimePoint now);

  std::mutex mutex_;
  std::string channel_;
  std::string subject_;
  std::vector<std::string> kinds_;
  std::vector<std::size_t> counts_;
  std::unordered_map<std::string, std::size_t> addresses_;
  // Every address seen since the last WARNING, by its hash: a word each, however long the text.
  std::unordered_set<std::size_t> distinct_;
  telling telling_;
  Velun::timing::TimePoint lastWarning_{};
  bool warned_ = false;
  // The events not yet told: whether there are any, when the first and the last came.
  bool pending_ = false;
  Velun::timing::TimePoint spellBegan_{};
  Velun::timing::TimePoint lastEvent_{};
};

}  // namespace http::server
