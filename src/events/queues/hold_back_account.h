// How long a full queue has held the other destinations back for one source: the time the source's
// producer waited for it, in waits during which another destination of the offer came to have
// nothing left to send, since the producer last caught up with its source (read all there was).
// That time is how far the others have fallen behind the source for this queue's sake. A
// destination slower than what comes is waited for up to kBound of it; then it is passed over (it
// misses what comes while its queue is full) until its queue has drained, so that the others are
// never more than a few seconds behind their source for it. A destination slow only for a moment (a
// burst, a pause, a round trip, a busy machine) lets the producer catch up before that, which ends
// the spell: it misses nothing. How its queue drains (one event at a time or a send buffer's load
// at once) does not matter: only the producer's catching up shows that the others are not behind.
//
// The producer keeps the account at each offer that waits for the queue; its destination's
// consumer ends a spent spell as the queue drains. Time is real time, read from StallWatch's
// clock: a collector's pace knows no test's time scale, and tests move that clock themselves.
//
// Not thread-safe: its queue's mutex guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "events/queues/stall_watch.h"

namespace Velun {

class HoldBackAccount {
 public:
  using TimePoint = StallWatch::TimePoint;

  // The longest the others are held back for one destination, event-log records and followed
  // files alike.
  static constexpr std::chrono::seconds kBound{3};
  // Looks further apart than this are not one wait: the producer had nothing to offer between
  // them (a quiet source), so no one waited for the queue meanwhile.
  static constexpr std::chrono::milliseconds kLongestGap{500};

  // What a producer reads from (an event log, the followed files): each source has its own
  // account at every queue, so that one source catching up does not excuse another's lag.
  class Source {
   public:
    Source();
    std::uint64_t id() const { return id_; }
    // The spells the producer has ended by catching up with this source.
    std::uint64_t spell() const { return spell_; }
    // The producer has read all there was: the others have what it offered, and no queue held
    // them back for it.
    void caughtUp() { ++spell_; }

   private:
    std::uint64_t id_;
    std::uint64_t spell_ = 0;
  };

  // When the other destinations of an offer last had nothing left to send. A producer that waits
  // hands each of them a few events whenever the full queue takes a few: so one that has events
  // to send at the look may have waited for the producer during the wait.
  struct OthersIdle {
    // The earliest since when one that has nothing left to send now has had nothing (none: every
    // one has events to send now).
    std::optional<TimePoint> since;
    // The latest time one that has events to send now last came to have nothing left.
    std::optional<TimePoint> lastAt;
    void note(bool idleNow, TimePoint idleSince);
    void merge(const OthersIdle& other);
  };

  explicit HoldBackAccount(const Source& source);

  std::uint64_t source() const { return source_; }
  // The producer of `source` waits for the full queue now.
  void waited(TimePoint now, const OthersIdle& others, const Source& source);
  // The producer waits for the full queue now for a wait that counts no time (a backlog's).
  void waitedUncounted(TimePoint now) { lastWait_ = now; }
  // Whether the queue has held the others back for kBound: it is passed over.
  bool spent() const { return spent_; }
  // Nothing waits to be sent: a spent account is waited for again. Its time stays until the
  // producer catches up, so a producer still behind passes the queue over at its next wait.
  void drained();
  // The time counted since the producer last caught up.
  std::chrono::steady_clock::duration held() const { return held_; }
  // When the producer last waited for the queue, counted or not.
  TimePoint lastWait() const { return lastWait_; }

 private:
  std::uint64_t source_;
  std::uint64_t spell_;
  std::chrono::steady_clock::duration held_{};
  TimePoint lastLook_{};
  bool looking_ = false;
  TimePoint lastWait_{};
  bool spent_ = false;
};

}  // namespace Velun
