#include "fim/configuration.h"

#include <algorithm>
#include <optional>
#include <set>

#include <boost/algorithm/string/case_conv.hpp>

#include "constants/fim_patterns.h"
#include "constants/settings_names.h"
#include "fim/file_scan_directive.h"
#include "fim/registry_scan_directive.h"
#include "filewalk/path_entry.h"
#include "platform/system.h"
#include "base/logging.h"
#include "settings/agent/agent_settings.h"
#include "settings/store/key_name.h"
#include "settings/store/settings_layer.h"
#include "settings/store/settings_source.h"
#include "platform/common/validation_exception.h"

namespace FIM {

namespace {

// Every key of the section in one source's layer that is the prefix and a number, in index
// order: a source may hold FIM2 without FIM1 (another source supplies that one).
std::vector<std::pair<std::string, std::string>> layerDirectiveValues(const Velun::SettingsLayer& layer,
                                                                      const std::string& section) {
  std::vector<std::pair<unsigned long, std::pair<std::string, std::string>>> numbered;
  const auto node = layer.tree().find(section);
  if (node == layer.tree().not_found()) return {};
  for (const auto& [key, value] : node->second) {
    if (key.size() <= section.size() || key.size() > section.size() + 9 || key.compare(0, section.size(), section) != 0 ||
        key.find_first_not_of("0123456789", section.size()) != std::string::npos) {
      continue;
    }
    numbered.push_back({std::stoul(key.substr(section.size())), {key, value.data()}});
  }
  std::stable_sort(numbered.begin(), numbered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> values;
  for (auto& entry : numbered) values.push_back(std::move(entry.second));
  return values;
}

// The index of a key of the section: the section's name and a decimal number without leading
// zeros, or "0" alone.
std::optional<unsigned> indexOfKey(const std::string& key, const std::string& section) {
  if (key == section + "0") return 0u;
  return Velun::keyNameIndex(key, section, "");
}

// An entry of the section as a removal writes it back: its text, and the uuid of the listed
// directive it is (empty for an entry the load left out).
struct SectionEntry {
  std::string text;
  std::string uuid;
};

// The uuid a directive's text names, lower case, or nothing: the last "uuid=" and the GUID after
// it, which is how the agent writes every directive.
std::optional<std::string> namedUuid(const std::string& text) {
  const std::size_t at = text.rfind("uuid=");
  if (at == std::string::npos) return std::nullopt;
  const std::string uuid = text.substr(at + 5, 36);
  if (!ScanDirective::isGuid(uuid)) return std::nullopt;
  return boost::algorithm::to_lower_copy(uuid);
}

const char* directiveKindName(std::int32_t type) {
  return type == ScanDirective::FILE_SCAN ? "file" : "registry";
}

auto findConfiguredUuid(ScanDirectives& list, const std::string& uuid) {
  return std::find_if(list.begin(), list.end(), [&uuid](const auto& directive) { return directive->uuid == uuid; });
}

}  // namespace

Configuration::Configuration(std::string section, std::int32_t directiveType, std::string storePath)
    : section_(std::move(section)), directiveType_(directiveType), storePath_(std::move(storePath)) {}

Configuration::~Configuration() {
  Lock lock(*this);
  clear(lock);
}

std::string Configuration::defaultStorePath(const std::string& folder) {
  return Velun::joinPath(Velun::System::instance().getDataDirectory().string(), folder);
}

void Configuration::clear(const Lock& /*lock*/) {
  directives_.clear();
  hostAddress_.clear();
  policyDirectives_ = false;
  indexes_.clear();
  removedIndexes_.clear();
  loadedTexts_.clear();
  putBack_.clear();
  std::lock_guard held(heldMutex_);
  heldUuids_.clear();
}

void Configuration::holdUuidOf(const std::string& text) {
  const auto uuid = namedUuid(text);
  if (!uuid) return;
  std::lock_guard held(heldMutex_);
  heldUuids_.insert(*uuid);
}

std::set<std::string> Configuration::getHeldUuids() const {
  std::lock_guard held(heldMutex_);
  return heldUuids_;
}

std::optional<std::string> Configuration::textToWrite(const ScanDirective& directive) const {
  const std::string described = directive.describe();
  const auto loaded = loadedTexts_.find(directive.uuid);
  if (loaded == loadedTexts_.end() || putBack_.count(directive.uuid) != 0 || loaded->second.described != described) {
    return described;
  }
  return std::nullopt;
}

std::string Configuration::keyOf(unsigned index) const { return section_ + std::to_string(index); }

std::vector<unsigned> Configuration::indexesInUse(const Velun::Settings::Lock& settingsLock) const {
  const Velun::Settings& settings = *settingsLock.mutex();
  std::set<unsigned> indexes;
  if (settings.hasSection(settingsLock, section_)) {
    for (const auto& key : settings.getKeysWithPrefix(settingsLock, section_, section_)) {
      if (const auto index = indexOfKey(key, section_)) indexes.insert(*index);
    }
  }
  for (const auto& [key, text] : settings.getLeftOutValues(settingsLock, section_)) {
    if (const auto index = indexOfKey(key, section_)) indexes.insert(*index);
  }
  return {indexes.begin(), indexes.end()};
}

void Configuration::load(const Velun::Settings::Lock& settingsLock, const ModuleLock& /*lock*/) {
  const auto* agent = dynamic_cast<const Velun::AgentSettings*>(settingsLock.mutex());
  hostAddress_ = agent != nullptr ? agent->getCachedHostIP(settingsLock) : std::string();
  loadDirectives(settingsLock);
}

void Configuration::loadDirectives(const Velun::Settings::Lock& settingsLock) {
  const Velun::Settings& settings = *settingsLock.mutex();
  if (!settings.hasSection(settingsLock, section_)) return;
  // Every index present: an entry the check of its source refused is no end of the section.
  std::vector<std::pair<unsigned, std::string>> keys;
  for (const auto& key : settings.getKeysWithPrefix(settingsLock, section_, section_)) {
    if (const auto index = indexOfKey(key, section_)) keys.emplace_back(*index, key);
  }
  std::sort(keys.begin(), keys.end());
  // What the periodic comparison's load finds wrong, the start's load has said.
  const Velun::Severity severity = settings.hasQuietLoads() ? Velun::Severity::debug : Velun::Severity::warning;
  const std::string syslogDefault =
      settings.getOptionalString(settingsLock, Velun::SECTION_NETWORK, Velun::KEY_SYSLOG_PRIORITY).value_or("");
  // Uuids name the database files: two directives must never share one, whatever the case.
  std::set<std::string> known;
  for (const auto& directive : directives_) known.insert(boost::algorithm::to_lower_copy(directive->uuid));
  for (const auto& [index, key] : keys) {
    const std::string text = settings.getString(settingsLock, section_, key);
    std::int32_t type = 0;
    try {
      type = ScanDirective::typeOf(text);
    } catch (const Velun::ValidationException&) {
      VELUN_LOG_AT("---", severity) << "Invalid scan directive type - directive skipped";
      holdUuidOf(text);
      continue;
    }
    if (type != directiveType_) {
      onForeignDirective(severity);
      holdUuidOf(text);
      continue;
    }
    auto directive = makeDirective();
    if (!directive->parse(text, syslogDefault)) {
      VELUN_LOG_AT("---", severity) << "Invalid scan directive: " << text << " - directive skipped (" << key << ": "
                                    << directive->getRefusal() << ")";
      // Left out for now, it still owns its baseline: the mend reports what changed meanwhile.
      holdUuidOf(text);
      continue;
    }
    if (!known.insert(boost::algorithm::to_lower_copy(directive->uuid)).second) {
      VELUN_LOG_AT("---", severity) << "Duplicate scan directive uuid " << directive->uuid << " in " << key
                                    << " - directive skipped";
      continue;
    }
    directive->source = settings.getKeySource(settingsLock, section_, key);
    directive->readOnly = settings.isKeyReadOnly(settingsLock, section_, key);
    indexes_[directive->uuid] = index;
    loadedTexts_[directive->uuid] = {text, directive->describe()};
    directives_.push_back(std::move(directive));
  }
}

void Configuration::reload(const Velun::Settings::Lock& settingsLock, const ModuleLock& /*lock*/) {
  for (auto& directive : directives_) {
    if (directive->state == Velun::AgentEntity::STATE_NEW) directive->state = Velun::AgentEntity::STATE_ACTIVE;
  }
  saveDirectives(settingsLock, directives_);
}

void Configuration::saveDirectives(const Velun::Settings::Lock& settingsLock, const ScanDirectives& list) {
  if (!removedIndexes_.empty()) {
    writeWithoutGaps(settingsLock, list);
    return;
  }
  Velun::Settings& settings = *settingsLock.mutex();
  std::optional<unsigned> next;
  for (const auto& directive : list) {
    if (directive->readOnly) continue;
    auto index = indexes_.find(directive->uuid);
    if (index == indexes_.end()) {
      if (!next) {
        const auto used = indexesInUse(settingsLock);
        next = used.empty() ? 1u : used.back() + 1;
      }
      index = indexes_.emplace(directive->uuid, (*next)++).first;
    }
    // A directive read in another valid form keeps its text until the operator saves it.
    const auto text = textToWrite(*directive);
    if (!text) continue;
    settings.setString(settingsLock, section_, keyOf(index->second), *text);
    loadedTexts_[directive->uuid] = {*text, *text};
  }
  putBack_.clear();
}

void Configuration::writeWithoutGaps(const Velun::Settings::Lock& settingsLock, const ScanDirectives& list) {
  Velun::Settings& settings = *settingsLock.mutex();
  const auto readOnly = [&](unsigned index) {
    return settings.hasKey(settingsLock, section_, keyOf(index)) && settings.isKeyReadOnly(settingsLock, section_, keyOf(index));
  };
  // The local entries that stay, by the index they hold now: the listed directives and the
  // entries the load left out (in the store, or only in the source); new directives go last.
  std::map<unsigned, SectionEntry> kept;
  std::vector<SectionEntry> added;
  for (const auto& directive : list) {
    if (directive->readOnly) continue;
    const auto index = indexes_.find(directive->uuid);
    const auto text = textToWrite(*directive);
    SectionEntry entry{text ? *text : loadedTexts_.at(directive->uuid).stored, directive->uuid};
    if (index == indexes_.end()) {
      added.push_back(std::move(entry));
    } else {
      kept.emplace(index->second, std::move(entry));
    }
  }
  std::set<unsigned> stored;
  if (settings.hasSection(settingsLock, section_)) {
    for (const auto& key : settings.getKeysWithPrefix(settingsLock, section_, section_)) {
      const auto index = indexOfKey(key, section_);
      if (!index || readOnly(*index)) continue;
      stored.insert(*index);
      if (removedIndexes_.count(*index) == 0) kept.emplace(*index, SectionEntry{settings.getString(settingsLock, section_, key), ""});
    }
  }
  const auto leftOut = settings.getLeftOutValues(settingsLock, section_);
  for (const auto& [key, text] : leftOut) {
    if (const auto index = indexOfKey(key, section_)) kept.emplace(*index, SectionEntry{text, ""});
  }
  std::vector<SectionEntry> order;
  for (auto& [index, entry] : kept) order.push_back(std::move(entry));
  order.insert(order.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));

