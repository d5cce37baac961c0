// The agent program with its console under a flood of connections that send nothing from several
// addresses, more than the descriptors the program may open: the log module goes on following its file, the integrity
// module goes on scanning its folder, and a browser that comes along logs in.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../e2e/agent_harness.h"
#include "../../e2e/logwatch_support.h"
#include "../../support/peer_helpers.h"
#include "../../e2e/console_client.h"
#include "../server/console_probe.h"
#include "platform/common/password_auth.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

// A minute of the integrity schedule is 12 s, the log module's poll 200 ms, the console's deadline
// for a request 1 s.
constexpr double FLOOD_TIME_SCALE = 0.2;
// The soft limit of descriptors that a Debian session gives a program.
constexpr rlim_t AGENT_DESCRIPTORS = 1024;
constexpr std::size_t FLOOD_CONNECTIONS = AGENT_DESCRIPTORS + 512;
constexpr const char* FLOOD_PASSWORD = "flooded console password";

// Programs started while it lives may open at most `limit` descriptors; the test's own limit is
// back afterwards (a child keeps the limit it started with).
class ChildDescriptorLimit {
 public:
  explicit ChildDescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(limit, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~ChildDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ChildDescriptorLimit(const ChildDescriptorLimit&) = delete;
  ChildDescriptorLimit& operator=(const ChildDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Makes room for `count` descriptors in this process; false when the hard limit does not allow it.
bool allowDescriptors(rlim_t count) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= count) return true;
  if (limit.rlim_max < count) return false;
  limit.rlim_cur = count;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The flood's sources: more than one address, since each may hold only a share of the console's
// places; the browser comes from 127.0.0.1.
std::vector<std::string> floodSources() {
  std::vector<std::string> sources;
  for (int i = 2; i < 10; ++i) sources.push_back("127.0.0." + std::to_string(i));
  return sources;
}

std::string integrityDirective(const std::string& folder) {
  return "type=0,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=CRON(* * * * *),dirfilter=\"" + folder +
         "\\*\",filefilter=\"*\",exclusions=\"\",features=16,state=1,uuid=5d0c7a4e-2f1b-4e6a-9c3d-8b7a6f5e4d3c";
}

// Integrity lines of rsyslog that report the action for the file.
std::size_t integrityLines(const test::Rsyslog& rsyslog, const std::string& action, const std::string& file) {
  const auto lines = rsyslog.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("FIMLog") != std::string::npos && line.find("\t" + action + "\t") != std::string::npos &&
           line.find(file) != std::string::npos;
  }));
}

