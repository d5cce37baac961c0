// The traffic of one destination: totals, the current five-minute window, 24 hours of closed
// windows and smoothed per-second figures. Written on the destination manager's thread, read
// by the web console's threads.
//
// A delivery only adds to two atomic counters: no lock and no clock per event. The time step
// (the destination's one-second timer) and every reading fold them in under the lock, at the
// time of the fold, so a delivery counts towards the second or window in which it is folded,
// at most a second after it happened.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "base/timing.h"

namespace Velun {

class DestinationStatistics {
 public:
  DestinationStatistics();

  // Counts one delivery of `bytes` bytes; 0 is a time step (the one-second timer).
  void update(std::uint32_t bytes);

  double getBytesPerSecond() const;
  // The smoothed events per second, rounded to the nearest whole event.
  std::uint32_t getEventsPerSecond() const;
  double getEventsPerSecondAverage() const;
  double getTotalBytes() const;
  double getAverageEventSize() const;
  std::uint64_t getTotalEvents() const;
  double getDailyBytes() const;
  std::uint64_t getDailyEvents() const;
  double getDailyAverageEventSize() const;
  // Byte sums of the closed windows, oldest first, then the current window's.
  std::vector<double> getDailyPlot() const;
  timing::TimePoint getStartTime() const;
  std::int32_t getInterval() const { return interval_; }
  timing::TimePoint getPlotStartTime() const;

 private:
  struct Counter {
    std::uint64_t count = 0;
    double sum = 0;
  };

  // Everything the lock guards. Readers fold the pending deliveries in too, hence mutable.
  struct State {
    timing::TimePoint windowEnd;
    timing::TimePoint startTime;
    timing::TimePoint lastFold;
    double foldEvents = 0;
    double foldBytes = 0;
    double bytesPerSecond = 0;
    // Kept as a fraction like the byte rate, so that a small rate decays to zero instead of
    // sticking at the value where a whole step would round away.
    double eventsPerSecond = 0;
    Counter window;
    Counter total;
    std::deque<double> byteHistory;
    std::deque<std::uint64_t> countHistory;
  };

  // With the lock held: steps the time to `now`, then counts the pending deliveries; returns
  // the state.
  State& foldLocked(timing::TimePoint now) const;
  double dailyBytesLocked() const;
  std::uint64_t dailyEventsLocked() const;

  mutable std::mutex mutex_;
  std::int32_t interval_ = 300;
  mutable State state_;
  // Deliveries not folded in yet.
  mutable std::atomic<std::uint64_t> pendingEvents_{0};
  mutable std::atomic<std::uint64_t> pendingBytes_{0};
};

}  // namespace Velun
