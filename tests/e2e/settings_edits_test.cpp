// The local key as an operator edits it while the agent runs: the console's "Apply Configuration
// & Restart Service" writes the console's own changes and leaves the values written with
// velun-host meanwhile, a value that fails its check is reported and left in the key as the
// operator wrote it, an entry the agent cannot use (a destination, a port, an integrity or log
// directive) is left out and keeps its number, a removal on the console closes the gap it
// leaves, the management console's registration and applied configuration write their own
// values alone, and an agent that wrote its own defaults finds nothing to warn about.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../remote/console_standin.h"
#include "../support/test_pki.h"
#include "../web/agent/page_nonce.h"
#include "agent_harness.h"
#include "console_client.h"
#include "logwatch_support.h"
#include "road_records.h"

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
// restart page; the destination page seen before it when asked for, and posted with the given
// fields first when there are any.
void applyInTheConsole(AgentProcess& agent, unsigned short port, const std::string& password,
                       std::string* destinationPage = nullptr, const std::vector<std::string>& networkPost = {}) {
  test::TemporaryDirectory jar;
  const ConsoleClient console(jar, port);
  ASSERT_TRUE(console.answers(20s)) << agent.log();
  if (!password.empty()) {
    ASSERT_TRUE(console.login(password)) << agent.log();
  }
  const std::string page = destinationPage != nullptr || !networkPost.empty() ? console.request("/network").out : "";
  if (destinationPage != nullptr) *destinationPage = page;
  if (!networkPost.empty()) {
    const std::string nonce = test::formPageNonce(page);
    ASSERT_FALSE(nonce.empty());
    std::vector<std::string> form{"nonce=" + nonce};
    form.insert(form.end(), networkPost.begin(), networkPost.end());
    const auto posted = console.request("/network", form);
    ASSERT_EQ(headerOf(posted.out, "Location"), "/network") << posted.out;
  }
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
  ASSERT_NO_FATAL_FAILURE(applyInTheConsole(
      agent, port, EDITS_CONSOLE_PASSWORD, nullptr,
      {"RateLimit=4321", "NetworkOutput1_DNSNAME=127.0.0.1", "NetworkOutput1_PORT=6161", "NetworkOutput1_PROTOCOL=UDP",
       "NetworkOutput1_FORMAT=VELUN", "NetworkOutput1_DELIMITER=|"}));
  ASSERT_TRUE(agent.waitForLog("All changes have been applied to the running system")) << agent.log();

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
                             {"Network", "Destination1Format", "dword", "70000"},
                             {"Network", "Destination1SocketType", "sz", "TCP"}}));
  AgentProcess agent(host, {"-c"});
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  const std::string log = agent.log();
  EXPECT_GE(linesWithAll(log, {"[warning]", "Network.Destination1Format : ",
                               "reverting to default 0 instead of the value \"70000\""}),
            1u)
      << log;
  EXPECT_GE(linesWithAll(log, {"[warning]", "Network.Destination1SocketType : ",
                               "reverting to default 0 instead of the value \"TCP\""}),
            1u)
      << log;
  // The first start's save and the stop's leave the key as the operator wrote it.
  EXPECT_EQ(storedValue(host, "Network", "Destination1Format"), "70000\n");
  EXPECT_EQ(storedValue(host, "Network", "Destination1SocketType"), "TCP\n");
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(storedValue(host, "Network", "Destination1Format"), "70000\n");
  EXPECT_EQ(storedValue(host, "Network", "Destination1SocketType"), "TCP\n");
}

