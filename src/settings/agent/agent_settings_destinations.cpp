// The destination list: network destinations and file outputs read from their setting families
// after every load and written back before every save; the heartbeat outputs and cache sizes.
#include <algorithm>
#include <map>

#include "constants/security_constants.h"
#include "constants/settings_names.h"
#include "settings/agent/agent_settings.h"
#include "settings/store/key_name.h"

namespace Velun {

namespace {

// What a destination's status shows while its key cannot be used.
constexpr const char* KEY_UNREADABLE = "Unavailable: the TLS_AUTH key cannot be decrypted; set the key again";
constexpr const char* KEY_NOT_SET = "Unavailable: no TLS_AUTH key has been set";

std::string endpointText(const std::string& host, std::uint32_t port, std::uint32_t protocol) {
  return host + ":" + std::to_string(port) + ":" + std::to_string(protocol);
}

std::string joinWindowsPath(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '\\' || directory.back() == '/') return directory + name;
  return directory + "\\" + name;
}

}  // namespace

// The indexes N of a family whose prefix+N+part key is present, ascending. An entry the schema
// left out (an empty or invalid host) is a gap the reading steps over; the entries after it are
// still read.
std::vector<unsigned> AgentSettings::familyIndexes(const Lock& lock, const std::string& prefix,
                                                   const std::string& part) const {
  std::vector<unsigned> indexes;
  if (!hasSection(lock, SECTION_NETWORK)) return indexes;
  for (const auto& key : getKeysWithPrefix(lock, SECTION_NETWORK, prefix)) {
    if (key.size() <= prefix.size() + part.size() || key.compare(key.size() - part.size(), part.size(), part) != 0) {
      continue;
    }
    const std::string digits = key.substr(prefix.size(), key.size() - prefix.size() - part.size());
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    indexes.push_back(static_cast<unsigned>(std::stoul(digits)));
  }
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  return indexes;
}

DestinationConfiguration AgentSettings::baseRecord(const Lock& lock, std::int32_t kind) const {
  auto number = [&](const std::string& section, const std::string& key, std::uint32_t fallback) {
    return getOptionalDWORD(lock, section, key).value_or(fallback);
  };
  DestinationConfiguration record;
  record.kind = kind;
  const bool network = kind == DestinationConfiguration::NETWORK;
  record.format.checksum = number(SECTION_CONFIG, KEY_CHECKSUM, 0) != 0;
  record.format.syslogFacility = static_cast<std::int32_t>(number(SECTION_NETWORK, KEY_SYSLOG_FACILITY, 1));
  record.format.syslogTagTerminator = number(SECTION_NETWORK, KEY_SYSLOG_TAG_TERMINATOR, 1) != 0;
  record.format.deviceProduct = getProductName();
  record.format.deviceVersion = getVersion();
  record.rateLimits.limit = number(SECTION_NETWORK, KEY_RATE_LIMIT, 1000000);
  record.rateLimits.enabled = network && record.rateLimits.limit != 0;
  record.rateLimits.notifyEnabled = network && number(SECTION_NETWORK, KEY_NOTIFY_MSG_LIMIT, 0) != 0;
  record.rateLimits.notifyMsgFrequency = number(SECTION_NETWORK, KEY_NOTIFY_MSG_LIMIT_FREQUENCY, 60);
  return record;
}

