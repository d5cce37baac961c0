// How much a full queue has held its producers back lately: the time they spent waiting for it,
// look to look, over the last second or two, and how long the wait going on now has lasted. A
// queue whose destination keeps pace on a busy machine holds a producer back for milliseconds at
// a time, now and then; one slower than what comes holds it back for much of every second. Only
// the second kind truly holds the reader back when holding back starts to cost records (see
// QueueGroup: a press).
//
// The clock is read only at looks that find the queue full and at the first look after that finds
// room: a queue with room costs a look nothing.
//
// Not thread-safe: its queue's mutex guards it.
#pragma once

#include <chrono>

#include "events/queues/stall_watch.h"

namespace Velun {

class RecentHolds {
 public:
  using TimePoint = StallWatch::TimePoint;
  using Duration = std::chrono::steady_clock::duration;
  // The time over which waits are summed: between one and two of these.
  static constexpr std::chrono::seconds kOver{1};
  // Looks further apart than this are not one wait: the producer had nothing to offer between.
  static constexpr std::chrono::milliseconds kLongestGap{500};

  // A producer's look at the queue: whether it found it full.
  void look(bool full) {
    if (full) {
      lookFull(StallWatch::now());
    } else if (waiting_) {
      lookRoom(StallWatch::now());
    }
  }
  // The time producers waited for the queue within the last kOver or two, as of `now`.
  Duration lately(TimePoint now) const;
  // How long the wait going on at `now` has lasted (zero while the queue had room at the last
  // look).
  Duration waiting(TimePoint now) const { return waiting_ ? now - waitBegan_ : Duration{}; }

 private:
  void lookFull(TimePoint now);
  void lookRoom(TimePoint now);
  void add(TimePoint now, Duration waited);

  bool waiting_ = false;
  TimePoint waitBegan_{};
  TimePoint lastLook_{};
  // The waits summed in the bucket begun at bucketBegan_ and in the one before it.
  TimePoint bucketBegan_{};
  Duration bucket_{};
  Duration before_{};
};

}  // namespace Velun
