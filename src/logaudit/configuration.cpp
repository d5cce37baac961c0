#include "logaudit/configuration.h"

#include <algorithm>
#include <optional>
#include <set>
#include <type_traits>

#include "constants/settings_names.h"
#include "settings/agent/agent_settings.h"
#include "settings/store/key_name.h"
#include "settings/store/settings_exception.h"

namespace LogAudit {

namespace {

// The largest message when the settings object is not an agent's (16384 on this platform).
constexpr std::uint32_t kDefaultMaxMessageSize = 16384;

template <typename Entry>
auto findUuid(std::vector<std::shared_ptr<Entry>>& list, const std::string& uuid) {
  return std::find_if(list.begin(), list.end(), [&uuid](const auto& entry) { return entry->uuid == uuid; });
}

template <typename Entry>
void addEntry(std::vector<std::shared_ptr<Entry>>& list, const std::shared_ptr<Entry>& entry) {
  const auto found = findUuid(list, entry->uuid);
  if (found != list.end()) {
    *found = entry;
  } else {
    list.push_back(entry);
  }
}

template <typename Entry>
void removeEntry(std::vector<std::shared_ptr<Entry>>& list, const std::string& uuid) {
  const auto found = findUuid(list, uuid);
  if (found != list.end()) list.erase(found);
}

template <typename Entry>
std::shared_ptr<Entry> copyEntry(const std::vector<std::shared_ptr<Entry>>& list, const std::string& uuid) {
  const auto found =
      std::find_if(list.begin(), list.end(), [&uuid](const auto& entry) { return entry->uuid == uuid; });
  return found == list.end() ? nullptr : std::make_shared<Entry>(**found);
}

template <typename Entry>
std::string textToStore(const Entry& entry) {
  // Another valid form of a directive stays as the operator wrote it until one edits it.
  if constexpr (std::is_same_v<Entry, WatchDirective>) {
    return entry.textToWrite();
  } else {
    return entry.toString();
  }
}

// The key each entry of the list was read from ("" for one added since), while the list still
// holds every entry the load read, in the order read: then no entry changes its number, a gap
// the operator left included. None once one was removed or moved, which writes the family back
// from 1.
template <typename Entry>
std::optional<std::vector<std::string>> keysKept(const std::vector<std::shared_ptr<Entry>>& list,
                                                 const Configuration::LoadedKeys& loaded) {
  std::vector<std::string> keys;
  std::size_t at = 0;
  for (const auto& entry : list) {
    if (at < loaded.size() && entry->uuid == loaded[at].first) {
      keys.push_back(loaded[at++].second);
      continue;
    }
    const auto read = [&entry](const auto& pair) { return pair.first == entry->uuid; };
    if (std::any_of(loaded.begin(), loaded.end(), read)) return std::nullopt;
    keys.emplace_back();
  }
  if (at != loaded.size()) return std::nullopt;
  return keys;
}

// Writes each entry under the key it was read from; one added since comes after every number in
// use (the values the load left out keep theirs).
template <typename Entry>
void writeKeptList(Velun::Settings& settings, const Velun::Settings::Lock& lock, const std::string& section,
                   const std::string& prefix, const std::vector<std::shared_ptr<Entry>>& list,
                   const std::vector<std::string>& keys) {
  std::set<std::string> names;
  if (settings.hasSection(lock, section)) names = settings.getKeysWithPrefix(lock, section, prefix);
  for (const auto& [name, value] : settings.getLeftOutValues(lock, section)) names.insert(name);
  unsigned next = 0;
  for (const auto& [index, name] : Velun::numberedKeys(names, prefix)) next = std::max(next, index);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i]->readOnly) continue;
    const std::string name = keys[i].empty() ? prefix + std::to_string(++next) : keys[i];
    settings.setString(lock, section, name, textToStore(*list[i]));
  }
}