// A port out of range, or stored as another registry type, leaves its destination out with one
// WARNING that names key, value and why: nothing goes to a port nobody chose (the default one is
// the agent's own console), and the registry keeps the value. The destinations after it deliver.
TEST(SettingsEdits, ADestinationWhosePortIsInvalidIsLeftOutAndNothingIsSentForIt) {
  AgentHost host;
  LineCollector collector(0, 0, LineCollector::KEEPS_UP_BUFFER);
  auto values = AgentHost::destinationValues(1, 5514, 1, 0);
  values[1].data = "70000";
  for (auto&& value : AgentHost::destinationValues(2, 5515, 1, 0)) values.push_back(value);
  values[5].type = "qword";
  for (auto&& value : AgentHost::destinationValues(3, collector.port(), 1, 0)) values.push_back(value);
  values.push_back({"Config", "HeartBeat", "dword", "1"});
  ASSERT_TRUE(host.setLocal(values));
  const auto before = listedLocalKey(host);
  AgentProcess agent(host, {"-c"}, 0.01);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  // The notice that heartbeats are on goes to every destination that runs.
  ASSERT_TRUE(test::waitUntil([&] { return collector.lineCount() > 0; }, 30s)) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  const std::string log = agent.log();
  EXPECT_EQ(linesWithAll(log, {"[warning]", "Network.Destination1Port : ", "destination 1 is left out",
                               "the value \"70000\""}),
            1u)
      << log;
  EXPECT_EQ(linesWithAll(log, {"[warning]", "Network.Destination2Port : ", "destination 2 is left out",
                               "a REG_QWORD value (a REG_DWORD is expected)"}),
            1u)
      << log;
  EXPECT_EQ(log.find(":6161:TCP"), std::string::npos) << log;
  EXPECT_EQ(log.find(":70000"), std::string::npos) << log;
  EXPECT_EQ(log.find("127.0.0.1:5515"), std::string::npos) << log;
  EXPECT_EQ(joinedLines(lostLines(before, listedLocalKey(host))), "");
}

