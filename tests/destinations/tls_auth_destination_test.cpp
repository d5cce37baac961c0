// The TLS destination with token authentication against the Python collector, which runs the
// exchange step by step and checks the agent's proof; it can also close after the first
// message, answer with garbage, stay silent, or add bytes after its reply.
#include <gtest/gtest.h>

#include <atomic>

#include "../settings/agent/agent_settings_test_support.h"
#include "../support/log_capture.h"
#include "constants/security_constants.h"
#include "destinations/diffie_hellman_message.h"
#include "destinations/ssl_auth_tcp_network_destination.h"
#include "io_thread.h"
#include "peers.h"
#include "base/timing.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// Both ends take this one key, the collector through options() and the destination through
// connect(). expectNoSecrets() searches the log for the same text, so it must not occur in
// ordinary messages.
const std::string authKey = "Collector shared key 7f3a";

class TLSAuthDestinationTest : public test::DestinationTest<SSLAuthTCPNetworkDestination, 5> {
 protected:
  // The collector gets the key, constant, IV and associated data explicitly, so a test can change
  // one side alone. closeFirst counts the connections that are closed after the first message
  // before the mode takes effect.
  static test::PythonCollector::Options options(const std::string& mode, int closeFirst = 0) {
    test::PythonCollector::Options o;
    o.mode = mode;
    o.authKey = authKey;
    o.closeFirst = closeFirst;
    o.constant = TEXT_SILENT_EXPORT_KEY_CONSTANT;
    o.iv = TEXT_AES_DEFAULT_IV;
    o.associatedData = TEXT_AES_ASSOCIATED_DATA;
    return o;
  }

  // The host is given by name, so status and log lines read "localhost" and the checks below
  // search for that.
  void connect(unsigned short port, const std::string& key = authKey, TokenExchangeSettings settings = {}) {
    make("localhost", port, NetworkConfiguration::ANY, key, settings);
  }

  // Counts any connection made so far, not a new one: a test that makes a second destination must
  // set connected back to 0 first, or this returns at once. The long limit leaves room for several
  // failed attempts with their back-offs.
  bool waitConnected() { return test::waitUntil([&] { return connected >= 1; }, 20s); }

  // No record holds the key, the derived token key or any other secret of the exchange.
  static void expectNoSecrets(const LogCapture& log) {
    // Derived from the built-in constant, so the check means something only for tests that leave
    // the constant in the settings alone.
    const std::string derived = tokenKey(authKey, TEXT_SILENT_EXPORT_KEY_CONSTANT);
    for (const auto& record : log.records()) {
      EXPECT_EQ(record.message.find(authKey), std::string::npos) << record.message;
      EXPECT_EQ(record.message.find(derived), std::string::npos) << record.message;
    }
  }
};

// The capture is declared before the destination is made, so the final check for secrets covers
// the whole exchange as well as the deliveries.
TEST_F(TLSAuthDestinationTest, AuthenticatesThenDelivers) {
  LogCapture log;
  test::PythonCollector collector(options("auth"));
  connect(collector.port());
  ASSERT_TRUE(waitConnected());
  EXPECT_TRUE(collector.waitForLog("1 AUTH OK 1024")) << "the first attempt uses the 1024-bit group";
  EXPECT_TRUE(log.contains("Authentication (1) = 0"));
  // A completed exchange leaves no failed attempts counted, so a later reconnect begins with the
  // first group again.
  EXPECT_EQ(destination->getAttemptCounter(), 0u);
  EXPECT_EQ(destination->getStatus(), "localhost:" + std::to_string(collector.port()) + ":TLS TCP:Connected:Available:1");
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    sent.push_back("authenticated event " + std::to_string(i));
    ASSERT_FALSE(thread.deliver(destination, sent.back() + "\n"));
  }
  ASSERT_TRUE(collector.waitForEvents(sent.size()));
  EXPECT_EQ(collector.events(), sent);
  expectNoSecrets(log);
}

