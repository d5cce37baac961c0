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
    std::set<std::string> sourcePaths;
    bool converted = false;
    for (auto& [entry, tree] : trees) {
      if (entry->isWritable()) {
        forEachLeaf(tree, [&sourcePaths](const std::string& path, const std::string&) { sourcePaths.insert(path); });
      }
      layers.push_back(LoadedLayer{entry, SettingsLayer(defaults_, std::move(tree), entry->source)});
      layers.back().layer.setQuiet(quietLoads_);
      std::uint32_t schema = entry->schema;
      const std::uint32_t upgraded = applySchemaSteps(entry->schema, layers.back().layer, &schema);
      if (entry->isWritable()) {
        converted = upgraded != schema;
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
    refusedPaths_.swap(refused);
    onLoaded(lock);
    // What the derived steps made of a refused value (its default re-encrypted, say) is no
    // change to save: the source keeps the value its writer gave it.
    for (const auto& path : refusedPaths_) {
      if (const auto now = current_.get_child_optional(settingsPath(path))) loadedValues_.put(settingsPath(path), now->data());
    }
    if (writableEntry != nullptr) writableEntry->storedTree.swap(writableTree);
    sourcePathsAtLoad_.swap(sourcePaths);
    writableConverted_ = converted;
  } catch (...) {
    current_.swap(previous);
    ownership_.swap(previousOwnership);
    importPending_ = false;
    throw;
  }
  return true;
}

