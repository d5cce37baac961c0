// Filling the store from its sources, merging the layers and saving to the writable source.
//
// A load reads every source first and changes nothing until all of them have been read: a
// source that cannot be read leaves the previous settings in place. Only then are the layers
// checked by the schema hooks and merged key by key, the first accepted layer in priority order
// supplying and owning each key.
#include <boost/property_tree/exceptions.hpp>

#include "constants/settings_names.h"
#include "base/logging.h"
#include "settings/store/settings.h"
#include "settings/store/settings_layer.h"

namespace Velun {

namespace pt = boost::property_tree;

struct Settings::LoadedLayer {
  const SettingsSourceEntry* entry;
  SettingsLayer layer;
};

namespace {

// Section and key of a settings path: its first and second components.
SectionKey splitSettingsPath(const std::string& path) {
  const auto first = path.find('.');
  if (first == std::string::npos) return {path, ""};
  const auto second = path.find('.', first + 1);
  return {path.substr(0, first), path.substr(first + 1, second == std::string::npos ? second : second - first - 1)};
}

}  // namespace

void Settings::addSource(std::uint8_t priority, SettingsSource* source, const std::string& name,
                         std::uint32_t schema) {
  if (source == nullptr) return;
  auto position = sources_.begin();
  while (position != sources_.end() && position->priority <= priority) ++position;
  auto entry = sources_.insert(position, SettingsSourceEntry{});
  entry->name = name.empty() ? source->describe() : name;
  entry->source = source;
  entry->schema = schema;
  entry->priority = priority;
  if (source->getMode() != 0) writable_ = &*entry;
  source->setNumericKeyTest([table = schemaKeys_](const std::string& section, const std::string& key) {
    return table->isNumeric(section, key);
  });
  source->setSpellingLookup([table = schemaKeys_](const std::string& section, const std::string& key) {
    return table->spelling(section, key);
  });
}

bool Settings::load(int readMode) {
  // Work that waits (for a network address, say) runs here, before the mutex is taken.
  beforeLoad(readMode);
  bool loaded = false;
  {
    Lock lock(*this);
    loaded = loadLocked(lock, readMode);
  }
  if (loaded) afterLoad();
  return loaded;
}

bool Settings::loadLocked(Lock& lock, int readMode) {
  struct SourceTree {
    SettingsSourceEntry* entry;
    Tree tree;
  };
  std::vector<SourceTree> trees;
  for (auto entry = sources_.begin(); entry != sources_.end();) {
    VELUN_LOG("Settings", trace) << "Loading Settings From: " << entry->source->describe() << " (Name:"
                                 << entry->name << ")";
    if (!entry->source->exists()) {
      ++entry;
      continue;
    }
    Tree tree;
    std::string failure;
    bool read = false;
    try {
      read = entry->source->read(tree, readMode);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (!read) {
      VELUN_LOG("Settings", trace) << "\tFailed to read source from backend";
      VELUN_LOG("Settings", warning) << "Settings not loaded: " << entry->source->describe()
                                     << " could not be read" << (failure.empty() ? "" : ": ") << failure
                                     << "; the previous settings stay in effect";
      importPending_ = false;
      VELUN_LOG("Settings", trace) << "Failed loading settings";
      return false;
    }
    trees.push_back(SourceTree{&*entry, std::move(tree)});
    // Of several sources with one priority only the first that exists is read.
    const std::uint8_t priority = entry->priority;
    while (entry != sources_.end() && entry->priority == priority) ++entry;
  }

  // Every source has been read: rebuild the values, keeping the previous ones for a hook that throws.
  Tree previous;
  Ownership previousOwnership;
  previous.swap(current_);
  previousOwnership.swap(ownership_);
  try {
    clear(lock);
    std::vector<LoadedLayer> layers;
    layers.reserve(trees.size());
    SettingsSourceEntry* writableEntry = nullptr;
    Tree writableTree;
    std::set<std::string> refused;
    for (auto& [entry, tree] : trees) {
      layers.push_back(LoadedLayer{entry, SettingsLayer(defaults_, std::move(tree), entry->source)});
      applySchemaSteps(entry->schema, layers.back().layer);
      if (entry->isWritable()) {
        writableEntry = entry;
        writableTree = layers.back().layer.tree();
        // A value that failed its check stays in the source as its writer left it, for them to
        // see and mend: only a change made through the store replaces it. The agent key is the
        // exception: the secrets of the run are sealed under the one that replaced it.
        const std::string agentKey = agentKey_.isValid() ? makeSettingsPath(agentKey_.section, agentKey_.key) : "";
        for (const auto& [path, value] : layers.back().layer.refusedValues()) {
          if (path == agentKey) continue;
          writableTree.put(settingsPath(path), value);
          refused.insert(path);
        }
      }
    }
    merge(layers);
    loadedValues_ = current_;
    importPending_ = false;
    VELUN_LOG("Settings", trace) << "Loaded Settings:\n " << toString(lock);
    onLoaded(lock);
    if (writableEntry != nullptr) writableEntry->storedTree.swap(writableTree);
    refusedPaths_.swap(refused);
  } catch (...) {
    current_.swap(previous);
    ownership_.swap(previousOwnership);
    importPending_ = false;
    throw;
  }
  return true;
}

std::uint32_t Settings::applySchemaSteps(std::uint32_t schema, SettingsLayer& layer) {
  if (schema == 0) schema = identifySchema(layer);
  validateSchema(schema, layer);
  {
    std::lock_guard<std::mutex> guard(configErrorsMutex_);
    configErrors_ = layer.takeConfigErrors();
  }
  upgradeSchema(schema, layer);
  return schema;
}

void Settings::merge(const std::vector<LoadedLayer>& layers) {
  std::set<std::string> paths;
  for (const auto& loaded : layers) paths.insert(loaded.layer.acceptedKeys().begin(), loaded.layer.acceptedKeys().end());
  for (const auto& path : paths) {
    const auto [section, key] = splitSettingsPath(path);
    const auto treePath = settingsPath(path);
    for (const auto& loaded : layers) {
      if (!loaded.layer.isAccepted(path)) continue;
      const auto value = loaded.layer.tree().get_child_optional(treePath);
      if (!value) continue;
      if (!acceptSourceValue(section, key, *loaded.entry)) continue;
      current_.put(treePath, value->data());
      ownership_[path] = loaded.entry;
      break;
    }
  }
}

bool Settings::save() {
  Lock lock(*this);
  return saveLocked(lock);
}

bool Settings::saveLocked(Lock& lock) {
  if (writable_ == nullptr) return false;
  if (!importPending_) preSave(lock);

  // A pending import is the source's whole new content; an ordinary save also writes the
  // defaults, so the source shows every setting once.
  Tree out = importPending_ ? Tree() : defaults_;
  overlayLeaves(out, writable_->storedTree);
  for (const auto& [path, owner] : ownership_) {
    if (owner != nullptr && owner != writable_) continue;
    const auto [section, key] = splitSettingsPath(path);
    if (section.empty() || key.empty()) continue;
    if (keepsRefusedValue(path)) continue;
    const auto node = current_.get_child_optional(settingsPath(path));
    if (!shouldSaveKey(lock, section, key, node ? node->data() : std::string())) continue;
    if (node) {
      out.put(settingsPath(path), node->data());
      continue;
    }
    const auto sectionNode = out.find(section);
    if (sectionNode == out.not_found()) continue;
    sectionNode->second.erase(key);
    if (sectionNode->second.empty()) out.erase(out.to_iterator(sectionNode));
  }
  return writeToSource(out);
}

bool Settings::keepsRefusedValue(const std::string& path) const {
  if (refusedPaths_.count(path) == 0) return false;
  const auto now = current_.get_child_optional(settingsPath(path));
  const auto loaded = loadedValues_.get_child_optional(settingsPath(path));
  return now && loaded && now->data() == loaded->data();
}

bool Settings::writeToSource(const Tree& out) {
  std::string failure;
  try {
    if (writable_->source->write(out)) return true;
    failure = writable_->source->describe() + " could not be written";
  } catch (const std::runtime_error& error) {
    failure = error.what();
  }
  VELUN_LOG("Settings", warning) << "Failed to save settings: " << failure;
  addConfigError(ConfigError::SAVE_FAILED);
  return false;
}

bool Settings::saveChanges() {
  Lock lock(*this);
  if (writable_ == nullptr) return false;
  if (importPending_) return saveLocked(lock);
  preSave(lock);

  // The keys whose value (or presence) differs from what the last load merged.
  struct Change {
    std::string section;
    std::string key;
    std::optional<std::string> value;
  };
  std::vector<Change> changes;
  const auto collect = [&](const Tree& from, const Tree& other, bool present) {
    for (const auto& [section, keys] : from) {
      for (const auto& [key, node] : keys) {
        const auto path = makeSettingsPath(section, key);
        const auto theirs = other.get_child_optional(settingsPath(path));
        if (present ? (theirs && theirs->data() == node.data()) : static_cast<bool>(theirs)) continue;
        const auto owner = ownership_.find(path);
        if (owner != ownership_.end() && owner->second != nullptr && owner->second != writable_) continue;
        const std::optional<std::string> value = present ? std::optional<std::string>(node.data()) : std::nullopt;
        if (!shouldSaveKey(lock, section, key, value.value_or(std::string()))) continue;
        changes.push_back(Change{section, key, value});
      }
    }
  };
  collect(current_, loadedValues_, true);
  collect(loadedValues_, current_, false);
  if (changes.empty()) return true;

  Tree out;
  bool read = false;
  try {
    read = writable_->source->read(out, READ_ALL);
  } catch (const std::exception& error) {
    VELUN_LOG("Settings", warning) << "Failed to save settings: " << error.what();
  }
  if (!read) {
    VELUN_LOG("Settings", warning) << "Failed to save settings: " << writable_->source->describe()
                                   << " could not be read back";
    addConfigError(ConfigError::SAVE_FAILED);
    return false;
  }
  for (const auto& change : changes) {
    const auto path = settingsPath(makeSettingsPath(change.section, change.key));
    if (change.value) {
      out.put(path, *change.value);
      continue;
    }
    const auto sectionNode = out.find(change.section);
    if (sectionNode == out.not_found()) continue;
    sectionNode->second.erase(change.key);
    if (sectionNode->second.empty()) out.erase(out.to_iterator(sectionNode));
  }
  if (!writeToSource(out)) return false;
  loadedValues_ = current_;
  return true;
}

// ---- The store's own hooks -------------------------------------------------------------------

void Settings::beforeLoad(int /*readMode*/) {}

std::uint32_t Settings::identifySchema(SettingsLayer& layer) { return layer.getOptionalDWORD(SECTION_CONFIG, "schema").value_or(0); }

void Settings::validateSchema(std::uint32_t /*schema*/, SettingsLayer& layer) { layer.acceptAllKeys(); }

std::uint32_t Settings::upgradeSchema(std::uint32_t schema, SettingsLayer& /*layer*/) { return schema; }

bool Settings::acceptSourceValue(const std::string& /*section*/, const std::string& /*key*/,
                                 const SettingsSourceEntry& /*entry*/) {
  return true;
}

void Settings::onLoaded(const Lock& /*lock*/) {}

void Settings::afterLoad() {}

void Settings::preSave(const Lock& /*lock*/) {}

bool Settings::shouldSaveKey(const Lock& /*lock*/, const std::string& /*section*/, const std::string& /*key*/,
                             const std::string& /*value*/) {
  return !importPending_;
}

}  // namespace Velun
