#include "destinations/destination_statistics.h"

#include <cmath>
#include <numeric>

namespace Velun {

namespace {
// 288 windows of 300 seconds: 24 hours.
constexpr std::size_t historyLength = 288;

template <typename T>
void pushBounded(std::deque<T>& ring, T value) {
  if (ring.size() == historyLength) ring.pop_front();
  ring.push_back(value);
}
}  // namespace

DestinationStatistics::DestinationStatistics() {
  const auto now = timing::now();
  startTime_ = now;
  lastFold_ = now;
  windowEnd_ = now + std::chrono::seconds(interval_);
  byteHistory_.push_back(0);
  countHistory_.push_back(0);
}

void DestinationStatistics::update(std::uint32_t bytes) {
  const auto now = timing::now();
  std::lock_guard lock(mutex_);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - lastFold_).count();
  if (seconds >= 1) {
    if (seconds <= 5) {
      const double weight = static_cast<double>(seconds) / 20;
      bytesPerSecond_ += (foldBytes_ - bytesPerSecond_) * weight;
      eventsPerSecond_ += (foldEvents_ - eventsPerSecond_) * weight;
      foldBytes_ = 0;
      foldEvents_ = 0;
    } else {
      bytesPerSecond_ = 0;
      eventsPerSecond_ = 0;
    }
    lastFold_ = now;
  }
  if (windowEnd_ < now) {
    pushBounded(byteHistory_, window_.sum);
    pushBounded(countHistory_, window_.count);
    window_ = Counter{};
    windowEnd_ += std::chrono::seconds(interval_);
  }
  if (bytes > 0) {
    ++total_.count;
    total_.sum += bytes;
    ++window_.count;
    window_.sum += bytes;
    foldEvents_ += 1;
    foldBytes_ += bytes;
  }
}

double DestinationStatistics::getBytesPerSecond() const {
  std::lock_guard lock(mutex_);
  return bytesPerSecond_;
}

std::uint32_t DestinationStatistics::getEventsPerSecond() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(std::llround(eventsPerSecond_));
}

double DestinationStatistics::getEventsPerSecondAverage() const {
  std::lock_guard lock(mutex_);
  return eventsPerSecond_;
}

double DestinationStatistics::getTotalBytes() const {
  std::lock_guard lock(mutex_);
  return total_.sum;
}

double DestinationStatistics::getAverageEventSize() const {
  std::lock_guard lock(mutex_);
  return total_.count == 0 ? 0 : total_.sum / static_cast<double>(total_.count);
}

std::uint64_t DestinationStatistics::getTotalEvents() const {
  std::lock_guard lock(mutex_);
  return total_.count;
}

double DestinationStatistics::dailyBytesLocked() const {
  return std::accumulate(byteHistory_.begin(), byteHistory_.end(), 0.0) + window_.sum;
}

std::uint64_t DestinationStatistics::dailyEventsLocked() const {
  return std::accumulate(countHistory_.begin(), countHistory_.end(), std::uint64_t{0}) + window_.count;
}

double DestinationStatistics::getDailyBytes() const {
  std::lock_guard lock(mutex_);
  return dailyBytesLocked();
}

std::uint64_t DestinationStatistics::getDailyEvents() const {
  std::lock_guard lock(mutex_);
  return dailyEventsLocked();
}

double DestinationStatistics::getDailyAverageEventSize() const {
  std::lock_guard lock(mutex_);
  const auto events = dailyEventsLocked();
  return events == 0 ? 0 : dailyBytesLocked() / static_cast<double>(events);
}

std::vector<double> DestinationStatistics::getDailyPlot() const {
  std::lock_guard lock(mutex_);
  std::vector<double> plot(byteHistory_.begin(), byteHistory_.end());
  plot.push_back(window_.sum);
  return plot;
}

timing::TimePoint DestinationStatistics::getStartTime() const {
  std::lock_guard lock(mutex_);
  return startTime_;
}

timing::TimePoint DestinationStatistics::getPlotStartTime() const {
  std::lock_guard lock(mutex_);
  return windowEnd_ - std::chrono::seconds(interval_) * static_cast<std::int64_t>(byteHistory_.size());
}

}  // namespace Velun