// Writes a list back into its numbered keys: each under the key it was read from while no entry
// was removed or moved (see keysKept). Otherwise the family is written back from 1 without a
// gap. Keys that a read-only source owns are never written or removed: a local entry takes the
// next key the local source may write, and read-only entries keep the keys they came from. Raw
// values follow the entry they followed when read.
template <typename Entry>
void writeList(Velun::Settings& settings, const Velun::Settings::Lock& lock, const std::string& section,
               const std::string& prefix, const std::vector<std::shared_ptr<Entry>>& list,
               const std::vector<Configuration::RawEntry>& raws, const Configuration::LoadedKeys& loaded) {
  if (const auto keys = keysKept(list, loaded)) {
    writeKeptList(settings, lock, section, prefix, list, *keys);
    return;
  }
  unsigned n = 1;
  auto key = [&prefix](unsigned index) { return prefix + std::to_string(index); };
  auto ownedByPolicy = [&](unsigned index) {
    return settings.hasKey(lock, section, key(index)) && settings.isKeyReadOnly(lock, section, key(index));
  };
  auto write = [&](const std::string& text) {
    while (ownedByPolicy(n)) ++n;
    settings.setString(lock, section, key(n), text);
    ++n;
  };
  auto writeRawsAfter = [&](const std::string& uuid) {
    for (const auto& raw : raws) {
      if (raw.after == uuid) write(raw.text);
    }
  };
  writeRawsAfter("");
  std::set<std::string> present;
  for (const auto& entry : list) {
    present.insert(entry->uuid);
    // A read-only entry's key stays as its source keeps it.
    if (!entry->readOnly) write(textToStore(*entry));
    writeRawsAfter(entry->uuid);
  }
  for (const auto& raw : raws) {
    if (!raw.after.empty() && present.count(raw.after) == 0) write(raw.text);
  }
  for (; settings.hasKey(lock, section, key(n)); ++n) {
    if (!settings.isKeyReadOnly(lock, section, key(n))) settings.unsetKey(lock, section, key(n));
  }
}

template <typename Entry>
void activateNew(std::vector<std::shared_ptr<Entry>>& list) {
  for (auto& entry : list) {
    if (entry->state == Velun::AgentEntity::STATE_NEW) entry->state = Velun::AgentEntity::STATE_ACTIVE;
  }
}

}  // namespace

Configuration::Configuration(std::int32_t agentKind) : agentKind_(agentKind) {}

Configuration::~Configuration() = default;

void Configuration::clear(const Lock& /*lock*/) {
  filters_.clear();
  directives_.clear();
  rawFilters_.clear();
  rawDirectives_.clear();
  loadedDirectiveKeys_.clear();
  loadedFilterKeys_.clear();
  leftOutUuids_.clear();
  hostIP_.clear();
  maxMessageSize_ = 0;
  iisLogFlush_ = false;
  logFromPolicy_ = false;
  filterFromPolicy_ = false;
  fileCheckPast_ = true;
}