TEST(ConsoleFloodTest, ModulesCarryOnAndABrowserLogsInWhileSilentConnectionsFloodTheConsole) {
  if (!allowDescriptors(FLOOD_CONNECTIONS + 512)) {
    GTEST_SKIP() << "the hard limit of descriptors is too low for the flood";
  }
  test::Rsyslog rsyslog(test::Rsyslog::TCP);
  ASSERT_TRUE(rsyslog.ready());
  AgentHost host;
  const unsigned short port = test::freeLoopbackPort();
  const LogFolder logs(host, "App");
  logs.append("app.log", "");
  const std::filesystem::path watched = host.driveC() / "Watched";
  std::filesystem::create_directories(watched);
  test::writeFile(watched / "guarded.txt", "first");
  ASSERT_TRUE(sendsLogEventsTo(host, rsyslog.port()));
  ASSERT_TRUE(host.setLocal({{"Log", "Log1", "sz", logWatchDirective(logs.windowsPath(), "app.log", "app")},
                             {"FIM", "FIM1", "sz", integrityDirective("C:\\Watched")},
                             {"Remote", "Allow", "dword", "1"},
                             {"Remote", "WebPort", "dword", std::to_string(port)},
                             {"Remote", "AccessKey", "dword", "1"},
                             {"Remote", "AccessKeyAuth", "sz", PasswordAuth(FLOOD_PASSWORD).toString()}}));
  std::optional<AgentProcess> agent;
  {
    const ChildDescriptorLimit limit(AGENT_DESCRIPTORS);
    agent.emplace(host, std::vector<std::string>{"-c"}, FLOOD_TIME_SCALE);
  }
  ASSERT_TRUE(agent->waitForLog("One or more destinations have become available.")) << agent->log();
  // A browser of its own for each login: the login page, the form posted (one password check)
  // and the status page. What curl measured of each connection, or nothing when it did not get in.
  auto logIn = [port]() -> std::optional<std::string> {
    test::TemporaryDirectory jar;
    const ConsoleClient browser(jar, port);
    if (browser.logIn("velun", FLOOD_PASSWORD) != "/") return std::nullopt;
    if (statusLine(browser.request("/status").out) != "HTTP/1.0 200 OK") return std::nullopt;
    std::string shown;
    for (const auto& served : browser.served()) {
      shown += " " + std::to_string(served.secured) + " s (" + std::to_string(served.answered) + " s to the reply)";
    }
    return shown;
  };
  {
    test::TemporaryDirectory jar;
    ASSERT_TRUE(ConsoleClient(jar, port).answers(20s)) << agent->log();
  }
  const std::optional<std::string> quiet = logIn();
  ASSERT_TRUE(quiet.has_value()) << agent->log();
  // The first scan is the baseline; the first line shows the file is followed.
  ASSERT_TRUE(test::waitUntil([&] { return integrityLines(rsyslog, "NEW", "guarded.txt") == 1; }, 40s)) << agent->log();
  logs.appendNumbered("app.log", 1, 1);
  ASSERT_TRUE(test::waitUntil([&] { return numberedReceived(rsyslog) == 1; }, 10s)) << agent->log();

  long written = 1;
  const std::size_t quietDescriptors = test::usageOf(agent->pid()).descriptors;
  {
    test::ConsoleFlood flood(port, test::ConsoleFlood::Step::Silent, floodSources(), FLOOD_CONNECTIONS);
    ASSERT_TRUE(test::waitUntil([&] { return flood.opened() >= FLOOD_CONNECTIONS; }, 20s));
    // Long enough for the console to have taken what it would take, and for a deadline to pass.
    std::this_thread::sleep_for(1s);
    // The console holds no more than its places (and the agent's own files stay open).
    EXPECT_LE(test::usageOf(agent->pid()).descriptors, quietDescriptors + test::consolePlaces() + 64);

    // A console that let the flood hold every place would not let the login in at all: each of
    // its connections would wait behind the flood's in the kernel's queue until curl gave up.
    // How long the login takes is the attack suites' to bound, with the console's own deadlines;
    // here they are a fifth as long, and a busy machine that holds the acceptor back a moment
    // makes a connection wait about as long as a place would, so the time cannot tell the two
    // apart. It is shown beside the quiet login's.
    const std::optional<std::string> flooded = logIn();
    ASSERT_TRUE(flooded.has_value()) << "no login during the flood\n" << agent->log();
    std::cout << "[ served   ] connection to TLS session set up, quiet:" << *quiet << "\n"
              << "[ served   ] and during the flood:" << *flooded << "\n";

    test::writeFile(watched / "guarded.txt", "second");
    for (int burst = 0; burst < 10; ++burst) {
      logs.appendNumbered("app.log", written + 1, written + 5);
      written += 5;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(test::waitUntil([&] { return numberedReceived(rsyslog) >= static_cast<std::size_t>(written); }, 20s))
        << "lines written during the flood: " << sequenceReceived(rsyslog, 1, written).describe();
    EXPECT_TRUE(test::waitUntil([&] { return integrityLines(rsyslog, "CHANGE", "guarded.txt") == 1; }, 40s))
        << "a change made during the flood";
    EXPECT_GT(flood.closedByConsole(), 0u) << "the console closes silent connections";
  }
  EXPECT_TRUE(receivedExactlyOnce(rsyslog, 1, written));
  EXPECT_EQ(agent->log().find("unable to open database file"), std::string::npos) << agent->log();
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();
}

}  // namespace
}  // namespace Velun::e2e
