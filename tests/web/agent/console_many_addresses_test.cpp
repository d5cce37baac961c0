// The agent program's console under an attacker with a handful of addresses, or with thousands:
// slow requests and half-started TLS from 8 to 1,000 addresses, one cookie-less request from each
// of 1,500, and sessions returned once from 1,000 addresses with a stream of new ones after them.
// A browser's burst is served, new clients too, and a newcomer's login goes through all the same;
// after the floods the agent gives back the memory they took.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../destinations/peers.h"
#include "console_attack.h"
#include "page_nonce.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

// How long a browser's early connection waits before its TLS hello.
constexpr std::chrono::milliseconds EARLY_PAUSE{200};

using Step = test::ConsoleFlood::Step;

// Floods from the attacker's addresses, each as many connections as the console has places,
// reopened as the console closes them, each new one from the next address in turn: between them
// they can hold every place, while a browser holds a few.
class ManyAddressFloods {
 public:
  ManyAddressFloods(unsigned short port, std::size_t addresses, const std::vector<Step>& steps) {
    for (const Step step : steps) {
      floods_.push_back(
          std::make_unique<test::ConsoleFlood>(port, step, attackerAddresses(addresses), test::consolePlaces()));
    }
  }
  // Connections that got as far as their step asks, reopened ones counted.
  std::size_t completed() const {
    std::size_t sum = 0;
    for (const auto& flood : floods_) sum += flood->completed();
    return sum;
  }
  std::string describe() const {
    std::string text;
    for (const auto& flood : floods_) text += (text.empty() ? "" : ", ") + std::to_string(flood->completed());
    return "connections made by the floods: " + text;
  }

 private:
  std::vector<std::unique_ptr<test::ConsoleFlood>> floods_;
};

// The session cookie a reply sets, as "name=value"; empty when it sets none.
std::string sessionCookieOf(const std::string& reply) {
  const std::string header = "\r\nSet-Cookie: ";
  const auto at = reply.find(header);
  if (at == std::string::npos) return {};
  const auto start = at + header.size();
  return reply.substr(start, reply.find(';', start) - start);
}

class ConsoleManyAddressesTest : public ConsoleAttackTest {};

// While the attacker's addresses hold every place with slow bodies (and headers) and TLS hellos
// that never end, from 8, 128 or 1,000 addresses in turn, a browser's burst of six connections at once from
// one address is served whole every time; so are fresh clients and early connections (a browser's,
// which connect and send their hello a moment later), and a browser logs in with every resource
// of its pages.
TEST_F(ConsoleManyAddressesTest, SlowRequestsAndHalfStartedTlsFromManyAddressesLeaveABrowsersBurstServed) {
  struct Case {
    std::size_t addresses;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {8, {Step::BodyDrip, Step::HeadersDrip, Step::HalfStartedTls}},
      {128, {Step::BodyDrip, Step::HalfStartedTls}},
      {1000, {Step::BodyDrip, Step::HalfStartedTls}},
  };
  constexpr int ATTEMPTS = 5;
  start(1.0);
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.steps.size()) + " floods from " + std::to_string(c.addresses) + " addresses";
    ManyAddressFloods floods(port, c.addresses, c.steps);
    ASSERT_TRUE(test::waitUntil([&] { return floods.completed() >= c.steps.size() * test::consolePlaces(); }, 30s))
        << what << ": " << floods.describe() << "\n"
        << agent->log();
    int burst = 0;
    int fresh = 0;
    int early = 0;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
      std::thread browser([&] { early += earlyConnectionGetsTheLoginPage(port, EARLY_PAUSE) ? 1 : 0; });
      burst += sixAtOnceServed(port);
      test::TemporaryDirectory jar;
      fresh += statusLine(ConsoleClient(jar, port, "127.0.0.1").request("/auth/login").out) == "HTTP/1.0 200 OK" ? 1 : 0;
      browser.join();
      watch();
    }
    EXPECT_EQ(burst, 6 * ATTEMPTS) << what << "; " << floods.describe();
    EXPECT_EQ(fresh, ATTEMPTS) << what << "; " << floods.describe();
    EXPECT_EQ(early, ATTEMPTS) << what << "; " << floods.describe();
    if (browserMissing()) {
      std::cout << "[ skipped  ] the browser's login: Chromium, Node or puppeteer-core is missing\n";
      continue;
    }
    expectBrowserLoggedIn(browserLogin(port, ATTACKED_PASSWORD), what);
    watch();
  }
  expectBoundedDescriptors();
  // A sanitizer build's allocator keeps caches of its own for each of the console's request
  // threads: the agent's own bound holds for the allocator it runs with.
  if (!SANITIZED) {
    EXPECT_LE(peak.residentKb, quiet.residentKb + FLOOD_MEMORY_BOUND_KB) << quiet.residentKb << " KB quiet";
  }
  // The WARNING names whom it shed: the attackers, never the browser's address. It is told once
  // the last flood's spell has passed.
  EXPECT_TRUE(agent->waitForLog("shed at the bound", 5s)) << agent->log();
  EXPECT_EQ(agent->log().find("top addresses: 127.0.0.1 ("), std::string::npos) << agent->log();
}

