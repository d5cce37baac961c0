/*
 * Checks the two limits on password guessing: a budget of attempts per address and time window,
 * and a cap on how many verifications run or wait at once. An attempt passes the budget first and
 * runs the check it was handed only if admitted. The first test moves a fake clock, the second
 * measures real threads and CPU time.
 */
#include "web/server/login_throttle.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <string>
#include <latch>
#include <thread>
#include <vector>

#include "platform/common/password_auth.h"

namespace Velun {
namespace {

// Made once, on first use, and shared by all threads, which only verify against it.
const PasswordAuth& record() {
  static const PasswordAuth made("right");
  return made;
}

std::function<bool()> checkOf(const std::string& candidate) {
  return [candidate] { return record().verify(candidate); };
}

TEST(LoginThrottleTest, AttemptsPerAddressAndWindow) {
  timing::TimePoint now{std::chrono::seconds(1700000000)};
  timing::setNowSource([&now] { return now; });
  LoginThrottle throttle;
  for (std::size_t i = 0; i < LoginThrottle::ATTEMPTS_PER_WINDOW; ++i) EXPECT_TRUE(throttle.admit("10.0.0.1")) << i;
  EXPECT_FALSE(throttle.admit("10.0.0.1"));
  EXPECT_TRUE(throttle.admit("10.0.0.2")) << "each address has its own budget";
  EXPECT_EQ(throttle.attempt("10.0.0.1", checkOf("right")), LoginThrottle::Verdict::Throttled)
      << "no verification once the budget is spent, not even for the right password";
  // Exactly one window later the budget is fresh.
  now += LoginThrottle::WINDOW;
  EXPECT_EQ(throttle.attempt("10.0.0.1", checkOf("right")), LoginThrottle::Verdict::Accepted);
  EXPECT_EQ(throttle.attempt("10.0.0.1", checkOf("wrong")), LoginThrottle::Verdict::Refused);

  // Many addresses: the table stays bounded.
  for (std::size_t i = 0; i < LoginThrottle::MAX_ADDRESSES + 10; ++i) throttle.admit("a" + std::to_string(i));
  // A full table must not lock out an address it has not seen.
  EXPECT_TRUE(throttle.admit("10.0.0.9"));
  timing::setNowSource({});
}

TEST(LoginThrottleTest, VerificationsTakeOneCoreAtMost) {
  // Makes the record now, so that its cost stays out of the measurement.
  record();
  LoginThrottle throttle;
  std::atomic<int> throttled{0};
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  // Releases all threads together. The count must equal the number of threads, or they would wait
  // forever.
  std::latch together(8);
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&throttle, &throttled, &together, i] {
      together.arrive_and_wait();
      if (throttle.attempt("10.1.0." + std::to_string(i), checkOf("wrong")) == LoginThrottle::Verdict::Throttled) {
        ++throttled;
      }
    });
  }
  for (auto& client : clients) client.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  // One verification at a time keeps the ratio near 1; two in parallel would push it towards 2.
  const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
  EXPECT_LT(cpu / wall, 1.5) << "cpu " << cpu << " s over " << wall << " s";
  // One attempt verifies and MAX_WAITING wait. Each thread has its own address, so no budget is
  // involved.
  EXPECT_EQ(throttled.load(), 8 - 1 - static_cast<int>(LoginThrottle::MAX_WAITING))
      << "beyond the waiting places, attempts are refused at once";
}

}  // namespace
}  // namespace Velun
