// The destination list: network destinations and file outputs read from their setting families
// after every load and written back before every save; the heartbeat outputs and cache sizes.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "constants/fim_patterns.h"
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

// The keys of an entry of the family.
const std::vector<std::string>& familyParts(std::int32_t kind) {
  static const std::vector<std::string> network = {KEY_HOST, KEY_PORT, KEY_SOCKET_TYPE, KEY_DELIMITER, KEY_FORMAT,
                                                   KEY_TLS_AUTH_KEY};
  static const std::vector<std::string> files = {KEY_FILE_NAME, KEY_DELIMITER, KEY_FORMAT};
  return kind == DestinationConfiguration::FILE_OUTPUT ? files : network;
}

const std::string& familyPrefix(std::int32_t kind) {
  return kind == DestinationConfiguration::FILE_OUTPUT ? KEY_FILE_OUTPUT : KEY_DESTINATION;
}

// The part that names an entry (its host, its file name): an entry is there when it is.
const std::string& familyName(std::int32_t kind) { return familyParts(kind).front(); }

// The index and part of a key of the family, or none.
std::optional<std::pair<unsigned, std::string>> familyKey(const std::string& key, std::int32_t kind) {
  for (const auto& part : familyParts(kind)) {
    if (const auto index = keyNameIndex(key, familyPrefix(kind), part)) return std::make_pair(*index, part);
  }
  return std::nullopt;
}

}  // namespace

std::vector<AgentSettings::NumberedEntry> AgentSettings::claimEntries(std::int32_t kind, Destinations& list,
                                                                      std::vector<unsigned>& loaded) const {
  std::vector<NumberedEntry> previous;
  for (std::size_t i = 0; i < destinations_.size(); ++i) {
    if (destinations_[i].kind != kind) continue;
    previous.push_back({destinations_[i].number, i < loadedNumbers_.size() ? loadedNumbers_[i] : 0u, &destinations_[i]});
  }
  const auto claim = [&](std::size_t i, NumberedEntry& entry) {
    entry.claimed = true;
    list[i].number = entry.number;
    loaded[i] = entry.loaded;
  };
  // A record that names an entry in force is that entry, edited or not.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].kind != kind) continue;
    const auto named = std::find_if(previous.begin(), previous.end(), [&](const NumberedEntry& entry) {
      return !entry.claimed && list[i].number != 0 && entry.number == list[i].number;
    });
    if (named != previous.end()) {
      claim(i, *named);
    } else {
      list[i].number = 0;
    }
  }
  // One that names none is the entry of the same output, else a new one.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].kind != kind || list[i].number != 0) continue;
    const auto same = std::find_if(previous.begin(), previous.end(), [&](const NumberedEntry& entry) {
      return !entry.claimed && sameOutput(*entry.record, list[i]);
    });
    if (same != previous.end()) claim(i, *same);
  }
  return previous;
}

std::map<unsigned, std::map<std::string, std::string>> AgentSettings::leftOutEntries(const Lock& lock,
                                                                                     std::int32_t kind) const {
  std::map<unsigned, std::map<std::string, std::string>> entries;
  for (const auto& [key, value] : getLeftOutValues(lock, SECTION_NETWORK)) {
    if (const auto part = familyKey(key, kind)) entries[part->first][part->second] = value;
  }
  // Keys without the entry's name are no entry.
  std::erase_if(entries, [kind](const auto& entry) { return entry.second.count(familyName(kind)) == 0; });
  // One a removal moved since the load is left out all the same, under its new number.
  for (const auto& moved : movedLeftOut_) {
    if (moved.kind == kind) entries[moved.to] = moved.parts;
  }
  return entries;
}

bool AgentSettings::compare(const Lock& lock, const Lock& otherLock, const Settings& other) const {
  if (!Settings::compare(lock, otherLock, other)) return false;
  const auto* agent = dynamic_cast<const AgentSettings*>(&other);
  if (agent == nullptr) return true;
  for (const std::int32_t kind : {DestinationConfiguration::NETWORK, DestinationConfiguration::FILE_OUTPUT}) {
    if (leftOutEntries(lock, kind) != agent->leftOutEntries(otherLock, kind)) return false;
  }
  // A module keeps what its left-out entries had (a log directive's followed files, an integrity
  // directive's baseline) until they are mended or removed: a change of one is a change too.
  for (const std::string* section : {&SECTION_LOG, &SECTION_FIM, &SECTION_RIM}) {
    if (getLeftOutValues(lock, *section) != other.getLeftOutValues(otherLock, *section)) return false;
  }
  return true;
}

