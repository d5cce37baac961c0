// The agent program's console under floods at the speed of its own accepts, from 1,000 addresses
// and from 8: half-started TLS hellos, and slow requests (headers and bodies), each connection the
// console ends replaced at once. Its users are served all the same: a browser logging in with
// every resource of its pages, a browser's burst of six connections, and clients a round trip of
// 50, 100 and 200 ms away, which answer each of the console's flights that much later.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../server/console_fast_flood.h"
#include "console_attack.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;
using FastStep = test::FastConsoleFlood::Step;

// Tries of each kind of user while one flood lasts; Chromium logs in fewer times, since the
// console allows an address five login attempts a minute.
constexpr int USER_TRIES = 10;
constexpr int BROWSER_LOGINS = 2;
constexpr int AT_LEAST_SERVED = 9;
const std::chrono::milliseconds ROUND_TRIPS[] = {50ms, 100ms, 200ms};

// Floods from the attacker's addresses, keeping between them twice as many connections as the
// console has places: they hold every place, and every place they lose they ask for again at once.
class FastFloods {
 public:
  FastFloods(unsigned short port, std::size_t addresses, const std::vector<FastStep>& steps) {
    for (const FastStep step : steps) {
      floods_.push_back(std::make_unique<test::FastConsoleFlood>(port, step, attackerAddresses(addresses),
                                                                 2 * test::consolePlaces() / steps.size()));
    }
  }
  // Whether each flood has made twice the connections it keeps: the console has been at its bound
  // for a while.
  bool underWay() const {
    for (const auto& flood : floods_) {
      if (flood->opened() < 2 * test::consolePlaces()) return false;
    }
    return true;
  }
  std::string describe() const {
    std::ostringstream text;
    text << "connections made by the floods:";
    for (const auto& flood : floods_) {
      text << " " << flood->opened() << " (" << static_cast<long>(flood->openedPerSecond()) << " a second, "
           << flood->completed() << " as far as their step)";
    }
    return text.str();
  }

 private:
  std::vector<std::unique_ptr<test::FastConsoleFlood>> floods_;
};

struct Served {
  int served = 0;
  int asked = 0;
  std::string describe() const { return std::to_string(served) + " of " + std::to_string(asked); }
};

// The console's users while a flood lasts, side by side: bursts of six, clients from afar, one for
// each round trip, and Chromium logging in. Every user is at 127.0.0.1.
struct Users {
  Served bursts;
  Served afar[std::size(ROUND_TRIPS)];
  Served browser;
  std::string browserFailures;

  void run(unsigned short port) {
    std::vector<std::thread> others;
    others.emplace_back([&] {
      for (int i = 0; i < USER_TRIES; ++i, ++bursts.asked) bursts.served += sixAtOnceServed(port) == 6 ? 1 : 0;
    });
    for (std::size_t trip = 0; trip < std::size(ROUND_TRIPS); ++trip) {
      others.emplace_back([&, trip] {
        ssl_ctx_st* context = test::newClientContext();
        for (int i = 0; i < USER_TRIES; ++i, ++afar[trip].asked) {
          afar[trip].served +=
              answeredOk(test::requestFromAfar(context, "127.0.0.1", port, "/auth/login", ROUND_TRIPS[trip])) ? 1 : 0;
        }
        SSL_CTX_free(context);
      });
    }
    if (!browserMissing()) {
      for (int i = 0; i < BROWSER_LOGINS; ++i, ++browser.asked) {
        const test::ProcessResult login = browserLogin(port, ATTACKED_PASSWORD);
        if (browserLoggedIn(login)) {
          ++browser.served;
        } else {
          browserFailures += login.out + login.err + "\n";
        }
      }
    }
    for (std::thread& other : others) other.join();
  }

  void expectServed(const std::string& what) const {
    EXPECT_GE(bursts.served, AT_LEAST_SERVED) << what << ": bursts of six served whole " << bursts.describe();
    for (std::size_t trip = 0; trip < std::size(ROUND_TRIPS); ++trip) {
      EXPECT_GE(afar[trip].served, AT_LEAST_SERVED)
          << what << ": a client " << ROUND_TRIPS[trip].count() << " ms away served " << afar[trip].describe();
    }
    EXPECT_EQ(browser.served, browser.asked) << what << ": Chromium logged in " << browser.describe() << "\n"
                                             << browserFailures;
  }
  std::string describe() const {
    std::string text = "bursts whole " + bursts.describe();
    for (std::size_t trip = 0; trip < std::size(ROUND_TRIPS); ++trip) {
      text += ", " + std::to_string(ROUND_TRIPS[trip].count()) + " ms away " + afar[trip].describe();
    }
    return text + ", Chromium logins " + browser.describe();
  }
};

class ConsoleFastFloodTest : public ConsoleAttackTest {
 protected:
  struct Case {
    std::size_t addresses;
    std::vector<FastStep> steps;
    const char* what;
  };

  void serveUsersThrough(const std::vector<Case>& cases) {
    start(1.0);
    if (browserMissing()) std::cout << "[ skipped  ] the browser's logins: Chromium, Node or puppeteer-core is missing\n";
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + " from " + std::to_string(c.addresses) + " addresses";
      FastFloods floods(port, c.addresses, c.steps);
      ASSERT_TRUE(test::waitUntil([&] { return floods.underWay(); }, 60s))
          << what << ": " << floods.describe() << "\n"
          << agent->log();
      Users users;
      users.run(port);
      watch();
      std::cout << "[ served   ] " << what << ": " << users.describe() << "; " << floods.describe() << "\n";
      users.expectServed(what + "; " + floods.describe());
    }
    expectBoundedDescriptors();
    // The turned-away WARNINGs name the connections cut off before their reply: never the users',
    // who were all served.
    EXPECT_TRUE(agent->waitForLog("shed at the bound", 1s)) << agent->log();
    std::istringstream lines(agent->log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("The console turned connections away") == std::string::npos) continue;
      EXPECT_EQ(line.find(" 127.0.0.1 ("), std::string::npos) << line;
    }
  }
};

TEST_F(ConsoleFastFloodTest, HalfStartedTlsAtTheConsolesAcceptRateLeavesItsUsersServed) {
  serveUsersThrough({{1000, {FastStep::HalfStartedTls}, "half-started TLS"}, {8, {FastStep::HalfStartedTls}, "half-started TLS"}});
}

TEST_F(ConsoleFastFloodTest, SlowRequestsAtTheConsolesAcceptRateLeaveItsUsersServed) {
  serveUsersThrough({{1000, {FastStep::BodyDrip, FastStep::HeadersDrip}, "slow bodies and headers"},
                     {8, {FastStep::BodyDrip, FastStep::HeadersDrip}, "slow bodies and headers"}});
}

}  // namespace
}  // namespace Velun::e2e
