// The destination list: network destinations and file outputs read from their setting families
// after every load and written back before every save; the heartbeat outputs and cache sizes.
#include <algorithm>
#include <map>
#include <set>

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
    if (const auto index = keyNameIndex(key, prefix, part)) indexes.push_back(*index);
  }
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  return indexes;
}

namespace {

// Whether two records are the same output: a destination by its endpoint, a file by its name.
bool sameOutput(const DestinationConfiguration& a, const DestinationConfiguration& b) {
  if (a.kind != b.kind) return false;
  if (a.isNetwork()) {
    return a.network.host == b.network.host && a.network.port == b.network.port && a.network.protocol == b.network.protocol;
  }
  return a.file.path == b.file.path;
}

// The largest index of the family in a tree's section Network, 0 when there is none.
unsigned largestIndexIn(const boost::property_tree::ptree& tree, const std::string& prefix, const std::string& part) {
  unsigned largest = 0;
  const auto section = tree.find(SECTION_NETWORK);
  if (section == tree.not_found()) return largest;
  for (const auto& [key, value] : section->second) {
    if (const auto index = keyNameIndex(key, prefix, part)) largest = std::max(largest, *index);
  }
  return largest;
}

}  // namespace

std::vector<unsigned> AgentSettings::destinationSlots(const Lock& lock, const Destinations& list) const {
  std::vector<unsigned> slots(list.size(), 0);
  for (const std::int32_t kind : {DestinationConfiguration::NETWORK, DestinationConfiguration::FILE_OUTPUT}) {
    const bool network = kind == DestinationConfiguration::NETWORK;
    const std::string& prefix = network ? KEY_DESTINATION : KEY_FILE_OUTPUT;
    const std::string& part = network ? KEY_HOST : KEY_FILE_NAME;
    // The numbers the records in force were read from (or last written under).
    std::vector<std::pair<unsigned, const DestinationConfiguration*>> previous;
    for (std::size_t i = 0; i < destinations_.size() && i < destinationSlots_.size(); ++i) {
      if (destinations_[i].kind == kind) previous.emplace_back(destinationSlots_[i], &destinations_[i]);
    }
    std::sort(previous.begin(), previous.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<bool> claimed(previous.size(), false);
    // An unchanged output keeps its number.
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].kind != kind) continue;
      for (std::size_t p = 0; p < previous.size(); ++p) {
        if (claimed[p] || !sameOutput(*previous[p].second, list[i])) continue;
        slots[i] = previous[p].first;
        claimed[p] = true;
        break;
      }
    }
    // An edited one takes the lowest number an edit or a removal freed; a new one the number
    // after every number in use, entries the schema left out included.
    const auto inForce = familyIndexes(lock, prefix, part);
    unsigned next = std::max(inForce.empty() ? 0u : inForce.back(),
                             writableSource() != nullptr ? largestIndexIn(writableSource()->storedTree, prefix, part) : 0u);
    for (const auto& entry : previous) next = std::max(next, entry.first);
    std::size_t freed = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].kind != kind || slots[i] != 0) continue;
      while (freed < previous.size() && claimed[freed]) ++freed;
      if (freed < previous.size()) {
        slots[i] = previous[freed].first;
        claimed[freed] = true;
      } else {
        slots[i] = ++next;
      }
    }
  }
  return slots;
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

void AgentSettings::readDestinations(const Lock& lock, Destinations& list, std::vector<unsigned>* slots) {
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
    record.number = n;
    list.push_back(std::move(record));
    if (slots != nullptr) slots->push_back(n);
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
    record.number = m;
    list.push_back(std::move(record));
    if (slots != nullptr) slots->push_back(m);
  }
}

void AgentSettings::writeDestinations(const Lock& lock, const Destinations& list, const std::vector<unsigned>& slots) {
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
  // Each record goes to its own number; a number in force that no record keeps loses the keys
  // the store holds for it. Entries the schema left out are not in the store and stay as they
  // are in the local key, under their numbers.
  std::set<unsigned> keptNetwork;
  std::set<unsigned> keptFiles;
  for (std::size_t i = 0; i < list.size() && i < slots.size(); ++i) {
    (list[i].isNetwork() ? keptNetwork : keptFiles).insert(slots[i]);
  }
  const auto unsetEntry = [&](const std::string& prefix, unsigned index) {
    for (const auto& key : getKeysWithPrefix(lock, SECTION_NETWORK, prefix + std::to_string(index))) {
      bool numbered = false;
      for (const auto& part : {KEY_HOST, KEY_PORT, KEY_SOCKET_TYPE, KEY_DELIMITER, KEY_FORMAT, KEY_TLS_AUTH_KEY, KEY_FILE_NAME}) {
        numbered = numbered || keyNameIndex(key, prefix, part) == index;
      }
      if (numbered && !isKeyReadOnly(lock, SECTION_NETWORK, key)) tryUnsetKey(lock, SECTION_NETWORK, key);
    }
  };
  if (ignoredLocalNetworkDestinations_ == 0) {
    for (const unsigned n : familyIndexes(lock, KEY_DESTINATION, KEY_HOST)) {
      if (keptNetwork.count(n) == 0) unsetEntry(KEY_DESTINATION, n);
    }
  }
  if (ignoredLocalFileDestinations_ == 0) {
    for (const unsigned m : familyIndexes(lock, KEY_FILE_OUTPUT, KEY_FILE_NAME)) {
      if (keptFiles.count(m) == 0) unsetEntry(KEY_FILE_OUTPUT, m);
    }
  }
  const std::string legacy = legacyKey(lock, SECTION_NETWORK);
  for (std::size_t i = 0; i < list.size() && i < slots.size(); ++i) {
    const DestinationConfiguration& record = list[i];
    const unsigned index = slots[i];
    if (record.kind == DestinationConfiguration::NETWORK) {
      if (ignoredLocalNetworkDestinations_ != 0) continue;
      auto key = [index](const std::string& part) { return makeKeyName(KEY_DESTINATION, index, part); };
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
    } else if (record.kind == DestinationConfiguration::FILE_OUTPUT) {
      if (ignoredLocalFileDestinations_ != 0) continue;
      auto key = [index](const std::string& part) { return makeKeyName(KEY_FILE_OUTPUT, index, part); };
      setString(lock, SECTION_NETWORK, key(KEY_FILE_NAME), record.file.path);
      setString(lock, SECTION_NETWORK, key(KEY_DELIMITER), record.format.getDelimiter());
      setDWORD(lock, SECTION_NETWORK, key(KEY_FORMAT), static_cast<std::uint32_t>(record.format.type));
    }
  }
}

AgentSettings::Destinations AgentSettings::getDestinations() const {
  Lock lock = lockStore();
  return destinations_;
}

void AgentSettings::setDestinations(const Destinations& destinations) {
  Lock lock(*this);
  std::vector<unsigned> slots = destinationSlots(lock, destinations);
  destinations_ = destinations;
  destinationSlots_ = std::move(slots);
  for (std::size_t i = 0; i < destinations_.size(); ++i) {
    DestinationConfiguration& record = destinations_[i];
    record.format.deviceProduct = getProductName();
    record.format.deviceVersion = getVersion();
    record.number = i < destinationSlots_.size() ? destinationSlots_[i] : 0;
  }
  writeDestinations(lock, destinations_, destinationSlots_);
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
