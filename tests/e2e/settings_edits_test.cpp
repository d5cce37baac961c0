// The local key as an operator edits it while the agent runs: the console's "Apply Configuration
// & Restart Service" writes the console's own changes and leaves the values written with
// velun-host meanwhile, and a value that fails its check is reported and left in the key as the
// operator wrote it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "../web/agent/page_nonce.h"
#include "agent_harness.h"
#include "console_client.h"
#include "logwatch_support.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

const std::string EDITS_LOCAL_KEY = "HKLM\\SOFTWARE\\Kovarent\\AuditService";
constexpr const char* EDITS_CONSOLE_PASSWORD = "edits console password";

std::string storedValue(const AgentHost& host, const std::string& section, const std::string& name) {
  return host.tool({"reg", "get", EDITS_LOCAL_KEY + "\\" + section, name}).out;
}

// The lines of the agent's log that hold every one of the texts.
std::size_t linesWithAll(const std::string& log, const std::vector<std::string>& texts) {
  std::istringstream lines(log);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (const auto& text : texts) all = all && line.find(text) != std::string::npos;
    if (all) ++count;
  }
  return count;
}

TEST(SettingsEdits, TheConsolesApplyKeepsRegistryEditsMadeWhileTheAgentRuns) {
  AgentHost host;
  const unsigned short port = test::freeLoopbackPort();
  ASSERT_TRUE(host.setConsole(port, EDITS_CONSOLE_PASSWORD));
  ASSERT_TRUE(host.setLocal("Config", "AgentLog", 3u));
  LogFolder folder(host, "App");
  const std::string uuid = "6f1c2a4e-0b7d-4c3e-9a51-2d8e7f6b5c40";
  ASSERT_TRUE(host.setLocal("Log", "Log1", logWatchDirective(folder.windowsPath(), "*.log", uuid)));
  AgentProcess agent(host, {"-c"});
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  // The first start has written the defaults; the operator now edits the key.
  ASSERT_EQ(storedValue(host, "Network", "CheckTime"), "600\n");
  const std::string directive = logWatchDirective(folder.windowsPath(), "*", uuid);
  ASSERT_TRUE(host.setLocal("Network", "CheckTime", 900u));
  ASSERT_TRUE(host.setLocal("Config", "AgentLog", 8u));
  ASSERT_TRUE(host.setLocal("Log", "Log1", directive));

  // Meanwhile the console changes the rate limit and applies.
  test::TemporaryDirectory jar;
  const ConsoleClient console(jar, port);
  ASSERT_TRUE(console.answers(20s)) << agent.log();
  ASSERT_TRUE(console.login(EDITS_CONSOLE_PASSWORD)) << agent.log();
  const std::string nonce = test::formPageNonce(console.request("/network").out);
  ASSERT_FALSE(nonce.empty());
  const auto posted = console.request("/network", {"nonce=" + nonce, "RateLimit=4321", "NetworkOutput1_DNSNAME=127.0.0.1",
                                                   "NetworkOutput1_PORT=6161", "NetworkOutput1_PROTOCOL=UDP",
                                                   "NetworkOutput1_FORMAT=VELUN", "NetworkOutput1_DELIMITER=|"});
  ASSERT_EQ(headerOf(posted.out, "Location"), "/network") << posted.out;
  ASSERT_TRUE(console.restart()) << agent.log();
  ASSERT_TRUE(agent.waitForLog("All changes have been applied to the running system")) << agent.log();
  ASSERT_TRUE(test::waitUntil([&] { return agent.countInLog("Service started") >= 2; }, 30s)) << agent.log();

  EXPECT_EQ(storedValue(host, "Network", "RateLimit"), "4321\n") << "the console's change is saved";
  EXPECT_EQ(storedValue(host, "Network", "Destination1Delimiter"), "|\n");
  EXPECT_EQ(storedValue(host, "Network", "CheckTime"), "900\n");
  EXPECT_EQ(storedValue(host, "Config", "AgentLog"), "8\n");
  EXPECT_EQ(storedValue(host, "Log", "Log1"), directive + "\n");
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(storedValue(host, "Network", "CheckTime"), "900\n");
  EXPECT_EQ(storedValue(host, "Config", "AgentLog"), "8\n");
  EXPECT_EQ(storedValue(host, "Log", "Log1"), directive + "\n");
}

TEST(SettingsEdits, AValueThatFailsItsCheckIsReportedAndLeftAsTheOperatorWroteIt) {
  AgentHost host;
  ASSERT_TRUE(host.setLocal({{"Network", "Destination1Host", "sz", "127.0.0.1"},
                             {"Network", "Destination1Port", "dword", "70000"},
                             {"Network", "Destination1SocketType", "sz", "TCP"}}));
  AgentProcess agent(host, {"-c"});
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  const std::string log = agent.log();
  EXPECT_GE(linesWithAll(log, {"[warning]", "Network.Destination1Port : ",
                               "reverting to default 6161 instead of the value \"70000\""}),
            1u)
      << log;
  EXPECT_GE(linesWithAll(log, {"[warning]", "Network.Destination1SocketType : ",
                               "reverting to default 0 instead of the value \"TCP\""}),
            1u)
      << log;
  // The first start's save and the stop's leave the key as the operator wrote it.
  EXPECT_EQ(storedValue(host, "Network", "Destination1Port"), "70000\n");
  EXPECT_EQ(storedValue(host, "Network", "Destination1SocketType"), "TCP\n");
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(storedValue(host, "Network", "Destination1Port"), "70000\n");
  EXPECT_EQ(storedValue(host, "Network", "Destination1SocketType"), "TCP\n");
}

}  // namespace
}  // namespace Velun::e2e
