// The agent program's console under an attacker on the same machine, who has every address of
// 127.0.0.0/8: connections that take a reply and then hold their socket, half-started TLS
// connections from one address, cookie-less requests that fill the session list, connections from
// an address outside the allowed list, and wrong passwords posted all at once. The owner gets in all the same, and the agent's descriptors and
// memory stay bounded while it lasts.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "../../destinations/peers.h"
#include "console_attack.h"
#include "page_nonce.h"
#include "web/server/http/connection_timing.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

// 256 connections from two addresses that each send a whole request and then neither read nor
// close (and are opened again when the console closes them): a fresh client gets the login page
// at least 8 of 10 tries, one try every 2 s (production time) while the flood lasts.
TEST_F(ConsoleAttackTest, HeldRepliesFromTwoAddressesLeaveAFreshClientTheLoginPage) {
  constexpr double SCALE = 0.25;
  start(SCALE);
  int served = 0;
  {
    test::ConsoleFlood flood(port, test::ConsoleFlood::Step::RequestAndHold, {attackerAddress(0), attackerAddress(1)},
                             test::consolePlaces());
    ASSERT_TRUE(test::waitUntil([&] { return flood.completed() >= test::consolePlaces(); }, 30s))
        << flood.completed() << " requests sent\n"
        << agent->log();
    for (int attempt = 0; attempt < 10; ++attempt) {
      const auto next = std::chrono::steady_clock::now() + 2s * SCALE;
      test::TemporaryDirectory jar;
      const std::string page = ConsoleClient(jar, port).request("/auth/login").out;
      if (statusLine(page) == "HTTP/1.0 200 OK") ++served;
      watch();
      std::this_thread::sleep_until(next);
    }
    EXPECT_GT(flood.closedByConsole(), test::consolePlaces()) << "held connections are closed and opened again";
  }
  EXPECT_GE(served, 8) << agent->log();
  expectBoundedUsage();
}

// Half-started TLS connections from one address, more than the console has places: a client from
// another address logs in 5 of 5 times, none of its connections waiting for the flood, and a
// browser's connection that waits a moment before its first bytes is served too.
//
// A half-started connection holds its place until its time to a first request runs out. A
// connection of the other address that had to wait for such a place, or for the acceptor or a
// thread that the flood kept busy, would wait about that long before its TLS session is set up:
// that time bounds the console's part up to the session (from the connection made to the session
// set up, as curl measures it). Curl's own start comes before it and the password check after
// it; a busy machine slows both whatever the flood does, and the console promises no time for
// either. The console keeps its own durations here: a busy machine that leaves its acceptor
// without the processor for a moment lets the flood's turned-away connections pile up in the
// kernel's queue ahead of the other address (some hundreds were seen, over a second's wait),
// which a bound shortened with the agent's time would take for the flood holding places.
TEST_F(ConsoleAttackTest, HalfStartedTlsFromOneAddressLeavesAnotherAddressLoggingIn) {
  constexpr double SCALE = 1.0;
  const double waitedOut = std::chrono::duration<double>(http::server::REQUEST_TIMEOUT).count() * SCALE;
  start(SCALE);
  {
    test::ConsoleFlood flood(port, test::ConsoleFlood::Step::HalfStartedTls, {attackerAddress(0)}, 2 * test::consolePlaces());
    ASSERT_TRUE(test::waitUntil([&] { return flood.opened() >= 2 * test::consolePlaces(); }, 30s)) << agent->log();
    double slowest = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      test::TemporaryDirectory jar;
      const ConsoleClient browser(jar, port);
      EXPECT_EQ(browser.logIn("velun", ATTACKED_PASSWORD), "/") << attempt;
      EXPECT_EQ(statusLine(browser.request("/status").out), "HTTP/1.0 200 OK") << attempt;
      EXPECT_EQ(browser.served().size(), 3u) << attempt;
      std::string shown;
      for (const auto& served : browser.served()) {
        shown += " " + std::to_string(served.secured) + " s (" + std::to_string(served.answered) + " s to the reply)";
      }
      for (const auto& served : browser.served()) {
        EXPECT_LT(served.secured, waitedOut) << attempt << ":" << shown;
        slowest = std::max(slowest, served.secured);
      }
      // A second of the agent's time.
      EXPECT_TRUE(earlyConnectionGetsTheLoginPage(port, std::chrono::duration_cast<std::chrono::milliseconds>(1s * SCALE)))
          << attempt;
      watch();
    }
    std::cout << "[ served   ] the slowest TLS session of the other address took " << slowest << " s of at most "
              << waitedOut << " s\n";
  }
  expectBoundedUsage();
  // Told once the flood's spell has passed.
  EXPECT_TRUE(agent->waitForLog("over an address's share", 5s)) << agent->log();
}

