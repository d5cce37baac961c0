#include "platform/system.h"

#include <optional>

#include "platform/win_system.h"

namespace Velun {

namespace {

// The first adapter (of the list with every address examined) that has an address, and is
// static when asked: DHCP known to be off, an unknown state does not count.
std::optional<NetworkAdapter> firstWithAddress(System& system, bool staticOnly) {
  for (NetworkAdapter& adapter : system.getNetworkAdapters(true)) {
    if (adapter.addresses.empty()) continue;
    if (staticOnly && !static_cast<bool>(!adapter.dhcp)) continue;
    return std::move(adapter);
  }
  return std::nullopt;
}

std::string firstAddress(const std::optional<NetworkAdapter>& adapter) {
  return adapter ? adapter->addresses.front().to_string() : std::string();
}

std::string nameOf(const std::optional<NetworkAdapter>& adapter) { return adapter ? adapter->name : std::string(); }

}  // namespace

System& System::instance() {
  static WinSystem system;
  return system;
}

bool System::hasIpAddress() { return !getIpAddresses(true).empty(); }

std::string System::getFirstIpAddress() { return firstAddress(firstWithAddress(*this, false)); }

std::string System::getFirstAdapterName() { return nameOf(firstWithAddress(*this, false)); }

std::string System::getFirstStaticIpAddress() { return firstAddress(firstWithAddress(*this, true)); }

std::string System::getFirstStaticAdapterName() { return nameOf(firstWithAddress(*this, true)); }

std::string getFullyQualifiedHostName() { return System::instance().getFullyQualifiedName(); }

}  // namespace Velun
