// The host address every event carries: the configured one, else an adapter's, else the host's
// name. Waiting for a network address happens only without the store's mutex.
#include <cassert>
#include <chrono>
#include <thread>

#include "constants/settings_names.h"
#include "platform/network_adapter.h"
#include "platform/system.h"
#include "base/logging.h"
#include "base/timing.h"
#include "settings/agent/agent_settings.h"

namespace Velun {

namespace {

constexpr int ADDRESS_CHECKS = 10;
constexpr std::chrono::milliseconds ADDRESS_RETRY_DELAY{500};

}  // namespace

std::string AgentSettings::getCachedHostIP() const {
  Lock lock = lockStore();
  return cachedHostIP_;
}

std::string AgentSettings::getCachedHostIP(const Lock& /*lock*/) const { return cachedHostIP_; }

std::vector<NetworkAdapter> AgentSettings::getHostAddresses() const { return system().getNetworkAdapters(true); }

// Ten checks half a second apart (a scaled delay, so tests need not wait); the caller holds no
// lock of the store, so the web console and the service keep working meanwhile.
bool AgentSettings::waitForHostAddress() const {
  assert(!heldByCurrentThread());
  for (int attempt = 0; attempt < ADDRESS_CHECKS; ++attempt) {
    if (system().hasIpAddress()) {
      if (attempt > 0) VELUN_LOG("---", info) << "Host IP found in retry: " << attempt;
      return true;
    }
    VELUN_LOG("---", info) << "No Host IP found. Retry " << attempt << " in 500ms";
    std::this_thread::sleep_for(timing::scaled(ADDRESS_RETRY_DELAY));
  }
  VELUN_LOG("---", info) << "No Host IP found. Using the existing IP address in the settings. Next retry in "
                         << getDWORD(SECTION_NETWORK, KEY_CHECK_TIME) / 60 << " mins";
  return false;
}

void AgentSettings::adjustHostAdapter(const Lock& lock) {
  const auto adapters = system().getNetworkAdapters(true);
  const std::string guid = getString(lock, SECTION_CONFIG, KEY_HOST_GUID);
  const std::string address = getString(lock, SECTION_CONFIG, KEY_HOST_IP);
  bool found = false;
  bool matched = false;
  std::vector<std::string> addresses;
  for (const auto& adapter : adapters) {
    if (adapter.name != guid) continue;
    found = true;
    addresses.clear();
    for (const auto& candidate : adapter.addresses) {
      addresses.push_back(candidate.to_string());
      if (addresses.back() == address) matched = true;
    }
  }
  if (found && matched) return;
  if (found && addresses.size() == 1) {
    // The adapter keeps its role with its new address.
    setString(lock, SECTION_CONFIG, KEY_HOST_IP, addresses.front());
    setString(lock, SECTION_CONFIG, KEY_HOST_GUID, guid);
    return;
  }
  setString(lock, SECTION_CONFIG, KEY_HOST_IP, "");
  setString(lock, SECTION_CONFIG, KEY_HOST_GUID, "");
}

std::string AgentSettings::getHostIP(const Lock& lock) {
  const bool useHostIP = getOptionalDWORD(lock, SECTION_CONFIG, KEY_USE_HOST_IP).value_or(0) != 0;
  if (useHostIP && system().hasIpAddress()) adjustHostAdapter(lock);
  const std::string configured = getString(lock, SECTION_CONFIG, useHostIP ? KEY_HOST_IP : KEY_CLIENT_NAME);
  if (!configured.empty()) return configured;
  if (!useHostIP) return system().getFullyQualifiedName();
  if (const std::string address = system().getFirstStaticIpAddress(); !address.empty()) {
    setString(lock, SECTION_CONFIG, KEY_HOST_IP, address);
    setString(lock, SECTION_CONFIG, KEY_HOST_GUID, system().getFirstStaticAdapterName());
    VELUN_LOG("---", info) << "Using static IP: " << address;
    return address;
  }
  if (const std::string address = system().getFirstIpAddress(); !address.empty()) {
    setString(lock, SECTION_CONFIG, KEY_HOST_IP, address);
    setString(lock, SECTION_CONFIG, KEY_HOST_GUID, system().getFirstAdapterName());
    VELUN_LOG("---", info) << "Using first IP: " << address;
    return address;
  }
  VELUN_LOG("---", info) << "No IP found. Hostname will be used instead of Host IP";
  return system().getFullyQualifiedName();
}

void AgentSettings::refreshHostIP() {
  if (getDWORD(SECTION_CONFIG, KEY_USE_HOST_IP) != 0 && !system().hasIpAddress()) waitForHostAddress();
  Lock lock(*this);
  cachedHostIP_ = getHostIP(lock);
}

void AgentSettings::afterLoad() {
  // The load chose an address without waiting; when the host had none yet, wait now, outside
  // the store's mutex, and choose again once one appeared.
  if (getDWORD(SECTION_CONFIG, KEY_USE_HOST_IP) == 0 || system().hasIpAddress()) return;
  if (!waitForHostAddress()) return;
  Lock lock(*this);
  cachedHostIP_ = getHostIP(lock);
}

}  // namespace Velun