void AgentSettings::readDestinations(const Lock& lock, Destinations& list) {
  const std::int32_t verification =
      verificationModeFromString(getString(lock, SECTION_CERTIFICATE, KEY_DESTINATION_CERT_PREFERENCE));
  for (const unsigned n : familyIndexes(lock, KEY_DESTINATION, KEY_HOST)) {
    auto key = [n](const std::string& part) { return makeKeyName(KEY_DESTINATION, n, part); };
    const auto host = getOptionalString(lock, SECTION_NETWORK, key(KEY_HOST));
    if (!host || host->empty()) continue;
    DestinationConfiguration record = baseRecord(lock, DestinationConfiguration::NETWORK);
    NetworkConfiguration& network = record.network;
    network.host = *host;
    network.port = static_cast<std::uint16_t>(getOptionalDWORD(lock, SECTION_NETWORK, key(KEY_PORT)).value_or(6161));
    network.protocol = static_cast<std::int32_t>(getOptionalDWORD(lock, SECTION_NETWORK, key(KEY_SOCKET_TYPE)).value_or(0));
    network.verificationMode = verification;
    record.format.type = toFormatType(getOptionalDWORD(lock, SECTION_NETWORK, key(KEY_FORMAT)).value_or(0));
    record.format.setDelimiter(getOptionalString(lock, SECTION_NETWORK, key(KEY_DELIMITER)).value_or("\t"));
    bool valid = true;
    network.authKey = getDestinationTLSAuthKey(lock, n, &valid);
    // A collector of the token exchange is never offered an empty or a placeholder key.
    if (network.protocol == NetworkConfiguration::TLS_AUTH) {
      // The exchange's cipher constants are settings, whose defaults are the built-in values.
      // The exchange derives its keys with the constant the silent-install export uses.
      network.tokenExchange.derivationConstant = getKeyMaterial(lock, KeyMaterial::SilentExportKey);
      network.tokenExchange.iv = getKeyMaterial(lock, KeyMaterial::DefaultIV);
      network.tokenExchange.associatedData = getKeyMaterial(lock, KeyMaterial::AssociatedData);
      if (!valid) {
        network.unavailableReason = KEY_UNREADABLE;
      } else if (isPlaceholderPassphrase(network.authKey)) {
        network.unavailableReason = KEY_NOT_SET;
      }
    }
    list.push_back(std::move(record));
  }
  for (const unsigned m : familyIndexes(lock, KEY_FILE_OUTPUT, KEY_FILE_NAME)) {
    auto key = [m](const std::string& part) { return makeKeyName(KEY_FILE_OUTPUT, m, part); };
    const auto name = getOptionalString(lock, SECTION_NETWORK, key(KEY_FILE_NAME));
    if (!name || name->empty()) continue;
    DestinationConfiguration record = baseRecord(lock, DestinationConfiguration::FILE_OUTPUT);
    record.file.path = *name;
    record.file.rotateDaily = true;
    record.file.useUTCDate = getOptionalDWORD(lock, SECTION_CONFIG, KEY_USE_UTC).value_or(0) != 0;
    record.file.maxSizeMiB = static_cast<std::int32_t>(getOptionalDWORD(lock, SECTION_CONFIG, KEY_FILE_SIZE).value_or(256));
    record.format.type = toFormatType(getOptionalDWORD(lock, SECTION_NETWORK, key(KEY_FORMAT)).value_or(0));
    record.format.setDelimiter(getOptionalString(lock, SECTION_NETWORK, key(KEY_DELIMITER)).value_or("\t"));
    list.push_back(std::move(record));
  }
}

