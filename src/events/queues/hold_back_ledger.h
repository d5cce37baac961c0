// The hold-back accounts of one queue, one for each source whose producer waited for it. Few
// sources wait for a queue (an event log or two, the followed files), so the ledger is a short
// list; it keeps the accounts of the sources that waited last.
//
// Not thread-safe: its queue's mutex guards it.
#pragma once

#include <boost/container/small_vector.hpp>

#include "events/queues/hold_back_account.h"

namespace Velun {

class HoldBackLedger {
 public:
  // The most sources kept; the one that waited longest ago makes room for a new one.
  static constexpr std::size_t kMostSources = 8;

  // The source's account, or none while it never waited for the queue.
  const HoldBackAccount* find(const HoldBackAccount::Source& source) const;
  // The source's account, opened at its first wait.
  HoldBackAccount& account(const HoldBackAccount::Source& source);
  // Nothing waits to be sent in the queue.
  void drained();

 private:
  boost::container::small_vector<HoldBackAccount, 2> accounts_;
};

}  // namespace Velun
