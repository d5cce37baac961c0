#include "base/timing.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace Velun::timing {
namespace {

std::atomic<double> scaleFactor{1.0};

// Read on hot paths (statistics, event time stamps): the flag keeps production off the lock,
// which only guards a source that a test installed.
std::atomic<bool> customNow{false};
std::mutex nowMutex;
std::function<TimePoint()> nowSource;

// The moment the schedule clock began to run fast, on now(), in microseconds since the epoch.
std::atomic<bool> fastSchedules{false};
std::atomic<long long> scheduleAnchor{0};

}  // namespace

void setScale(double factor) { scaleFactor.store(factor > 0 ? factor : 1.0); }

double scale() { return scaleFactor.load(); }

std::chrono::microseconds scaled(std::chrono::microseconds productionDelay) {
  if (productionDelay.count() <= 0) return productionDelay;
  const double factor = scaleFactor.load();
  if (factor == 1.0) return productionDelay;
  const auto result = static_cast<std::chrono::microseconds::rep>(static_cast<double>(productionDelay.count()) * factor);
  return std::chrono::microseconds(result > 0 ? result : 1);
}

TimePoint now() {
  if (customNow.load(std::memory_order_acquire)) {
    std::lock_guard lock(nowMutex);
    if (nowSource) return nowSource();
  }
  return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now());
}

void setNowSource(std::function<TimePoint()> source) {
  std::lock_guard lock(nowMutex);
  nowSource = std::move(source);
  customNow.store(static_cast<bool>(nowSource), std::memory_order_release);
}

void setScaledSchedules(bool scaled) {
  scheduleAnchor.store(now().time_since_epoch().count());
  fastSchedules.store(scaled);
}

TimePoint scheduleNow() {
  const TimePoint real = now();
  if (!fastSchedules.load()) return real;
  const long long anchor = scheduleAnchor.load();
  const double elapsed = static_cast<double>(real.time_since_epoch().count() - anchor) / scaleFactor.load();
  return TimePoint{std::chrono::microseconds{anchor + static_cast<long long>(elapsed)}};
}

std::chrono::microseconds scheduleWait(std::chrono::microseconds untilDue) {
  return fastSchedules.load() ? scaled(untilDue) : untilDue;
}

}  // namespace Velun::timing
