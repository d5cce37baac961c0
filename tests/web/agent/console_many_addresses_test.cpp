// The agent program's console under an attacker with a handful of addresses, or with thousands:
// slow requests and half-started TLS from eight addresses, and one cookie-less request from each
// of 1,500. New clients are served and a newcomer's login goes through all the same.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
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

// The eight addresses of the attacker.
std::vector<std::string> eightAttackers() {
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < 8; ++i) sources.push_back(attackerAddress(i));
  return sources;
}

using Step = test::ConsoleFlood::Step;

// Floods from the attacker's eight addresses, each as many connections as the console has places,
// reopened as the console closes them: between them the eight addresses can hold every place
// (each holds at most a quarter of them), while a new client from another address holds one or
// two.
class EightAddressFloods {
 public:
  EightAddressFloods(unsigned short port, const std::vector<Step>& steps) {
    for (const Step step : steps) {
      floods_.push_back(std::make_unique<test::ConsoleFlood>(port, step, eightAttackers(), test::consolePlaces()));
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

// Headless Chromium logs in from 127.0.0.1: the login page, the post and the console's first page
// in its frame, every resource loaded. Its JSON line.
test::ProcessResult browserLogin(unsigned short port, const std::string& password) {
  test::TemporaryDirectory profile;
  return test::runProcess({"/usr/bin/node", std::string(VELUN_TEST_SOURCE_DIR) + "/tests/web/agent/agent_login_check.js",
                           "https://127.0.0.1:" + std::to_string(port), profile.path().string(), password},
                          std::chrono::seconds(120));
}

bool browserMissing() {
  return !std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/node") ||
         !std::filesystem::exists(std::filesystem::path(VELUN_TEST_SOURCE_DIR) / "node_modules/puppeteer-core");
}

class ConsoleManyAddressesTest : public ConsoleAttackTest {};

// While the eight addresses hold every place with slow requests or TLS hellos that never end, 10
// of 10 fresh clients from another address get the login page, and so do 10 of 10 early
// connections (a browser's, which connect and send their hello a moment later); under all the
// floods at once a browser logs in with every resource of its pages.
TEST_F(ConsoleManyAddressesTest, SlowRequestsAndHalfStartedTlsFromEightAddressesLeaveNewClientsServed) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool browser;
  };
  const Case cases[] = {
      {"posts whose bodies come a byte every 4 s", {Step::BodyDrip, Step::BodyDrip}, true},
      {"TLS hellos that never end, and requests whose headers come a line every 4 s",
       {Step::HalfStartedTls, Step::HeadersDrip}, false},
  };
  start(1.0);
  for (const Case& c : cases) {
    EightAddressFloods floods(port, c.steps);
    ASSERT_TRUE(test::waitUntil([&] { return floods.completed() >= c.steps.size() * test::consolePlaces(); }, 30s))
        << c.what << ": " << floods.describe() << "\n"
        << agent->log();
    int fresh = 0;
    int early = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::thread browser([&] { early += earlyConnectionGetsTheLoginPage(port, EARLY_PAUSE) ? 1 : 0; });
      test::TemporaryDirectory jar;
      fresh += statusLine(ConsoleClient(jar, port, "127.0.0.1").request("/auth/login").out) == "HTTP/1.0 200 OK" ? 1 : 0;
      browser.join();
      watch();
    }
    EXPECT_EQ(fresh, 10) << c.what << "; " << floods.describe();
    EXPECT_EQ(early, 10) << c.what << "; " << floods.describe();
    if (!c.browser) continue;
    if (browserMissing()) {
      std::cout << "[ skipped  ] the browser's login: Chromium, Node or puppeteer-core is missing\n";
      continue;
    }
    const test::ProcessResult login = browserLogin(port, ATTACKED_PASSWORD);
    EXPECT_EQ(login.exitCode, 0) << c.what << ": " << login.out << login.err;
    EXPECT_NE(login.out.find("\"ok\":true"), std::string::npos) << c.what << ": " << login.out;
    EXPECT_NE(login.out.find("\"errors\":[]"), std::string::npos) << c.what << ": " << login.out;
    watch();
  }
  expectBoundedDescriptors();
  // A sanitizer build's allocator keeps caches of its own for each of the console's request
  // threads: the agent's own bound holds for the allocator it runs with.
  if (!SANITIZED) {
    EXPECT_LE(peak.residentKb, quiet.residentKb + FLOOD_MEMORY_BOUND_KB) << quiet.residentKb << " KB quiet";
  }
  EXPECT_TRUE(agent->waitForLog("shed at the bound", 1s)) << agent->log();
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
  {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> answered{0};
    std::vector<std::thread> attackers;
    ssl_ctx_st* context = test::newClientContext();
    for (int thread = 0; thread < 8; ++thread) {
      attackers.emplace_back([&] {
        for (std::size_t i = next++; i < ADDRESSES; i = next++) {
          const std::string from = "127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250);
          test::TlsClient client(context, test::connectFrom(from, port));
          if (client.handshake() && client.send("GET /auth/login HTTP/1.1\r\nHost: console\r\n\r\n") &&
              client.readUntilEnd(10s).rfind("HTTP/1.0 200 OK", 0) == 0) {
            ++answered;
          }
        }
      });
    }
    for (std::thread& attacker : attackers) attacker.join();
    SSL_CTX_free(context);
    ASSERT_EQ(answered.load(), ADDRESSES) << agent->log();
  }
  EXPECT_EQ(headerOf(newcomer.request("/auth/validate", {"nonce=" + nonce, "username=velun",
                                                         "password=" + std::string(ATTACKED_PASSWORD)})
                         .out,
                     "Location"),
            "/");
  EXPECT_EQ(statusLine(newcomer.request("/status").out), "HTTP/1.0 200 OK");
  EXPECT_TRUE(agent->waitForLog("The console's session list is full", 1s)) << agent->log();
}

// One round of the floods. Rounds this short already left the agent some 90 MB above its quiet
// figure when the C library kept an arena for each of the console's request threads (rounds of a
// minute, some 95 MB); with two arenas, some 45 MB either way.
constexpr auto FLOOD_ROUND = 5s;

class ConsoleFloodMemoryTest : public ConsoleAttackTest {};

// Three rounds of the eight addresses' floods, with fresh clients served during each: the agent's
// resident memory afterwards stays within 64 MB of its quiet figure, and it gives its descriptors
// back.
TEST_F(ConsoleFloodMemoryTest, ThreeRoundsOfFloodsFromEightAddressesLeaveResidentMemoryBounded) {
  if (SANITIZED) {
    GTEST_SKIP() << "the sanitizers' allocator stands in for the C library's, whose arenas this bounds: "
                    "resident memory is measured on a build without them";
  }
  start(1.0);
  for (int round = 0; round < 3; ++round) {
    EightAddressFloods floods(port, {Step::BodyDrip, Step::HeadersDrip, Step::HalfStartedTls});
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
  std::cout << "[ memory   ] " << quiet.residentKb / 1024 << " MB quiet, " << peak.residentKb / 1024
            << " MB at most during the floods, " << after.residentKb / 1024 << " MB after them\n";
  EXPECT_LE(after.residentKb, quiet.residentKb + FLOOD_MEMORY_BOUND_KB) << quiet.residentKb << " KB quiet";
  expectBoundedDescriptors();
}

}  // namespace
}  // namespace Velun::e2e