std::uint32_t Settings::applySchemaSteps(std::uint32_t schema, SettingsLayer& layer, std::uint32_t* identified) {
  if (schema == 0) schema = identifySchema(layer);
  if (identified != nullptr) *identified = schema;
  validateSchema(schema, layer);
  {
    std::lock_guard<std::mutex> guard(configErrorsMutex_);
    configErrors_ = layer.takeConfigErrors();
  }
  return upgradeSchema(schema, layer);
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

std::vector<SettingsChange> Settings::changesSinceLoad(const Lock& lock) {
  std::vector<SettingsChange> changes;
  const auto collect = [&](const Tree& from, const Tree& other, bool present) {
    for (const auto& [section, keys] : from) {
      for (const auto& [key, node] : keys) {
        const auto path = makeSettingsPath(section, key);
        const auto theirs = other.get_child_optional(settingsPath(path));
        if (present ? (theirs && theirs->data() == node.data()) : static_cast<bool>(theirs)) continue;
        const auto owner = ownership_.find(path);
        if (owner != ownership_.end() && owner->second != nullptr && owner->second != writable_) continue;
        std::optional<std::string> value;
        if (present) value = node.data();
        if (!shouldSaveKey(lock, section, key, value.value_or(std::string()))) continue;
        changes.push_back(SettingsChange{section, key, std::move(value)});
      }
    }
  };
  collect(current_, loadedValues_, true);
  collect(loadedValues_, current_, false);
  return changes;
}

bool Settings::writeChangesToSource(const std::vector<SettingsChange>& changes) {
  std::string failure;
  try {
    if (writable_->source->writeChanges(changes)) return true;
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
  const auto changes = changesSinceLoad(lock);
  if (changes.empty()) return true;
  if (!writeChangesToSource(changes)) return false;
  loadedValues_ = current_;
  return true;
}

std::vector<SettingsChange> Settings::missingFromSource(const Lock& lock, const Tree& now,
                                                        const std::vector<SettingsChange>& changes,
                                                        std::vector<std::string>& adopted) {
  std::set<std::string> changed;
  for (const auto& change : changes) changed.insert(makeSettingsPath(change.section, change.key));
  std::vector<SettingsChange> missing;
  std::set<std::string> listed;
  // Missing at the load and still missing: a key gone since was deleted by someone meanwhile.
  const auto lacks = [&](const std::string& path) {
    return sourcePathsAtLoad_.count(path) == 0 && !now.get_child_optional(settingsPath(path)) &&
           changed.count(path) == 0 && listed.count(path) == 0;
  };
  const auto add = [&](const std::string& path, const std::string& value) {
    const auto [section, key] = splitSettingsPath(path);
    if (section.empty() || key.empty() || !shouldSaveKey(lock, section, key, value)) return false;
    missing.push_back(SettingsChange{section, key, value});
    listed.insert(path);
    return true;
  };
  // The values the load supplied in the writable source's name (a missing key's default that a
  // check filled in), and what the store set since that the source lacks, are its own values.
  forEachLeaf(current_, [&](const std::string& path, const std::string& value) {
    const auto owner = ownership_.find(path);
    if (owner == ownership_.end() || owner->second != writable_ || !lacks(path)) return;
    add(path, value);
  });
  forEachLeaf(defaults_, [&](const std::string& path, const std::string& value) {
    if (!lacks(path)) return;
    const auto owner = ownership_.find(path);
    // A key unset through the store stays away; one another source supplies gets its default
    // in the local key all the same, as every save always gave it.
    if (owner != ownership_.end() && owner->second == nullptr) return;
    if (add(path, value) && owner == ownership_.end()) adopted.push_back(path);
  });
  return missing;
}

void Settings::adoptDefaults(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    const auto value = defaults_.get_child_optional(settingsPath(path));
    if (!value) continue;
    current_.put(settingsPath(path), value->data());
    loadedValues_.put(settingsPath(path), value->data());
    writable_->storedTree.put(settingsPath(path), value->data());
    ownership_[path] = writable_;
  }
}

bool Settings::saveAtStart() {
  Lock lock(*this);
  if (writable_ == nullptr) return false;
  if (importPending_ || writableConverted_) {
    // A conversion of the source's layout has to reach it whole, once.
    if (!saveLocked(lock)) return false;
    writableConverted_ = false;
    loadedValues_ = current_;
    return true;
  }
  preSave(lock);
  const auto changes = changesSinceLoad(lock);
  Tree now;
  bool read = false;
  std::string failure;
  try {
    read = !writable_->source->exists() || writable_->source->read(now, READ_ALL);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!read) {
    VELUN_LOG("Settings", warning) << "Failed to save settings: " << writable_->source->describe()
                                   << " could not be read" << (failure.empty() ? "" : ": ") << failure;
    addConfigError(ConfigError::SAVE_FAILED);
    return false;
  }
  std::vector<std::string> adopted;
  auto writes = missingFromSource(lock, now, changes, adopted);
  writes.insert(writes.end(), changes.begin(), changes.end());
  if (!writes.empty() && !writeChangesToSource(writes)) return false;
  loadedValues_ = current_;
  adoptDefaults(adopted);
  for (const auto& write : writes) sourcePathsAtLoad_.insert(makeSettingsPath(write.section, write.key));
  return true;
}

bool Settings::saveKeys(const std::vector<SectionKey>& keys) {
  Lock lock(*this);
  if (writable_ == nullptr) return false;
  std::vector<SettingsChange> changes;
  for (const auto& [section, key] : keys) {
    const auto path = makeSettingsPath(section, key);
    const auto owner = ownership_.find(path);
    if (owner == ownership_.end()) continue;  // never set or loaded: nothing of the store's to write
    if (owner->second != nullptr && owner->second != writable_) continue;
    const auto node = current_.get_child_optional(settingsPath(path));
    std::optional<std::string> value;
    if (node) value = node->data();
    if (!shouldSaveKey(lock, section, key, value.value_or(std::string()))) continue;
    changes.push_back(SettingsChange{section, key, std::move(value)});
  }
  if (changes.empty()) return true;
  if (!writeChangesToSource(changes)) return false;
  for (const auto& change : changes) {
    const auto path = settingsPath(makeSettingsPath(change.section, change.key));
    if (change.value) {
      loadedValues_.put(path, *change.value);
      continue;
    }
    const auto section = loadedValues_.find(change.section);
    if (section == loadedValues_.not_found()) continue;
    section->second.erase(change.key);
    if (section->second.empty()) loadedValues_.erase(loadedValues_.to_iterator(section));
  }
  return true;
}

bool Settings::holdsRefusedValue(const Lock& lock, const std::string& section, const std::string& key) const {
  checkLock(lock);
  return refusedPaths_.count(makeSettingsPath(section, key)) != 0;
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
