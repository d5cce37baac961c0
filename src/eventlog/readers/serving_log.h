// The log whose records a reader offers now: named for the turn, its waits for full queues counted
// as its own (the log's `holdBack` source), and whatever ends the turn (its end, an error, a
// stop), the queues hear that this log presses no more and offers no backlog, until the reader's
// next look at a log.
#pragma once

#include "events/queues/queue_group.h"

namespace Velun {

template <typename Log>
class ServingLog {
 public:
  ServingLog(Log*& serving, Log& log) : serving_(serving) {
    serving_ = &log;
    QueueGroup::setSource(&log.holdBack);
  }
  ~ServingLog() {
    serving_ = nullptr;
    QueueGroup::setSource(nullptr);
    QueueGroup::setHoldingBackLoses(false);
    QueueGroup::setOfferingBacklog(false);
  }
  ServingLog(const ServingLog&) = delete;
  ServingLog& operator=(const ServingLog&) = delete;

 private:
  Log*& serving_;
};

}  // namespace Velun