TEST_F(TLSAuthDestinationTest, ClosedReadsWalkTheFallBacksAlternatingGroups) {
  LogCapture log;
  // Eight connections closed after the first message, then a collector that answers.
  test::PythonCollector collector(options("auth", 8));
  connect(collector.port());
  ASSERT_TRUE(waitConnected());
  ASSERT_TRUE(collector.waitForLog("9 AUTH OK 1024"));
  // Odd attempts use the 1024-bit group and even ones the legacy group: 1 gives 1024, 2 legacy, 8
  // legacy, and so the ninth, which is answered, is 1024 again.
  for (int n = 1; n <= 8; ++n) {
    EXPECT_EQ(collector.countLog(std::to_string(n) + " MESSAGE1 " + (n % 2 == 1 ? "1024" : "legacy")), 1u) << n;
  }
  // The full stop keeps the numbered lines out of this match. The eight failures add up as one
  // plain line, five numbered 2 to 6, and two "Authentication failed".
  EXPECT_EQ(log.matching("SSLAuthTCPNetworkDestination :  Failling back to legacy authentication.").size(), 1u);
  for (int n = 2; n <= 6; ++n) {
    EXPECT_TRUE(log.contains("SSLAuthTCPNetworkDestination :  Failling back to legacy authentication (" +
                             std::to_string(n) + ")"))
        << n;
  }
  EXPECT_EQ(log.matching("SSLAuthTCPNetworkDestination :  Authentication failed.").size(), 2u) << "the 7th and 8th";
  EXPECT_EQ(log.matching("Error while reading public token for host localhost").size(), 8u);
  EXPECT_EQ(destination->getAttemptCounter(), 0u);
  expectNoSecrets(log);
}

TEST_F(TLSAuthDestinationTest, UndecryptableRepliesKeepThe1024BitGroup) {
  LogCapture log;
  test::PythonCollector collector(options("garbage"));
  connect(collector.port());
  // Waits for the second first message, since only a repeat can show whether the group changed.
  // With closed reads that second attempt would be legacy.
  ASSERT_TRUE(collector.waitForLog("MESSAGE1 1024", 2, 20s));
  EXPECT_EQ(collector.countLog("MESSAGE1 legacy"), 0u) << "each reply read sets the count back";
  EXPECT_TRUE(log.contains("SSLAuthTCPNetworkDestination :  Error while decrypting public token for host localhost"));
  EXPECT_EQ(connected, 0);
  expectNoSecrets(log);
}

TEST_F(TLSAuthDestinationTest, SilentCollectorTimesOutAndTheNextAttemptSwitchesGroup) {
  LogCapture log;
  test::PythonCollector collector(options("silent"));
  connect(collector.port());
  // A reply that never comes counts like a closed read: the second attempt moves to the legacy
  // group, unlike after a reply that was read but could not be decrypted.
  ASSERT_TRUE(collector.waitForLog("2 MESSAGE1 legacy", 1, 20s));
  EXPECT_TRUE(collector.countLog("1 MESSAGE1 1024") == 1u);
  EXPECT_TRUE(log.contains("SSLAuthTCPNetworkDestination :  Authentication timeout"));
  // The read that the time-out ended comes back after the state has moved on.
  EXPECT_TRUE(log.contains("Error while reading public token for host localhost"));
  EXPECT_EQ(connected, 0);
}

TEST_F(TLSAuthDestinationTest, BytesAfterTheReplyLineAreDropped) {
  test::PythonCollector collector(options("extra"));
  connect(collector.port());
  ASSERT_TRUE(waitConnected());
  ASSERT_TRUE(collector.waitForLog("AUTH OK"));
  // Delivery after the exchange shows that the surplus bytes neither end the connection nor
  // disturb what is sent on it.
  ASSERT_FALSE(thread.deliver(destination, "after extra bytes\n"));
  ASSERT_TRUE(collector.waitForEvents(1));
}

