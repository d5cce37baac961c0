/*
 * Judges a stall by comparing the consumer's count from look to look: a changed count, or the
 * first look after clear(), starts the kStalled span anew.
 */
#include "events/queues/stall_watch.h"

#include <atomic>

namespace Velun {

namespace {
std::atomic<StallWatch::Clock> stallWatchClock{&std::chrono::steady_clock::now};
}  // namespace

StallWatch::TimePoint StallWatch::now() { return stallWatchClock.load(std::memory_order_relaxed)(); }

void StallWatch::setClock(Clock clock) {
  // Null puts the steady clock back, so now() always has a function to call.
  stallWatchClock.store(clock != nullptr ? clock : &std::chrono::steady_clock::now, std::memory_order_relaxed);
}

bool StallWatch::stalled(std::uint64_t taken) {
  const TimePoint at = now();
  if (!watching_ || taken != taken_) {
    watching_ = true;
    taken_ = taken;
    since_ = at;
    return false;
  }
  return at - since_ >= kStalled;
}

}  // namespace Velun
