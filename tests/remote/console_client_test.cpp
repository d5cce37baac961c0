// The console client against the console stand-in over TLS: the whole cycle with the
// configuration applied and acknowledged before the restart, the certificate policy, the failure
// paths of the configuration pull, the ping interval, requests falling due during a transfer, and
// what never reaches a log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "../support/log_capture.h"
#include "../support/sim_host.h"
#include "remote_fixture.h"
#include "base/timing.h"
#include "win/error.h"
#include "win/registry.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;
using test::ConsoleStandIn;
using test::eventually;

const std::string GROUP_ID = "22222222-3333-4444-8555-666666666666";
const std::string MASTER_ID = "33333333-4444-4555-8666-777777777777";

// A console that knows the agent once it registers and answers every pull with `config` (the
// stand-in finds it unchanged once the agent claims the version it holds): a pull that timed out
// on a loaded machine is answered alike when it goes again.
std::string consoleWith(const std::string& config, const std::string& extra = "") {
  return R"({"token": "tok-1", "nextPing": "00:05:00",
    "register": {"agentID": ")" + test::AGENT_ID + R"(", "configGroupID": ")" + GROUP_ID +
         R"(", "configGroupName": "Group A", "masterConfigID": ")" + MASTER_ID + R"("},
    "config": )" + config + extra + "}";
}

// A console that holds one master configuration for the agent.
std::string consoleBehaviour(const std::string& extra = "", int nextCallAfter = 3600, bool changed = true) {
  return consoleWith(R"({"hasConfigChanged": )" + std::string(changed ? "true" : "false") + R"(, "configGroup": {"ID": ")" + GROUP_ID + R"(", "Name": "Group A"},
      "NextCallAfter": )" + std::to_string(nextCallAfter) + R"(, "masterConfig": {"ID": ")" + MASTER_ID + R"(", "Name": "Master 1", "Version": "1.2.3"},
      "Configuration": "{\"Configuration\": {\"Config\": {\"HeartBeat\": \"7\"}}}"})",
                     extra);
}

// The routes of the requests, pulls and acknowledgements alone: pings, the reconnects a timed-out
// ping leads to and the registrations a timed-out pull leads to go on beside them.
std::vector<std::string> pullsAndAcknowledgements(std::vector<std::string> routes) {
  routes.erase(std::remove_if(routes.begin(), routes.end(),
                              [](const std::string& r) { return r != "config" && r != "acknowledge"; }),
               routes.end());
  return routes;
}

class ConsoleClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetSimHost();
    test::trustConsoleCa();
    // Transfers may take 1.75 s (of 35 s), retries come after 1.5 s (of 30 s).
    timing::setScale(0.05);
  }
  void TearDown() override {
    handler.reset();
    if (HasFailure()) {
      for (const auto& record : log.records()) std::cerr << "[" << record.channel << "] " << record.message << "\n";
    }
    timing::setScale(1.0);
  }
  void start(const ConsoleStandIn& console, const std::string& preference = "STRICT",
             std::vector<std::vector<std::string>> extra = {}) {
    // Each case starts from a clean host: an applied configuration stays in the "Remote" key.
    test::resetSimHost();
    test::trustConsoleCa();
    auto local = test::consoleSettings(console.port(), preference);
    local.insert(local.end(), extra.begin(), extra.end());
    agent = std::make_unique<test::AgentUnderTest>(local);
    handler = std::make_unique<ZorvHandler>(service, agent->settings());
    handler->start();
  }
  static std::vector<std::string> prefix(std::vector<std::string> routes, std::size_t n) {
    routes.resize(std::min(n, routes.size()));
    return routes;
  }

  test::LogCapture log;
  test::ServiceDouble service;
  std::unique_ptr<test::AgentUnderTest> agent;
  std::unique_ptr<ZorvHandler> handler;
};

