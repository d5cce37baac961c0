/*
 * Puts two gates before a password check: attempt() first has admit() count the address under
 * mutex_, then waits for its turn under verifyMutex_. The two locks are not held together, and
 * neither is held while the check runs.
 */
#include "web/server/login_throttle.h"

#include <algorithm>

namespace Velun {

bool LoginThrottle::admit(const std::string& address) {
  const timing::TimePoint now = timing::now();
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(WINDOW);
  std::lock_guard lock(mutex_);
  auto it = windows_.find(address);
  if (it == windows_.end()) {
    if (windows_.size() >= MAX_ADDRESSES) {
      std::erase_if(windows_, [&](const auto& entry) { return entry.second.start + window <= now; });
      if (windows_.size() >= MAX_ADDRESSES) {
        windows_.erase(std::min_element(windows_.begin(), windows_.end(), [](const auto& a, const auto& b) {
          return a.second.start < b.second.start;
        }));
      }
    }
    it = windows_.emplace(address, Window{now, 0}).first;
  }
  // Refused attempts count too but do not move the start, so an address gets a new budget 60
  // seconds after its window opened.
  if (it->second.start + window <= now) it->second = Window{now, 0};
  return ++it->second.attempts <= ATTEMPTS_PER_WINDOW;
}

std::size_t LoginThrottle::waiting() {
  std::lock_guard lock(verifyMutex_);
  return waiting_;
}

LoginThrottle::Verdict LoginThrottle::attempt(const std::string& address, const std::function<bool()>& check) {
  if (!admit(address)) return Verdict::Throttled;
  {
    std::unique_lock lock(verifyMutex_);
    // With one check running and four callers waiting, the next is turned away.
    if (verifying_ && waiting_ >= MAX_WAITING) return Verdict::Throttled;
    ++waiting_;
    verifyTurn_.wait(lock, [this] { return !verifying_; });
    --waiting_;
    verifying_ = true;
  }
  bool verified = false;
  try {
    verified = check();
  } catch (...) {
    std::lock_guard lock(verifyMutex_);
    // Without this reset, a check that throws would leave later callers waiting forever.
    verifying_ = false;
    verifyTurn_.notify_one();
    throw;
  }
  {
    std::lock_guard lock(verifyMutex_);
    verifying_ = false;
  }
  verifyTurn_.notify_one();
  return verified ? Verdict::Accepted : Verdict::Refused;
}

}  // namespace Velun
