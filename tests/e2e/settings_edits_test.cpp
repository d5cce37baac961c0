// The local key as an operator edits it while the agent runs: the console's "Apply Configuration
// & Restart Service" writes the console's own changes and leaves the values written with
// velun-host meanwhile, a value that fails its check is reported and left in the key as the
// operator wrote it, an entry the agent cannot use (a destination, a port, an integrity or log
// directive) is left out and keeps its number, a removal on the console closes the gap it
// leaves, the management console's registration and applied configuration write their own
// values alone, and an agent that wrote its own defaults finds nothing to warn about. What an
// entry left out owns (an integrity directive's baseline, a destination's queued records) is kept
// until it is mended, through a restart and through the settings checks of a run, and moves with
// the entry when a removal on the console renumbers it; a socket type written as text sends
// nothing; directives in another valid form keep their text; and the management console hears
// of a directive the agent refuses.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../remote/console_standin.h"
#include "../support/test_pki.h"
#include "../web/agent/page_nonce.h"
#include "agent_harness.h"
#include "console_client.h"
#include "local_key_listing.h"
#include "logwatch_support.h"
#include "road/road_records.h"
#include "sequence_check.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

const std::string EDITS_LOCAL_KEY = "HKLM\\SOFTWARE\\Kovarent\\AuditService";
constexpr const char* EDITS_CONSOLE_PASSWORD = "edits console password";

std::string storedValue(const AgentHost& host, const std::string& section, const std::string& name) {
  return host.tool({"reg", "get", EDITS_LOCAL_KEY + "\\" + section, name}).out;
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
                             {"Network", "Destination2Host", "sz", "127.0.0.1"},
                             {"Network", "Destination2SocketType", "sz", "TCP"}}));
  AgentProcess agent(host, {"-c"});
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  const std::string log = agent.log();
  EXPECT_EQ(linesWithAll(log, {"[warning]", "Network.Destination1Format : ",
                               "reverting to default 0 instead of the value \"70000\""}),
            1u)
      << log;
  // A socket type that is no protocol code is no guess at UDP: the destination is left out.
  EXPECT_EQ(linesWithAll(log, {"[warning]", "Network.Destination2SocketType : ", "0 UDP, 1 TCP, 2 TLS or 3 TLS_AUTH",
                               "destination 2 is left out, the value \"TCP\"", "is kept as it is"}),
            1u)
      << log;
  // The first start's save and the stop's leave the key as the operator wrote it.
  EXPECT_EQ(storedValue(host, "Network", "Destination1Format"), "70000\n");
  EXPECT_EQ(storedValue(host, "Network", "Destination2SocketType"), "TCP\n");
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(storedValue(host, "Network", "Destination1Format"), "70000\n");
  EXPECT_EQ(storedValue(host, "Network", "Destination2SocketType"), "TCP\n");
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

// The lines an integrity directive's events gave at the collector, as "ACTION name" for the
// objects under the root, in the order they came.
std::vector<std::string> integrityChanges(const std::vector<std::string>& lines, const std::string& root) {
  std::vector<std::string> changes;
  for (const auto& line : lines) {
    for (const char* action : {"NEW", "CHANGE", "DELETE"}) {
      const auto at = line.find(std::string("\t") + action + "\t");
      if (at == std::string::npos) continue;
      const auto name = line.find(root + "\\", at);
      if (name == std::string::npos) break;
      const auto begin = name + root.size() + 1;
      changes.push_back(std::string(action) + " " + line.substr(begin, line.find('\t', begin) - begin));
      break;
    }
  }
  std::sort(changes.begin(), changes.end());
  return changes;
}