// 63 addresses send 17 requests each without a cookie, which fills the session list: a new
// browser from a fresh address logs in at once, and a session logged in before stays so.
TEST_F(ConsoleAttackTest, CookielessRequestsFromSixtyThreeAddressesLeaveANewBrowserItsLogin) {
  constexpr std::size_t REQUESTS = 63 * 17;
  start(1.0);
  test::TemporaryDirectory ownerJar;
  const ConsoleClient owner(ownerJar, port);
  ASSERT_TRUE(owner.login(ATTACKED_PASSWORD)) << agent->log();
  const std::size_t answered = askOnEightThreads(REQUESTS, [this](ssl_ctx_st* context, std::size_t i) {
    return answeredOk(requestOverTls(context, attackerAddress(i % 63), port, "/auth/login"));
  });
  ASSERT_TRUE(attackMade(answered, REQUESTS)) << answered << " of " << REQUESTS << " answered\n" << agent->log();
  test::TemporaryDirectory newcomerJar;
  const ConsoleClient newcomer(newcomerJar, port, "127.0.0.70");
  EXPECT_EQ(newcomer.logIn("velun", ATTACKED_PASSWORD), "/");
  EXPECT_EQ(statusLine(newcomer.request("/status").out), "HTTP/1.0 200 OK");
  EXPECT_EQ(statusLine(owner.request("/status").out), "HTTP/1.0 200 OK") << "the logged-in session stays";
  // Told once the spell of the full list has passed.
  EXPECT_TRUE(agent->waitForLog("The console's session list is full", 5s)) << agent->log();
}

// The console limited to 127.0.0.1 (Restrict and RestrictIP of the Remote section): 10,000
// connections from 127.0.0.9, each sending the first bytes of a TLS hello, are each closed at once,
// with not a byte of TLS in answer, and the agent holds no descriptor for them; meanwhile a browser
// from 127.0.0.1 logs in at once, its TLS sessions set up well within the time a place would hold
// a connection. The turned-away connections are told in the WARNING, none on a line of its own.
TEST_F(ConsoleAttackTest, TenThousandConnectionsFromAnAddressOutsideTheAllowedListHoldNoPlace) {
  constexpr std::size_t CONNECTIONS = 10000;
  const double placeHeld = std::chrono::duration<double>(http::server::REQUEST_TIMEOUT).count();
  start(1.0, {{"Remote", "Restrict", "dword", "1"}, {"Remote", "RestrictIP", "sz", "127.0.0.1"}});
  // Each connection sends the first bytes of a hello and waits a second for the console's answer:
  // the end of the connection, or a byte.
  std::atomic<std::size_t> answered{0};
  std::atomic<bool> flooding{true};
  std::size_t closedAtOnce = 0;
  std::thread flood([&] {
    closedAtOnce = askOnEightThreads(CONNECTIONS, [&](ssl_ctx_st*, std::size_t) {
      const int fd = test::connectFrom("127.0.0.9", port);
      if (fd < 0) return false;
      ::send(fd, "\x16\x03\x01\x02\x00", 5, MSG_NOSIGNAL);
      pollfd waited{fd, POLLIN, 0};
      const bool readable = ::poll(&waited, 1, 1000) > 0;
      char byte = 0;
      const ssize_t got = readable ? ::recv(fd, &byte, 1, 0) : 0;
      if (got > 0) ++answered;
      ::close(fd);
      return readable && got <= 0;
    });
    flooding = false;
  });
  int loggedIn = 0;
  double slowest = 0;
  for (int attempt = 0; attempt < 3 && flooding; ++attempt) {
    test::TemporaryDirectory jar;
    const ConsoleClient browser(jar, port, "127.0.0.1");
    if (browser.logIn("velun", ATTACKED_PASSWORD) == "/" && statusLine(browser.request("/status").out) == "HTTP/1.0 200 OK") {
      ++loggedIn;
    }
    for (const auto& served : browser.served()) slowest = std::max(slowest, served.secured);
    watch();
  }
  flood.join();
  watch();
  EXPECT_EQ(closedAtOnce, CONNECTIONS) << answered.load() << " got an answer";
  EXPECT_GE(loggedIn, 1) << "no login while the flood ran";
  EXPECT_LT(slowest, placeHeld);
  EXPECT_LE(peak.descriptors, quiet.descriptors + 16) << quiet.descriptors << " descriptors before the flood";
  std::cout << "[ served   ] " << loggedIn << " logins during the flood, the slowest TLS session " << slowest << " s\n";
  // Told once the flood's spell has passed.
  EXPECT_TRUE(agent->waitForLog("from addresses not allowed", 5s)) << agent->log();
  EXPECT_EQ(agent->countInLog("Connection refused from forbidden ip"), 0u);
  EXPECT_EQ(agent->countInLog("The console turned connections away"), 1u) << "one WARNING a minute at most";
}