std::set<std::string> AgentSettings::getLeftOutEntries() const {
  Lock lock = lockStore();
  std::set<std::string> names;
  for (const std::int32_t kind : {DestinationConfiguration::NETWORK, DestinationConfiguration::FILE_OUTPUT}) {
    for (const auto& [index, parts] : leftOutEntries(lock, kind)) names.insert(familyPrefix(kind) + std::to_string(index));
  }
  return names;
}

void AgentSettings::numberFamily(const Lock& lock, std::int32_t kind, Destinations& list, std::vector<unsigned>& loaded,
                                 std::vector<LeftOutMove>& moves) const {
  const auto previous = claimEntries(kind, list, loaded);
  const auto leftOut = leftOutEntries(lock, kind);
  const bool removal = std::any_of(previous.begin(), previous.end(), [](const NumberedEntry& entry) { return !entry.claimed; });
  const bool policyOwned = kind == DestinationConfiguration::NETWORK ? ignoredLocalNetworkDestinations_ != 0
                                                                     : ignoredLocalFileDestinations_ != 0;
  if (!removal || policyOwned) {
    // Every number keeps its entry; a new one comes after every number in use.
    unsigned next = 0;
    for (const unsigned index : familyIndexes(lock, familyPrefix(kind), familyName(kind))) next = std::max(next, index);
    if (!leftOut.empty()) next = std::max(next, leftOut.rbegin()->first);
    for (const auto& entry : previous) next = std::max(next, entry.number);
    for (auto& record : list) {
      if (record.kind == kind && record.number == 0) record.number = ++next;
    }
    return;
  }
  // The operator removed an entry: the family is written back from 1 without a gap, its entries
  // in their order (those left out too, moved as the source holds them), new ones last. An entry
  // a read-only source holds stays where that source keeps it.
  const auto fixed = [&](unsigned index) {
    const std::string key = makeKeyName(familyPrefix(kind), index, familyName(kind));
    return hasKey(lock, SECTION_NETWORK, key) && isKeyReadOnly(lock, SECTION_NETWORK, key);
  };
  constexpr std::size_t LEFT_OUT = static_cast<std::size_t>(-1);
  std::map<unsigned, std::size_t> kept;  // number now -> index in the list, or LEFT_OUT
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].kind == kind && list[i].number != 0 && !fixed(list[i].number)) kept[list[i].number] = i;
  }
  for (const auto& [index, parts] : leftOut) kept.emplace(index, LEFT_OUT);
  unsigned next = 1;
  const auto nextFree = [&] {
    while (fixed(next)) ++next;
    return next++;
  };
  for (const auto& [index, at] : kept) {
    const unsigned to = nextFree();
    if (at != LEFT_OUT) {
      list[at].number = to;
    } else if (to != index) {
      moves.push_back({kind, index, to, leftOut.at(index)});
    }
  }
  for (auto& record : list) {
    if (record.kind == kind && record.number == 0) record.number = nextFree();
  }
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
    record.number = n;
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
    record.number = m;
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
  const std::string legacy = legacyKey(lock, SECTION_NETWORK);
  for (const DestinationConfiguration& record : list) {
    const unsigned index = record.number;
    if (index == 0) continue;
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

void AgentSettings::unsetEntry(const Lock& lock, std::int32_t kind, unsigned index) {
  for (const auto& key : getKeysWithPrefix(lock, SECTION_NETWORK, familyPrefix(kind) + std::to_string(index))) {
    const auto part = familyKey(key, kind);
    if (part && part->first == index && !isKeyReadOnly(lock, SECTION_NETWORK, key)) tryUnsetKey(lock, SECTION_NETWORK, key);
  }
}

void AgentSettings::setDestinations(const Destinations& destinations) {
  Lock lock(*this);
  Destinations list = destinations;
  std::vector<unsigned> loaded(list.size(), 0);
  std::vector<LeftOutMove> moves;
  for (const std::int32_t kind : {DestinationConfiguration::NETWORK, DestinationConfiguration::FILE_OUTPUT}) {
    numberFamily(lock, kind, list, loaded, moves);
  }
  for (auto& record : list) {
    record.format.deviceProduct = getProductName();
    record.format.deviceVersion = getVersion();
  }
  // A left-out entry that moves leaves its number first: a record may take that number. The keys
  // of one a removal moved before are the store's.
  for (const auto& move : moves) {
    for (const auto& [part, value] : move.parts) {
      removeLeftOutValue(lock, SECTION_NETWORK, makeKeyName(familyPrefix(move.kind), move.from, part));
    }
    const bool movedBefore = std::any_of(movedLeftOut_.begin(), movedLeftOut_.end(), [&move](const LeftOutMove& moved) {
      return moved.kind == move.kind && moved.to == move.from;
    });
    if (movedBefore) unsetEntry(lock, move.kind, move.from);
  }
  writeDestinations(lock, list);
  // The numbers that no record holds now lose the keys the store holds for them.
  for (const auto& previous : destinations_) {
    const bool held = std::any_of(list.begin(), list.end(), [&previous](const DestinationConfiguration& record) {
      return record.kind == previous.kind && record.number == previous.number;
    });
    const bool policyOwned = previous.isNetwork() ? ignoredLocalNetworkDestinations_ != 0 : ignoredLocalFileDestinations_ != 0;
    if (!held && !policyOwned && previous.number != 0) unsetEntry(lock, previous.kind, previous.number);
  }
  for (const auto& move : moves) {
    for (const auto& [part, value] : move.parts) {
      setString(lock, SECTION_NETWORK, makeKeyName(familyPrefix(move.kind), move.to, part), value);
    }
  }
  followLeftOutMoves(moves);
  destinations_ = std::move(list);
  loadedNumbers_ = std::move(loaded);
}

void AgentSettings::followLeftOutMoves(const std::vector<LeftOutMove>& moves) {
  // An entry an earlier removal moved is found under the number it has now, and the moves of one
  // removal are taken together: one entry may take the number another leaves.
  std::vector<LeftOutMove> next = movedLeftOut_;
  for (const auto& move : moves) {
    const auto earlier = std::find_if(movedLeftOut_.begin(), movedLeftOut_.end(), [&move](const LeftOutMove& moved) {
      return moved.kind == move.kind && moved.to == move.from;
    });
    if (earlier == movedLeftOut_.end()) {
      next.push_back(move);
    } else {
      next[static_cast<std::size_t>(earlier - movedLeftOut_.begin())].to = move.to;
    }
  }
  movedLeftOut_ = std::move(next);
}

DestinationRenumbering AgentSettings::takeDestinationRenumbering() {
  Lock lock(*this);
  DestinationRenumbering moves;
  for (const auto& [kind, number] : loadedEntries_) {
    unsigned now = 0;
    for (std::size_t i = 0; i < destinations_.size() && i < loadedNumbers_.size(); ++i) {
      if (destinations_[i].kind == kind && loadedNumbers_[i] == number) now = destinations_[i].number;
    }
    if (now != number) moves[{kind, number}] = now;
  }
  // An entry left out has no queue, but what is kept for it on disk follows it all the same.
  for (auto& moved : movedLeftOut_) {
    if (moved.to != moved.from) moves[{moved.kind, moved.from}] = moved.to;
    moved.from = moved.to;
  }
  loadedEntries_.clear();
  loadedNumbers_.clear();
  for (const auto& record : destinations_) {
    loadedNumbers_.push_back(record.number);
    loadedEntries_.emplace(record.kind, record.number);
  }
  return moves;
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

std::string AgentSettings::whyNotImported(const std::string& section, const std::string& key) const {
  // A destination or file output is an entry named by its host or file: a value of one without
  // it could only be merged into an entry of another source, which the checks never do.
  const struct {
    const std::string& prefix;
    const std::string& name;
    const char* entry;
    std::vector<std::string> parts;
  } families[] = {
      {KEY_DESTINATION, KEY_HOST, "a destination", {KEY_HOST, KEY_PORT, KEY_SOCKET_TYPE, KEY_FORMAT, KEY_DELIMITER, KEY_TLS_AUTH_KEY}},
      {KEY_FILE_OUTPUT, KEY_FILE_NAME, "a file output", {KEY_FILE_NAME, KEY_FORMAT, KEY_DELIMITER}},
  };
  if (section == SECTION_NETWORK) {
    for (const auto& family : families) {
      for (const auto& part : family.parts) {
        const auto index = keyNameIndex(key, family.prefix, part);
        if (!index) continue;
        return std::string(family.entry) + "'s value is taken only beside its " + family.name + ", " +
               makeSettingsPath(SECTION_NETWORK, makeKeyName(family.prefix, *index, family.name)) +
               ", in the same configuration";
      }
    }
  }
  return Settings::whyNotImported(section, key);
}

}  // namespace Velun