// An integrity directive left out for a while (its schedule mistyped) still owns its baseline:
// when it is mended its scan reports only what changed meanwhile (CHANGE, DELETE, NEW), through
// a restart and through the settings checks of a run.
TEST(LeftOutDirectives, AnIntegrityDirectiveLeftOutForAWhileKeepsItsBaselineAndTheMendReportsWhatChanged) {
  AgentHost host;
  LineCollector collector(0, 0, LineCollector::KEEPS_UP_BUFFER);
  LogFolder watched(host, "Watched");
  for (int n = 1; n <= 5; ++n) watched.append("f" + std::to_string(n) + ".txt", "content " + std::to_string(n) + "\n");
  const auto directive = [&](const std::string& schedule) {
    return "type=0,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=" + schedule + ",dirfilter=\"" + watched.windowsPath() +
           "\\*\",filefilter=\"*\",exclusions=\"\",features=80,state=1,uuid=6f1c2a0e-3b4d-4c5e-8f70-1122334455aa";
  };
  auto values = AgentHost::destinationValues(1, collector.port(), 1, 0);
  values.push_back({"FIM", "FIM1", "sz", directive("CRON(* * * * *)")});
  ASSERT_TRUE(host.setLocal(values));
  std::uint64_t offset = 0;
  std::vector<std::string> received;
  const auto changesCome = [&](std::size_t count, AgentProcess& agent) {
    const bool came = test::waitUntil(
        [&] {
          for (auto&& line : collector.linesAfter(offset)) received.push_back(line);
          return integrityChanges(received, watched.windowsPath()).size() >= count;
        },
        30s);
    // A few more scans: nothing else is to come.
    std::this_thread::sleep_for(2s);
    for (auto&& line : collector.linesAfter(offset)) received.push_back(line);
    const auto changes = integrityChanges(received, watched.windowsPath());
    received.clear();
    EXPECT_TRUE(came) << agent.log();
    return changes;
  };
  const std::string kept = "is left out of this run: its baseline";
  // Settings checks every 3 s (CheckTime 600 at this scale), scans every 0.3 s.
  constexpr double scale = 0.005;
  {
    AgentProcess agent(host, {"-c"}, scale);
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    EXPECT_EQ(changesCome(5, agent), (std::vector<std::string>{"NEW f1.txt", "NEW f2.txt", "NEW f3.txt", "NEW f4.txt",
                                                                "NEW f5.txt"}));
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  }
  // Left out for one run while a file is added, one changed and one deleted.
  ASSERT_TRUE(host.setLocal("FIM", "FIM1", directive("CRON(99 * * * *)")));
  watched.append("f6.txt", "six\n");
  watched.append("f2.txt", "changed\n");
  std::filesystem::remove(watched.native("f3.txt"));
  {
    AgentProcess agent(host, {"-c"}, scale);
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    EXPECT_EQ(agent.countInLog(kept), 1u) << agent.log();
  }
  ASSERT_TRUE(host.setLocal("FIM", "FIM1", directive("CRON(* * * * *)")));
  AgentProcess agent(host, {"-c"}, scale);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  EXPECT_EQ(changesCome(3, agent), (std::vector<std::string>{"CHANGE f2.txt", "DELETE f3.txt", "NEW f6.txt"}));
  // Left out by a settings check while running, mended by a later one.
  ASSERT_TRUE(host.setLocal("FIM", "FIM1", directive("CRON(99 * * * *)")));
  ASSERT_TRUE(test::waitUntil([&] { return agent.countInLog(kept) == 1; }, 30s)) << agent.log();
  watched.append("f7.txt", "seven\n");
  watched.append("f1.txt", "changed\n");
  std::filesystem::remove(watched.native("f4.txt"));
  ASSERT_TRUE(host.setLocal("FIM", "FIM1", directive("CRON(* * * * *)")));
  EXPECT_EQ(changesCome(3, agent), (std::vector<std::string>{"CHANGE f1.txt", "DELETE f4.txt", "NEW f7.txt"}));
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(agent.countInLog("has no baseline yet"), 0u) << agent.log();
}

