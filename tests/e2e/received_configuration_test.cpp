// A configuration received from the management console (its stand-in, on 127.0.0.1) as the
// agent runs it: the part it takes is in force at once, without a restart of the process, and is
// taken once, however often the console is asked; what it cannot take (a value that fails its
// check, the agent's own key, a console password in clear, a destination's value without its
// host) is named in the acknowledgement and the log and is not stored, and the agent goes on
// calling its console.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>

#include <chrono>
#include <string>

#include "../remote/console_standin.h"
#include "../support/test_pki.h"
#include "agent_harness.h"
#include "logwatch_support.h"
#include "road/road_records.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

const std::string RECEIVED_LOCAL_KEY = "HKLM\\SOFTWARE\\Kovarent\\AuditService";
const std::string RECEIVED_REMOTE_KEY = RECEIVED_LOCAL_KEY + "-Remote";

// The stand-in with a certificate for 127.0.0.1 (the agent checks it with ANY), a console that
// registers the agent and answers every pull with one master configuration, every second, until
// the agent claims its version.
class ManagingConsole {
 public:
  ManagingConsole() : certificate_(pki_.selfSigned("console", options())), console_(certificate_.certificate, certificate_.key) {}

  void holds(const boost::json::object& configuration) {
    const std::string groupId = "22222222-3333-4444-8555-666666666666";
    const std::string masterId = "33333333-4444-4555-8666-777777777777";
    boost::json::object group{{"ID", groupId}, {"Name", "Group A"}};
    boost::json::object reply{{"hasConfigChanged", true},
                              {"configGroup", group},
                              {"NextCallAfter", 1},
                              {"masterConfig", {{"ID", masterId}, {"Name", "Master 1"}, {"Version", "1.2.3"}}},
                              {"Configuration", boost::json::serialize(boost::json::object{{"Configuration", configuration}})}};
    boost::json::object behaviour{{"token", "tok-1"},
                                  {"nextPing", "00:05:00"},
                                  {"register",
                                   {{"agentID", "11111111-2222-4333-8444-555555555555"},
                                    {"configGroupID", groupId},
                                    {"configGroupName", "Group A"},
                                    {"masterConfigID", masterId}}},
                                  {"config", reply}};
    console_.setBehaviourJson(boost::json::serialize(behaviour));
  }

  // The agent's local values that make it call this console.
  std::vector<AgentHost::LocalValue> agentValues() const {
    return {{"VDQ", "VDQ1IP", "sz", "127.0.0.1"},
            {"VDQ", "VDQ1Port", "dword", std::to_string(console_.port())},
            {"VDQ", "VDQ1AuthKey", "sz", "console-key-7f3a9c"},
            {"Certificate", "DestinationCertPreferenceVDQ", "sz", "ANY"}};
  }

  test::ConsoleStandIn& standIn() { return console_; }

  // The bodies of the acknowledgements received.
  std::vector<std::string> acknowledgements() const {
    std::vector<std::string> bodies;
    for (const auto& request : console_.requests()) {
      if (request.route == "acknowledge") bodies.push_back(request.body);
    }
    return bodies;
  }

 private:
  static test::TestPki::Options options() {
    test::TestPki::Options made;
    made.subject = "/CN=localhost";
    made.subjectAltNames = "DNS:localhost,IP:127.0.0.1";
    return made;
  }

  test::TestPki pki_;
  test::TestPki::Issued certificate_;
  test::ConsoleStandIn console_;
};

std::string remoteValue(const AgentHost& host, const std::string& section, const std::string& name) {
  return host.tool({"reg", "get", RECEIVED_REMOTE_KEY + "\\" + section, name}).out;
}