// Integrity directives the agent cannot use (their schedule cannot be read) before valid ones,
// and a log directive it cannot read before a valid one: each unusable one is left out, said
// once per start, and the registry keeps every directive under its own number through a start,
// an Apply, the periodic settings checks and a stop. The valid directives run, and no check finds
// a change that nobody made.
TEST(SettingsEdits, DirectivesTheAgentCannotUseKeepTheirNumbersAndNoCheckFindsAChange) {
  AgentHost host;
  const unsigned short port = test::freeLoopbackPort();
  ASSERT_TRUE(host.setConsole(port, EDITS_CONSOLE_PASSWORD));
  LineCollector collector(0, 0, LineCollector::KEEPS_UP_BUFFER);
  LogFolder watched(host, "Watched");
  LogFolder logs(host, "App");
  const std::string watchedKey = "HKLM\\SOFTWARE\\SettingsEditsRim\\Sub";
  // The texts as the agent writes them (it writes a valid directive back in its own form).
  const auto fim = [&](const std::string& schedule, char digit) {
    return "type=0,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=" + schedule + ",dirfilter=\"" +
           watched.windowsPath() + "\\*\",filefilter=\"*\",exclusions=\"\",features=80,state=1,uuid=6f1c2a0e-3b4d-4c5e-8f70-11223344556" +
           digit;
  };
  const auto rim = [](const std::string& schedule, char digit) {
    return "type=1,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=" + schedule +
           ",regrootkey=\"HKEY_LOCAL_MACHINE\",pathfilter=\"SOFTWARE\\SettingsEditsRim\\*\",inclusions=\"*\","
           "exclusions=\"\",features=16,state=1,uuid=0a9b8c7d-6e5f-4a3b-9c2d-1e0f0011223" +
           digit;
  };
  auto values = AgentHost::destinationValues(1, collector.port(), 1, 0);
  const std::vector<AgentHost::LocalValue> directives = {
      {"FIM", "FIM1", "sz", fim("CRON(99 * * * *)", '1')},
      {"FIM", "FIM2", "sz", fim("CRON(* * * * *)", '2')},
      {"RIM", "RIM1", "sz", rim("CRON(99 * * * *)", '3')},
      {"RIM", "RIM2", "sz", rim("CRON(* * * * *)", '4')},
      {"Log", "Log1", "sz", "not a directive"},
      {"Log", "Log2", "sz", logWatchDirective(logs.windowsPath(), "*.log", "6f1c2a4e-0b7d-4c3e-9a51-2d8e7f6b5c45")}};
  values.insert(values.end(), directives.begin(), directives.end());
  ASSERT_TRUE(host.setLocal(values));
  const auto before = listedLocalKey(host);
  const auto warned = [](const AgentProcess& agent, const char* key) {
    return linesWithAll(agent.log(), {"[warning]", std::string("(") + key + ": the schedule CRON(99 * * * *) is not valid"});
  };

  // A start and the console's Apply (at the console's own pace), and a stop.
  {
    AgentProcess agent(host, {"-c"});
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    ASSERT_NO_FATAL_FAILURE(applyInTheConsole(agent, port, EDITS_CONSOLE_PASSWORD));
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    // Once per start: the first and the Apply's.
    for (const char* key : {"FIM1", "RIM1"}) EXPECT_EQ(warned(agent, key), 2u) << key << "\n" << agent.log();
  }
  // A run whose settings check comes every 3 s (CheckTime 600 at this scale): the valid
  // directives find what appeared meanwhile, and no check sees a change.
  watched.append("present.txt", "content\n");
  ASSERT_EQ(host.tool({"reg", "set", watchedKey, "Present", "sz", "here"}).exitCode, 0);
  AgentProcess agent(host, {"-c"}, 0.005);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  logs.append("app.log", "edits line one\n");
  const auto received = [&](const std::string& text) {
    const auto lines = collector.lines();
    return std::any_of(lines.begin(), lines.end(), [&text](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(test::waitUntil([&] { return received("present.txt") && received("Present") && received("edits line one"); }, 30s))
      << agent.log();
  // Three checks' time.
  std::this_thread::sleep_for(9s);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(agent.countInLog("Agent Internal Reset"), 0u) << agent.log();
  for (const char* key : {"FIM1", "RIM1"}) EXPECT_EQ(warned(agent, key), 1u) << key << "\n" << agent.log();
  const auto after = listedLocalKey(host);
  EXPECT_EQ(joinedLines(lostLines(before, after)), "") << "changed or deleted; now:\n" << joinedLines(after);
  for (const auto& line : after) {
    const bool family = line.find("\\FIM] ") != std::string::npos || line.find("\\RIM] ") != std::string::npos ||
                        line.find("\\Log] ") != std::string::npos;
    EXPECT_TRUE(!family || std::find(before.begin(), before.end(), line) != before.end()) << "written: " << line;
  }
}

// Removing a destination on the console writes the family back from 1 without a gap: the entries
// after it, one the agent leaves out included, move down one number, so that a reader that stops
// at the first missing number (an older agent, an installer fed by the export) still reads them
// all; the later destination delivers under its new number.
TEST(SettingsEdits, ARemovalOnTheConsoleWritesTheFamilyBackWithoutAGap) {
  AgentHost host;
  const unsigned short port = test::freeLoopbackPort();
  ASSERT_TRUE(host.setConsole(port, EDITS_CONSOLE_PASSWORD));
  LineCollector removed(0, 0, LineCollector::KEEPS_UP_BUFFER);
  LineCollector kept(0, 0, LineCollector::KEEPS_UP_BUFFER);
  LogFolder logs(host, "App");
  auto values = AgentHost::destinationValues(1, removed.port(), 1, 0);
  values.push_back({"Network", "Destination2Host", "sz", "bad host!"});
  values.push_back({"Network", "Destination2Port", "dword", "5515"});
  for (auto&& value : AgentHost::destinationValues(3, kept.port(), 1, 0)) values.push_back(value);
  values.push_back({"Log", "Log1", "sz", logWatchDirective(logs.windowsPath(), "*.log", "6f1c2a4e-0b7d-4c3e-9a51-2d8e7f6b5c46")});
  ASSERT_TRUE(host.setLocal(values));

  AgentProcess agent(host, {"-c"});
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  // The first row (destination 1) emptied: removed.
  ASSERT_NO_FATAL_FAILURE(applyInTheConsole(agent, port, EDITS_CONSOLE_PASSWORD, nullptr, {"NetworkOutput1_DNSNAME="}));
  const std::map<std::string, std::string> expected = {
      {"Destination1Host", "bad host!\n"},
      {"Destination1Port", "5515\n"},
      {"Destination2Host", "127.0.0.1\n"},
      {"Destination2Port", std::to_string(kept.port()) + "\n"},
      {"Destination3Host", ""},
      {"Destination3Port", ""}};
  for (const auto& [key, value] : expected) EXPECT_EQ(storedValue(host, "Network", key), value) << key;
  const std::size_t removedHad = removed.lineCount();
  logs.append("app.log", "after the removal\n");
  const auto receivedAtKept = [&] {
    const auto lines = kept.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& line) { return line.find("after the removal") != std::string::npos; });
  };
  EXPECT_TRUE(test::waitUntil(receivedAtKept, 30s)) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(removed.lineCount(), removedHad) << "the removed destination gets nothing";
  for (const auto& [key, value] : expected) EXPECT_EQ(storedValue(host, "Network", key), value) << key;
  EXPECT_EQ(linesWithAll(agent.log(), {"[warning]", "Network.Destination1Host : ", "destination 1 is left out",
                                       "\"bad host!\""}),
            1u)
      << agent.log();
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