TEST_F(ConsoleClientTest, RegistersAppliesAcknowledgesThenRestarts) {
  ConsoleStandIn console(test::ConsoleCertificates::get().console.certificate,
                         test::ConsoleCertificates::get().console.key);
  console.setBehaviourJson(consoleBehaviour());
  // The service restarts its components on its own thread: stop and start the same client.
  std::atomic<std::size_t> beforeRestart{0};
  std::thread serviceThread;
  service.onRestart = [&] {
    const std::size_t seen = console.requests().size();
    serviceThread = std::thread([&] {
      handler->stop();
      handler->start();
    });
    beforeRestart = seen;
  };
  start(console);
  ASSERT_TRUE(eventually([&] { return beforeRestart != 0; }));
  serviceThread.join();
  // After the restart the client pulls again.
  ASSERT_TRUE(eventually([&] {
    const auto routes = console.routes();
    return std::find(routes.begin() + static_cast<std::ptrdiff_t>(beforeRestart), routes.end(), "config") != routes.end();
  }));

  const auto requests = console.requests();
  std::vector<std::string> routes;
  for (const auto& request : requests) routes.push_back(request.route);
  const std::size_t cut = beforeRestart;
  ASSERT_GE(cut, 6u);
  const auto restart = routes.begin() + static_cast<std::ptrdiff_t>(cut);
  // Registered, then the configuration pulled, applied and acknowledged, once, before the restart.
  // A pull that timed out on a loaded machine makes the agent register again, a ping that timed out
  // connect again: those may come in between.
  EXPECT_EQ(prefix(routes, 3), (std::vector<std::string>{"version", "connect", "ping"}));
  const auto registered = std::find(routes.begin(), restart, "register");
  ASSERT_NE(registered, restart);
  EXPECT_EQ(std::vector<std::string>(restart - 2, restart), (std::vector<std::string>{"config", "acknowledge"}));
  EXPECT_LT(registered, restart - 2);
  EXPECT_EQ(std::count(routes.begin(), restart, "acknowledge"), 1);
  EXPECT_EQ(requests[0].auth, "Velun:" + test::CONSOLE_KEY);
  EXPECT_EQ(requests[2].path, "/api/v1/tok-1/" + test::AGENT_TOKEN + "/ping");
  const auto& registration = requests[static_cast<std::size_t>(registered - routes.begin())];
  EXPECT_EQ(registration.method, "POST");
  EXPECT_EQ(registration.contentTypes, (std::vector<std::string>{"application/json", "application/json"}));
  const auto& pulled = requests[cut - 2];
  EXPECT_EQ(pulled.path, "/api/v1/tok-1/" + test::AGENT_TOKEN + "/agents/" + test::AGENT_ID + "/config");
  EXPECT_NE(pulled.body.find(R"("masterConfigVersion": "0.0.0")"), std::string::npos);
  EXPECT_EQ(requests[cut - 1].body, R"({"settingErrors":[]})");
  EXPECT_EQ(service.applies, 1);
  EXPECT_EQ(service.restarts, 1);
  // After the restart the client reconnects with its token and claims the applied version.
  ASSERT_GE(requests.size(), cut + 2);
  EXPECT_EQ(requests[cut].route, "version");
  EXPECT_EQ(requests[cut + 1].route, "reconnect");
  const auto last = std::find_if(requests.rbegin(), requests.rend(), [](const auto& r) { return r.route == "config"; });
  ASSERT_NE(last, requests.rend());
  EXPECT_NE(last->body.find(R"("masterConfigVersion": "1.2.3")"), std::string::npos);

  EXPECT_EQ(test::treeValue(agent->storedRemote(), "Config", "HeartBeat"), "7");
  const auto local = agent->storedLocal();
  EXPECT_EQ(test::treeValue(local, "State", "AgentID"), test::AGENT_ID);
  EXPECT_EQ(test::treeValue(local, "State", "MasterConfigVersion"), "1.2.3");
  EXPECT_EQ(test::treeValue(local, "State", "VDEXToken"), "tok-1");
  // Neither the console key nor a token reaches the log.
  for (const auto& record : log.records()) {
    for (const std::string& secret : {test::CONSOLE_KEY, std::string("tok-1"), test::AGENT_TOKEN}) {
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
  }
}

// The client saves the values it wrote (the agent's identity at the console, the configuration
// in force) and nothing else: a value an operator changed since the agent read its settings
// keeps the operator's value.
TEST_F(ConsoleClientTest, ItsSavesKeepAnEditMadeSinceTheSettingsWereRead) {
  ConsoleStandIn console(test::ConsoleCertificates::get().console.certificate,
                         test::ConsoleCertificates::get().console.key);
  console.setBehaviourJson(consoleBehaviour());
  test::resetSimHost();
  test::trustConsoleCa();
  agent = std::make_unique<test::AgentUnderTest>(test::consoleSettings(console.port()));
  {
    win::UniqueHkey key;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, (test::LOCAL_KEY + "\\Network").c_str(), 0, nullptr, 0,
                                   win::KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
              win::ERROR_SUCCESS);
    const win::DWORD edited = 1200;
    ASSERT_EQ(win::RegSetValueExA(key.get(), "CheckTime", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&edited),
                                  sizeof edited),
              win::ERROR_SUCCESS);
  }
  handler = std::make_unique<ZorvHandler>(service, agent->settings());
  handler->start();
  ASSERT_TRUE(console.waitFor("acknowledge", 1));
  handler.reset();
  const auto local = agent->storedLocal();
  EXPECT_EQ(test::treeValue(local, "State", "AgentID"), test::AGENT_ID);
  EXPECT_EQ(test::treeValue(local, "State", "MasterConfigVersion"), "1.2.3");
  EXPECT_EQ(test::treeValue(local, "Network", "CheckTime"), "1200");
}