// New sessions without end: cookie-less requests for the login page, each from the next of some
// 60,000 addresses, on threads of their own while the object lives.
class SessionStream {
 public:
  explicit SessionStream(unsigned short port) : context_(test::newClientContext()) {
    for (int i = 0; i < THREADS; ++i) {
      threads_.emplace_back([this, port] {
        while (!stop_) {
          const std::size_t n = next_++;
          const std::string from = "127.2." + std::to_string(n / 250 % 250) + "." + std::to_string(1 + n % 250);
          if (!sessionCookieOf(requestOverTls(context_, from, port, "/auth/login")).empty()) ++made_;
        }
      });
    }
  }
  ~SessionStream() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
    SSL_CTX_free(context_);
  }
  SessionStream(const SessionStream&) = delete;
  SessionStream& operator=(const SessionStream&) = delete;

  // The sessions the console has given out to the stream so far.
  std::size_t made() const { return made_; }
  // Waits until the stream has made more sessions since the mark; false when it did not in time.
  bool madeSince(std::size_t mark, std::size_t more) const {
    return test::waitUntil([&] { return made_ >= mark + more; }, 60s);
  }

 private:
  static constexpr int THREADS = 3;
  ssl_ctx_st* context_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> made_{0};
  std::vector<std::thread> threads_;
};

