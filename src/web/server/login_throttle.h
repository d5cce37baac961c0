// Limits what unauthenticated clients can make the console spend on logins: a few attempts per
// source address in a window, and one password check at a time for all of them (each costs
// 100500 PBKDF2 rounds), so login traffic never takes more than one core. An attempt beyond
// either limit is throttled: its check is not run at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/timing.h"

namespace Velun {

class LoginThrottle {
 public:
  enum class Verdict { Accepted, Refused, Throttled };

  static constexpr std::size_t ATTEMPTS_PER_WINDOW = 5;
  static constexpr std::chrono::seconds WINDOW{60};
  // Addresses remembered at most; the oldest window goes first.
  static constexpr std::size_t MAX_ADDRESSES = 4096;
  // Checks waiting for their turn at most; later ones are throttled at once instead of holding
  // request threads.
  static constexpr std::size_t MAX_WAITING = 4;

  // Counts one attempt of the address and, when the address is within its budget and a place to
  // wait is free, runs the check (one check at a time): Accepted when it says yes.
  Verdict attempt(const std::string& address, const std::function<bool()>& check);

  // Whether the address may attempt now (counts the attempt).
  bool admit(const std::string& address);

  // Checks waiting for their turn now.
  std::size_t waiting();

 private:
  struct Window {
    timing::TimePoint start;
    std::size_t attempts = 0;
  };

  std::mutex mutex_;
  std::map<std::string, Window> windows_;
  std::mutex verifyMutex_;
  std::condition_variable verifyTurn_;
  bool verifying_ = false;
  std::size_t waiting_ = 0;
};

}  // namespace Velun
