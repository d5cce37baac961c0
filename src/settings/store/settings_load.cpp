// Filling the store from its sources and merging the layers (the saves are in settings_save.cpp).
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
  // The writable source's tree as the previous load left it, for a hook that throws.
  SettingsSourceEntry* storedEntry = nullptr;
  Tree previousStored;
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
    // The modules' loads ask which entries this load left out (getLeftOutValues): they see the
    // source as this load read it, not as the load before did, or an entry deleted since would
    // still own its files and baseline.
    if (writableEntry != nullptr) {
      writableEntry->storedTree.swap(writableTree);
      storedEntry = writableEntry;
      previousStored.swap(writableTree);
    }
    onLoaded(lock);
    // What the derived steps made of a refused value (its default re-encrypted, say) is no
    // change to save: the source keeps the value its writer gave it.
    for (const auto& path : refusedPaths_) {
      if (const auto now = current_.get_child_optional(settingsPath(path))) loadedValues_.put(settingsPath(path), now->data());
    }
    sourcePathsAtLoad_.swap(sourcePaths);
    writableConverted_ = converted;
  } catch (...) {
    if (storedEntry != nullptr) storedEntry->storedTree.swap(previousStored);
    current_.swap(previous);
    ownership_.swap(previousOwnership);
    importPending_ = false;
    throw;
  }
  return true;
}

std::uint32_t Settings::applySchemaSteps(std::uint32_t schema, SettingsLayer& layer, std::uint32_t* identified,
                                         const std::function<void(const SettingsLayer&)>& afterChecks) {
  if (schema == 0) schema = identifySchema(layer);
  if (identified != nullptr) *identified = schema;
  validateSchema(schema, layer);
  // Before the upgrade renames what the checks took (an older layout's entries).
  if (afterChecks) afterChecks(layer);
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
