#include "platform/system.h"

#include "platform/win_system.h"

namespace Velun {

namespace {

const NetworkAdapter* firstWithAddress(const std::vector<NetworkAdapter>& adapters, bool staticOnly) {
  for (const NetworkAdapter& adapter : adapters) {
    if (adapter.addresses.empty()) continue;
    // Static means DHCP known to be off: an unknown state does not count.
    const bool isStatic = static_cast<bool>(!adapter.dhcp);
    if (staticOnly && !isStatic) continue;
    return &adapter;
  }
  return nullptr;
}

}  // namespace

System& System::instance() {
  static WinSystem system;
  return system;
}

bool System::hasIpAddress() { return !getIpAddresses(true).empty(); }

std::string System::getFirstIpAddress() {
  const auto adapters = getNetworkAdapters(true);
  const NetworkAdapter* adapter = firstWithAddress(adapters, false);
  return adapter ? adapter->addresses.front().to_string() : std::string();
}

std::string System::getFirstAdapterName() {
  const auto adapters = getNetworkAdapters(true);
  const NetworkAdapter* adapter = firstWithAddress(adapters, false);
  return adapter ? adapter->name : std::string();
}

std::string System::getFirstStaticIpAddress() {
  const auto adapters = getNetworkAdapters(true);
  const NetworkAdapter* adapter = firstWithAddress(adapters, true);
  return adapter ? adapter->addresses.front().to_string() : std::string();
}

std::string System::getFirstStaticAdapterName() {
  const auto adapters = getNetworkAdapters(true);
  const NetworkAdapter* adapter = firstWithAddress(adapters, true);
  return adapter ? adapter->name : std::string();
}

std::string getFullyQualifiedHostName() { return System::instance().getFullyQualifiedName(); }

}  // namespace Velun