void AgentSettings::writeDestinations(const Lock& lock, const Destinations& list) {
  // The stored key of each endpoint, so an unchanged key keeps its cipher text and a save does
  // not rewrite every key with a new IV.
  std::map<std::string, std::string> storedKeys;
  for (const unsigned n : familyIndexes(lock, KEY_DESTINATION, KEY_HOST)) {
    auto key = [n](const std::string& part) { return makeKeyName(KEY_DESTINATION, n, part); };
    const auto host = getOptionalString(lock, SECTION_NETWORK, key(KEY_HOST));
    if (!host) continue;
    const auto stored = getOptionalString(lock, SECTION_NETWORK, key(KEY_TLS_AUTH_KEY));
    if (!stored) continue;
    storedKeys[endpointText(*host, getOptionalDWORD(lock, SECTION_NETWORK, key(KEY_PORT)).value_or(0),
                            getOptionalDWORD(lock, SECTION_NETWORK, key(KEY_SOCKET_TYPE)).value_or(0))] = *stored;
  }
  if (hasSection(lock, SECTION_NETWORK)) {
    for (const auto& prefix : {KEY_DESTINATION, KEY_FILE_OUTPUT}) {
      for (const auto& key : getKeysWithPrefix(lock, SECTION_NETWORK, prefix)) {
        if (!isKeyReadOnly(lock, SECTION_NETWORK, key)) tryUnsetKey(lock, SECTION_NETWORK, key);
      }
    }
  }
  const std::string legacy = legacyKey(lock, SECTION_NETWORK);
  unsigned n = 1;
  unsigned m = 1;
  for (const auto& record : list) {
    if (record.kind == DestinationConfiguration::NETWORK) {
      if (ignoredLocalNetworkDestinations_ != 0) continue;
      auto key = [n](const std::string& part) { return makeKeyName(KEY_DESTINATION, n, part); };
      const NetworkConfiguration& network = record.network;
      setString(lock, SECTION_NETWORK, key(KEY_HOST), network.host);
      setDWORD(lock, SECTION_NETWORK, key(KEY_PORT), network.port);
      setDWORD(lock, SECTION_NETWORK, key(KEY_SOCKET_TYPE), static_cast<std::uint32_t>(network.protocol));
      setString(lock, SECTION_NETWORK, key(KEY_DELIMITER), record.format.getDelimiter());
      setDWORD(lock, SECTION_NETWORK, key(KEY_FORMAT), static_cast<std::uint32_t>(record.format.type));
      const auto stored = storedKeys.find(endpointText(network.host, network.port, static_cast<std::uint32_t>(network.protocol)));
      if (stored != storedKeys.end() &&
          tryDecryptAuthKey(lock, SECTION_NETWORK, stored->second, legacy, TEXT_TLS_AUTH_LEGACY_IV).value_or("") ==
              network.authKey) {
        setString(lock, SECTION_NETWORK, key(KEY_TLS_AUTH_KEY), stored->second);
      } else {
        setString(lock, SECTION_NETWORK, key(KEY_TLS_AUTH_KEY), encryptAuthKey(network.authKey));
      }
      ++n;
    } else if (record.kind == DestinationConfiguration::FILE_OUTPUT) {
      if (ignoredLocalFileDestinations_ != 0) continue;
      auto key = [m](const std::string& part) { return makeKeyName(KEY_FILE_OUTPUT, m, part); };
      setString(lock, SECTION_NETWORK, key(KEY_FILE_NAME), record.file.path);
      setString(lock, SECTION_NETWORK, key(KEY_DELIMITER), record.format.getDelimiter());
      setDWORD(lock, SECTION_NETWORK, key(KEY_FORMAT), static_cast<std::uint32_t>(record.format.type));
      ++m;
    }
  }
}

AgentSettings::Destinations AgentSettings::getDestinations() const {
  Lock lock = lockStore();
  return destinations_;
}

void AgentSettings::setDestinations(const Destinations& destinations) {
  Lock lock(*this);
  destinations_ = destinations;
  for (auto& record : destinations_) {
    record.format.deviceProduct = getProductName();
    record.format.deviceVersion = getVersion();
  }
  writeDestinations(lock, destinations_);
}

AgentSettings::Destinations AgentSettings::getHeartBeatDestinations(bool force) const {
  Lock lock = lockStore();
  Destinations list;
  if (getDWORD(lock, SECTION_CONFIG, KEY_HEART_BEAT) == 0 && !force) return list;
  list = destinations_;
  const std::string directory = getString(lock, SECTION_CONFIG, KEY_HEART_BEAT_OUTPUT_PATH);
  if (getDWORD(lock, SECTION_CONFIG, KEY_HEART_BEAT_FILE_EXPORT) != 0 && !directory.empty()) {
    DestinationConfiguration record;
    record.kind = DestinationConfiguration::FILE_OUTPUT;
    record.file.path = joinWindowsPath(directory, getOSName() + "-heartbeat.log");
    record.file.rotateDaily = true;
    record.file.useUTCDate = getDWORD(lock, SECTION_CONFIG, KEY_USE_UTC) != 0;
    record.format.type = OutputFormat::VELUN;
    record.format.setDelimiter(getString(lock, SECTION_CONFIG, KEY_DELIMITER));
    record.format.checksum = getDWORD(lock, SECTION_CONFIG, KEY_CHECKSUM) != 0;
    list.push_back(std::move(record));
  }
  return list;
}

std::uint64_t AgentSettings::getCacheSizePerDestination() const {
  Lock lock = lockStore();
  const auto networks = std::count_if(destinations_.begin(), destinations_.end(),
                                      [](const DestinationConfiguration& record) { return record.isNetwork(); });
  return getDWORD(lock, SECTION_NETWORK, KEY_CACHE_SIZE) / static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(networks, 1));
}

std::uint64_t AgentSettings::cacheSizeInEvents(std::uint64_t megabytes) const {
  return static_cast<std::uint64_t>(static_cast<double>(megabytes) * 1048576.0 / static_cast<double>(getMaxEventSize()));
}

}  // namespace Velun
