// The agent program with its console under an attacker on the same machine, who has every address
// of 127.0.0.0/8: the agent with a console password, and what a flood makes it hold (descriptors,
// resident memory) against what it held before.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "../../e2e/agent_harness.h"
#include "../../e2e/console_client.h"
#include "../../support/child_process.h"
#include "../../support/peer_helpers.h"
#include "../server/console_probe.h"
#include "platform/common/password_auth.h"

namespace Velun::e2e {

inline constexpr const char* ATTACKED_PASSWORD = "attacked console password";
// What the descriptors of a flood may add beside the console's places: a few of the agent's own.
inline constexpr std::size_t SPARE_DESCRIPTORS = 64;
// The most resident memory that a flood may make the agent hold beyond its quiet figure while it
// lasts, on the C library's allocator...
inline constexpr std::size_t FLOOD_MEMORY_BOUND_KB = 64 * 1024;
// ...and once the console has been quiet for a moment after it.
inline constexpr std::size_t AT_REST_MEMORY_BOUND_KB = 16 * 1024;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif

// An environment variable as it was, back when the object goes.
class SavedEnvironment {
 public:
  explicit SavedEnvironment(const char* name) : name_(name) {
    const char* value = std::getenv(name);
    if (value != nullptr) value_ = value;
  }
  ~SavedEnvironment() {
    if (value_) {
      ::setenv(name_, value_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  SavedEnvironment(const SavedEnvironment&) = delete;
  SavedEnvironment& operator=(const SavedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> value_;
};

// The agent program built without the sanitizers, whose resident memory is the C library's: this
// build's own when it is one, else the program VELUN_RELEASE_PROGRAM names (a Release build of the
// same tree beside a sanitizer build); empty when there is none.
inline std::string unsanitizedProgram() {
  if (!SANITIZED) return velunPath();
  const char* given = std::getenv("VELUN_RELEASE_PROGRAM");
  if (given != nullptr && *given != '\0' && std::filesystem::exists(given)) return given;
  return {};
}

// The attacker's i-th address: 127.0.0.2 to 127.0.0.251, then 127.0.1.2 and on.
inline std::string attackerAddress(std::size_t i) {
  return "127.0." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250);
}
inline std::vector<std::string> attackerAddresses(std::size_t count) {
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < count; ++i) sources.push_back(attackerAddress(i));
  return sources;
}

// A user's client waits for its handshake and its reply as long as the browser check waits for a
// page (puppeteer's 30 s); the attacker's give up after two seconds without a byte (attackMade).
inline constexpr std::chrono::seconds USER_PATIENCE{30};

// One request over TLS from the address, with the cookie ("name=value") when one is given, from a
// client with the patience given (an attacker's two seconds unless given): what the console
// answered.
inline std::string requestOverTls(ssl_ctx_st* context, const std::string& from, unsigned short port,
                                  const std::string& path, const std::string& cookie = {},
                                  std::chrono::seconds patience = std::chrono::seconds(2)) {
  test::TlsClient client(context, test::connectFrom(from, port, patience));
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: console\r\n" + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n";
  if (!client.handshake() || !client.send(request)) return {};
  return client.readUntilEnd(std::max<std::chrono::seconds>(std::chrono::seconds(10), patience));
}

inline bool answeredOk(const std::string& reply) { return reply.rfind("HTTP/1.0 200 OK", 0) == 0; }

// The attacker's requests go out on a client that gives up after two seconds without a byte, far
// sooner than a browser: on a machine starved of processor (two cores, other suites beside) one of
// a thousand may wait that long for its turn, which weakens the attack by as much and wrongs no
// user. The attack counts as made when all but 1% of its requests were answered; what the console's
// users get is judged whole.
inline bool attackMade(std::size_t answered, std::size_t asked) { return answered * 100 >= asked * 99; }

// Clients of an attacker: ask(context, i) for every i below the count, eight at a time on threads
// of their own, on one client context. How many asked true.
inline std::size_t askOnEightThreads(std::size_t count, const std::function<bool(ssl_ctx_st*, std::size_t)>& ask) {
  ssl_ctx_st* context = test::newClientContext();
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> answered{0};
  std::vector<std::thread> clients;
  for (int thread = 0; thread < 8; ++thread) {
    clients.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) {
        if (ask(context, i)) ++answered;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  SSL_CTX_free(context);
  return answered;
}

// A browser's early connection from 127.0.0.1: it connects, waits for the pause, then asks for the
// login page over TLS. Whether it got the page.
inline bool earlyConnectionGetsTheLoginPage(unsigned short port, std::chrono::milliseconds pause) {
  ssl_ctx_st* context = test::newClientContext();
  bool served = false;
  {
    test::TlsClient client(context, test::connectFrom("127.0.0.1", port));
    std::this_thread::sleep_for(pause);
    served = client.handshake() && client.send("GET /auth/login HTTP/1.1\r\nHost: console\r\n\r\n") &&
             client.readUntilEnd(std::chrono::seconds(5)).rfind("HTTP/1.0 200 OK", 0) == 0;
  }
  SSL_CTX_free(context);
  return served;
}

// A browser's burst from the address (127.0.0.1 unless given): six connections at once, each
// asking for one of the login page's resources, with a user's patience. How many were served, and
// how long the last of them took.
struct Burst {
  int served = 0;
  std::chrono::milliseconds took{0};
};
inline Burst sixAtOnce(unsigned short port, const std::string& from = "127.0.0.1") {
  const char* const resources[] = {"/auth/login",          "/auth_style.css", "/auth_login.js",
                                   "/auth_velun_logo.svg", "/auth_style.css", "/auth/login"};
  ssl_ctx_st* context = test::newClientContext();
  std::atomic<int> served{0};
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> connections;
  for (const char* resource : resources) {
    connections.emplace_back([&, resource] {
      if (answeredOk(requestOverTls(context, from, port, resource, {}, USER_PATIENCE))) ++served;
    });
  }
  for (std::thread& connection : connections) connection.join();
  SSL_CTX_free(context);
  return {served, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)};
}
inline int sixAtOnceServed(unsigned short port, const std::string& from = "127.0.0.1") {
  return sixAtOnce(port, from).served;
}

// Addresses the console has not met, one for each call, none of them an attacker's: a user who
// comes for the first time.
inline std::string firstTimeAddress() {
  static std::atomic<std::size_t> next{0};
  const std::size_t n = next++;
  return "127." + std::to_string(100 + n / 62500) + "." + std::to_string(n / 250 % 250) + "." + std::to_string(1 + n % 250);
}

// Headless Chromium logs in from 127.0.0.1: the login page, the post and the console's first page
// in its frame, every resource loaded. With a gate directory it waits on the login page for the
// file "go" there (see agent_login_check.js). Its JSON line.
inline test::ProcessResult browserLogin(unsigned short port, const std::string& password, const std::string& gate = {}) {
  test::TemporaryDirectory profile;
  std::vector<std::string> argv = {"/usr/bin/node", std::string(VELUN_TEST_SOURCE_DIR) + "/tests/web/agent/agent_login_check.js",
                                   "https://127.0.0.1:" + std::to_string(port), profile.path().string(), password};
  if (!gate.empty()) argv.push_back(gate);
  return test::runProcess(argv, std::chrono::seconds(180));
}

// Headless Chromium logs in and posts the destination page's form (see agent_console_check.js).
// Its JSON line.
inline test::ProcessResult browserPostsConfiguration(unsigned short port, const std::string& password) {
  test::TemporaryDirectory profile;
  const std::string screenshot = (profile.path() / "destination.png").string();
  return test::runProcess({"/usr/bin/node", std::string(VELUN_TEST_SOURCE_DIR) + "/tests/web/agent/agent_console_check.js",
                           "https://127.0.0.1:" + std::to_string(port), (profile.path() / "profile").string(), password,
                           screenshot},
                          std::chrono::seconds(180));
}

inline bool browserMissing() {
  return !std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/node") ||
         !std::filesystem::exists(std::filesystem::path(VELUN_TEST_SOURCE_DIR) / "node_modules/puppeteer-core");
}

// Whether the browser's login went through with every resource of its pages.
inline bool browserLoggedIn(const test::ProcessResult& login) {
  return login.exitCode == 0 && login.out.find("\"ok\":true") != std::string::npos &&
         login.out.find("\"errors\":[]") != std::string::npos;
}

inline void expectBrowserLoggedIn(const test::ProcessResult& login, const std::string& what) {
  EXPECT_TRUE(browserLoggedIn(login)) << what << ": " << login.out << login.err;
}

// The agent with its console on a port of its own, a password required, and the login checks in
// its log.
class ConsoleAttackTest : public ::testing::Test {
 protected:
  // The agent with its console, and the settings given besides; this build's program unless
  // another is given.
  void start(double timeScale, const std::vector<AgentHost::LocalValue>& settings = {},
             const std::string& program = velunPath()) {
    port = test::freeLoopbackPort();
    std::vector<AgentHost::LocalValue> values = {{"Remote", "Allow", "dword", "1"},
                                                 {"Remote", "WebPort", "dword", std::to_string(port)},
                                                 {"Remote", "AccessKey", "dword", "1"},
                                                 {"Remote", "AccessKeyAuth", "sz", PasswordAuth(ATTACKED_PASSWORD).toString()},
                                                 {"Config", "AgentLog", "dword", "3"}};
    values.insert(values.end(), settings.begin(), settings.end());
    ASSERT_TRUE(host.setLocal(values));
    {
      // The sanitizers hold freed memory back for a while (256 MB by default), which would hide
      // what the flood makes the agent itself hold: its agent keeps little of it.
      const char* given = std::getenv("ASAN_OPTIONS");
      const std::string options = std::string(given != nullptr ? given : "") + SMALL_QUARANTINE;
      const SavedEnvironment saved("ASAN_OPTIONS");
      ::setenv("ASAN_OPTIONS", options.c_str(), 1);
      agent.emplace(host, std::vector<std::string>{"-c"}, timeScale, std::vector<std::string>{}, program);
    }
    test::TemporaryDirectory jar;
    ASSERT_TRUE(ConsoleClient(jar, port).answers(std::chrono::seconds(30))) << agent->log();
    quiet = test::usageOf(agent->pid());
  }
  // Notes what the agent holds now; the most seen is kept.
  void watch() {
    const test::ProcessUsage now = test::usageOf(agent->pid());
    peak.descriptors = std::max(peak.descriptors, now.descriptors);
    peak.residentKb = std::max(peak.residentKb, now.residentKb);
  }
  // What the flood made the agent hold stays within the console's bounds.
  void expectBoundedUsage() {
    expectBoundedDescriptors();
    EXPECT_LE(peak.residentKb, quiet.residentKb + MEMORY_ALLOWANCE_KB) << quiet.residentKb << " KB before the flood";
  }
  void expectBoundedDescriptors() {
    EXPECT_LE(peak.descriptors, quiet.descriptors + test::consolePlaces() + SPARE_DESCRIPTORS)
        << quiet.descriptors << " descriptors before the flood";
  }
  void TearDown() override {
    if (agent) {
      EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();
    }
  }

  static constexpr const char* SMALL_QUARANTINE = ":quarantine_size_mb=16:thread_local_quarantine_size_kb=64";
  // Resident memory a flood may add: the console's places with their buffers and TLS state, the
  // pool threads' stacks, and what the sanitizers keep (a flood of 10 s adds some 80 MB to a
  // sanitizer build, and no more however long it lasts).
  static constexpr std::size_t MEMORY_ALLOWANCE_KB = 128 * 1024;

  AgentHost host;
  unsigned short port = 0;
  std::optional<AgentProcess> agent;
  test::ProcessUsage quiet;
  test::ProcessUsage peak;
};

}  // namespace Velun::e2e
