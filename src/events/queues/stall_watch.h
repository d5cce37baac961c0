// Whether a full queue's destination has stalled: it took nothing at all (no event sent, none
// acknowledged, none dropped) for kStalled while a producer found its queue full. Such a
// destination (a collector that stopped reading, one that is down or unreachable) is not waited
// for; any other is, however slow it is, while holding back costs nothing (see QueueGroup).
//
// The consumer only counts what it takes (under the queue's mutex, as it takes it); the clock is
// read by producers that find the queue full, not with every event. So the few seconds run from
// the first look that finds the queue full and the count unmoved: a destination that stopped long
// before a quiet log's next record still gets them from that look on.
//
// Not thread-safe: its queue's mutex guards it.
#pragma once

#include <chrono>
#include <cstdint>

namespace Velun {

class StallWatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The clock every watch reads: the steady clock, unless a test moves time itself.
  using Clock = TimePoint (*)();
  static TimePoint now();
  static void setClock(Clock clock);

  // Real time whatever the agent's time scale: it judges a collector, whose pace no test's
  // time scale changes, and a busy machine can leave a healthy worker without the processor for
  // a moment.
  static constexpr std::chrono::seconds kStalled{3};

  // A producer found the queue full; `taken` is what its consumer has taken so far. Whether it
  // took nothing for kStalled.
  bool stalled(std::uint64_t taken);
  // The queue had room again: the next time it is found full starts a new watch.
  void clear() { watching_ = false; }

 private:
  bool watching_ = false;
  std::uint64_t taken_ = 0;
  TimePoint since_{};
};

}  // namespace Velun
