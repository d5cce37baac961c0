// The store's data, typed access, read-only rules and listings.
#include "settings/store/settings.h"

#include <algorithm>
#include <cassert>

#include <boost/property_tree/exceptions.hpp>

#include "constants/settings_names.h"
#include "settings/store/key_name.h"

namespace Velun {

namespace pt = boost::property_tree;

Settings::Settings() : schemaKeys_(std::make_shared<SchemaKeyTable>()) {
  // The key material is machine-specific: it never travels in a configuration document.
  localOnlySections_.push_back(SECTION_KEY_MATERIAL);
}

// The base is default-constructed because a mutex cannot be copied: the copy starts with its own,
// unlocked. Nothing is locked here, so the caller must hold the lock of the other object, as clone
// does. schemaKeys_ is a shared pointer, so both objects read the same table.
Settings::Settings(const Settings& other)
    : boost::lockable_adapter<boost::mutex>(),
      current_(other.current_),
      defaults_(other.defaults_),
      compareExclusions_(other.compareExclusions_),
      // Copies keep the machine-specific lists, so a document written from one leaves them out too.
      localOnlySections_(other.localOnlySections_),
      localOnlyKeys_(other.localOnlyKeys_),
      sources_(other.sources_),
      guardedKeyGroups_(other.guardedKeyGroups_),
      strict_(other.strict_),
      importPending_(other.importPending_.load()),
      secretKeys_(other.secretKeys_),
      schemaKeys_(other.schemaKeys_) {
  // The writable designation names the copy's own entry at the same position.
  auto mine = sources_.begin();
  // A copied pointer would still point into the other object's list and dangle once that object is
  // gone. Both lists have the same length and order, so they are walked in step: if the original
  // designates its second entry, the copy designates its own second entry. Addresses are compared,
  // so entries with equal contents are not confused.
  for (auto theirs = other.sources_.begin(); theirs != other.sources_.end(); ++theirs, ++mine) {
    if (&*theirs == other.writable_) writable_ = &*mine;
  }
}

Settings::~Settings() = default;

void Settings::lock() const {
  boost::lockable_adapter<boost::mutex>::lock();
  // Stored only once the mutex is held, so a waiting thread never overwrites the id of the one
  // that holds it.
  owner_.store(std::this_thread::get_id());
}

void Settings::unlock() const {
  // Must come before the release: afterwards another thread may already have stored its own id,
  // and this line would wipe it.
  owner_.store(std::thread::id());
  boost::lockable_adapter<boost::mutex>::unlock();
}

bool Settings::try_lock() const {
  // A failed attempt leaves owner_ alone, since it belongs to the thread that holds the mutex.
  if (!boost::lockable_adapter<boost::mutex>::try_lock()) return false;
  owner_.store(std::this_thread::get_id());
  return true;
}

void Settings::checkLock([[maybe_unused]] const Lock& lock) const {
  // Catches a lock that was already released or that belongs to another Settings object, such as
  // the original of a clone. With NDEBUG the assert disappears, which is why the parameter may be
  // unused.
  assert(lock.owns_lock() && lock.mutex() == this);
}

std::unique_ptr<Settings> Settings::clone() const {
  // Held until the copy is complete, so no other thread can change a value between copying the
  // tree and copying the sources.
  Lock lock = lockConst();
  return std::unique_ptr<Settings>(new Settings(*this));
}

void Settings::getIdentityHeader(Tree& /*header*/) const {}

// ---- Public forms ----------------------------------------------------------------------------

bool Settings::hasSection(const std::string& section) const {
  // The forms without a Lock parameter take the lock themselves and pass it on to the overload
  // that does the work. The mutex is not recursive: code that already holds the lock must call the
  // overload with the Lock parameter, or it waits for itself forever.
  Lock lock = lockConst();
  return hasSection(lock, section);
}

bool Settings::hasKey(const std::string& section, const std::string& key) const {
  Lock lock = lockConst();
  return hasKey(lock, section, key);
}

bool Settings::hasNetworkKey(const std::string& key) const { return hasKey(SECTION_NETWORK, key); }

std::uint32_t Settings::getDWORD(const std::string& section, const std::string& key) const {
  Lock lock = lockConst();
  return getDWORD(lock, section, key);
}

std::string Settings::getString(const std::string& section, const std::string& key) const {
  Lock lock = lockConst();
  return getString(lock, section, key);
}

std::optional<std::uint32_t> Settings::getOptionalDWORD(const std::string& section, const std::string& key) const {
  Lock lock = lockConst();
  return getOptionalDWORD(lock, section, key);
}

std::optional<std::string> Settings::getOptionalString(const std::string& section, const std::string& key) const {
  Lock lock = lockConst();
  return getOptionalString(lock, section, key);
}

void Settings::setDWORD(const std::string& section, const std::string& key, std::uint32_t value) {
  Lock lock(*this);
  setDWORD(lock, section, key, value);
}

void Settings::setString(const std::string& section, const std::string& key, const std::string& value) {
  Lock lock(*this);
  setString(lock, section, key, value);
}

void Settings::unsetKey(const std::string& section, const std::string& key) {
  Lock lock(*this);
  unsetKey(lock, section, key);
}

void Settings::unsetSection(const std::string& section) {
  Lock lock(*this);
  unsetSection(lock, section);
}

bool Settings::tryUnsetKey(const std::string& section, const std::string& key) {
  Lock lock(*this);
  return tryUnsetKey(lock, section, key);
}

bool Settings::tryUnsetSection(const std::string& section) {
  Lock lock(*this);
  return tryUnsetSection(lock, section);
}

std::string Settings::getKeySource(const std::string& section, const std::string& key) const {
  Lock lock = lockConst();
  return getKeySource(lock, section, key);
}

std::optional<std::string> Settings::getForeignForm(const std::string& section, const std::string& key) const {
  Lock lock = lockConst();
  return getForeignForm(lock, section, key);
}

std::optional<std::uint32_t> Settings::getForeignType(const std::string& section, const std::string& key) const {
  Lock lock = lockConst();
  const auto owner = ownership_.find(makeSettingsPath(section, key));
  // Three cases give no type: a path never owned, one whose owner was reset by an unset, and an
  // entry without a source object. Otherwise the source that supplied the value is asked.
  if (owner == ownership_.end() || owner->second == nullptr || owner->second->source == nullptr) return std::nullopt;
  return owner->second->source->foreignType(section, key);
}

std::set<std::string> Settings::getKeysWithPrefix(const std::string& section, const std::string& prefix) const {
  Lock lock = lockConst();
  return getKeysWithPrefix(lock, section, prefix);
}

Settings::KeyList Settings::getIndexedValues(const std::string& section, const std::string& prefix) const {
  Lock lock = lockConst();
  return getIndexedValues(lock, section, prefix);
}

std::vector<std::string> Settings::getValuesWithPrefix(const std::string& section, const std::string& prefix) const {
  Lock lock = lockConst();
  return getValuesWithPrefix(lock, section, prefix);
}

std::string Settings::toString() const {
  Lock lock = lockConst();
  return toString(lock);
}

void Settings::clear() {
  Lock lock(*this);
  clear(lock);
}

bool Settings::isKeyReadOnly(const std::string& section, const std::string& key) const {
  Lock lock = lockConst();
  return isKeyReadOnly(lock, section, key);
}

bool Settings::isSectionReadOnly(const std::string& section) const {
  Lock lock = lockConst();
  return isSectionReadOnly(lock, section);
}

bool Settings::isTLS13Minimum() const {
  // A missing value and a text that is not a number both count as false; any number but 0 counts
  // as true. The getter takes the lock, so the caller must not hold it.
  const auto value = getOptionalDWORD(SECTION_CONFIG, KEY_TLS13_MINIMUM);
  return value && *value != 0;
}

// ---- Configuration errors --------------------------------------------------------------------

std::vector<ConfigError> Settings::getConfigErrors() const {
  // The error list has its own mutex, so it can be read or extended whether or not the thread
  // holds the settings lock. The caller gets a copy that later errors do not change.
  std::lock_guard<std::mutex> guard(configErrorsMutex_);
  return configErrors_;
}

void Settings::addConfigError(std::uint32_t code) {
  // Built before the mutex is taken, which keeps the locked part short. The search and the append
  // below share one guard, so two threads reporting the same code cannot both add an entry.
  ConfigError error = makeConfigError(code);
  std::lock_guard<std::mutex> guard(configErrorsMutex_);
  // A failure that comes again (every refused pull, every failed save) keeps its one entry, with
  // the time it last happened: the list lives until the next load and goes to the console whole.
  const auto same = std::find_if(configErrors_.begin(), configErrors_.end(),
                                 [code](const ConfigError& recorded) { return recorded.code == code; });
  if (same != configErrors_.end()) {
    same->time = std::move(error.time);
    return;
  }
  configErrors_.push_back(std::move(error));
}

// ---- Reading ---------------------------------------------------------------------------------

bool Settings::hasSection(const Lock& lock, const std::string& section) const {
  checkLock(lock);
  // find looks at direct children only, so a dot in the name is not taken as a path separator. A
  // section whose last key was unset still counts, because its node stays in the tree.
  return current_.find(section) != current_.not_found() || defaults_.find(section) != defaults_.not_found();
}

bool Settings::hasKey(const Lock& lock, const std::string& section, const std::string& key) const {
  checkLock(lock);
  const auto path = settingsPath(makeSettingsPath(section, key));
  try {
    // A key that has only a default counts as present, so true does not mean that a source
    // supplied it.
    return current_.get_child_optional(path) || defaults_.get_child_optional(path);
  } catch (const pt::ptree_error&) {
    return false;
  }
}

namespace {

// Runs a tree access and turns its errors into the settings errors of the caller's key.
template <typename Access>
auto mapTreeErrors(const std::string& section, const std::string& key, Access access) {
  // The specific tree errors are caught before their base class; in the other order each would end
  // as the general SettingsException, and callers could not tell a missing key from a malformed
  // value.
  try {
    return access();
  } catch (const pt::ptree_bad_data& error) {
    throw SettingsBadDataException(section, key, error.what());
  } catch (const pt::ptree_bad_path& error) {
    throw SettingsKeyNotFoundException(section, key, error.what());
  } catch (const pt::ptree_error& error) {
    throw SettingsException(section, key, error.what());
  }
}

}  // namespace

std::uint32_t Settings::getDWORD(const Lock& lock, const std::string& section, const std::string& key) const {
  checkLock(lock);
  const auto path = settingsPath(makeSettingsPath(section, key));
  return mapTreeErrors(section, key, [&] {
    // The tree is chosen by presence, not by whether the value converts. With "abc" as the current
    // value and "5" as the default, the caller gets the bad-data exception, not 5. A key in
    // neither tree fails in get and becomes the key-not-found exception.
    const Tree& from = current_.get_child_optional(path) ? current_ : defaults_;
    return from.get<std::uint32_t>(path);
  });
}

std::string Settings::getString(const Lock& lock, const std::string& section, const std::string& key) const {
  checkLock(lock);
  const auto path = settingsPath(makeSettingsPath(section, key));
  return mapTreeErrors(section, key, [&] {
    // An empty current text is still a value and hides the default. Only when the node is missing
    // does the default count, and get throws if that is missing too.
    if (const auto node = current_.get_child_optional(path)) return node->data();
    return defaults_.get<std::string>(path);
  });
}

std::optional<std::uint32_t> Settings::getOptionalDWORD(const Lock& lock, const std::string& section,
                                                        const std::string& key) const {
  checkLock(lock);
  const auto path = settingsPath(makeSettingsPath(section, key));
  auto node = current_.get_child_optional(path);
  if (!node) node = defaults_.get_child_optional(path);
  if (!node) return std::nullopt;
  // As in getDWORD, a current value that is not a number does not fall back to the default: "abc"
  // over a default of "5" gives no value here, where getDWORD throws.
  const auto value = node->get_value_optional<std::uint32_t>();
  return value ? std::optional<std::uint32_t>(*value) : std::nullopt;
}

std::optional<std::string> Settings::getOptionalString(const Lock& lock, const std::string& section,
                                                       const std::string& key) const {
  checkLock(lock);
  const auto path = settingsPath(makeSettingsPath(section, key));
  if (const auto node = current_.get_child_optional(path)) return node->data();
  if (const auto node = defaults_.get_child_optional(path)) return node->data();
  return std::nullopt;
}

// ---- Writing ---------------------------------------------------------------------------------

void Settings::refuse(const std::string& section, const std::string& key) const {
  // Returns normally when strict_ is off, so each caller has to return right after it; otherwise
  // the refused change would go through.
  if (strict_) throw SettingsPermissionDeniedException(section, key);
}

bool Settings::ownedByReadOnlySource(const std::string& path) const {
  const auto owner = ownership_.find(path);
  // A path without an owner is not read-only: it holds at most a default, and a setter may put a
  // current value over that.
  return owner != ownership_.end() && owner->second != nullptr && !owner->second->isWritable();
}

void Settings::setString(const Lock& lock, const std::string& section, const std::string& key,
                         const std::string& value) {
  checkLock(lock);
  const std::string path = makeSettingsPath(section, key);
  // Everything is checked before the tree is touched, so a refused call changes neither the value
  // nor its owner. Without a designated writable entry no value can be set at all.
  if (section.empty() || key.empty() || ownedByReadOnlySource(path) || writable_ == nullptr) {
    refuse(section, key);
    return;
  }
  mapTreeErrors(section, key, [&] {
    // put creates the section and key nodes when they are missing and replaces the text when they
    // exist.
    current_.put(settingsPath(path), value);
    return 0;
  });
  // Recorded only after put succeeded: if it throws, the path keeps its former owner. From here on
  // the value counts as coming from the writable entry, even if it had only a default before.
  ownership_[path] = writable_;
}

void Settings::setDWORD(const Lock& lock, const std::string& section, const std::string& key, std::uint32_t value) {
  // Stored as decimal text, so 0x10 becomes "16", the form getDWORD parses. The checks and the
  // ownership update are those of setString.
  setString(lock, section, key, std::to_string(value));
}

void Settings::unsetKey(const Lock& lock, const std::string& section, const std::string& key) {
  checkLock(lock);
  // Looks in both trees, so a section that has only defaults passes here and is dealt with by the
  // branch for unowned keys.
  if (!hasSection(lock, section)) throw SettingsSectionNotFoundException(section);
  const std::string path = makeSettingsPath(section, key);
  const auto owner = ownership_.find(path);
  const SettingsSourceEntry* entry = owner == ownership_.end() ? nullptr : owner->second;
  // No owner means that no source holds the key now, either because none ever did or because it
  // was unset before. Unsetting a key twice therefore ends here the second time: refused if it has
  // a default, not found if it has none.
  if (entry == nullptr) {
    if (!defaults_.get_child_optional(settingsPath(path))) throw SettingsKeyNotFoundException(section, key);
    // A default cannot be removed.
    refuse(section, key);
    return;
  }
  if (!entry->isWritable() || writable_ == nullptr) {
    refuse(section, key);
    return;
  }
  const auto node = current_.find(section);
  if (node == current_.not_found()) throw SettingsSectionNotFoundException(section);
  if (node->second.find(key) == node->second.not_found()) throw SettingsKeyNotFoundException(section, key);
  // Only the current value goes; if the key has a default, reads return that from now on.
  node->second.erase(key);
  // The entry is reset rather than left, so the path no longer counts as owned and reads as a
  // default in getKeySource and isKeyReadOnly.
  ownership_[path] = nullptr;
}

void Settings::unsetSection(const Lock& lock, const std::string& section) {
  checkLock(lock);
  const auto node = current_.find(section);
  if (node == current_.not_found()) throw SettingsSectionNotFoundException(section);
  // All keys are checked before the first change, so one key from a read-only source keeps the
  // whole section as it was instead of leaving it half removed.
  for (const auto& [key, value] : node->second) {
    if (ownedByReadOnlySource(makeSettingsPath(section, key))) {
      refuse(section, makeSettingsPath(section, key));
      return;
    }
  }
  if (writable_ == nullptr) {
    refuse(section, "");
    return;
  }
  // Has to run before the erase, which destroys the node whose keys are walked here. Defaults of
  // the section stay in defaults_ and show through again.
  for (const auto& [key, value] : node->second) ownership_[makeSettingsPath(section, key)] = nullptr;
  current_.erase(current_.to_iterator(node));
}

bool Settings::tryUnsetKey(const Lock& lock, const std::string& section, const std::string& key) {
  // The result tells only whether unsetKey threw. With strict_ off a refused removal does not
  // throw, so it returns true with the value still in place.
  try {
    unsetKey(lock, section, key);
    return true;
  } catch (const SettingsException&) {
    return false;
  }
}

bool Settings::tryUnsetSection(const Lock& lock, const std::string& section) {
  // Only a missing section and a refused removal become false; other exceptions reach the caller.
  try {
    unsetSection(lock, section);
    return true;
  } catch (const SettingsSectionNotFoundException&) {
    return false;
  } catch (const SettingsPermissionDeniedException&) {
    return false;
  }
}

// ---- Ownership and read-only rules -----------------------------------------------------------

std::string Settings::getKeySource(const Lock& lock, const std::string& section, const std::string& key) const {
  // Checked first because a missing owner alone is ambiguous: the key may have a default or not
  // exist at all. After this check it can only mean a default, reported as "D".
  if (!hasKey(lock, section, key)) throw SettingsException(section, key, "Section/Key Not Found");
  const auto owner = ownership_.find(makeSettingsPath(section, key));
  if (owner == ownership_.end() || owner->second == nullptr) return "D";
  return owner->second->name;
}

std::optional<std::string> Settings::getForeignForm(const Lock& /*lock*/, const std::string& section,
                                                   const std::string& key) const {
  const auto owner = ownership_.find(makeSettingsPath(section, key));
  if (owner == ownership_.end() || owner->second == nullptr || owner->second->source == nullptr) return std::nullopt;
  return owner->second->source->foreignForm(section, key);
}

bool Settings::isKeyReadOnly(const Lock& lock, const std::string& section, const std::string& key) const {
  if (!hasSection(lock, section)) throw SettingsSectionNotFoundException(section);
  const std::string path = makeSettingsPath(section, key);
  const auto owner = ownership_.find(path);
  if (owner != ownership_.end() && owner->second != nullptr) {
    // Being owned by a writable entry is not enough: without a designated writable entry setString
    // and unsetKey refuse as well, so the answer matches what they would do.
    return !owner->second->isWritable() || writable_ == nullptr;
  }
  // An unowned key must at least have a default, or it is unknown. Such a default may be
  // overridden, so it is read-only only when there is nowhere to write.
  if (!defaults_.get_child_optional(settingsPath(path))) throw SettingsKeyNotFoundException(section, key);
  return writable_ == nullptr;
}

bool Settings::isSectionReadOnly(const Lock& lock, const std::string& section) const {
  if (!hasSection(lock, section)) throw SettingsSectionNotFoundException(section);
  const auto node = current_.find(section);
  if (node != current_.not_found()) {
    for (const auto& [key, value] : node->second) {
      // One key from a read-only source is enough, the same rule by which unsetSection refuses.
      // Other keys of the section may still be writable, which isKeyReadOnly tells one by one.
      if (ownedByReadOnlySource(makeSettingsPath(section, key))) return true;
    }
  }
  return writable_ == nullptr;
}

// ---- Listings --------------------------------------------------------------------------------

std::set<std::string> Settings::getKeysWithPrefix(const Lock& lock, const std::string& section,
                                                  const std::string& prefix) const {
  if (!hasSection(lock, section)) throw SettingsSectionNotFoundException(section);
  std::set<std::string> keys;
  // Both trees feed one set, so a key with a current value and a default is listed once. The order
  // is that of the text, not of the numbers: "K10" comes before "K2".
  for (const Tree* tree : {&current_, &defaults_}) {
    const auto node = tree->find(section);
    if (node == tree->not_found()) continue;
    for (const auto& [key, value] : node->second) {
      // A key shorter than the prefix compares unequal, and an empty prefix matches every key of
      // the section.
      if (key.compare(0, prefix.size(), prefix) == 0) keys.insert(key);
    }
  }
  return keys;
}

Settings::KeyList Settings::getIndexedValues(const Lock& lock, const std::string& section,
                                             const std::string& prefix) const {
  checkLock(lock);
  // Stricter than getKeysWithPrefix: a section that exists only in the defaults throws here,
  // although defaults are listed once the section has a current node.
  if (current_.find(section) == current_.not_found()) throw SettingsSectionNotFoundException(section);
  KeyList values;
  // Every number present, a gap before it or not (current values and defaults alike).
  for (auto& [index, key] : numberedKeys(getKeysWithPrefix(lock, section, prefix), prefix)) {
    // The key is moved out only after the lookup has used it. getOptionalString prefers the
    // current value, so a default appears only for numbers without one.
    if (auto value = getOptionalString(lock, section, key)) values.emplace_back(std::move(key), std::move(*value));
  }
  return values;
}

std::vector<std::string> Settings::getValuesWithPrefix(const Lock& lock, const std::string& section,
                                                       const std::string& prefix) const {
  checkLock(lock);
  const auto node = current_.find(section);
  if (node == current_.not_found()) throw SettingsSectionNotFoundException(section);
  std::vector<std::string> values;
  // Walks the current tree only, in its stored order: unlike getIndexedValues it leaves out keys
  // that have just a default, and the text after the prefix need not be a number.
  for (const auto& [key, value] : node->second) {
    if (key.compare(0, prefix.size(), prefix) == 0) values.push_back(getString(lock, section, key));
  }
  return values;
}

Settings::Tree Settings::effectiveTree() const {
  // The defaults are the base and the current values are laid over them, so the result follows the
  // getters: a current value wins and a default fills the rest.
  Tree tree = defaults_;
  overlayLeaves(tree, current_);
  return tree;
}

std::string Settings::toString(const Lock& lock) const {
  checkLock(lock);
  std::string text;
  forEachLeaf(effectiveTree(), [&](const std::string& path, const std::string& value) {
    const auto owner = ownership_.find(path);
    const std::string ownerName =
        owner == ownership_.end() || owner->second == nullptr ? std::string("Default") : owner->second->name;
    // Only the first dot separates section from key, so "A.B.C" is looked up as key "B.C" of
    // section "A".
    const auto dot = path.find('.');
    const bool secret = dot != std::string::npos &&
                        isSecretKeyUnlocked(path.substr(0, dot), path.substr(dot + 1));
    // Secret values are replaced by the mask before they enter the text, while their path and
    // owner stay visible. A plain value gives a line such as A.B  = "1" [Default].
    text.append(path).append("  = \"").append(secret ? std::string(MASKED_VALUE) : value);
    text.append("\" [").append(ownerName).append("]\n");
  });
  return text;
}

void Settings::clear(const Lock& lock) {
  checkLock(lock);
  // Both go together: an owner left behind would make a path count as read-only or as supplied by
  // a source when its value is gone. Defaults, sources and the writable designation stay, so reads
  // return defaults until values are loaded or set again.
  current_.clear();
  ownership_.clear();
}

}  // namespace Velun
