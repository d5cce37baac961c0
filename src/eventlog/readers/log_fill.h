// Whether a log is about to overwrite records its reader has not read yet, which is when holding
// back for a full queue stops being free: the records not read then are lost for every
// destination. A reader holds back for full queues (QueueGroup) while the records written after
// the last one it handled fill less than half of what the log holds; from half on, it tells the
// queues that holding back loses records, and they pass full queues over, until the records not
// read are down to a quarter. So a destination slower than the records misses what the log
// cannot keep for it, and the others are held back no longer than the log affords.
//
// What the log holds is counted in records: its maximum size over the bytes its records take
// each now (the channel interface tells both), or, where the interface tells only whether the
// log is full (the classic one), the records of a full log. A log that holds no record, or that
// is not full where nothing more is told, presses nothing.
//
// Looks cost a few calls of the event-log interface: a reader looks at most every kLookEvery
// while it offers records, not for every record.
#pragma once

#include <chrono>
#include <cstdint>

namespace Velun {

class LogFill {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kLookEvery{50};

  // The records a log of that many records and bytes holds at most under its maximum size.
  static std::uint64_t recordsHeld(std::uint64_t count, std::uint64_t bytes, std::uint64_t maxBytes);

  // Whether the last look is older than kLookEvery.
  bool lookDue(TimePoint now) const { return !looked_ || now - lookedAt_ >= kLookEvery; }
  // A look: what the log holds at most in records (0: not known) and how many of the records it
  // holds the reader has not handled. Whether holding back loses records now.
  bool look(std::uint64_t held, std::uint64_t unread, TimePoint now);
  // A look that could not be made: the answer stays.
  void lookedAt(TimePoint now) {
    looked_ = true;
    lookedAt_ = now;
  }
  bool pressing() const { return pressing_; }

 private:
  bool pressing_ = false;
  bool looked_ = false;
  TimePoint lookedAt_{};
};

}  // namespace Velun