TEST_F(ConsoleClientTest, CertificatePolicy) {
  const auto& certificates = test::ConsoleCertificates::get();
  const struct {
    const test::TestPki::Issued* served;
    const char* preference;
    bool connects;
  } cases[] = {
      {&certificates.console, "STRICT", true},
      {&certificates.selfSigned, "STRICT", false},
      {&certificates.selfSigned, "ANY", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.preference) + (c.served == &certificates.console ? " issued" : " self-signed"));
    log.clear();
    ConsoleStandIn console(c.served->certificate, c.served->key);
    console.setBehaviourJson(consoleBehaviour());
    start(console, c.preference);
    if (c.connects) {
      EXPECT_TRUE(console.waitFor("connect"));
    } else {
      EXPECT_TRUE(eventually([&] { return log.contains("No Remote Set/Available, sleeping"); }));
      EXPECT_TRUE(log.contains("The certificate of console 127.0.0.1 was refused"));
      EXPECT_EQ(console.requests().size(), 0u);
    }
    handler.reset();
  }
}

// Whatever kept the pull from a readable reply, the client registers again, 24 s later.
TEST_F(ConsoleClientTest, EveryFailedPullRegistersAgain) {
  for (const char* failure : {R"({"status": 404, "body": "not found"})", R"({"status": 500, "body": "busy"})",
                              R"({"status": 200, "body": "not json"})", R"({"close": 1})"}) {
    SCOPED_TRACE(failure);
    log.clear();
    ConsoleStandIn console(test::ConsoleCertificates::get().console.certificate,
                           test::ConsoleCertificates::get().console.key);
    console.setBehaviourJson(consoleBehaviour(std::string(R"(, "overrides": {"config": [)") + failure + "]}"));
    start(console, "STRICT", {{"State", "AgentID", test::AGENT_ID}});
    ASSERT_TRUE(console.waitFor("config"));
    ASSERT_TRUE(eventually([&] { return console.count("register") + console.count("config") >= 2; }));
    const auto routes = console.routes();
    const auto first = std::find(routes.begin(), routes.end(), "config");
    const auto next = std::find_if(first + 1, routes.end(), [](const std::string& r) { return r == "register" || r == "config"; });
    ASSERT_NE(next, routes.end());
    EXPECT_EQ(*next, "register");
    EXPECT_TRUE(log.contains("Get config: agent is not registered, registering"));
    handler.reset();
  }
}

