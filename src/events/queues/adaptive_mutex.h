// A mutex for the very short critical sections of the queues: a waiting thread first spins
// briefly, since the holder is about to let go, and only then sleeps. Producers and the
// consumer of one queue then seldom pay for a system call to hand the lock over.
#pragma once

#include <atomic>

namespace Velun {

class AdaptiveMutex {
 public:
  AdaptiveMutex() = default;
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() {
    for (int spin = 0; spin < spinLimit; ++spin) {
      if (try_lock()) return;
      relax();
    }
    // Marked as contended, so that the holder wakes a sleeper when it unlocks.
    while (state_.exchange(CONTENDED, std::memory_order_acquire) != FREE) state_.wait(CONTENDED, std::memory_order_relaxed);
  }

  bool try_lock() {
    int expected = FREE;
    return state_.load(std::memory_order_relaxed) == FREE &&
           state_.compare_exchange_strong(expected, LOCKED, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() {
    if (state_.exchange(FREE, std::memory_order_release) == CONTENDED) state_.notify_one();
  }

 private:
  enum : int { FREE = 0, LOCKED = 1, CONTENDED = 2 };
  static constexpr int spinLimit = 100;

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<int> state_{FREE};
};

}  // namespace Velun