// The attacker who holds the session list: 1,000 addresses ask for the login page and come back
// with its cookie once each, then new sessions stream in, so that a newcomer's login page loses its
// session to the stream within milliseconds. The newcomer logs in all the same, scripted and in
// Chromium, as long as it posts within the login page's lifetime.
TEST_F(ConsoleManyAddressesTest, ANewcomerLogsInWhileReturnedSessionsFromAThousandAddressesHoldTheListAndNewOnesStream) {
  constexpr std::size_t ADDRESSES = 1000;
  // New sessions after the login page's that certainly pushed its session out.
  constexpr std::size_t PUSHED_OUT = 50;
  start(1.0);
  const std::size_t returned = askOnEightThreads(ADDRESSES, [this](ssl_ctx_st* context, std::size_t i) {
    const std::string from = "127.3." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    const std::string cookie = sessionCookieOf(requestOverTls(context, from, port, "/auth/login"));
    return !cookie.empty() && answeredOk(requestOverTls(context, from, port, "/auth/login", cookie));
  });
  ASSERT_TRUE(attackMade(returned, ADDRESSES)) << returned << " of " << ADDRESSES << " returned\n" << agent->log();
  SessionStream stream(port);
  ASSERT_TRUE(stream.madeSince(0, 2 * PUSHED_OUT)) << agent->log();

  test::TemporaryDirectory jar;
  const ConsoleClient newcomer(jar, port, "127.0.0.1");
  const std::string nonce = test::loginPageNonce(newcomer.request("/auth/login").out);
  ASSERT_FALSE(nonce.empty());
  EXPECT_EQ(statusLine(newcomer.request("/auth_style.css").out), "HTTP/1.0 200 OK");
  ASSERT_TRUE(stream.madeSince(stream.made(), PUSHED_OUT)) << agent->log();
  EXPECT_EQ(headerOf(newcomer.request("/auth/validate", {"nonce=" + nonce, "username=velun",
                                                         "password=" + std::string(ATTACKED_PASSWORD)})
                         .out,
                     "Location"),
            "/")
      << "the scripted newcomer";
  EXPECT_EQ(statusLine(newcomer.request("/status").out), "HTTP/1.0 200 OK");

  if (browserMissing()) {
    std::cout << "[ skipped  ] the browser's login: Chromium, Node or puppeteer-core is missing\n";
  } else {
    test::TemporaryDirectory gate;
    test::ProcessResult login;
    std::thread browser([&] { login = browserLogin(port, ATTACKED_PASSWORD, gate.path().string()); });
    const bool shown = test::waitUntil([&] { return std::filesystem::exists(gate.path() / "shown"); }, 120s);
    if (shown) {
      EXPECT_TRUE(stream.madeSince(stream.made(), PUSHED_OUT));
    }
    test::writeFile(gate.path() / "go", "");
    browser.join();
    EXPECT_TRUE(shown) << login.out << login.err;
    expectBrowserLoggedIn(login, "Chromium while the stream runs");
  }
  EXPECT_EQ(statusLine(newcomer.request("/status").out), "HTTP/1.0 200 OK") << "the scripted login stays";
  std::cout << "[ stream   ] " << stream.made() << " new sessions streamed in\n";
}

// One cookie-less request from each of 1,500 addresses between a newcomer's login page and its
// post, more than the console keeps sessions: the newcomer, whose browser loaded the page's
// style sheet with its cookie, logs in.
TEST_F(ConsoleManyAddressesTest, OneSessionEachFromFifteenHundredAddressesLeavesANewcomerItsLogin) {
  constexpr std::size_t ADDRESSES = 1500;
  start(1.0);
  test::TemporaryDirectory jar;
  const ConsoleClient newcomer(jar, port, "127.0.0.1");
  const std::string nonce = test::loginPageNonce(newcomer.request("/auth/login").out);
  ASSERT_FALSE(nonce.empty());
  ASSERT_EQ(statusLine(newcomer.request("/auth_style.css").out), "HTTP/1.0 200 OK");
  const std::size_t answered = askOnEightThreads(ADDRESSES, [this](ssl_ctx_st* context, std::size_t i) {
    const std::string from = "127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250);
    return answeredOk(requestOverTls(context, from, port, "/auth/login"));
  });
  ASSERT_TRUE(attackMade(answered, ADDRESSES)) << answered << " of " << ADDRESSES << " answered\n" << agent->log();
  EXPECT_EQ(headerOf(newcomer.request("/auth/validate", {"nonce=" + nonce, "username=velun",
                                                         "password=" + std::string(ATTACKED_PASSWORD)})
                         .out,
                     "Location"),
            "/");
  EXPECT_EQ(statusLine(newcomer.request("/status").out), "HTTP/1.0 200 OK");
  // Told once the spell of the full list has passed.
  EXPECT_TRUE(agent->waitForLog("The console's session list is full", 5s)) << agent->log();
}

// One round of the floods. Rounds this short already left the agent some 90 MB above its quiet
// figure when the C library kept an arena for each of the console's request threads, and some
// 45 MB with two arenas while it kept what the arenas had freed.
constexpr auto FLOOD_ROUND = 5s;