TEST_F(TLSAuthDestinationTest, ConstantsAreSettings) {
  TokenExchangeSettings settings;
  settings.derivationConstant = std::string(64, '1');
  settings.iv = "00112233445566778899aabbccddeeff";
  settings.associatedData = "OTHER";
  {
    // First both sides hold the same changed values and must agree; then only the destination
    // holds them, and the exchange must fail at its first message.
    auto o = options("auth");
    o.constant = settings.derivationConstant;
    o.iv = settings.iv;
    o.associatedData = settings.associatedData;
    test::PythonCollector collector(o);
    connect(collector.port(), authKey, settings);
    ASSERT_TRUE(waitConnected());
    EXPECT_TRUE(collector.waitForLog("AUTH OK"));
    thread.release(destination);
  }
  // A collector with the built-in values does not understand this destination.
  test::PythonCollector collector(options("auth"));
  // The first round left this at 1 or more, which would make the last check fail whatever the
  // second destination does.
  connected = 0;
  connect(collector.port(), authKey, settings);
  ASSERT_TRUE(collector.waitForLog("FAIL first message"));
  EXPECT_EQ(connected, 0);
}

// The agent's settings give a TLS_AUTH destination the constant the silent-install export uses:
// a collector that holds that one constant authenticates the agent.
TEST_F(TLSAuthDestinationTest, TheAgentsRecordAuthenticatesWithTheExportConstant) {
  auto o = options("auth");
  o.constant = TEXT_SILENT_EXPORT_KEY_CONSTANT;
  test::PythonCollector collector(o);
  test::WindowsAgent agent(test::makeTree({{"Network", "SyslogPriority", "5"}}));
  ASSERT_TRUE(agent.load());
  DestinationConfiguration configured;
  configured.network.host = "localhost";
  configured.network.port = collector.port();
  configured.network.protocol = NetworkConfiguration::TLS_AUTH;
  configured.network.authKey = authKey;
  agent.settings->setDestinations({configured});
  // Read back from the settings instead of using the record built above, which never sets
  // tokenExchange: the values under test are the ones the settings supply.
  const NetworkConfiguration record = agent.settings->getDestinations().at(0).network;
  ASSERT_EQ(record.authKey, authKey);
  connect(collector.port(), record.authKey, record.tokenExchange);
  ASSERT_TRUE(waitConnected());
  EXPECT_TRUE(collector.waitForLog("AUTH OK"));
}

// A collector whose public value is 1 or P - 1 would make a secret that everybody knows.
TEST_F(TLSAuthDestinationTest, PublicValuesWithAKnownSecretAreRefused) {
  LogCapture log;
  test::PythonCollector collector(options("weak"));
  connect(collector.port());
  ASSERT_TRUE(collector.waitForLog("2 WEAK P-1", 1, 20s));
  // The collector logs a value when it sends it, perhaps before the destination has judged it, so
  // the second refusal is waited for too.
  ASSERT_TRUE(test::waitUntil(
      [&] { return log.matching("Invalid public token received for host localhost").size() >= 2; }, 20s));
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(collector.countLog("AUTH OK"), 0u);
}

TEST_F(TLSAuthDestinationTest, PlaceholderKeysNeverConnect) {
  test::PythonCollector collector(options("auth"));
  for (const std::string& key :
       {TEXT_TLS_AUTH_KEY_PLACEHOLDER, TEXT_CONSOLE_AUTH_KEY_PLACEHOLDER, std::string()}) {
    // A new capture for each key, so the line found below cannot be left over from the key before.
    LogCapture log;
    connect(collector.port(), key);
    EXPECT_EQ(destination->getStatus(),
              "localhost:" + std::to_string(collector.port()) + ":TLS TCP:Authentication Key Not Set:Available:0");
    EXPECT_EQ(destination->getStatusHtml(), "<span class='error'>Authentication Key Not Set</span>");
    EXPECT_TRUE(log.contains("No authentication key is configured for host localhost, not connecting"));
    EXPECT_EQ(thread.deliver(destination, "never\n"), boost::asio::error::not_connected);
    thread.release(destination);
  }
  // A connection that must not happen cannot be waited for, so a wrong attempt gets a moment to
  // show. The one collector serves all the keys, and its count covers every round.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(collector.countLog("CONNECT"), 0u);
}

}  // namespace
}  // namespace Velun
