// The host address the agent reports, and the wait for one that never holds the store's mutex.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "../../support/log_capture.h"
#include "agent_settings_test_support.h"
#include "base/timing.h"

namespace Velun {
namespace {

using test::ADAPTER_A;
using test::ADAPTER_B;
using test::makeTree;
using test::WindowsAgent;

TEST(AgentSettingsHost, ConfiguredAdapterAndAddressFollowTheHost) {
  // Each row gives the adapters of the host, the stored GUID and address, and then what must be
  // reported and stored after the load. A null logged means that no message is checked.
  const struct {
    const char* name;
    std::vector<test::FakeSystem::Adapter> adapters;
    const char* guid;
    const char* address;
    const char* reported;
    const char* storedGuid;
    const char* logged;
  } cases[] = {
      {"adapter holds the address", {{ADAPTER_A, false, {"10.0.0.5"}}}, ADAPTER_A.c_str(), "10.0.0.5", "10.0.0.5",
       ADAPTER_A.c_str(), nullptr},
      {"adapter has a new address", {{ADAPTER_A, true, {"10.0.0.7"}}}, ADAPTER_A.c_str(), "10.0.0.5", "10.0.0.7",
       ADAPTER_A.c_str(), nullptr},
      {"adapter is gone", {{ADAPTER_A, true, {"10.0.0.6"}}, {ADAPTER_B, false, {"10.0.0.8"}}},
       "{00000000-0000-0000-0000-000000000001}", "10.0.0.5", "10.0.0.8", ADAPTER_B.c_str(), "Using static IP: 10.0.0.8"},
      {"only DHCP adapters", {{ADAPTER_A, true, {"10.0.0.6"}}}, "{00000000-0000-0000-0000-000000000001}", "10.0.0.5",
       "10.0.0.6", ADAPTER_A.c_str(), "Using first IP: 10.0.0.6"},
  };
  for (const auto& c : cases) {
    WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"},
                                 {"Config", "UseHostIP", "1"},
                                 {"Config", "HostGUID", c.guid},
                                 {"Config", "HostIP", c.address}}));
    // The adapters must be in place before the load, because the load is what compares the stored
    // address with the host. In the third row the adapter without DHCP wins although the DHCP one
    // is listed first; the last row has no such adapter and takes the first address.
    agent.system.adapters = c.adapters;
    test::LogCapture log;
    ASSERT_TRUE(agent.load()) << c.name;
    EXPECT_EQ(agent.settings->getCachedHostIP(), c.reported) << c.name;
    EXPECT_EQ(agent.settings->getString("Config", "HostIP"), c.reported) << c.name;
    EXPECT_EQ(agent.settings->getString("Config", "HostGUID"), c.storedGuid) << c.name;
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.contains(c.logged)) << c.name;
    }
  }
}

TEST(AgentSettingsHost, ClientNameOrHostNameWithoutHostAddress) {
  for (const char* clientName : {"", "front-desk"}) {
    WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"}, {"Config", "Clientname", clientName}}));
    ASSERT_TRUE(agent.load());
    // An empty Clientname counts as not set, and the host's name takes its place.
    EXPECT_EQ(agent.settings->getCachedHostIP(), *clientName ? clientName : "agent.example.test");
    // Nothing about the host's addresses was written.
    EXPECT_EQ(agent.settings->getKeySource("Config", "HostIP"), "D");
  }
}

class HostAddressWaitTest : public ::testing::Test {
 protected:
  // The waits shrink to a thousandth, so a wait of 500 ms takes half a millisecond. The scale is
  // shared by the program, so TearDown must set it back for the tests that follow.
  void SetUp() override { timing::setScale(0.001); }
  void TearDown() override { timing::setScale(1.0); }
};

TEST_F(HostAddressWaitTest, WaitsWithoutTheStoresMutexAndKeepsTheStoredAddress) {
  WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"},
                               {"Network", "CheckTime", "600"},
                               {"Config", "UseHostIP", "1"},
                               {"Config", "HostIP", "10.9.9.9"}}));
  agent.system.adapters.clear();
  // While the agent waits, another thread can use the settings.
  bool otherThreadServed = false;
  // This runs at each address query of the load. It acts once, from the fourth query on, and only
  // when the querying thread does not hold the store's mutex.
  agent.system.onQuery = [&] {
    if (agent.settings->heldByCurrentThread() || otherThreadServed || agent.system.queries < 4) return;
    // The other thread reads a setting, which needs the mutex. If the waiting thread kept it, the
    // read could not finish and the bounded wait would report a timeout.
    auto other = std::async(std::launch::async, [&] { return agent.settings->getString("Config", "HostIP"); });
    otherThreadServed = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.load());
  // Ten waits of 500 ms would take five seconds unscaled, so this limit also shows that the waits
  // follow the timing scale.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(otherThreadServed);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(log.contains("No Host IP found. Retry " + std::to_string(i) + " in 500ms")) << i;
  }
  // The ten minutes are the CheckTime of 600 seconds given above.
  EXPECT_TRUE(log.contains("No Host IP found. Using the existing IP address in the settings. Next retry in 10 mins"));
  EXPECT_EQ(agent.settings->getCachedHostIP(), "10.9.9.9");

  // Without a stored address the host's name is reported.
  agent.settings->setString("Config", "HostIP", "");
  // The refresh goes through the wait again, still without adapters. The query hook stays
  // installed but returns at once, as it has already done its work.
  agent.settings->refreshHostIP();
  EXPECT_EQ(agent.settings->getCachedHostIP(), "agent.example.test");
}

TEST_F(HostAddressWaitTest, AnAddressThatAppearsWhileWaitingIsTaken) {
  WindowsAgent agent(makeTree({{"Network", "SyslogPriority", "5"}, {"Config", "UseHostIP", "1"}, {"Config", "HostIP", ""}}));
  agent.system.adapters.clear();
  // The first load finds no address and gives up. The adapter is made to appear later, during the
  // refresh, so that the wait is what finds it.
  ASSERT_TRUE(agent.load());
  agent.system.onQuery = [&] {
    if (agent.system.queries == 3 && agent.system.adapters.empty()) {
      agent.system.adapters = {{ADAPTER_B, false, {"10.0.0.8"}}};
    }
  };
  // The count restarts here, so the third query in the hook is the third one of the refresh and
  // not one of the load.
  agent.system.queries = 0;
  test::LogCapture log;
  agent.settings->refreshHostIP();
  // The retry number is left out of the check, as the test fixes the query that succeeds and not
  // the retry it belongs to.
  EXPECT_TRUE(log.contains("Host IP found in retry: "));
  EXPECT_EQ(agent.settings->getCachedHostIP(), "10.0.0.8");
  EXPECT_EQ(agent.settings->getString("Config", "HostGUID"), ADAPTER_B);
}

}  // namespace
}  // namespace Velun
