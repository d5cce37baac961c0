// The traffic of one destination: totals, the current five-minute window, 24 hours of closed
// windows and smoothed per-second figures. Written on the destination manager's thread, read
// by the web console's threads, so every operation takes a small lock.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "service/base/timing.h"

namespace Velun {

class DestinationStatistics {
 public:
  DestinationStatistics();

  // Counts one delivery of `bytes` bytes; 0 is a time step only (the one-second timer).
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

  double dailyBytesLocked() const;
  std::uint64_t dailyEventsLocked() const;

  mutable std::mutex mutex_;
  std::int32_t interval_ = 300;
  timing::TimePoint windowEnd_;
  timing::TimePoint startTime_;
  timing::TimePoint lastFold_;
  double foldEvents_ = 0;
  double foldBytes_ = 0;
  double bytesPerSecond_ = 0;
  // Kept as a fraction like the byte rate, so that a small rate decays to zero instead of
  // sticking at the value where a whole step would round away.
  double eventsPerSecond_ = 0;
  Counter window_;
  Counter total_;
  std::deque<double> byteHistory_;
  std::deque<std::uint64_t> countHistory_;
};

}  // namespace Velun