class ConsoleFloodMemoryTest : public ConsoleAttackTest {};

// Three rounds of every connection flood from 128 addresses, with fresh clients served during
// each: the agent's resident memory stays bounded while they last, and once they are over and the
// console has been quiet a moment, the agent is back within 16 MB of its quiet figure, its
// descriptors given back. Measured on a program without the sanitizers, whose allocator is the
// C library's: this build's, or the Release program that VELUN_RELEASE_PROGRAM names.
TEST_F(ConsoleFloodMemoryTest, ThreeRoundsOfFloodsLeaveTheAgentWithinSixteenMegabytesOfItsQuietFigureAtRest) {
  const std::string program = unsanitizedProgram();
  if (program.empty()) {
    GTEST_SKIP() << "resident memory is measured on a program without the sanitizers, whose allocator is the C "
                    "library's: this is a sanitizer build, and VELUN_RELEASE_PROGRAM names no Release velun";
  }
  // At the debug level (AgentLog 8) the console says when it has renewed its threads and given
  // memory back.
  start(1.0, {{"Config", "AgentLog", "dword", "8"}}, program);
  for (int round = 0; round < 3; ++round) {
    ManyAddressFloods floods(port, 128, {Step::BodyDrip, Step::HeadersDrip, Step::HalfStartedTls});
    int served = 0;
    int asked = 0;
    for (const auto end = std::chrono::steady_clock::now() + FLOOD_ROUND; std::chrono::steady_clock::now() < end;) {
      const auto next = std::chrono::steady_clock::now() + 500ms;
      test::TemporaryDirectory jar;
      ++asked;
      if (statusLine(ConsoleClient(jar, port, "127.0.0.1").request("/auth/login").out) == "HTTP/1.0 200 OK") ++served;
      watch();
      std::this_thread::sleep_until(next);
    }
    EXPECT_EQ(served, asked) << "round " << round << ": " << floods.describe();
  }
  // The floods' connections end with the rounds; what their memory leaves is what stays.
  EXPECT_TRUE(test::waitUntil(
      [&] { return test::usageOf(agent->pid()).descriptors <= quiet.descriptors + SPARE_DESCRIPTORS; }, 10s));
  const test::ProcessUsage after = test::usageOf(agent->pid());
  EXPECT_TRUE(agent->waitForLog("The console was quiet after a busy spell", 15s)) << agent->log();
  const test::ProcessUsage rest = test::usageOf(agent->pid());
  std::cout << "[ memory   ] " << quiet.residentKb / 1024 << " MB quiet, " << peak.residentKb / 1024
            << " MB at most during the floods, " << after.residentKb / 1024 << " MB as they ended, "
            << rest.residentKb / 1024 << " MB at rest\n";
  EXPECT_LE(peak.residentKb, quiet.residentKb + FLOOD_MEMORY_BOUND_KB) << quiet.residentKb << " KB quiet";
  EXPECT_LE(rest.residentKb, quiet.residentKb + AT_REST_MEMORY_BOUND_KB) << quiet.residentKb << " KB quiet";
  expectBoundedDescriptors();
}

// A client that always holds a connection to the console from 127.0.0.1: one that sends nothing,
// and the next the moment the console has closed it (its time to a first request is over after
// 5 s), as a browser's spare connection or a monitor would.
class LingeringClient {
 public:
  explicit LingeringClient(unsigned short port) : thread_([this, port] { run(port); }) {}
  ~LingeringClient() {
    stop_ = true;
    thread_.join();
  }
  LingeringClient(const LingeringClient&) = delete;
  LingeringClient& operator=(const LingeringClient&) = delete;

  std::size_t opened() const { return opened_; }

