/*
 * Keeps running totals of events taken out and time in hand, and gets a pace by subtracting an
 * older snapshot from the current totals. The snapshots move on only inside judge(), so the window
 * advances when somebody asks.
 */
#include "events/queues/drain_pace.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace Velun {

namespace {
std::atomic<DrainPace::Clock> drainPaceClock{&std::chrono::steady_clock::now};
}  // namespace

DrainPace::TimePoint DrainPace::now() { return drainPaceClock.load(std::memory_order_relaxed)(); }

void DrainPace::setClock(Clock clock) {
  drainPaceClock.store(clock != nullptr ? clock : &std::chrono::steady_clock::now, std::memory_order_relaxed);
}

DrainPace::DrainPace() {
  // The first window runs from the queue's start: a destination judged for the first time is
  // judged by all it has done.
  newer_.at = now();
  older_ = newer_;
}

void DrainPace::idle(TimePoint now) {
  if (busySince_ == TimePoint{}) return;
  busy_ += std::max(now - busySince_, std::chrono::steady_clock::duration::zero());
  busySince_ = {};
}

DrainPace::Reading DrainPace::readingAt(TimePoint now) const {
  Reading reading{now, drained_, busy_};
  // A spell still open counts in this copy only; idle() adds it to busy_ once, when it ends.
  if (busySince_ != TimePoint{}) reading.busy += std::max(now - busySince_, std::chrono::steady_clock::duration::zero());
  return reading;
}

std::optional<double> DrainPace::judge(TimePoint now, std::size_t capacity) {
  const Reading reading = readingAt(now);
  if (now - newer_.at >= kStep) {
    // With newer_ taken at 1 s, a call at 2.1 s judges the 1.1 s since then.
    older_ = newer_;
    newer_ = reading;
  }
  const std::uint64_t drained = reading.drained - older_.drained;
  const auto busy = reading.busy - older_.busy;
  // Capacity 20 needs 5 events, capacity 3 needs 1, and 64 or more needs 16.
  const std::uint64_t leastDrained = std::clamp<std::uint64_t>(capacity / 4, 1, kLeastDrained);
  // Either measure suffices: 100 ms in hand with nothing taken out gives pace 0.
  if (busy < kLeastBusy && drained < leastDrained) return pace_;
  if (busy <= std::chrono::steady_clock::duration::zero()) {
    pace_ = std::numeric_limits<double>::infinity();
  } else {
    pace_ = static_cast<double>(drained) / std::chrono::duration<double>(busy).count();
  }
  return pace_;
}

}  // namespace Velun
