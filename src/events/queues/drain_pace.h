// How fast a queue's destination takes events when it has some: the events its consumer took out,
// over the time its consumer had events in hand. A producer that finds a queue full asks it, to
// tell a destination that merely had a burst to catch up on (as fast as the others: worth a
// wait) from one that is slower than the others (not worth holding them back).
//
// Time in hand runs from the consumer's first look at a queue that holds events (or from the
// moment the queue fills up, when no consumer looks) until the queue is empty again. So the
// time a producer takes to hand over a batch, and the time a destination waits for events, do
// not count against it: a destination that is held back by a slower one, and is idle most of the
// time, still shows its own pace, and a slow one that is never idle shows what it delivers.
//
// The pace is judged over a window of one to two seconds, long enough to see through a
// connection that takes a socket buffer's worth at once and then nothing for a second. A window
// with too little in it (an idle destination) keeps the pace judged before.
//
// Not thread-safe: its queue's mutex guards it. Only the clock reads cost anything, and they
// come when the consumer begins or ends a spell of work, or when a producer finds a queue full,
// not with every event.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace Velun {

class DrainPace {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The clock every pace reads: the steady clock, unless a test moves time itself.
  using Clock = TimePoint (*)();
  static TimePoint now();
  static void setClock(Clock clock);

  // The window's step: a reading older than this starts the next window.
  static constexpr std::chrono::milliseconds kStep{1000};
  // The least time in hand, or events taken out (a quarter of a smaller queue), that tell a pace.
  static constexpr std::chrono::milliseconds kLeastBusy{100};
  static constexpr std::uint64_t kLeastDrained = 16;

  DrainPace();

  // The consumer has events in hand (it looked at a queue holding some, or the queue filled up).
  void engaged(TimePoint now) {
    if (busySince_ == TimePoint{}) busySince_ = now;
  }
  bool isEngaged() const { return busySince_ != TimePoint{}; }
  // The queue is empty: the spell of work ends.
  void idle(TimePoint now);
  // The consumer took an event out.
  void tookOut() { ++drained_; }

  // Events a second of time in hand, over the window that ends now; the pace judged before when
  // the window holds too little (see kLeastBusy);
  // nothing before any window held enough. Infinite for events taken out in no measurable time.
  std::optional<double> judge(TimePoint now, std::size_t capacity);

 private:
  struct Reading {
    TimePoint at{};
    std::uint64_t drained = 0;
    std::chrono::steady_clock::duration busy{};
  };
  Reading readingAt(TimePoint now) const;

  std::uint64_t drained_ = 0;
  std::chrono::steady_clock::duration busy_{};
  TimePoint busySince_{};
  // The window runs from `older_`; `newer_` starts the next one once it is kStep old.
  Reading older_;
  Reading newer_;
  std::optional<double> pace_;
};

}  // namespace Velun