 private:
  void run(unsigned short port) {
    while (!stop_) {
      const int fd = test::connectFrom("127.0.0.1", port);
      if (fd < 0) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      ++opened_;
      while (!stop_ && !test::closedWithin(fd, 100ms)) {
      }
      ::close(fd);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;
};

// The memory a flood took comes back once the flood has passed, although one client always holds
// a connection: 10 s after the floods from 128 addresses end, the agent is within 16 MB of its
// quiet figure while the client still holds its connection.
TEST_F(ConsoleFloodMemoryTest, AFloodsMemoryComesBackWhileAClientAlwaysHoldsAConnection) {
  const std::string program = unsanitizedProgram();
  if (program.empty()) {
    GTEST_SKIP() << "resident memory is measured on a program without the sanitizers, whose allocator is the C "
                    "library's: this is a sanitizer build, and VELUN_RELEASE_PROGRAM names no Release velun";
  }
  start(1.0, {{"Config", "AgentLog", "dword", "8"}}, program);
  const LingeringClient lingering(port);
  {
    ManyAddressFloods floods(port, 128, {Step::BodyDrip, Step::HeadersDrip, Step::HalfStartedTls});
    ASSERT_TRUE(test::waitUntil([&] { return floods.completed() >= 3 * test::consolePlaces(); }, 30s))
        << floods.describe() << "\n"
        << agent->log();
    for (const auto end = std::chrono::steady_clock::now() + 2 * FLOOD_ROUND; std::chrono::steady_clock::now() < end;) {
      watch();
      std::this_thread::sleep_for(500ms);
    }
  }
  std::this_thread::sleep_for(10s);
  const test::ProcessUsage rest = test::usageOf(agent->pid());
  std::cout << "[ memory   ] " << quiet.residentKb / 1024 << " MB quiet, " << peak.residentKb / 1024
            << " MB at most during the floods, " << rest.residentKb / 1024 << " MB 10 s after them, "
            << lingering.opened() << " connections of the lingering client\n";
  EXPECT_GE(lingering.opened(), 4u) << "the client held a connection throughout";
  EXPECT_LE(rest.residentKb, quiet.residentKb + AT_REST_MEMORY_BOUND_KB) << quiet.residentKb << " KB quiet\n"
                                                                        << agent->log();
  expectBoundedDescriptors();
}

// A flood of 20 s from 128 addresses after a quiet spell, while a client always holds a connection:
// the first connection the flood sheds is likely the client's, which has waited longest, yet the
// one WARNING told of the spell counts the flood and names none of the users' addresses.
TEST_F(ConsoleManyAddressesTest, AShortFloodAfterAQuietSpellIsToldAsTheFlood) {
  constexpr auto FLOOD = 20s;
  start(1.0);
  const LingeringClient lingering(port);
  std::size_t made = 0;
  {
    ManyAddressFloods floods(port, 128, {Step::BodyDrip, Step::HalfStartedTls});
    std::this_thread::sleep_for(FLOOD);
    made = floods.completed();
    EXPECT_TRUE(agent->log().find("The console turned connections away") == std::string::npos)
        << "told while the flood lasts\n"
        << agent->log();
  }
  ASSERT_GE(made, 2 * test::consolePlaces()) << "the flood held the console at its bound";
  ASSERT_TRUE(agent->waitForLog("The console turned connections away", 10s)) << agent->log();
  std::vector<std::string> told;
  std::istringstream lines(agent->log());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("The console turned connections away") != std::string::npos) told.push_back(line);
  }
  ASSERT_EQ(told.size(), 1u) << agent->log();
  std::cout << "[ told     ] " << told[0] << "\n";
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(told[0], counts, std::regex(R"((\d+) shed at the bound.*, from (\d+) addresses;)")))
      << told[0];
  EXPECT_GE(std::stoul(counts[1]), test::consolePlaces()) << told[0];
  EXPECT_GE(std::stoul(counts[2]), 100u) << told[0];
  EXPECT_EQ(told[0].find("127.0.0.1 ("), std::string::npos) << told[0];
}

}  // namespace
}  // namespace Velun::e2e