// The next ping is due after the seconds the console gives, but at least a second: each ping
// also pulls the configuration, and a console naming no interval (or a negative one) would have
// both go as fast as the transfers do. The floor is logged once, not at every ping.
TEST_F(ConsoleClientTest, PingIntervalIsTheConsolesButAtLeastASecond) {
  // A production second is half a second here; the transfers between two pings take well
  // below the 30 s a floor would have put between them, on a loaded machine too.
  timing::setScale(0.5);
  const std::string floorNotice = "the agent pings at most once a second";
  const struct {
    const char* interval;
    const char* trace;
    std::chrono::seconds least;
    std::size_t notices;
  } cases[] = {
      {"00:00:02", "Ping: Next Check in:2 seconds", 2s, 0},
      {"-00:05:00", "Ping: Next Check in:1 seconds", 1s, 1},
      {"00:00:00", "Ping: Next Check in:1 seconds", 1s, 1},
      {"00:00:00.250", "Ping: Next Check in:1 seconds", 1s, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    log.clear();
    ConsoleStandIn console(test::ConsoleCertificates::get().console.certificate,
                           test::ConsoleCertificates::get().console.key);
    console.setBehaviourJson(consoleBehaviour(std::string(R"(, "nextPing": ")") + c.interval + "\""));
    start(console, "STRICT", {{"State", "AgentID", test::AGENT_ID}});
    ASSERT_TRUE(console.waitFor("ping", 3, 20s));
    std::vector<double> pings;
    for (const auto& request : console.requests()) {
      if (request.route == "ping") pings.push_back(request.at);
    }
    ASSERT_GE(pings.size(), 3u);
    // Timed from the reply to the last ping, on the stand-in's own clock.
    for (std::size_t i = 1; i < 3; ++i) {
      const auto gap = std::chrono::duration<double>(pings[i] - pings[i - 1]);
      EXPECT_GE(gap, timing::scaled(c.least));
      EXPECT_LT(gap, timing::scaled(30s));
    }
    EXPECT_TRUE(log.contains(c.trace));
    EXPECT_EQ(log.matching(floorNotice).size(), c.notices);
    handler.reset();
  }
}

TEST_F(ConsoleClientTest, RequestDueDuringATransferWaitsForIt) {
  // The next ping falls due (5 s) while the registration is still answered (11 s, within the
  // 35 s transfer limit): the registration completes, then the ping goes. The scale leaves more
  // than a second of real time before the ping falls due and more than four after the answer,
  // which a loaded machine needs.
  timing::setScale(0.2);
  ConsoleStandIn console(test::ConsoleCertificates::get().console.certificate,
                         test::ConsoleCertificates::get().console.key);
  console.setBehaviourJson(consoleBehaviour(R"(, "nextPing": "00:00:05", "overrides": {"register": [{"stall": 2.2, "status": 201, "body": {"agentID": ")" +
                                            test::AGENT_ID + R"(", "configGroupID": ")" + GROUP_ID +
                                            R"(", "configGroupName": "Group A", "masterConfigID": ")" + MASTER_ID +
                                            R"("}}]})"));
  start(console);
  ASSERT_TRUE(console.waitFor("ping", 2, 20s));
  EXPECT_TRUE(log.contains("Register: Successfully registered the local client with the Server"));
  EXPECT_TRUE(log.contains("Request type 6 waits for the transfer in flight"));
  EXPECT_FALSE(log.contains("Register: Failed to connect to remote server"));
}

TEST_F(ConsoleClientTest, TokenOutsideTheUrlSafeSetIsRefused) {
  ConsoleStandIn console(test::ConsoleCertificates::get().console.certificate,
                         test::ConsoleCertificates::get().console.key);
  console.setBehaviourJson(consoleBehaviour(R"(, "token": "../x?y")"));
  start(console);
  ASSERT_TRUE(eventually([&] { return log.contains("the token holds characters outside the URL-safe set"); }));
  EXPECT_EQ(console.count("ping"), 0u);
  EXPECT_EQ(agent->settings().getVDQToken(), "");
}

