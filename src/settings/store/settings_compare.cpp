// Comparing two stores, and exporting the settings to or importing them from another source.
#include <algorithm>
#include <optional>
#include <set>

#include "base/logging.h"
#include "settings/store/key_material.h"
#include "settings/store/settings.h"
#include "settings/store/settings_layer.h"
#include "settings/store/settings_tree.h"

namespace Velun {

namespace pt = boost::property_tree;

namespace {

// The accepted values of the imported layer without the store's defaults that the schema steps
// filled in for keys the document did not carry: the source stores what was received (and what
// the steps derived from it), never a default that would outrank another source's value.
pt::ptree importedAcceptedValues(const SettingsLayer& layer, const pt::ptree& received, const pt::ptree& defaults) {
  pt::ptree out;
  for (const auto& path : layer.acceptedKeys()) {
    const auto where = settingsPath(path);
    const auto node = layer.tree().get_child_optional(where);
    if (!node) continue;
    const auto fallback = defaults.get_child_optional(where);
    if (!received.get_child_optional(where) && fallback && fallback->data() == node->data()) continue;
    out.put(where, node->data());
  }
  return out;
}

// A name the settings and the registry can both keep apart from every other: not empty, and
// without ".", which separates section and key, or NUL and other control characters, which the
// registry's narrow calls cut or a log line would show raw.
bool plainName(const std::string& name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    return c == '.' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

}  // namespace

std::optional<std::string> Settings::normaliseImportedNames(Tree& tree) const {
  Tree spelled;
  std::set<std::string> sections;
  for (const auto& [section, values] : tree) {
    if (!plainName(section) || !values.data().empty()) return section;
    std::string sectionName = schemaSpelling(section, "");
    if (sectionName.empty()) sectionName = section;
    if (!sections.insert(foldedName(sectionName)).second) return section;
    Tree& out = spelled.push_back({sectionName, Tree()})->second;
    std::set<std::string> keys;
    for (const auto& [key, value] : values) {
      // A document goes no deeper than section and key.
      if (!plainName(key) || !value.empty()) return section + "." + key;
      std::string keyName = schemaSpelling(sectionName, key);
      if (keyName.empty()) keyName = key;
      if (!keys.insert(foldedName(keyName)).second) return section + "." + key;
      out.push_back({keyName, Tree(value.data())});
    }
  }
  tree.swap(spelled);
  return std::nullopt;
}

bool Settings::compare(const Settings& other) const {
  if (&other == this) return true;
  Lock lock = lockConst();
  Lock otherLock = other.lockConst();
  return compare(lock, otherLock, other);
}

bool Settings::compare(const Lock& lock, const Lock& otherLock, const Settings& other) const {
  checkLock(lock);
  Tree mine = effectiveTree();
  Tree theirs = other.effectiveTree();
  for (const auto& name : compareExclusions_) {
    for (Tree* tree : {&mine, &theirs}) {
      if (tree->find(name) != tree->not_found()) tree->erase(name);
    }
  }
  for (const auto& [guard, group] : guardedKeyGroups_) {
    try {
      const auto& [section, key] = guard;
      if (!hasKey(lock, section, key) || !other.hasKey(otherLock, section, key)) continue;
      if (other.getString(otherLock, section, key) == getString(lock, section, key)) continue;
      removeSameKey(lock, otherLock, guard, mine, theirs);
      for (const auto& member : group) removeSameKey(lock, otherLock, member, mine, theirs);
    } catch (const std::exception&) {
      // A guard that cannot be read leaves both trees as they are.
    }
  }
  sortTreeChildren(mine);
  sortTreeChildren(theirs);
  return mine == theirs;
}

void Settings::removeSameKey(const Lock& /*lock*/, const Lock& /*otherLock*/, const SectionKey& key, Tree& one,
                             Tree& two) const {
  for (Tree* tree : {&one, &two}) {
    const auto section = tree->find(key.first);
    if (section == tree->not_found()) return;
    const auto found = section->second.find(key.second);
    if (found != section->second.not_found()) section->second.erase(section->second.to_iterator(found));
  }
}

void Settings::addGuardedKeyGroup(const SectionKey& guard, const std::set<SectionKey>& keys) {
  Lock lock(*this);
  guardedKeyGroups_[guard].insert(keys.begin(), keys.end());
}

void Settings::clearGuardedKeyGroups() {
  Lock lock(*this);
  guardedKeyGroups_.clear();
}

bool Settings::exportTo(SettingsSource& destination) {
  if (destination.getMode() == 0) return false;
  Tree tree;
  {
    Lock lock(*this);
    tree = effectiveTree();
  }
  // The document carries a key of its own, so the live agent key never leaves the agent.
  if (!changePrivateKeyPTree(tree)) {
    VELUN_LOG("Settings", warning) << "Settings not exported: the export could not be given a key of its own";
    return false;
  }
  return destination.write(tree);
}

bool Settings::importFrom(SettingsSource& source, bool strict, bool recordErrors) {
  Lock lock(*this);
  if (writable_ == nullptr) return false;
  Tree tree;
  if (!source.read(tree, READ_ALL)) return false;
  // A name that stands for another (letter case, NUL, ".", control characters, an empty part)
  // would slip past the checks below and overwrite what the checked name holds: the whole
  // document is refused, and names differing from the schema's only in case take its spelling.
  if (const auto refused = normaliseImportedNames(tree)) {
    VELUN_LOG("Settings", warning) << "Settings not imported from " << source.describe() << ": the name \"" << *refused
                                   << "\" is not a name of its own";
    return false;
  }
  // The key material is the machine's own: a document that brought a release key and salt could
  // sign the releases the agent installs.
  if (tree.erase(SECTION_KEY_MATERIAL) != 0) {
    VELUN_LOG("Settings", warning) << "The section " << SECTION_KEY_MATERIAL << " of " << source.describe()
                                   << " is not imported: the key material is the machine's own";
  }
  changePrivateKeyPTree(tree);
  const Tree received = tree;
  SettingsLayer layer(defaults_, std::move(tree), &source, strict, recordErrors);
  layer.setImported(true);
  applySchemaSteps(0, layer);
  writable_->storedTree = importedAcceptedValues(layer, received, defaults_);
  importPending_ = true;
  return true;
}

}  // namespace Velun
