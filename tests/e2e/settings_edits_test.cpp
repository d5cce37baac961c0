// The local key as an operator edits it while the agent runs: the console's "Apply Configuration
// & Restart Service" writes the console's own changes and leaves the values written with
// velun-host meanwhile, a value that fails its check is reported and left in the key as the
// operator wrote it, an entry the agent cannot use keeps its number, the management console's
// registration and applied configuration write their own values alone, and an agent that wrote
// its own defaults finds nothing to warn about.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../remote/console_standin.h"
#include "../support/test_pki.h"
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

// The local key as `velun-host reg list -r` shows it, one line per value or subkey.
std::vector<std::string> listedLocalKey(const AgentHost& host) {
  std::vector<std::string> lines;
  std::istringstream text(host.tool({"reg", "list", EDITS_LOCAL_KEY, "-r"}).out);
  std::string subkey;
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line.front() == '[') {
      subkey = line;
      continue;
    }
    lines.push_back(subkey + " " + line);
  }
  return lines;
}

// The lines of `before` that `after` lacks: values changed or deleted.
std::vector<std::string> lostLines(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> lost;
  for (const auto& line : before) {
    if (std::find(after.begin(), after.end(), line) == after.end()) lost.push_back(line);
  }
  return lost;
}

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The console's Apply, as a browser makes it: log in (unless no password is set), then the
// restart page; the destination page seen before it when asked for.
void applyInTheConsole(AgentProcess& agent, unsigned short port, const std::string& password,
                       std::string* destinationPage = nullptr) {
  test::TemporaryDirectory jar;
  const ConsoleClient console(jar, port);
  ASSERT_TRUE(console.answers(20s)) << agent.log();
  if (!password.empty()) {
    ASSERT_TRUE(console.login(password)) << agent.log();
  }
  if (destinationPage != nullptr) *destinationPage = console.request("/network").out;
  const std::size_t started = agent.countInLog("Service started");
  ASSERT_TRUE(console.restart()) << agent.log();
  ASSERT_TRUE(test::waitUntil([&] { return agent.countInLog("Service started") > started; }, 30s)) << agent.log();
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

// Everything a default agent writes it accepts again: two starts and an Apply say nothing at
// WARNING (the State values it writes empty are no mistake, nor is a console without a
// password, which answers on loopback only and says so once per start at INFO), and nothing is
// said twice. Only the console's port is set, since agents of tests side by side must not share
// the default one.
TEST(SettingsEdits, ADefaultAgentStartedTwiceAndAppliedWarnsOfNothing) {
  AgentHost host;
  ASSERT_TRUE(host.cacheOnDriveC());
  const std::string loopbackOnly = "[info] No console password is set: the web console answers on 127.0.0.1 only";
  {
    AgentProcess first(host, {"-c"});
    ASSERT_TRUE(first.waitForLog("Service started")) << first.log();
    EXPECT_EQ(first.stop(SIGTERM), 0) << first.log();
    EXPECT_EQ(first.countInLog("[warning]"), 0u) << first.log();
    EXPECT_EQ(first.countInLog(loopbackOnly), 1u) << first.log();
  }
  ASSERT_EQ(storedValue(host, "Remote", "AccessKeyAuth"), "\n") << "no password is set";
  AgentProcess second(host, {"-c"});
  ASSERT_TRUE(second.waitForLog("Service started")) << second.log();
  applyInTheConsole(second, host.consolePort(), "");
  EXPECT_EQ(second.stop(SIGTERM), 0) << second.log();
  EXPECT_EQ(second.countInLog("[warning]"), 0u) << second.log();
  EXPECT_EQ(second.countInLog(loopbackOnly), 1u) << second.log();
}

// Entries the agent cannot use are left out of the run, each with a WARNING that names its key,
// value and reason, once per start; the registry keeps every entry under its own number through
// a start, an Apply and a stop, and the entries after them still run under theirs.
TEST(SettingsEdits, EntriesTheAgentCannotUseAreLeftOutAndKeptUnderTheirNumbers) {
  AgentHost host;
  const unsigned short port = test::freeLoopbackPort();
  ASSERT_TRUE(host.setConsole(port, EDITS_CONSOLE_PASSWORD));
  const std::string longHost(300, 'c');
  const std::string outputs = "Z:" + (host.root() / "outputs").string();
  std::filesystem::create_directories(host.root() / "outputs");
  ASSERT_TRUE(host.setLocal({{"Network", "Destination1Host", "sz", longHost},
                             {"Network", "Destination1Port", "dword", "5514"},
                             {"Network", "Destination1SocketType", "dword", "1"},
                             {"Network", "Destination2Host", "sz", "127.0.0.1"},
                             {"Network", "Destination2Port", "dword", "5515"},
                             {"Network", "Destination2SocketType", "dword", "0"},
                             {"Network", "Destination2Format", "dword", "7"},
                             {"Network", "Destination2Delimiter", "sz", "|"},
                             {"Network", "Destination3Host", "sz", "127.0.0.1"},
                             {"Network", "Destination3Port", "dword", "5516"},
                             {"Network", "Destination3SocketType", "dword", "3"},
                             {"Network", "Destination3TLSAuthKey", "sz", "short"},
                             {"Network", "Destination4Host", "sz", "127.0.0.1"},
                             {"Network", "Destination4Port", "dword", "5517"},
                             {"Network", "Destination4SocketType", "dword", "0"},
                             {"Network", "FileOutput1FileName", "sz", ""},
                             {"Network", "FileOutput1Format", "dword", "7"},
                             {"Network", "FileOutput2FileName", "sz", outputs + "\\events.log"},
                             {"Network", "FileOutput2Format", "dword", "0"},
                             {"Network", "FileOutput2Delimiter", "sz", "|"}}));
  const auto before = listedLocalKey(host);

  AgentProcess agent(host, {"-c"});
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  std::string page;
  applyInTheConsole(agent, port, EDITS_CONSOLE_PASSWORD, &page);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  const std::string log = agent.log();
  const auto after = listedLocalKey(host);
  EXPECT_EQ(joinedLines(lostLines(before, after)), "") << "changed or deleted; now:\n" << joinedLines(after);
  // Nothing moved: the only family keys added are the missing defaults of the entries in use.
  for (const auto& line : after) {
    if (std::find(before.begin(), before.end(), line) != before.end()) continue;
    EXPECT_TRUE(line.find("Destination1") == std::string::npos && line.find("Destination3") == std::string::npos &&
                line.find("FileOutput1") == std::string::npos)
        << "written into an entry left out: " << line;
  }
  // Each left-out entry is named with its value and reason, once per start (two starts).
  EXPECT_EQ(linesWithAll(log, {"[warning]", "Network.Destination1Host : ", "destination 1 is left out",
                               "\"" + longHost.substr(0, 64)}),
            2u)
      << log;
  EXPECT_EQ(linesWithAll(log, {"[warning]", "Network.Destination3TLSAuthKey : ", "destination 3 is left out",
                               "the value \"****\""}),
            2u)
      << log;
  EXPECT_EQ(linesWithAll(log, {"[warning]", "Network.FileOutput1FileName : Cannot Be Empty.",
                               "file output 1 is left out"}),
            2u)
      << log;
  EXPECT_EQ(log.find("short"), std::string::npos) << "the refused key is never shown";
  // The entries after them run; the left-out ones do not.
  for (const char* used : {"\"5515\"", "\"5517\"", "events.log"}) EXPECT_NE(page.find(used), std::string::npos) << used;
  for (const char* unused : {"\"5514\"", "\"5516\""}) EXPECT_EQ(page.find(unused), std::string::npos) << unused;
}

// The management console's registration and its applied configuration save the values the
// console sent (the agent's identity at the console, the configuration in force) and nothing
// else: an operator's edit made meanwhile survives both.
TEST(SettingsEdits, TheManagementConsolesSavesKeepAnEditMadeMeanwhile) {
  test::TestPki pki;
  test::TestPki::Options options;
  options.subject = "/CN=localhost";
  options.subjectAltNames = "DNS:localhost,IP:127.0.0.1";
  const auto certificate = pki.selfSigned("console", options);
  test::ConsoleStandIn console(certificate.certificate, certificate.key);
  const std::string agentId = "11111111-2222-4333-8444-555555555555";
  const std::string groupId = "22222222-3333-4444-8555-666666666666";
  const std::string masterId = "33333333-4444-4555-8666-777777777777";
  const std::string registered = R"({"agentID": ")" + agentId + R"(", "configGroupID": ")" + groupId +
                                 R"(", "configGroupName": "Group A", "masterConfigID": ")" + masterId + R"("})";
  // The registration waits, so that the operator's edit comes first.
  console.setBehaviourJson(R"({"token": "tok-1", "nextPing": "00:05:00",
    "overrides": {"register": [{"stall": 2, "status": 201, "body": )" + registered + R"(}]},
    "config": {"hasConfigChanged": true, "configGroup": {"ID": ")" + groupId + R"(", "Name": "Group A"},
      "NextCallAfter": 3600, "masterConfig": {"ID": ")" + masterId + R"(", "Name": "Master 1", "Version": "1.2.3"},
      "Configuration": "{\"Configuration\": {\"Config\": {\"HeartBeat\": \"7\"}}}"}})");

  AgentHost host;
  ASSERT_TRUE(host.setLocal({{"VDQ", "VDQ1IP", "sz", "127.0.0.1"},
                             {"VDQ", "VDQ1Port", "dword", std::to_string(console.port())},
                             {"VDQ", "VDQ1AuthKey", "sz", "console-key-7f3a9c"},
                             {"Certificate", "DestinationCertPreferenceVDQ", "sz", "ANY"}}));
  AgentProcess agent(host, {"-c"}, 0.2);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  ASSERT_EQ(storedValue(host, "Network", "CheckTime"), "600\n");
  ASSERT_TRUE(console.waitFor("register", 1, 20s)) << agent.log();
  ASSERT_TRUE(host.setLocal("Network", "CheckTime", 1200u));
  ASSERT_TRUE(host.setLocal("Config", "AgentLog", 8u));

  ASSERT_TRUE(agent.waitForLog("Register: Successfully registered the local client with the Server")) << agent.log();
  EXPECT_EQ(storedValue(host, "State", "AgentID"), agentId + "\n") << "the registration's own values are saved";
  EXPECT_EQ(storedValue(host, "Network", "CheckTime"), "1200\n");
  ASSERT_TRUE(agent.waitForLog("Get config: Successfully loaded central config.")) << agent.log();
  ASSERT_TRUE(test::waitUntil([&] { return agent.countInLog("Service started") >= 2; }, 30s)) << agent.log();
  EXPECT_EQ(storedValue(host, "State", "MasterConfigVersion"), "1.2.3\n");
  EXPECT_EQ(storedValue(host, "Network", "CheckTime"), "1200\n");
  EXPECT_EQ(storedValue(host, "Config", "AgentLog"), "8\n");
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(storedValue(host, "Network", "CheckTime"), "1200\n");
  EXPECT_EQ(storedValue(host, "Config", "AgentLog"), "8\n");
  EXPECT_EQ(host.tool({"reg", "get", EDITS_LOCAL_KEY + "-Remote\\Config", "HeartBeat"}).out, "7\n");
}

}  // namespace
}  // namespace Velun::e2e
