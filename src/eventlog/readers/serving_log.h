// The log whose records a reader offers now: named for the turn, and whatever ends the turn
// (its end, an error, a stop), the queues hear that this log presses no more: holding back for a
// full queue then costs the reader nothing until its next look at a log.
#pragma once

#include "events/queues/queue_group.h"

namespace Velun {

template <typename Log>
class ServingLog {
 public:
  ServingLog(Log*& serving, Log& log) : serving_(serving) { serving_ = &log; }
  ~ServingLog() {
    serving_ = nullptr;
    QueueGroup::setHoldingBackLoses(false);
  }
  ServingLog(const ServingLog&) = delete;
  ServingLog& operator=(const ServingLog&) = delete;

 private:
  Log*& serving_;
};

}  // namespace Velun
