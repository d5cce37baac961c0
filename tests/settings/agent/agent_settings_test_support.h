// Helpers of the agent settings tests: a host whose adapters and names the test chooses, and a
// Windows settings object over sources in memory.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/property_tree/ptree.hpp>

#include "constants/settings_names.h"
#include "platform/network_adapter.h"
#include "platform/win_system.h"
#include "settings/store/ptree_source.h"
#include "settings/agent/windows_agent_configuration.h"
#include "../store/settings_test_support.h"

namespace Velun::test {

// The simulated host with adapters, names and hardware addresses of the test's choosing.
class FakeSystem : public WinSystem {
 public:
  struct Adapter {
    std::string name;
    bool dhcp;
    std::vector<std::string> addresses;
  };

  std::string getFullyQualifiedName() override { return fullyQualifiedName; }
  std::vector<std::string> getMacAddresses() override { return macAddresses; }
  std::vector<boost::asio::ip::address> getIpAddresses(bool /*all*/) override {
    observe();
    std::vector<boost::asio::ip::address> addresses;
    for (const auto& adapter : adapters) {
      for (const auto& address : adapter.addresses) addresses.push_back(boost::asio::ip::make_address(address));
    }
    return addresses;
  }
  std::vector<NetworkAdapter> getNetworkAdapters(bool /*all*/) override {
    observe();
    std::vector<NetworkAdapter> list;
    for (const auto& adapter : adapters) {
      if (adapter.addresses.empty()) continue;
      NetworkAdapter record;
      record.name = adapter.name;
      record.description = adapter.name;
      record.dhcp = adapter.dhcp;
      for (const auto& address : adapter.addresses) record.addresses.push_back(boost::asio::ip::make_address_v4(address));
      list.push_back(record);
    }
    return list;
  }

  std::vector<Adapter> adapters;
  std::string fullyQualifiedName = "agent.example.test";
  std::vector<std::string> macAddresses = {"00-1a-2b-3c-4d-5e"};
  // Called on every address query (tests check which locks are held then).
  std::function<void()> onQuery;
  std::atomic<int> queries{0};

 private:
  void observe() {
    ++queries;
    if (onQuery) onQuery();
  }
};

inline const std::string ADAPTER_A = "{11111111-2222-3333-4444-555555555555}";
inline const std::string ADAPTER_B = "{66666666-7777-8888-9999-AAAAAAAAAAAA}";

// The Windows settings with a local source (writable) and optional policy sources, in memory.
struct WindowsAgent {
  explicit WindowsAgent(boost::property_tree::ptree local = {}) : lr(local, "LR") {
    system.adapters = {{ADAPTER_A, false, {"10.0.0.5"}}};
    settings = std::make_unique<WindowsAgentConfiguration>(&system);
  }
  void registerSources() {
    settings->addSource(1, &remote, SOURCE_REMOTE, 0);
    settings->addSource(2, &sgp, SOURCE_SGP, 0);
    settings->addSource(3, &agp, SOURCE_AGP, 0);
    settings->addSource(4, &lr, SOURCE_LR, 0);
  }
  bool load() {
    if (!registered) registerSources();
    registered = true;
    return settings->load();
  }

  FakeSystem system;
  PTreeSource remote{{}, "Remote", 0};
  PTreeSource sgp{{}, "SGP", 0};
  PTreeSource agp{{}, "AGP", 0};
  PTreeSource lr;
  std::unique_ptr<WindowsAgentConfiguration> settings;
  bool registered = false;
};

inline std::string treeValue(const boost::property_tree::ptree& tree, const std::string& section,
                             const std::string& key) {
  return tree.get<std::string>(settingsPath(makeSettingsPath(section, key)), "<missing>");
}

}  // namespace Velun::test
