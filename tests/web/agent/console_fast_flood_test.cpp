// The agent program's console under floods at the speed of its own accepts, from 8 to 1,000
// addresses: half-started TLS hellos, whole records of part of a hello, hellos that resume a
// session (the same one replayed), whole resumed handshakes then silence, and requests (headers
// and bodies dripped slowly, every 10 to 15 ms, or bodies at a slow link's speed) on just over as
// many connections as the console has places, each connection the console ends replaced at once.
// Its users are served all the same: a browser logging in with every resource of its pages, and
// posting a configuration form, a browser's burst of six connections and clients a round trip of
// 50, 100 and 200 ms away, which answer each of the console's flights that much later, each try
// from an address the console has not met.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../server/console_fast_flood.h"
#include "browser_user.h"
#include "console_attack.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;
using FastStep = test::FastConsoleFlood::Step;

// Tries of each kind of user while one flood lasts; Chromium comes twice: it logs in, and it logs in
// and posts the destination page's form.
constexpr int USER_TRIES = 10;
constexpr int AT_LEAST_SERVED = 9;
const std::chrono::milliseconds ROUND_TRIPS[] = {50ms, 100ms, 200ms};

// Floods from the attacker's addresses, keeping between them as many connections as asked (twice
// as many as the console has places unless told): they hold every place, and every place they lose
// they ask for again at once.
class FastFloods {
 public:
  FastFloods(unsigned short port, std::size_t addresses, const std::vector<FastStep>& steps, std::size_t connections,
             std::chrono::milliseconds drip)
      : each_(connections / steps.size()) {
    for (const FastStep step : steps) {
      floods_.push_back(
          std::make_unique<test::FastConsoleFlood>(port, step, attackerAddresses(addresses), each_, drip));
    }
  }
  // Whether each flood has made twice the connections the console has places, or twice those it
  // keeps when that is fewer: the console has been at its bound for a while.
  bool underWay() const {
    for (const auto& flood : floods_) {
      if (flood->opened() < std::min(2 * test::consolePlaces(), 2 * each_)) return false;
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
  std::size_t each_;
  std::vector<std::unique_ptr<test::FastConsoleFlood>> floods_;
};

struct Served {
  int served = 0;
  int asked = 0;
  std::string describe() const { return std::to_string(served) + " of " + std::to_string(asked); }
};

// The console's users while a flood lasts, side by side: bursts of six, clients from afar, one for
// each round trip, and Chromium logging in, then logging in and posting a configuration form. Each
// of them comes from an address the console has not met, as a new user's would: one the console
// has served before ranks after the flood's.
struct Users {
  Served bursts;
  std::chrono::milliseconds slowestBurst{0};
  Served afar[std::size(ROUND_TRIPS)];
  Served browser;
  std::string browserFailures;

  // The browser, when there is one, is open already, as an operator's is.
  void run(unsigned short port, BrowserUser* user) {
    std::vector<std::thread> others;
    others.emplace_back([&] {
      for (int i = 0; i < USER_TRIES; ++i, ++bursts.asked) {
        const Burst burst = sixAtOnce(port, firstTimeAddress());
        bursts.served += burst.served == 6 ? 1 : 0;
        slowestBurst = std::max(slowestBurst, burst.took);
      }
    });
    for (std::size_t trip = 0; trip < std::size(ROUND_TRIPS); ++trip) {
      others.emplace_back([&, trip] {
        ssl_ctx_st* context = test::newClientContext();
        for (int i = 0; i < USER_TRIES; ++i, ++afar[trip].asked) {
          afar[trip].served +=
              answeredOk(test::requestFromAfar(context, firstTimeAddress(), port, "/auth/login", ROUND_TRIPS[trip])) ? 1 : 0;
        }
        SSL_CTX_free(context);
      });
    }
    if (user != nullptr) {
      for (const bool posts : {false, true}) {
        const test::ConsoleFromAddress from(firstTimeAddress(), port);
        const test::ProcessResult login = posts ? user->postConfiguration(from.port(), ATTACKED_PASSWORD)
                                                : user->logIn(from.port(), ATTACKED_PASSWORD);
        ++browser.asked;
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
    EXPECT_EQ(browser.served, browser.asked) << what << ": Chromium logged in (and posted) " << browser.describe() << "\n"
                                             << browserFailures;
  }
  std::string describe() const {
    std::string text = "bursts whole " + bursts.describe() + " (the slowest took " + std::to_string(slowestBurst.count()) + " ms)";
    for (std::size_t trip = 0; trip < std::size(ROUND_TRIPS); ++trip) {
      text += ", " + std::to_string(ROUND_TRIPS[trip].count()) + " ms away " + afar[trip].describe();
    }
    return text + ", Chromium logins (and posts) " + browser.describe();
  }
};

class ConsoleFastFloodTest : public ConsoleAttackTest {
 protected:
  struct Case {
    std::size_t addresses;
    std::vector<FastStep> steps;
    const char* what;
    std::size_t connections = 2 * test::consolePlaces();
    std::chrono::milliseconds drip = 4s;
  };
  // The same flood from each number of addresses.
  static std::vector<Case> fromEach(std::vector<std::size_t> addresses, const Case& flood) {
    std::vector<Case> cases;
    for (const std::size_t count : addresses) {
      cases.push_back(flood);
      cases.back().addresses = count;
    }
    return cases;
  }

  void serveUsersThrough(const std::vector<Case>& cases) {
    start(1.0);
    std::optional<BrowserUser> browser;
    if (browserMissing()) {
      std::cout << "[ skipped  ] the browser's logins: Chromium, Node or puppeteer-core is missing\n";
    } else {
      browser.emplace();
      ASSERT_TRUE(browser->ready(180s)) << "Chromium did not start";
    }
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + " from " + std::to_string(c.addresses) + " addresses";
      FastFloods floods(port, c.addresses, c.steps, c.connections, c.drip);
      ASSERT_TRUE(test::waitUntil([&] { return floods.underWay(); }, 60s))
          << what << ": " << floods.describe() << "\n"
          << agent->log();
      Users users;
      users.run(port, browser ? &*browser : nullptr);
      watch();
      std::cout << "[ served   ] " << what << ": " << users.describe() << "; " << floods.describe() << "\n";
      users.expectServed(what + "; " + floods.describe());
    }
    expectBoundedDescriptors();
    // The turned-away WARNINGs name the connections cut off before their reply: never the users',
    // who were all served (127.0.0.1 and 127.100.0.0 on). The last flood's is told once its spell
    // has passed.
    EXPECT_TRUE(agent->waitForLog("shed at the bound", 5s)) << agent->log();
    std::istringstream lines(agent->log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("The console turned connections away") == std::string::npos) continue;
      EXPECT_EQ(line.find(" 127.0.0.1 ("), std::string::npos) << line;
      EXPECT_EQ(line.find(" 127.1"), std::string::npos) << line;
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

// The cheaper floods, each a suite of its own so that they run side by side.
class ConsolePartHelloFloodTest : public ConsoleFastFloodTest {};
class ConsoleDripFloodTest : public ConsoleFastFloodTest {};
class ConsoleReplayFloodTest : public ConsoleFastFloodTest {};
class ConsoleQuickDripFloodTest : public ConsoleFastFloodTest {};
class ConsoleSilentHandshakeFloodTest : public ConsoleFastFloodTest {};

// A whole TLS record holding the first 55 bytes of a hello that announces some 500: its peer still
// owes its hello, and gives way as one that stalls.
TEST_F(ConsolePartHelloFloodTest, WholeRecordsOfPartHellosAtTheConsolesAcceptRateLeaveItsUsersServed) {
  serveUsersThrough(fromEach({16, 64, 1000}, {0, {FastStep::PartialHelloRecord}, "whole records of part hellos"}));
}

// A byte of a body or a header line every 10 to 15 ms, on just over as many connections as the
// console has places: each connection the console ends is replaced at once, and however often the
// bytes come, a request that slow gives way before users waiting for their answers.
TEST_F(ConsoleDripFloodTest, RequestsDrippedEveryTenMillisecondsLeaveItsUsersServed) {
  serveUsersThrough(fromEach({16, 64, 1000}, {0, {FastStep::BodyDrip, FastStep::HeadersDrip},
                                              "bodies and headers dripped every 10-15 ms",
                                              test::consolePlaces() + 6, 10ms}));
}

// The same hello resuming a session the console gave out, replayed on every connection: the
// console answers it without signing, as fast as it accepts.
TEST_F(ConsoleReplayFloodTest, ReplayedResumptionHellosAtTheConsolesAcceptRateLeaveItsUsersServed) {
  serveUsersThrough(fromEach({16, 64, 1000}, {0, {FastStep::ReplayedResumption}, "replayed resumption hellos"}));
}

// Request bodies dripped 200 bytes at a time, every 10 to 15 ms (13 to 20 KB/s) or every 20 to
// 30 ms (6.6 to 10 KB/s), on just over as many connections as the console has places: fast enough
// to pass for a client's on a slow link, so the pace says nothing; the places are shared by
// address all the same, and a first-time user ranks before the addresses whose connections the
// console has known to hold places and never be served.
TEST_F(ConsoleQuickDripFloodTest, BodiesDrippedAtALinksSpeedLeaveFirstTimeUsersServed) {
  const std::size_t connections = test::consolePlaces() + 6;
  serveUsersThrough({{16, {FastStep::FastBodyDrip}, "bodies dripped at 13-20 KB/s", connections, 10ms},
                     {64, {FastStep::FastBodyDrip}, "bodies dripped at 6.6-10 KB/s", connections, 20ms},
                     {1000, {FastStep::FastBodyDrip}, "bodies dripped at 13-20 KB/s", connections, 10ms}});
}

// Whole TLS handshakes, each resuming the one session the console gave out (it signs nothing for
// them), then silence, as fast as the console accepts: a finished handshake buys no place beyond
// its address's share, and a first-time user ranks before such an address.
TEST_F(ConsoleSilentHandshakeFloodTest, WholeHandshakesThenSilenceLeaveFirstTimeUsersServed) {
  serveUsersThrough(fromEach({16, 64, 1000}, {0, {FastStep::SilentHandshake}, "whole handshakes then silence"}));
}

}  // namespace
}  // namespace Velun::e2e