// The console sends a destination and, beside it, a settings-check interval the agent refuses:
// the destination delivers without a restart of the process, the refused value is named once and
// not stored, and the console, asked every 0.2 s, does not have to send the message again.
TEST(ReceivedConfiguration, ThePartItTakesIsInForceAtOnceAndTakenOnce) {
  AgentHost host;
  LineCollector collector(0, 0, LineCollector::KEEPS_UP_BUFFER);
  ManagingConsole console;
  console.holds({{"Network",
                  {{"Destination1Host", "127.0.0.1"},
                   {"Destination1Port", std::to_string(collector.port())},
                   {"Destination1SocketType", "1"},
                   {"CheckTime", "5"}}}});
  auto values = console.agentValues();
  values.push_back({"Config", "Audit", "dword", "1"});
  values.push_back({"Objective", "Objective1", "sz", "0,4,4,4,0,1,0,0,0,0\t24\t32\t4624\t**\t0\t*\t0\t0\t*\t0\t0"});
  ASSERT_TRUE(host.setLocal(values));
  AgentProcess agent(host, {"-c"}, 0.2);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  ASSERT_TRUE(agent.waitForLog("Get config: loaded central config without the 1 refused value(s) the acknowledgement names"))
      << agent.log();
  ASSERT_TRUE(logonUntilSeen(host, "alice", [&] { return collector.lines(); })) << agent.log();
  EXPECT_TRUE(agent.running()) << "the same process delivers";
  // Pulls go on every 0.2 s; the console finds the agent holds its version.
  const std::size_t pulls = console.standIn().count("config");
  ASSERT_TRUE(console.standIn().waitFor("config", pulls + 5, 30s)) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();

  const auto acknowledged = console.acknowledgements();
  ASSERT_EQ(acknowledged.size(), 1u) << agent.log();
  EXPECT_NE(acknowledged[0].find(R"("settingErrorKey":"Network.CheckTime")"), std::string::npos) << acknowledged[0];
  const std::string log = agent.log();
  EXPECT_EQ(agent.countInLog("Some of the received configuration settings could not be applied"), 1u) << log;
  EXPECT_EQ(linesWithAll(log, {"[warning]", "Network.CheckTime"}), 1u) << log;
  EXPECT_EQ(agent.countInLog("Get config: failed to load the remote settings"), 0u) << log;
  EXPECT_EQ(remoteValue(host, "Network", "Destination1Host"), "127.0.0.1\n");
  EXPECT_EQ(remoteValue(host, "Network", "CheckTime"), "");
}

// The console sends a first log directive the log module refuses and a valid second one: the
// refused Log1 is not stored, which leaves a gap before Log2, and Log2 follows its file at once,
// without a restart of the process; the acknowledgement names Log1 alone.
TEST(ReceivedConfiguration, ASecondLogDirectiveRunsBesideARefusedFirst) {
  AgentHost host;
  test::Rsyslog rsyslog{test::Rsyslog::TCP};
  ASSERT_TRUE(rsyslog.ready());
  ASSERT_TRUE(sendsLogEventsTo(host, rsyslog.port()));
  const LogFolder app(host, "App");
  app.append("app.log", "");
  const std::string second = logWatchDirective(app.windowsPath(), "app.log", "received-second");
  ManagingConsole console;
  console.holds({{"Log", {{"Log1", mistypedDirective(logWatchDirective(app.windowsPath(), "*.log", "received-first"))},
                          {"Log2", second}}}});
  ASSERT_TRUE(host.setLocal(console.agentValues()));
  AgentProcess agent(host, {"-c"}, 0.2);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  ASSERT_TRUE(agent.waitForLog("Get config: loaded central config without the 1 refused value(s) the acknowledgement names"))
      << agent.log();
  // The directive is followed once the components have restarted with it: lines are written
  // until one arrives, then a numbered run that must arrive whole, once.
  long probe = 0;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        ++probe;
        app.appendNumbered("app.log", probe, probe, "probe");
        return numberedReceived(rsyslog, "probe ") >= 1;
      },
      30s))
      << agent.log();
  app.appendNumbered("app.log", 1, 50);
  ASSERT_TRUE(test::waitUntil([&] { return numberedReceived(rsyslog) >= 50; }, 30s))
      << sequenceReceived(rsyslog, 1, 50).describe() << agent.log();
  EXPECT_TRUE(agent.running()) << "the same process follows the file";
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_TRUE(receivedExactlyOnce(rsyslog, 1, 50));

  const auto acknowledged = console.acknowledgements();
  ASSERT_EQ(acknowledged.size(), 1u) << agent.log();
  EXPECT_NE(acknowledged[0].find(R"("settingErrorKey":"Log.Log1")"), std::string::npos) << acknowledged[0];
  EXPECT_EQ(acknowledged[0].find("Log.Log2"), std::string::npos) << acknowledged[0];
  EXPECT_EQ(remoteValue(host, "Log", "Log1"), "");
  EXPECT_EQ(remoteValue(host, "Log", "Log2"), second + "\n");
}