// A string's terminating NUL is no part of its text: an objective and an integrity directive
// written as REG_EXPAND_SZ (the string type of some deployment tools and policy editors) run as
// their REG_SZ twins, without a line, and so does an objective written as a REG_MULTI_SZ of one
// string; a directive written as REG_MULTI_SZ, and an objective written as a list of strings,
// are left out with one line naming their type and the type expected.
TEST(LeftOutDirectives, StringsOfAnotherTypeReadAsTheirTextOrAreNamedByTheirType) {
  AgentHost host;
  LineCollector collector(0, 0, LineCollector::KEEPS_UP_BUFFER);
  LogFolder watched(host, "Watched");
  for (int n = 1; n <= 2; ++n) watched.append("f" + std::to_string(n) + ".txt", "content\n");
  const auto logons = [](const std::string& users) {
    return "0,4,4,4,0,1,0,0,0,0\t24\t32\tLogon_Logoff\t**\t0\t" + users + "\t0\t0\t*\t0\t0";
  };
  const std::string objective = logons("*");
  const auto directive = [&](char digit) {
    return "type=0,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=CRON(* * * * *),dirfilter=\"" + watched.windowsPath() +
           "\\*\",filefilter=\"*\",exclusions=\"\",features=80,state=1,uuid=6f1c2a0e-3b4d-4c5e-8f70-11223344550" +
           digit;
  };
  auto values = AgentHost::destinationValues(1, collector.port(), 1, 0);
  values.push_back({"Objective", "Objective1", "expand_sz", logons("*alice*")});
  values.push_back({"Objective", "Objective2", "multi_sz", logons("*bob*")});
  values.push_back({"FIM", "FIM1", "expand_sz", directive('1')});
  values.push_back({"FIM", "FIM2", "multi_sz", directive('2')});
  values.push_back({"Log", "Log1", "multi_sz", logWatchDirective(watched.windowsPath(), "*.log", "u1")});
  ASSERT_TRUE(host.setLocal(values));
  ASSERT_EQ(host.tool({"reg", "set", LISTED_LOCAL_KEY + "\\Objective", "Objective3", "multi_sz", objective, objective})
                .exitCode,
            0);
  AgentProcess agent(host, {"-c"}, 0.005);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  // The objectives read from the expandable string and the multi-string of one string collect logons.
  ASSERT_TRUE(logonUntilSeen(host, "alice", [&] { return collector.lines(); })) << agent.log();
  ASSERT_TRUE(logonUntilSeen(host, "bob", [&] { return collector.lines(); })) << agent.log();
  // The directive read from the expandable string scans: its baseline reports the files.
  ASSERT_TRUE(test::waitUntil(
      [&] { return integrityChanges(collector.lines(), watched.windowsPath()).size() >= 2; }, 30s))
      << agent.log();
  EXPECT_EQ(integrityChanges(collector.lines(), watched.windowsPath()),
            (std::vector<std::string>{"NEW f1.txt", "NEW f2.txt"}));
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  const std::string log = agent.log();
  const std::string named = "a REG_MULTI_SZ value (a REG_SZ is expected)";
  for (const char* key : {"Objective.Objective3 : ", "Log.Log1 : ", "(FIM2: "}) {
    EXPECT_EQ(linesWithAll(log, {"[warning]", key, named}), 1u) << key << "\n" << log;
    EXPECT_EQ(linesWithAll(log, {"[warning]", key}), 1u) << key << "\n" << log;
  }
  for (const char* key : {"Objective1", "Objective2", "FIM1"}) {
    EXPECT_EQ(linesWithAll(log, {"[warning]", key}), 0u) << key << "\n" << log;
  }
}