// Twenty wrong passwords posted at once, each from an address of its own: three are checked and
// the console locks; the right password posted during the lock does not log in.
TEST_F(ConsoleAttackTest, TwentyWrongPasswordsAtOnceAreCheckedThreeTimesAndLockTheConsole) {
  start(1.0);
  struct Guesser {
    test::TemporaryDirectory jar;
    std::optional<ConsoleClient> browser;
    std::string nonce;
    std::string answer;
  };
  std::vector<Guesser> guessers(20);
  for (std::size_t i = 0; i < guessers.size(); ++i) {
    guessers[i].browser.emplace(guessers[i].jar, port, "127.0.1." + std::to_string(i + 1));
    guessers[i].nonce = test::loginPageNonce(guessers[i].browser->request("/auth/login").out);
    ASSERT_FALSE(guessers[i].nonce.empty());
  }
  std::vector<std::thread> posts;
  for (Guesser& guesser : guessers) {
    posts.emplace_back([&guesser] {
      guesser.answer = headerOf(
          guesser.browser->request("/auth/validate", {"nonce=" + guesser.nonce, "username=velun", "password=wrong"}).out,
          "Location");
    });
  }
  for (std::thread& post : posts) post.join();
  EXPECT_EQ(agent->countInLog("AgentWebSite::isUserAuthorized: Authentication failed"), 3u) << agent->log();
  EXPECT_EQ(agent->countInLog("The console is locked for 15 minutes"), 1u) << agent->log();
  for (const Guesser& guesser : guessers) {
    EXPECT_TRUE(guesser.answer == "/auth/login?failed" || guesser.answer == "/auth/login?locked" ||
                guesser.answer == "/auth/login?retry")
        << guesser.answer;
  }
  test::TemporaryDirectory ownerJar;
  const ConsoleClient owner(ownerJar, port, "127.0.1.100");
  const std::string nonce = test::loginPageNonce(owner.request("/auth/login?locked").out);
  ASSERT_FALSE(nonce.empty()) << "the locked login page";
  EXPECT_EQ(headerOf(owner.request("/auth/validate", {"nonce=" + nonce, "username=velun", "password=" + std::string(ATTACKED_PASSWORD)}).out,
                     "Location"),
            "/auth/login?locked");
  EXPECT_EQ(headerOf(owner.request("/status").out, "Location"), "/auth/login?locked");
  EXPECT_EQ(agent->countInLog("AgentWebSite::isUserAuthorized: Authentication failed"), 3u);
}

}  // namespace
}  // namespace Velun::e2e
