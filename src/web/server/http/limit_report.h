// Says in the log when a limit of the console turns clients away: a WARNING at once for the first
// time, then at most one a minute with the counts of everything since the previous one, how many
// addresses were turned away and those turned away most. A flood is seen, and how wide it is,
// without a line per connection.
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

  // The WARNING begins with the subject, then gives the count of each kind of event by its name.
  limit_report(std::string channel, std::string subject, std::vector<std::string> kinds);

  // One event of the kind (an index into the kinds) for the address.
  void note(std::size_t kind, const std::string& address);

 private:
  std::string text(Velun::timing::TimePoint now) const;

  std::mutex mutex_;
  std::string channel_;
  std::string subject_;
  std::vector<std::string> kinds_;
  std::vector<std::size_t> counts_;
  std::unordered_map<std::string, std::size_t> addresses_;
  // Every address seen since the last WARNING, by its hash: a word each, however long the text.
  std::unordered_set<std::size_t> distinct_;
  Velun::timing::TimePoint lastWarning_{};
  bool warned_ = false;
};

}  // namespace http::server