// The console hears every error of an apply. A configuration stored without the values it had
// refused is in force: the components restart to run it; one refused as a whole, or not saved,
// leaves them as they are.
TEST_F(ConsoleClientTest, ApplyIsJudgedByTheImportAndAcknowledged) {
  using Outcome = test::ServiceDouble::Outcome;
  const struct {
    Outcome outcome;
    std::vector<ConfigError> errors;
    std::vector<std::uint32_t> acknowledged;
    std::string named;  // what the body says of the value that failed, when one did
    int restarts;
  } cases[] = {
      {Outcome::REFUSE, {}, {16}, "", 0},
      {Outcome::ERRORS,
       {{3, "2026-01-01T00:00:00", "Network.Destination1Port", "Value \"x\" is out of range"},
        {5, "2026-01-01T00:00:01", "", ""}},
       {3, 5},
       R"("settingErrorTime":"2026-01-01T00:00:00","settingErrorKey":"Network.Destination1Port",)"
       R"("settingErrorReason":"Value \"x\" is out of range"},{"settingErrorCode":5,"settingErrorTime":"2026-01-01T00:00:01"})",
       1},
      {Outcome::SAVE_FAILS, {}, {0}, "", 0},
  };
  for (const auto& c : cases) {
    ConsoleStandIn console(test::ConsoleCertificates::get().console.certificate,
                           test::ConsoleCertificates::get().console.key);
    console.setBehaviourJson(consoleBehaviour());
    service.outcome = c.outcome;
    service.errors = c.errors;
    service.restarts = 0;
    start(console, "STRICT", {{"State", "AgentID", test::AGENT_ID}});
    ASSERT_TRUE(console.waitFor("acknowledge"));
    const auto requests = console.requests();
    const std::string body =
        std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.route == "acknowledge"; })->body;
    EXPECT_EQ(body.rfind(R"({"settingErrors":[{"settingErrorCode":)" + std::to_string(c.acknowledged[0]) + ",", 0), 0u)
        << body;
    std::size_t at = 0;
    for (const std::uint32_t code : c.acknowledged) {
      at = body.find(R"("settingErrorCode":)" + std::to_string(code) + R"(,"settingErrorTime":")", at);
      EXPECT_NE(at, std::string::npos) << body;
    }
    if (!c.named.empty()) {
      EXPECT_NE(body.find(c.named), std::string::npos) << body;
    } else {
      EXPECT_EQ(body.find("settingErrorKey"), std::string::npos) << body;
    }
    if (c.restarts != 0) {
      EXPECT_TRUE(eventually([&] { return service.restarts == c.restarts; }));
    } else {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(service.restarts, c.restarts);
    handler.reset();
  }
}

// A configuration stored without the values it had refused is the one in force, as its
// acknowledgement says: the agent claims its version, so the console that pulls every second
// does not send it again, and the agent neither imports it again nor says its refusals again.
TEST_F(ConsoleClientTest, APartlyRefusedConfigurationIsTakenOnce) {
  ConsoleStandIn console(test::ConsoleCertificates::get().console.certificate,
                         test::ConsoleCertificates::get().console.key);
  console.setBehaviourJson(consoleBehaviour("", 1));
  service.outcome = test::ServiceDouble::Outcome::ERRORS;
  service.errors = {makeConfigError(3, "Network.CheckTime", "Value \"5\" is out of range")};
  start(console, "STRICT", {{"State", "AgentID", test::AGENT_ID}});
  ASSERT_TRUE(eventually([&] { return log.contains("Get config: Master config has not changed for config group"); }));
  ASSERT_TRUE(eventually([&] { return console.count("config") >= 4; }));
  handler.reset();
  EXPECT_EQ(service.applies, 1);
  EXPECT_EQ(service.restarts, 1);
  EXPECT_EQ(console.count("acknowledge"), 1u);
  EXPECT_EQ(log.matching("Some of the received configuration settings could not be applied").size(), 1u);
  EXPECT_FALSE(log.contains("Get config: failed to load the remote settings"));
  EXPECT_EQ(log.matching("Get config: loaded central config without the 1 refused value(s) the acknowledgement names").size(), 1u);
  const auto requests = console.requests();
  const auto last = std::find_if(requests.rbegin(), requests.rend(), [](const auto& r) { return r.route == "config"; });
  ASSERT_NE(last, requests.rend());
  EXPECT_NE(last->body.find(R"("masterConfigVersion": "1.2.3")"), std::string::npos) << last->body;
  EXPECT_EQ(test::treeValue(agent->storedLocal(), "State", "MasterConfigVersion"), "1.2.3");
}

