// Comparing two stores, and exporting the settings to or importing them from another source.
#include <algorithm>
#include <optional>
#include <set>

#include "base/logging.h"
#include "settings/store/config_error.h"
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
// A refused value is not stored either, not even as the default the check put in its place: the
// default would outrank the value another source holds for the key.
pt::ptree importedAcceptedValues(const SettingsLayer& layer, const pt::ptree& received, const pt::ptree& defaults) {
  pt::ptree out;
  for (const auto& path : layer.acceptedKeys()) {
    if (layer.refusedValues().count(path) != 0) continue;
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

bool Settings::importFrom(SettingsSource& source, bool strict, bool recordErrors, ImportedFrom from) {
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
  std::vector<ConfigError> notTaken;
  const auto refuse = [&](const std::string& section, const std::string& key, const std::string& reason) {
    VELUN_LOG("Settings", warning) << makeSettingsPath(section, key) << " : not imported from " << source.describe()
                                   << ": " << reason;
    if (recordErrors) notTaken.push_back(makeConfigError(sectionErrorCode(section), makeSettingsPath(section, key), reason));
  };
  if (const auto material = tree.find(SECTION_KEY_MATERIAL); material != tree.not_found()) {
    for (const auto& entry : material->second) refuse(SECTION_KEY_MATERIAL, entry.first, "the key material is the machine's own");
    tree.erase(SECTION_KEY_MATERIAL);
  }
  // The secrets of the run are sealed under the agent's own key: a configuration received from
  // the management console that replaced it would leave the agent unable to open them, its
  // console key among them.
  if (from == ImportedFrom::RECEIVED && agentKey_.isValid()) {
    if (const auto section = tree.find(agentKey_.section); section != tree.not_found()) {
      if (section->second.erase(agentKey_.key) != 0) {
        refuse(agentKey_.section, agentKey_.key, "a received configuration never sets the agent's own key");
      }
    }
  }
  changePrivateKeyPTree(tree);
  const Tree received = tree;
  SettingsLayer layer(defaults_, std::move(tree), &source, strict, recordErrors);
  layer.setImported(true);
  applySchemaSteps(0, layer, nullptr,
                   [&](const SettingsLayer& checked) { namedNotTaken(checked, received, source, notTaken); });
  writable_->storedTree = importedAcceptedValues(layer, received, defaults_);
  if (recordErrors && !notTaken.empty()) {
    std::lock_guard<std::mutex> guard(configErrorsMutex_);
    configErrors_.insert(configErrors_.end(), notTaken.begin(), notTaken.end());
  }
  importPending_ = true;
  return true;
}

void Settings::namedNotTaken(const SettingsLayer& layer, const Tree& received, SettingsSource& source,
                             std::vector<ConfigError>& notTaken) const {
  // A value the checks neither took nor refused would vanish without a word, and the console
  // would hear that its change was applied.
  std::set<std::string> named;
  for (const auto& error : layer.configErrors()) named.insert(error.key);
  for (const auto& [section, keys] : received) {
    for (const auto& entry : keys) {
      const std::string path = makeSettingsPath(section, entry.first);
      if (layer.isAccepted(path) || named.count(path) != 0) continue;
      const std::string reason = whyNotImported(section, entry.first);
      VELUN_LOG("Settings", warning) << path << " : not imported from " << source.describe() << ": " << reason;
      if (layer.recordsErrors()) notTaken.push_back(makeConfigError(sectionErrorCode(section), path, reason));
    }
  }
}

std::string Settings::whyNotImported(const std::string& /*section*/, const std::string& /*key*/) const {
  return "no imported configuration sets this value";
}

}  // namespace Velun
