/*
 * Turns single deliveries into totals, smoothed rates and a day of window sums. foldLocked is the
 * one place where the pending counters enter state_; a zero-byte update and the getters that
 * report traffic all go through it, so a reading is current even between two timer steps. The
 * methods ending in Locked take no lock themselves: the caller holds mutex_, which is not
 * recursive, so they must not call the public getters.
 */
#include "destinations/destination_statistics.h"

#include <cmath>
#include <numeric>

namespace Velun {

namespace {
// 288 windows of 300 seconds: 24 hours.
constexpr std::size_t historyLength = 288;

template <typename T>
void pushBounded(std::deque<T>& ring, T value) {
  // Both histories are pushed in the same step of foldLocked, so they stay equally long and drop
  // their oldest entries together.
  if (ring.size() == historyLength) ring.pop_front();
  ring.push_back(value);
}
}  // namespace

DestinationStatistics::DestinationStatistics() {
  const auto now = timing::now();
  state_.startTime = now;
  state_.lastFold = now;
  state_.windowEnd = now + std::chrono::seconds(interval_);
  // One zero entry from the start makes getPlotStartTime equal startTime at once: windowEnd is
  // start + 300 s, less one entry of 300 s.
  state_.byteHistory.push_back(0);
  state_.countHistory.push_back(0);
}

void DestinationStatistics::update(std::uint32_t bytes) {
  if (bytes > 0) {
    pendingBytes_.fetch_add(bytes, std::memory_order_relaxed);
    pendingEvents_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lock(mutex_);
  foldLocked(timing::now());
}

DestinationStatistics::State& DestinationStatistics::foldLocked(timing::TimePoint now) const {
  State& s = state_;
  // Whole seconds only. Below one second lastFold stays put, so frequent readings do not lose the
  // fractions between them.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - s.lastFold).count();
  if (seconds >= 1) {
    if (seconds <= 5) {
      // Each elapsed second moves the rate a twentieth of the way to the new sum: from 0, with
      // 2000 bytes after one second, it becomes 100; a further second without traffic gives 95.
      const double weight = static_cast<double>(seconds) / 20;
      s.bytesPerSecond += (s.foldBytes - s.bytesPerSecond) * weight;
      s.eventsPerSecond += (s.foldEvents - s.eventsPerSecond) * weight;
      s.foldBytes = 0;
      s.foldEvents = 0;
    } else {
      s.bytesPerSecond = 0;
      s.eventsPerSecond = 0;
    }
    s.lastFold = now;
  }
  if (s.windowEnd < now) {
    pushBounded(s.byteHistory, s.window.sum);
    pushBounded(s.countHistory, s.window.count);
    s.window = Counter{};
    // Moves on by one interval, not to now, so the windows join without gaps or overlap.
    s.windowEnd += std::chrono::seconds(interval_);
  }
  // The two exchanges are separate, so a delivery arriving between them may have its bytes and its
  // event counted in different folds. Neither half is lost, and the test below accepts either
  // alone.
  const std::uint64_t events = pendingEvents_.exchange(0, std::memory_order_relaxed);
  const auto bytes = static_cast<double>(pendingBytes_.exchange(0, std::memory_order_relaxed));
  if (events > 0 || bytes > 0) {
    s.total.count += events;
    s.total.sum += bytes;
    s.window.count += events;
    s.window.sum += bytes;
    s.foldEvents += static_cast<double>(events);
    s.foldBytes += bytes;
  }
  return s;
}

double DestinationStatistics::getBytesPerSecond() const {
  std::lock_guard lock(mutex_);
  return foldLocked(timing::now()).bytesPerSecond;
}

std::uint32_t DestinationStatistics::getEventsPerSecond() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(std::llround(foldLocked(timing::now()).eventsPerSecond));
}

double DestinationStatistics::getEventsPerSecondAverage() const {
  std::lock_guard lock(mutex_);
  return foldLocked(timing::now()).eventsPerSecond;
}

double DestinationStatistics::getTotalBytes() const {
  std::lock_guard lock(mutex_);
  return foldLocked(timing::now()).total.sum;
}

double DestinationStatistics::getAverageEventSize() const {
  std::lock_guard lock(mutex_);
  const Counter& total = foldLocked(timing::now()).total;
  return total.count == 0 ? 0 : total.sum / static_cast<double>(total.count);
}

std::uint64_t DestinationStatistics::getTotalEvents() const {
  std::lock_guard lock(mutex_);
  return foldLocked(timing::now()).total.count;
}

double DestinationStatistics::dailyBytesLocked() const {
  return std::accumulate(state_.byteHistory.begin(), state_.byteHistory.end(), 0.0) + state_.window.sum;
}

std::uint64_t DestinationStatistics::dailyEventsLocked() const {
  // The 64-bit start value sets the type of the sum; a plain 0 would add up in int.
  return std::accumulate(state_.countHistory.begin(), state_.countHistory.end(), std::uint64_t{0}) + state_.window.count;
}

double DestinationStatistics::getDailyBytes() const {
  std::lock_guard lock(mutex_);
  foldLocked(timing::now());
  return dailyBytesLocked();
}

std::uint64_t DestinationStatistics::getDailyEvents() const {
  std::lock_guard lock(mutex_);
  foldLocked(timing::now());
  return dailyEventsLocked();
}

double DestinationStatistics::getDailyAverageEventSize() const {
  std::lock_guard lock(mutex_);
  foldLocked(timing::now());
  const auto events = dailyEventsLocked();
  return events == 0 ? 0 : dailyBytesLocked() / static_cast<double>(events);
}

std::vector<double> DestinationStatistics::getDailyPlot() const {
  std::lock_guard lock(mutex_);
  const State& s = foldLocked(timing::now());
  std::vector<double> plot(s.byteHistory.begin(), s.byteHistory.end());
  plot.push_back(s.window.sum);
  return plot;
}

timing::TimePoint DestinationStatistics::getStartTime() const {
  std::lock_guard lock(mutex_);
  return state_.startTime;
}

timing::TimePoint DestinationStatistics::getPlotStartTime() const {
  std::lock_guard lock(mutex_);
  const State& s = foldLocked(timing::now());
  // Stays at the start time until the history is full, then advances 300 s with each window that
  // closes.
  return s.windowEnd - std::chrono::seconds(interval_) * static_cast<std::int64_t>(s.byteHistory.size());
}

}  // namespace Velun