// A console that sends the same refused configuration at every pull hears of each failure once:
// the list it gets does not grow with the pulls.
TEST_F(ConsoleClientTest, RefusedPullsAcknowledgeEachErrorOnce) {
  ConsoleStandIn console(test::ConsoleCertificates::get().console.certificate,
                         test::ConsoleCertificates::get().console.key);
  console.setBehaviourJson(consoleBehaviour("", 1));
  service.outcome = test::ServiceDouble::Outcome::REFUSE;
  start(console, "STRICT", {{"State", "AgentID", test::AGENT_ID}});
  ASSERT_TRUE(console.waitFor("acknowledge", 3, 20s));
  handler.reset();
  std::size_t acknowledgements = 0;
  for (const auto& request : console.requests()) {
    if (request.route != "acknowledge") continue;
    ++acknowledgements;
    EXPECT_EQ(request.body.rfind(R"({"settingErrors":[{"settingErrorCode":16,"settingErrorTime":")", 0), 0u) << request.body;
    EXPECT_EQ(request.body.find("settingErrorCode", 40), std::string::npos) << request.body;
  }
  EXPECT_GE(acknowledgements, 3u);
  EXPECT_EQ(agent->settings().getConfigErrors().size(), 1u);
  EXPECT_EQ(service.restarts, 0);
}

TEST_F(ConsoleClientTest, ConfigurationRepliesThatAreNotAppliedLeaveWhatTheyMust) {
  const std::string group = R"("configGroup": {"ID": ")" + GROUP_ID + R"(", "Name": "Group A"}, "NextCallAfter": 3600)";
  const std::string master = R"("masterConfig": {"ID": ")" + MASTER_ID + R"(", "Name": "Master 1", "Version": ")";
  const std::string configuration = R"("Configuration": "{\"Configuration\": {\"Config\": {\"HeartBeat\": \"7\"}}}")";
  const struct {
    const char* name;
    std::string reply;
    const char* log;
    std::string groupId;   // State.ConfigGroupID afterwards
    std::string masterId;  // State.MasterConfigID afterwards
    const char* status;    // in State.MasterConfigError
  } cases[] = {
      {"version 0.0.0", R"({"hasConfigChanged": true, )" + group + ", " + master + R"(0.0.0"}, )" + configuration + "}",
       "Get config: Invalid remote configuration received: invalid version for MasterConfig", GROUP_ID, MASTER_ID,
       "Retrying...."},
      {"configuration not JSON", R"({"hasConfigChanged": true, )" + group + ", " + master + R"(1.2.3"}, "Configuration": "{"})",
       "Get config: Invalid remote configuration received: ", "", "", "Retrying...."},
      {"configuration a text", R"({"hasConfigChanged": true, )" + group + ", " + master + R"(1.2.3"}, "Configuration": "{\"Configuration\": \"Config\"}"})",
       "Get config: Invalid remote configuration received: the member Configuration of the document is not an object",
       GROUP_ID, MASTER_ID, "Retrying...."},
      {"configuration a list", R"({"hasConfigChanged": true, )" + group + ", " + master + R"(1.2.3"}, "Configuration": "{\"Configuration\": []}"})",
       "Get config: Invalid remote configuration received: the member Configuration of the document is not an object",
       GROUP_ID, MASTER_ID, "Retrying...."},
      {"configuration a number", R"({"hasConfigChanged": true, )" + group + ", " + master + R"(1.2.3"}, "Configuration": "{\"Configuration\": 7}"})",
       "Get config: Invalid remote configuration received: the member Configuration of the document is not an object",
       GROUP_ID, MASTER_ID, "Retrying...."},
      {"unmanaged group", R"({"hasConfigChanged": true, "configGroup": {"ID": "2c3dcf44-c11d-4bed-af61-c7487ca23f0f", "Name": "None"}, "NextCallAfter": 3600})",
       "Agent is un-managed agent now", "2c3dcf44-c11d-4bed-af61-c7487ca23f0f", "", "ACTIVE"},
      {"unchanged in the unsettled group", R"({"hasConfigChanged": false, "configGroup": {"ID": "39839374-F83B-4C8A-889E-172B7D213BDC", "Name": "New"}, "NextCallAfter": 3600})",
       "Next RequestConfig retry in", "", "", "Retrying...."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    ConsoleStandIn console(test::ConsoleCertificates::get().console.certificate,
                           test::ConsoleCertificates::get().console.key);
    console.setBehaviourJson(consoleWith(c.reply));
    const int appliesBefore = service.applies;
    start(console, "STRICT", {{"State", "AgentID", test::AGENT_ID}});
    ASSERT_TRUE(eventually([&] { return log.contains("Next RequestConfig retry in"); }));
    EXPECT_TRUE(log.contains(c.log));
    handler.reset();
    const auto& settings = agent->settings();
    // A pull that timed out on a loaded machine makes the agent register again, and the console's
    // answer to that names its group and master configuration: what a reply leaves alone is then
    // those, not empty.
    const bool registered = console.count("register") != 0;
    const std::string groupLeft = registered ? GROUP_ID : "";
    const std::string masterLeft = registered ? MASTER_ID : "";
    EXPECT_EQ(settings.getString("State", "ConfigGroupID"), c.groupId.empty() ? groupLeft : c.groupId);
    EXPECT_EQ(settings.getString("State", "MasterConfigID"), c.masterId.empty() ? masterLeft : c.masterId);
    EXPECT_NE(settings.getString("State", "MasterConfigError").find(c.status), std::string::npos);
    EXPECT_EQ(console.count("acknowledge"), 0u);
    EXPECT_EQ(service.applies, appliesBefore);
  }
}