// What a received configuration cannot set is named to the console and not stored: the agent's
// own key (the agent goes on opening its console key and calling its console after the restart
// that puts the rest in force), a console password in clear, and a destination's port without
// its host (the destination the local key holds keeps its own).
TEST(ReceivedConfiguration, WhatItCannotSetIsNamedAndTheAgentKeepsCallingItsConsole) {
  AgentHost host;
  LineCollector collector(0, 0, LineCollector::KEEPS_UP_BUFFER);
  ManagingConsole console;
  console.holds({{"Config", {{"AgentKey", std::string(64, 'A')}, {"HeartBeat", "3"}}},
                 {"Network", {{"Destination1Port", "6514"}}},
                 {"Remote", {{"AccessKeyAuth", "a password in clear"}}}});
  auto values = console.agentValues();
  const auto destination = AgentHost::destinationValues(1, collector.port(), 1);
  values.insert(values.end(), destination.begin(), destination.end());
  ASSERT_TRUE(host.setLocal(values));
  AgentProcess agent(host, {"-c"}, 0.2);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  ASSERT_TRUE(console.standIn().waitFor("acknowledge", 1, 30s)) << agent.log();
  // The restart that puts the accepted part in force, then more calls to the console.
  ASSERT_TRUE(test::waitUntil([&] { return agent.countInLog("Service started") >= 2; }, 30s)) << agent.log();
  const std::size_t pulls = console.standIn().count("config");
  ASSERT_TRUE(console.standIn().waitFor("config", pulls + 3, 30s)) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();

  const auto acknowledged = console.acknowledgements();
  ASSERT_EQ(acknowledged.size(), 1u) << agent.log();
  for (const char* key : {"Config.AgentKey", "Network.Destination1Port", "Remote.AccessKeyAuth"}) {
    EXPECT_NE(acknowledged[0].find(std::string(R"("settingErrorKey":")") + key + "\""), std::string::npos)
        << key << "\n" << acknowledged[0];
  }
  EXPECT_EQ(acknowledged[0].find("a password in clear"), std::string::npos) << acknowledged[0];
  EXPECT_EQ(acknowledged[0].find(std::string(64, 'A')), std::string::npos) << acknowledged[0];
  const std::string log = agent.log();
  for (const char* broken : {"cannot be decrypted", "Invalid Auth key", "[error]"}) {
    EXPECT_EQ(agent.countInLog(broken), 0u) << broken << "\n" << log;
  }
  EXPECT_EQ(linesWithAll(log, {"[warning]", "Network.Destination1Port"}), 1u) << log;
  EXPECT_EQ(remoteValue(host, "Config", "HeartBeat"), "3\n");
  for (const auto& [section, name] : {std::pair<std::string, std::string>{"Config", "AgentKey"},
                                      {"Network", "Destination1Port"},
                                      {"Remote", "AccessKeyAuth"}}) {
    EXPECT_EQ(remoteValue(host, section, name), "") << section << "." << name;
  }
}

}  // namespace
}  // namespace Velun::e2e