// A UDP socket on a port of 127.0.0.1 that counts the datagrams that reach it.
class DatagramCounter {
 public:
  explicit DatagramCounter(unsigned short port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~DatagramCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  DatagramCounter(const DatagramCounter&) = delete;
  DatagramCounter& operator=(const DatagramCounter&) = delete;
  bool bound() const { return bound_; }
  std::size_t count() {
    char buffer[65536];
    while (::recv(fd_, buffer, sizeof(buffer), 0) >= 0) ++count_;
    return count_;
  }

 private:
  int fd_;
  bool bound_ = false;
  std::size_t count_ = 0;
};

class LeftOutDestinations : public RoadRecords {
 protected:
  // Destination 1 at `healthy`, destination 2 at a port nobody listens on: its queue keeps the
  // records, which `collector` (listening on that port later) is to get once mended.
  void twoDestinations(const LineCollector& healthy, unsigned short down) {
    auto values = AgentHost::destinationValues(1, healthy.port(), 1, 0);
    for (auto&& value : AgentHost::destinationValues(2, down, 1, 0)) values.push_back(value);
    ASSERT_TRUE(host_.setLocal(values));
  }
  bool deliveredTo(const LineCollector& collector, std::uint64_t first, std::uint64_t last) {
    return test::waitUntil([&] { return test::checkSequence(collector.lines(), "seq", first, last).complete(); }, 30s);
  }
};

// Records queued for destination 2 while its collector was down stay in its cache file through
// a start that leaves it out (a typo in its port), and reach it once the port is mended; the
// registry keeps the typo as the operator wrote it.
TEST_F(LeftOutDestinations, ADestinationLeftOutForARunGetsTheRecordsItHeldOnceMended) {
  LineCollector healthy(0, 0, LineCollector::KEEPS_UP_BUFFER);
  test::HeldPort down;
  ASSERT_NO_FATAL_FAILURE(twoDestinations(healthy, down.port()));
  {
    AgentProcess agent(host_, {"-c"}, 0.01);
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    ASSERT_TRUE(readsSecurityAt({[&healthy] { return healthy.lines(); }})) << agent.log();
    writeRecords(1, 5);
    ASSERT_TRUE(deliveredTo(healthy, 1, 5)) << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  }
  ASSERT_TRUE(host_.setLocal("Network", "Destination2Port", 70000u));
  const auto before = listedSettings(host_);
  {
    AgentProcess agent(host_, {"-c"}, 0.01);
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    writeRecords(6, 6);
    ASSERT_TRUE(deliveredTo(healthy, 1, 6)) << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    EXPECT_EQ(agent.countInLog("which is not configured now"), 0u) << agent.log();
    EXPECT_EQ(agent.countInLog("dropped"), 0u) << agent.log();
    EXPECT_EQ(agent.countInLog("of Destination2, which is left out now: kept until the entry is mended or removed"), 1u)
        << agent.log();
  }
  EXPECT_EQ(joinedLines(lostLines(before, listedSettings(host_))), "");
  down.release();
  LineCollector mended(0, 0, LineCollector::KEEPS_UP_BUFFER, down.port());
  ASSERT_TRUE(host_.setLocal("Network", "Destination2Port", static_cast<unsigned>(down.port())));
  AgentProcess agent(host_, {"-c"}, 0.01);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  EXPECT_TRUE(deliveredTo(mended, 1, 5)) << test::checkSequence(mended.lines(), "seq", 1, 5).describe() << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(agent.countInLog("dropped"), 0u) << agent.log();
}

// The same within a run: the settings check that finds the typo keeps what destination 2's queue
// held in its cache file, and the check that finds it mended gives it to the destination.
TEST_F(LeftOutDestinations, ASettingsCheckThatLeavesADestinationOutKeepsItsRecordsForTheMend) {
  LineCollector healthy(0, 0, LineCollector::KEEPS_UP_BUFFER);
  test::HeldPort down;
  ASSERT_NO_FATAL_FAILURE(twoDestinations(healthy, down.port()));
  // Settings checks every 3 s (CheckTime 600 at this scale).
  AgentProcess agent(host_, {"-c"}, 0.005);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  ASSERT_TRUE(readsSecurityAt({[&healthy] { return healthy.lines(); }})) << agent.log();
  writeRecords(1, 5);
  ASSERT_TRUE(deliveredTo(healthy, 1, 5)) << agent.log();
  ASSERT_TRUE(host_.setLocal("Network", "Destination2Port", 70000u));
  ASSERT_TRUE(test::waitUntil([&] { return agent.countInLog("which is left out now, are kept in the disk cache") == 1; },
                              30s))
      << agent.log();
  writeRecords(6, 6);
  ASSERT_TRUE(deliveredTo(healthy, 1, 6)) << agent.log();
  down.release();
  LineCollector mended(0, 0, LineCollector::KEEPS_UP_BUFFER, down.port());
  ASSERT_TRUE(host_.setLocal("Network", "Destination2Port", static_cast<unsigned>(down.port())));
  EXPECT_TRUE(deliveredTo(mended, 1, 5)) << test::checkSequence(mended.lines(), "seq", 1, 5).describe() << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(agent.countInLog("dropped"), 0u) << agent.log();
  EXPECT_EQ(agent.countInLog("which is not configured now"), 0u) << agent.log();
}

// The console's removals, in a suite of their own: they run at the console's own pace.
class LeftOutDestinationsRenumbered : public LeftOutDestinations {
 protected:
  // Destination 3 is left out (a typo in its port) with the five records its collector missed
  // in its cache file when the operator removes destination 1 on the console: it is destination
  // 2 now, destination 2 (`second_`) is destination 1 and destination 4 (`fourth_`) is
  // destination 3; both got records 1 to 6. `down_` is the port destination 3 had.
  void leaveOutDestination3AndRemoveDestination1() {
    const unsigned short consolePort = test::freeLoopbackPort();
    ASSERT_TRUE(host_.setConsole(consolePort, EDITS_CONSOLE_PASSWORD));
    LineCollector removed(0, 0, LineCollector::KEEPS_UP_BUFFER);
    auto values = AgentHost::destinationValues(1, removed.port(), 1, 0);
    for (auto&& value : AgentHost::destinationValues(2, second_.port(), 1, 0)) values.push_back(value);
    for (auto&& value : AgentHost::destinationValues(3, down_.port(), 1, 0)) values.push_back(value);
    for (auto&& value : AgentHost::destinationValues(4, fourth_.port(), 1, 0)) values.push_back(value);
    ASSERT_TRUE(host_.setLocal(values));
    {
      AgentProcess agent(host_, {"-c"}, 0.01);
      ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
      ASSERT_TRUE(readsSecurityAt({[&] { return removed.lines(); }, [&] { return second_.lines(); },
                                   [&] { return fourth_.lines(); }}))
          << agent.log();
      writeRecords(1, 5);
      ASSERT_TRUE(deliveredTo(second_, 1, 5)) << agent.log();
      ASSERT_TRUE(deliveredTo(fourth_, 1, 5)) << agent.log();
      EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    }
    ASSERT_TRUE(host_.setLocal("Network", "Destination3Port", 70000u));
    // At the console's own pace.
    AgentProcess agent(host_, {"-c"});
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    // The first row (destination 1) emptied: removed.
    ASSERT_NO_FATAL_FAILURE(
        applyInTheConsole(agent, consolePort, EDITS_CONSOLE_PASSWORD, nullptr, {"NetworkOutput1_DNSNAME="}));
    EXPECT_EQ(storedValue(host_, "Network", "Destination2Port"), "70000\n");
    EXPECT_EQ(storedValue(host_, "Network", "Destination3Port"), std::to_string(fourth_.port()) + "\n");
    writeRecords(6, 6);
    ASSERT_TRUE(deliveredTo(fourth_, 1, 6)) << agent.log();
    ASSERT_TRUE(deliveredTo(second_, 1, 6)) << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    EXPECT_EQ(agent.countInLog("which is not configured now"), 0u) << agent.log();
    EXPECT_EQ(agent.countInLog("of Destination3 names Destination2 now: a removal renumbered the entry"), 1u)
        << agent.log();
    EXPECT_EQ(agent.countInLog("of Destination2, which is left out now: kept until the entry is mended or removed"), 1u)
        << agent.log();
    EXPECT_TRUE(test::checkSequence(fourth_.lines(), "seq", 1, 6).exact())
        << test::checkSequence(fourth_.lines(), "seq", 1, 6).describe();
  }
  LineCollector second_{0, 0, LineCollector::KEEPS_UP_BUFFER};
  LineCollector fourth_{0, 0, LineCollector::KEEPS_UP_BUFFER};
  test::HeldPort down_;
};

// A removal on the console writes the family back without a gap, and an entry left out then
// moves down with the others: what was kept for it in the disk cache moves with it. Its records
// wait for the mend of destination 2 (as it is now), which gets every one of them, while the one
// that is destination 3 now gets none of them again.
TEST_F(LeftOutDestinationsRenumbered, ARemovalOnTheConsoleMovesALeftOutDestinationWithTheRecordsItHeld) {
  ASSERT_NO_FATAL_FAILURE(leaveOutDestination3AndRemoveDestination1());
  down_.release();
  LineCollector mended(0, 0, LineCollector::KEEPS_UP_BUFFER, down_.port());
  ASSERT_TRUE(host_.setLocal("Network", "Destination2Port", static_cast<unsigned>(down_.port())));
  AgentProcess agent(host_, {"-c"}, 0.01);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  EXPECT_TRUE(deliveredTo(mended, 1, 5)) << test::checkSequence(mended.lines(), "seq", 1, 5).describe() << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(agent.countInLog("dropped"), 0u) << agent.log();
  EXPECT_TRUE(test::checkSequence(mended.lines(), "seq", 1, 5).exact())
      << test::checkSequence(mended.lines(), "seq", 1, 5).describe();
  for (const auto* other : {&second_, &fourth_}) {
    EXPECT_TRUE(test::checkSequence(other->lines(), "seq", 1, 6).exact())
        << test::checkSequence(other->lines(), "seq", 1, 6).describe();
  }
}

// The entry left out and moved is then removed (its keys deleted): its file goes at the next
// start with the WARNING that counts its records, and no destination reads them, neither the
// one that holds its old number now nor any other.
TEST_F(LeftOutDestinationsRenumbered, ALeftOutDestinationMovedAndThenRemovedDropsItsRecordsWithItsWarning) {
  ASSERT_NO_FATAL_FAILURE(leaveOutDestination3AndRemoveDestination1());
  for (const char* part : {"Host", "Port", "SocketType", "Format", "Delimiter", "TLSAuthKey"}) {
    host_.tool({"reg", "delete", EDITS_LOCAL_KEY + "\\Network", std::string("Destination2") + part});
  }
  AgentProcess agent(host_, {"-c"}, 0.01);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  writeRecords(7, 7);
  ASSERT_TRUE(deliveredTo(fourth_, 1, 7)) << agent.log();
  ASSERT_TRUE(deliveredTo(second_, 1, 7)) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  // The first run's probe record and records 1 to 5.
  EXPECT_EQ(agent.countInLog("belongs to destination Network:127.0.0.1:" + std::to_string(down_.port()) +
                             ":TCP:VELUN:v0 (Destination2), which is not configured now: removing it drops its 6 "
                             "unsent event(s)"),
            1u)
      << agent.log();
  EXPECT_TRUE(test::checkSequence(fourth_.lines(), "seq", 1, 7).exact())
      << test::checkSequence(fourth_.lines(), "seq", 1, 7).describe();
  EXPECT_TRUE(test::checkSequence(second_.lines(), "seq", 1, 7).exact())
      << test::checkSequence(second_.lines(), "seq", 1, 7).describe();
}

// The same within a run, at the console's own pace: the settings reload of an Apply (the one a
// settings check that finds a change makes too) leaves destination 3 out and writes what its queue
// held to its cache file, the operator removes destination 1 on the console, and the reload that
// finds destination 2 (as it is now) mended gives it every record.
TEST_F(LeftOutDestinationsRenumbered, ARemovalWhileADestinationIsLeftOutInARunMovesWhatItsQueueHeldWithIt) {
  const unsigned short consolePort = test::freeLoopbackPort();
  ASSERT_TRUE(host_.setConsole(consolePort, EDITS_CONSOLE_PASSWORD));
  LineCollector removed(0, 0, LineCollector::KEEPS_UP_BUFFER);
  LineCollector second(0, 0, LineCollector::KEEPS_UP_BUFFER);
  test::HeldPort down;
  auto values = AgentHost::destinationValues(1, removed.port(), 1, 0);
  for (auto&& value : AgentHost::destinationValues(2, second.port(), 1, 0)) values.push_back(value);
  for (auto&& value : AgentHost::destinationValues(3, down.port(), 1, 0)) values.push_back(value);
  ASSERT_TRUE(host_.setLocal(values));
  AgentProcess agent(host_, {"-c"});
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  ASSERT_TRUE(readsSecurityAt({[&] { return removed.lines(); }, [&] { return second.lines(); }})) << agent.log();
  writeRecords(1, 5);
  ASSERT_TRUE(deliveredTo(second, 1, 5)) << agent.log();
  ASSERT_TRUE(host_.setLocal("Network", "Destination3Port", 70000u));
  ASSERT_NO_FATAL_FAILURE(applyInTheConsole(agent, consolePort, EDITS_CONSOLE_PASSWORD));
  ASSERT_EQ(agent.countInLog("of Destination3 (Network:127.0.0.1:" + std::to_string(down.port()) +
                             ":TCP:VELUN:v0), which is left out now, are kept in the disk cache"),
            1u)
      << agent.log();
  ASSERT_NO_FATAL_FAILURE(
      applyInTheConsole(agent, consolePort, EDITS_CONSOLE_PASSWORD, nullptr, {"NetworkOutput1_DNSNAME="}));
  EXPECT_EQ(storedValue(host_, "Network", "Destination2Port"), "70000\n");
  EXPECT_EQ(agent.countInLog("of Destination3 names Destination2 now: a removal renumbered the entry"), 1u) << agent.log();
  writeRecords(6, 6);
  ASSERT_TRUE(deliveredTo(second, 1, 6)) << agent.log();
  down.release();
  LineCollector mended(0, 0, LineCollector::KEEPS_UP_BUFFER, down.port());
  ASSERT_TRUE(host_.setLocal("Network", "Destination2Port", static_cast<unsigned>(down.port())));
  ASSERT_NO_FATAL_FAILURE(applyInTheConsole(agent, consolePort, EDITS_CONSOLE_PASSWORD));
  EXPECT_TRUE(deliveredTo(mended, 1, 5)) << test::checkSequence(mended.lines(), "seq", 1, 5).describe() << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(agent.countInLog("dropped"), 0u) << agent.log();
  EXPECT_EQ(agent.countInLog("which is not configured now"), 0u) << agent.log();
}

// A socket type written as text ("TCP") leaves the only destination out with one WARNING: nothing
// goes out over UDP to the collector's port, the reader says once that no destination takes the
// records (no "cache is full" for each), and once the socket type is mended every record held
// arrives over TCP.
TEST_F(LeftOutDestinations, ASocketTypeWrittenAsTextSendsNothingAndTheRecordsArriveOverTcpOnceMended) {
  LineCollector collector(0, 0, LineCollector::KEEPS_UP_BUFFER);
  DatagramCounter datagrams(collector.port());
  ASSERT_TRUE(datagrams.bound());
  auto values = AgentHost::destinationValues(1, collector.port(), 1, 0);
  for (auto& value : values) {
    if (value.name == "Destination1SocketType") value = {"Network", "Destination1SocketType", "sz", "TCP"};
  }
  ASSERT_TRUE(host_.setLocal(values));
  const auto before = listedSettings(host_);
  {
    AgentProcess agent(host_, {"-c"}, 0.01);
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    // A first start reads what comes after the reader's first read of the log, which saves where
    // it starts (whether a destination takes the records or not): on a busy machine that read
    // comes some time after "Service started".
    ASSERT_TRUE(test::waitUntil([&] { return positionSaved(); }, 30s)) << agent.log();
    writeRecords(1, 2);
    ASSERT_TRUE(agent.waitForLog("No destination takes events now")) << agent.log();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    const std::string log = agent.log();
    EXPECT_EQ(linesWithAll(log, {"[warning]", "Network.Destination1SocketType : ", "destination 1 is left out",
                                 "the value \"TCP\""}),
              1u)
        << log;
    EXPECT_EQ(agent.countInLog("[warning]"), 1u) << log;
    EXPECT_EQ(agent.countInLog("No destination takes events now"), 1u) << log;
    EXPECT_EQ(agent.countInLog("cache is full"), 0u) << log;
  }
  EXPECT_EQ(datagrams.count(), 0u);
  EXPECT_EQ(collector.lineCount(), 0u);
  EXPECT_EQ(joinedLines(lostLines(before, listedSettings(host_))), "");
  ASSERT_TRUE(host_.setLocal("Network", "Destination1SocketType", 1u));
  AgentProcess agent(host_, {"-c"}, 0.01);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  EXPECT_TRUE(deliveredTo(collector, 1, 2)) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(datagrams.count(), 0u);
}

// Valid directives in another readable form (a schedule without "CRON(", a single criticality,
// a log directive's value its type ignores) are the operator's text: two starts and the settings
// checks of a run leave the registry as it was.
TEST(SettingsEdits, DirectivesInAnotherValidFormAreNotRewrittenByStartsOrChecks) {
  AgentHost host;
  LogFolder watched(host, "Watched");
  LogFolder logs(host, "App");
  const std::vector<AgentHost::LocalValue> directives = {
      {"FIM", "FIM1", "sz",
       "type=0,alg=1,criticality=3,schedule=* * * * *,dirfilter=\"" + watched.windowsPath() +
           "\\*\",filefilter=\"*\",exclusions=\"\",features=16,state=1,uuid=6f1c2a0e-3b4d-4c5e-8f70-1122334455bb"},
      {"RIM", "RIM1", "sz",
       "type=1,alg=1,criticality=2,schedule=0 * * * *,regrootkey=\"HKEY_LOCAL_MACHINE\",pathfilter=\"SOFTWARE\\OlderForms\\*\","
       "inclusions=\"*\",exclusions=\"\",features=0,state=1,uuid=0a9b8c7d-6e5f-4a3b-9c2d-1e0f001122bb"},
      {"Log", "Log1", "sz",
       "logtype=5logval=\"ignored\"linetype=0lineval=\"1\"watchtype=0watchval=\"7\"dirfilter=\"" + logs.windowsPath() +
           "\"filefilter=\"*.log\"features=0state=1uuid=6f1c2a4e-0b7d-4c3e-9a51-2d8e7f6b5cbb"}};
  ASSERT_TRUE(host.setLocal(directives));
  const auto family = [](const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const auto& line : lines) {
      if (line.find("\\FIM] ") != std::string::npos || line.find("\\RIM] ") != std::string::npos ||
          line.find("\\Log] ") != std::string::npos) {
        kept.push_back(line);
      }
    }
    return kept;
  };
  const auto before = family(listedLocalKey(host));
  ASSERT_EQ(before.size(), 3u) << joinedLines(listedLocalKey(host));
  for (int start = 1; start <= 2; ++start) {
    AgentProcess agent(host, {"-c"}, 0.005);
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    // At least one settings check (every 3 s at this scale) in the second run.
    if (start == 2) std::this_thread::sleep_for(4s);
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    EXPECT_EQ(agent.countInLog("Agent Internal Reset"), 0u) << agent.log();
    EXPECT_EQ(joinedLines(family(listedLocalKey(host))), joinedLines(before)) << "start " << start;
  }
}