// A configuration document carries its agent key and the secrets encrypted under it: the trace of
// the reply gives its size, never its text, so that the agent's log never holds what opens them.
TEST_F(ConsoleClientTest, TheConfigurationReplyIsTracedByItsSizeNeverItsText) {
  const std::string documentKey = "5EC2E7" + std::string(58, 'B');
  const std::string reply = R"({"hasConfigChanged": true, "configGroup": {"ID": ")" + GROUP_ID +
                            R"(", "Name": "Group A"}, "NextCallAfter": 3600, "masterConfig": {"ID": ")" + MASTER_ID +
                            R"(", "Name": "Master 1", "Version": "1.2.3"}, "Configuration": "{\"Configuration\": {\"Config\": {\"HeartBeat\": \"7\", \"AgentKey\": \")" +
                            documentKey + R"(\"}}}"})";
  ConsoleStandIn console(test::ConsoleCertificates::get().console.certificate,
                         test::ConsoleCertificates::get().console.key);
  console.setBehaviourJson(consoleWith(reply));
  start(console, "STRICT", {{"State", "AgentID", test::AGENT_ID}});
  ASSERT_TRUE(console.waitFor("acknowledge"));
  handler.reset();
  const auto traced = log.matching("Get config: Received JSON configurations : ");
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_NE(traced.front().message.find(" bytes"), std::string::npos) << traced.front().message;
  for (const auto& record : log.records()) EXPECT_EQ(record.message.find(documentKey), std::string::npos) << record.message;
}

TEST_F(ConsoleClientTest, LostAcknowledgementGoesAgainBeforeTheNextPull) {
  ConsoleStandIn console(test::ConsoleCertificates::get().console.certificate,
                         test::ConsoleCertificates::get().console.key);
  // The console loses the first acknowledgement. It finds the configuration unchanged once the
  // agent claims the version it applied, so whatever the agent does after that comes from the one
  // configuration.
  console.setBehaviourJson(consoleBehaviour(R"(, "overrides": {"acknowledge": [{"status": 500, "body": "down"}]})", 1));
  start(console, "STRICT", {{"State", "AgentID", test::AGENT_ID}});
  ASSERT_TRUE(eventually([&] { return log.contains("Get config: Master config has not changed for config group"); }));
  EXPECT_EQ(prefix(console.routes(), 2), (std::vector<std::string>{"version", "connect"}));
  // The pull that brought the configuration (after any that timed out), its lost acknowledgement,
  // the same again, and only then the next pull.
  const auto routes = pullsAndAcknowledgements(console.routes());
  const auto lost = std::find(routes.begin(), routes.end(), "acknowledge");
  ASSERT_NE(lost, routes.end());
  ASSERT_NE(lost, routes.begin());
  EXPECT_EQ(*(lost - 1), "config");
  ASSERT_NE(lost + 1, routes.end());
  EXPECT_EQ(*(lost + 1), "acknowledge");
  EXPECT_NE(std::find(lost + 1, routes.end(), "config"), routes.end());
  EXPECT_EQ(service.applies, 1);
  EXPECT_EQ(service.restarts, 1);
}

}  // namespace
}  // namespace Velun