void Configuration::load(const Velun::Settings::Lock& settingsLock, const ModuleLock& /*lock*/) {
  const Velun::Settings& settings = *settingsLock.mutex();
  const auto* agent = dynamic_cast<const Velun::AgentSettings*>(&settings);
  hostIP_ = agent != nullptr ? agent->getCachedHostIP(settingsLock) : std::string();
  maxMessageSize_ = agent != nullptr ? static_cast<std::uint32_t>(agent->getMaxEventSize()) : kDefaultMaxMessageSize;
  fileCheckPast_ = settings.getDWORD(settingsLock, Velun::SECTION_CONFIG, Velun::KEY_FILE_CHECK_PAST) != 0;
  iisLogFlush_ = settings.getDWORD(settingsLock, Velun::SECTION_CONFIG, Velun::KEY_IIS_LOG_FLUSH) != 0;
  lumbraImportComplete_ = agent != nullptr && agent->isLumbraImportComplete(settingsLock);

  // A directive left out names its uuid as the agent writes it (the last "uuid=", to the end):
  // what it follows waits for its mend.
  auto holdLeftOut = [this](const std::string& text) {
    const std::size_t at = text.rfind("uuid=");
    if (at == std::string::npos) return;
    const std::size_t begin = at + 5;
    const std::size_t end = text.find_first_of(" \t\r\n", begin);
    if (end != begin) leftOutUuids_.insert(text.substr(begin, end == std::string::npos ? end : end - begin));
  };
  // A local value that does not parse is kept as it stands, so that writing the list back does
  // not lose it.
  auto keepRaw = [&](const std::string& section, const std::string& key, const std::string& value,
                     const std::string& after, std::vector<RawEntry>& raws) {
    if (!settings.isKeyReadOnly(settingsLock, section, key)) raws.push_back({value, after});
  };
  if (settings.hasSection(settingsLock, Velun::SECTION_LOG)) {
    std::string after;
    for (const auto& [key, value] : settings.getIndexedValues(settingsLock, Velun::SECTION_LOG, Velun::KEY_LOG)) {
      if (parseDirective(value, settings, settingsLock, Velun::SECTION_LOG, key, directives_)) {
        after = directives_.back()->uuid;
        loadedDirectiveKeys_.emplace_back(after, key);
      } else {
        keepRaw(Velun::SECTION_LOG, key, value, after, rawDirectives_);
        holdLeftOut(value);
      }
    }
  }
  for (const auto& [key, value] : settings.getLeftOutValues(settingsLock, Velun::SECTION_LOG)) holdLeftOut(value);
  try {
    std::string after;
    for (const auto& [key, value] :
         settings.getIndexedValues(settingsLock, Velun::SECTION_FILTER, Velun::KEY_FILTER)) {
      if (parseFilter(value, settings, settingsLock, Velun::SECTION_FILTER, key, filters_)) {
        after = filters_.back()->uuid;
        loadedFilterKeys_.emplace_back(after, key);
      } else {
        keepRaw(Velun::SECTION_FILTER, key, value, after, rawFilters_);
      }
    }
  } catch (const Velun::SettingsSectionNotFoundException&) {
    // No filter section: the default filter below.
  }
  if (filters_.empty()) filters_.push_back(makeDefaultFilter());
}

void Configuration::reload(const Velun::Settings::Lock& settingsLock, const ModuleLock& /*lock*/) {
  Velun::Settings& settings = *settingsLock.mutex();
  activateNew(directives_);
  activateNew(filters_);
  writeList(settings, settingsLock, Velun::SECTION_LOG, Velun::KEY_LOG, directives_, rawDirectives_,
            loadedDirectiveKeys_);
  if (!filterFromPolicy_) {
    writeList(settings, settingsLock, Velun::SECTION_FILTER, Velun::KEY_FILTER, filters_, rawFilters_, loadedFilterKeys_);
  }
}

bool Configuration::onSettingChanged(const ModuleLock& /*lock*/, const std::string& section, const std::string& /*key*/,
                                     const std::string& sourceName) {
  const bool local = sourceName == Velun::SOURCE_LR;
  if (section == Velun::SECTION_LOG) {
    if (!local) logFromPolicy_ = true;
    return true;
  }
  if (section == Velun::SECTION_FILTER) {
    if (!local) {
      filterFromPolicy_ = true;
      return true;
    }
    return !filterFromPolicy_;
  }
  return true;
}

std::shared_ptr<Velun::AgentModule::Configuration> Configuration::clone() const {
  return std::make_shared<Configuration>(agentKind_);
}

void Configuration::addFilter(const std::shared_ptr<Filter>& filter) { addEntry(filters_, filter); }
void Configuration::addDirective(const std::shared_ptr<WatchDirective>& directive) { addEntry(directives_, directive); }
void Configuration::removeFilter(const std::string& uuid) { removeEntry(filters_, uuid); }
void Configuration::removeDirective(const std::string& uuid) { removeEntry(directives_, uuid); }
std::shared_ptr<Filter> Configuration::copyFilter(const std::string& uuid) const { return copyEntry(filters_, uuid); }
std::shared_ptr<WatchDirective> Configuration::copyDirective(const std::string& uuid) const {
  return copyEntry(directives_, uuid);
}

void Configuration::moveFilterUp(const std::string& uuid) {
  const auto found = findUuid(filters_, uuid);
  if (found != filters_.end() && found != filters_.begin()) std::iter_swap(found, found - 1);
}

void Configuration::moveFilterDown(const std::string& uuid) {
  const auto found = findUuid(filters_, uuid);
  if (found != filters_.end() && found + 1 != filters_.end()) std::iter_swap(found, found + 1);
}

}  // namespace LogAudit