// A configuration from the management console is checked as a start checks it: an integrity
// directive whose schedule cannot run, one of another type and a log directive the module refuses
// are not stored; the acknowledgement names each value and why (the console does not believe they
// were taken), and the agent's log says each once.
TEST(SettingsEdits, TheManagementConsoleHearsOfEachDirectiveTheAgentRefusesAndNoneIsStored) {
  test::TestPki pki;
  test::TestPki::Options options;
  options.subject = "/CN=localhost";
  options.subjectAltNames = "DNS:localhost,IP:127.0.0.1";
  const auto certificate = pki.selfSigned("console", options);
  test::ConsoleStandIn console(certificate.certificate, certificate.key);
  const std::string groupId = "22222222-3333-4444-8555-666666666666";
  const std::string masterId = "33333333-4444-4555-8666-777777777777";
  const std::string registered = R"({"agentID": "11111111-2222-4333-8444-555555555555", "configGroupID": ")" + groupId +
                                 R"(", "configGroupName": "Group A", "masterConfigID": ")" + masterId + R"("})";
  const std::string unreadableSchedule =
      "type=0,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=CRON(99 * * * *),dirfilter=\"C:\\Data\\*\","
      "filefilter=\"*\",exclusions=\"\",features=80,state=1,uuid=6f1c2a0e-3b4d-4c5e-8f70-1122334455aa";
  std::string refusedWatch = logWatchDirective("C:\\Logs", "*.log", "u1");
  refusedWatch.replace(refusedWatch.find("watchval=\"1\""), 12, "watchval=\"abc\"");
  const struct {
    std::string section;
    std::string key;
    std::string value;
    std::string reason;  // the start of what the acknowledgement and the log say of it
  } refused[] = {
      {"FIM", "FIM1", unreadableSchedule, "the schedule CRON(99 * * * *) is not valid"},
      {"FIM", "FIM2", "type=5,alg=1,not a directive", "type=5 is neither a file (0) nor a registry (1) directive"},
      {"Log", "Log1", refusedWatch, "watchval \"abc\": "},
  };
  boost::json::object sections;
  for (const auto& r : refused) {
    auto& section = sections[r.section];
    if (!section.is_object()) section.emplace_object();
    section.as_object()[r.key] = r.value;
  }
  sections["Config"].emplace_object()["HeartBeat"] = "7";
  const std::string document = boost::json::serialize(boost::json::object{{"Configuration", sections}});
  console.setBehaviourJson(R"({"token": "tok-1", "nextPing": "00:05:00",
    "overrides": {"register": [{"status": 201, "body": )" + registered + R"(}]},
    "config": {"hasConfigChanged": true, "configGroup": {"ID": ")" + groupId + R"(", "Name": "Group A"},
      "NextCallAfter": 3600, "masterConfig": {"ID": ")" + masterId + R"(", "Name": "Master 1", "Version": "1.2.3"},
      "Configuration": )" + boost::json::serialize(boost::json::value(document)) + "}}");
  AgentHost host;
  ASSERT_TRUE(host.setLocal({{"VDQ", "VDQ1IP", "sz", "127.0.0.1"},
                             {"VDQ", "VDQ1Port", "dword", std::to_string(console.port())},
                             {"VDQ", "VDQ1AuthKey", "sz", "console-key-7f3a9c"},
                             {"Certificate", "DestinationCertPreferenceVDQ", "sz", "ANY"}}));
  AgentProcess agent(host, {"-c"}, 0.2);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  ASSERT_TRUE(console.waitFor("acknowledge", 1, 30s)) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  std::string body;
  for (const auto& request : console.requests()) {
    if (request.route == "acknowledge") body = request.body;
  }
  const auto errors = boost::json::parse(body).at("settingErrors").as_array();
  for (const auto& r : refused) {
    SCOPED_TRACE(r.key);
    const auto named = std::find_if(errors.begin(), errors.end(), [&](const boost::json::value& error) {
      const auto* key = error.as_object().if_contains("settingErrorKey");
      return key != nullptr && key->as_string() == r.section + "." + r.key;
    });
    ASSERT_NE(named, errors.end()) << body;
    EXPECT_EQ(std::string(named->at("settingErrorReason").as_string()).rfind(r.reason, 0), 0u) << body;
    EXPECT_TRUE(named->as_object().contains("settingErrorCode")) << body;
    EXPECT_EQ(host.tool({"reg", "get", EDITS_LOCAL_KEY + "-Remote\\" + r.section, r.key}).out, "") << "stored";
  }
  const std::string log = agent.log();
  EXPECT_EQ(linesWithAll(log, {"[warning]", "(FIM1: " + refused[0].reason}), 1u) << log;
  EXPECT_EQ(linesWithAll(log, {"[warning]", "(FIM2: " + refused[1].reason}), 1u) << log;
  EXPECT_EQ(linesWithAll(log, {"[warning]", "Log.Log1 : " + refused[2].reason, "is not stored"}), 1u) << log;
  for (const char* key : {"FIM1", "FIM2", "Log1"}) EXPECT_EQ(linesWithAll(log, {"[warning]", key}), 1u) << key << "\n" << log;
  EXPECT_EQ(host.tool({"reg", "get", EDITS_LOCAL_KEY + "-Remote\\Config", "HeartBeat"}).out, "7\n") << "the rest is stored";
}

}  // namespace
}  // namespace Velun::e2e