  indexes_.clear();
  std::set<unsigned> written;
  unsigned next = 1;
  for (const auto& entry : order) {
    while (readOnly(next)) ++next;
    settings.setString(settingsLock, section_, keyOf(next), entry.text);
    if (!entry.uuid.empty()) {
      indexes_[entry.uuid] = next;
      auto& loaded = loadedTexts_[entry.uuid];
      if (loaded.stored != entry.text) loaded = {entry.text, entry.text};
    }
    written.insert(next++);
  }
  // The indexes the entries held before and hold no more.
  for (const unsigned index : stored) {
    if (written.count(index) == 0) settings.unsetKey(settingsLock, section_, keyOf(index));
  }
  for (const auto& [key, text] : leftOut) {
    const auto index = indexOfKey(key, section_);
    if (index && written.count(*index) == 0) settings.removeLeftOutValue(settingsLock, section_, key);
  }
  removedIndexes_.clear();
  putBack_.clear();
}

bool Configuration::onSettingChanged(const ModuleLock& /*lock*/, const std::string& section, const std::string& /*key*/,
                                     const std::string& sourceName) {
  if (section == section_ && sourceName != Velun::SOURCE_LR) policyDirectives_ = true;
  return true;
}

std::string Configuration::formProblem(const std::string& text) const {
  std::int32_t type = 0;
  try {
    type = ScanDirective::typeOf(text);
  } catch (const Velun::ValidationException&) {
    return "the value is not in the form of a scan directive (\"type=N,alg=N,...\")";
  }
  if (type != directiveType_) {
    const std::string own = std::string(directiveKindName(directiveType_)) + " directives (type=" +
                            std::to_string(directiveType_) + ")";
    if (type != ScanDirective::FILE_SCAN && type != ScanDirective::REGISTRY_SCAN) {
      return "type=" + std::to_string(type) + " is neither a file (0) nor a registry (1) directive; " + section_ +
             " holds " + own;
    }
    return "it is a " + std::string(directiveKindName(type)) + " directive (type=" + std::to_string(type) + "); " +
           section_ + " holds " + own;
  }
  const auto probe = makeDirective();
  try {
    makeDirective()->check(text);
  } catch (const Velun::ValidationException& error) {
    // The parse says why in the words of the current form, unless the text has not that form.
    if (!probe->parse(text, "") && !probe->getRefusal().empty()) return probe->getRefusal();
    return error.what();
  }
  // The form is not all: what the start's parse refuses (a schedule that cannot run, say) is
  // refused here too, so that no layer, a received configuration least of all, takes a
  // directive the module would then skip.
  if (probe->parse(text, "")) return {};
  return probe->getRefusal().empty() ? std::string("the directive cannot be read") : probe->getRefusal();
}

void Configuration::validate(std::uint32_t schema, Velun::SettingsLayer& layer) {
  if (schema < VERSION) return;
  // The periodic comparison's load repeats what the start's load said.
  const Velun::Severity severity = layer.isQuiet() ? Velun::Severity::debug : Velun::Severity::warning;
  for (const auto& [key, text] : layerDirectiveValues(layer, section_)) {
    // A value of another registry type (a multi-string) is named by its type, not its bytes.
    const auto foreign = layer.source() != nullptr ? layer.source()->foreignForm(section_, key) : std::nullopt;
    const std::string problem = foreign ? *foreign : formProblem(text);
    if (problem.empty()) {
      layer.acceptKey(section_, key);
      continue;
    }
    VELUN_LOG_AT("---", severity) << "Invalid scan directive: " << text << " - directive skipped (" << key << ": "
                                  << problem << ")";
    layer.recordConfigError(section_, key, text, problem);
    holdUuidOf(text);
  }
}

std::shared_ptr<ScanDirective> Configuration::findDirective(const std::string& uuid) const {
  const auto found =
      std::find_if(directives_.begin(), directives_.end(), [&uuid](const auto& directive) { return directive->uuid == uuid; });
  return found == directives_.end() ? nullptr : (*found)->clone();
}

void Configuration::setDirective(const std::shared_ptr<ScanDirective>& directive) {
  putBack_.insert(directive->uuid);
  const auto found = findConfiguredUuid(directives_, directive->uuid);
  if (found != directives_.end()) {
    *found = directive;
  } else {
    directives_.push_back(directive);
  }
}

void Configuration::removeDirective(const std::string& uuid) {
  const auto found = findConfiguredUuid(directives_, uuid);
  if (found == directives_.end()) return;
  const auto index = indexes_.find(uuid);
  if (index != indexes_.end()) {
    removedIndexes_.insert(index->second);
    indexes_.erase(index);
  }
  directives_.erase(found);
}

FileConfiguration::FileConfiguration(std::string storePath)
    : Configuration(Velun::SECTION_FIM, ScanDirective::FILE_SCAN, std::move(storePath)) {}

std::shared_ptr<Velun::AgentModule::Configuration> FileConfiguration::clone() const {
  return std::make_shared<FileConfiguration>(getStorePath());
}

std::shared_ptr<ScanDirective> FileConfiguration::makeDirective() const { return std::make_shared<FileScanDirective>(); }

RegistryConfiguration::RegistryConfiguration(std::string storePath)
    : Configuration(Velun::SECTION_RIM, ScanDirective::REGISTRY_SCAN, std::move(storePath)) {}

std::shared_ptr<Velun::AgentModule::Configuration> RegistryConfiguration::clone() const {
  return std::make_shared<RegistryConfiguration>(getStorePath());
}

std::shared_ptr<ScanDirective> RegistryConfiguration::makeDirective() const {
  return std::make_shared<RegistryScanDirective>();
}

void RegistryConfiguration::onForeignDirective(Velun::Severity severity) const {
  VELUN_LOG_AT("---", severity) << "Only Registry ScanDirectives are supported in this section";
}

}  // namespace FIM
