// Saving to the writable source. A save writes what the store changed, and the save of a start
// what the source lacks; neither replaces a value that someone else wrote meanwhile. Only an
// import, which is the source's new content, and a layout conversion write the source whole.
#include "base/logging.h"
#include "settings/store/settings.h"

namespace Velun {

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
  return saveAttempt([&] { return writable_->source->write(out); });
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
  if (!saveAttempt([&] { return writable_->source->writeChanges(changes); })) return false;
  // The source holds what was written: a key deleted from it is no value the load left out.
  for (const auto& change : changes) {
    const auto path = settingsPath(makeSettingsPath(change.section, change.key));
    if (change.value) {
      writable_->storedTree.put(path, *change.value);
      continue;
    }
    const auto section = writable_->storedTree.find(change.section);
    if (section == writable_->storedTree.not_found()) continue;
    section->second.erase(change.key);
    if (section->second.empty()) writable_->storedTree.erase(writable_->storedTree.to_iterator(section));
  }
  return true;
}

bool Settings::saveAttempt(const std::function<bool()>& write) {
  std::string failure;
  try {
    if (write()) return true;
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

std::map<std::string, std::string> Settings::getLeftOutValues(const Lock& lock, const std::string& section) const {
  checkLock(lock);
  std::map<std::string, std::string> values;
  if (writable_ == nullptr) return values;
  const auto stored = writable_->storedTree.find(section);
  if (stored == writable_->storedTree.not_found()) return values;
  for (const auto& [key, node] : stored->second) {
    const auto path = settingsPath(makeSettingsPath(section, key));
    // A key the load merged (and perhaps the store unset since) is the store's.
    if (current_.get_child_optional(path) || loadedValues_.get_child_optional(path)) continue;
    values.emplace(key, node.data());
  }
  return values;
}

void Settings::removeLeftOutValue(const Lock& lock, const std::string& section, const std::string& key) {
  checkLock(lock);
  if (writable_ == nullptr) return;
  const auto path = settingsPath(makeSettingsPath(section, key));
  const auto stored = writable_->storedTree.get_child_optional(path);
  if (!stored || current_.get_child_optional(path) || loadedValues_.get_child_optional(path)) return;
  // As if the load had merged it and the store had unset it since: the next save deletes it.
  loadedValues_.put(path, stored->data());
  ownership_[makeSettingsPath(section, key)] = nullptr;
  const auto node = writable_->storedTree.find(section);
  node->second.erase(key);
}

}  // namespace Velun
