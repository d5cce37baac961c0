// The log whose records a reader offers now: named for the turn, its waits for full queues counted
// as its own (the log's `holdBack` source, on the reader's offering), and whatever ends the turn
// (its end, an error, a stop), the reader's offers say that this log presses no more and offers no
// backlog, until the reader's next look at a log.
#pragma once

#include "events/queues/offering.h"

namespace Velun {

template <typename Log>
class ServingLog {
 public:
  ServingLog(Log*& serving, Log& log, Offering& offering) : serving_(serving), offering_(offering) {
    serving_ = &log;
    offering_.readFrom(&log.holdBack);
  }
  ~ServingLog() {
    serving_ = nullptr;
    offering_.readFrom(nullptr);
    offering_.setHoldingBackLoses(false);
    offering_.setBacklog(false);
  }
  ServingLog(const ServingLog&) = delete;
  ServingLog& operator=(const ServingLog&) = delete;

 private:
  Log*& serving_;
  Offering& offering_;
};

}  // namespace Velun
