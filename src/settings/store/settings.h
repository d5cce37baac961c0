// settings/store/: the settings store: layers, sources (registry, JSON, INI, memory), trees,
// comparison, load and save, encrypted settings, the names the schema registered. It may use
// base/, constants/, win/ and platform/.
//
// The settings store: every configuration value is a text in a property tree addressed by a
// section and a key. It keeps the current values and the defaults, records which source supplied
// each key (key ownership), and is filled from prioritised sources and saved to the one writable
// source.
//
// Access comes in two forms: a public operation that takes the store's mutex itself, and an inner
// virtual operation that takes the caller's lock object as proof that the mutex is held.
// Subclasses lock once and call inner forms; no inner form calls a public form of the same
// object. A subclass that overrides an inner form brings the public forms back into scope with
// `using Settings::name;`.
//
// The mutex is not recursive and is held for a whole load or save. Nothing may sleep or wait for
// the outside world while holding it: such waits belong in beforeLoad, which runs before the load
// takes the mutex (heldByCurrentThread lets a waiting helper check that).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lockable_adapter.hpp>
#include <boost/thread/mutex.hpp>

#include "settings/store/config_error.h"
#include "settings/store/key_material.h"
#include "settings/store/schema_key_table.h"
#include "settings/store/settings_exception.h"
#include "settings/store/settings_source.h"
#include "settings/store/settings_tree.h"

namespace Velun {

class SettingsLayer;
class SettingsSchemaValidator;

// One registered source: its name ("Remote", "SGP", "AGP", "LR"), the source (not owned), the
// schema number given at registration (0: identify at load) and, for the writable source, the
// tree last read from it or imported into it.
struct SettingsSourceEntry {
  std::string name;
  SettingsSource* source = nullptr;
  std::uint32_t schema = 0;
  boost::property_tree::ptree storedTree;
  std::uint8_t priority = 0;

  bool isWritable() const { return source != nullptr && source->getMode() != 0; }
};

// Where the per-agent key lives and how cipher keys are derived from it.
struct AgentKeyRecord {
  std::string section;
  std::string key;
  std::string constant;  // hexadecimal derivation constant
  std::uint32_t length = 0;

  bool isValid() const { return !section.empty() && !key.empty() && !constant.empty() && length >= 32; }
};

// A setting stored encrypted under the agent key: prefix + N + key for N = 1, 2, ... when indexed.
struct EncryptedKeyRegistration {
  std::string section;
  std::string key;
  bool indexed = true;
  std::string prefix;

  bool operator==(const EncryptedKeyRegistration&) const = default;
};

class Settings : public boost::lockable_adapter<boost::mutex> {
 public:
  using Lock = std::unique_lock<Settings>;
  using Tree = boost::property_tree::ptree;
  using KeyList = std::vector<std::pair<std::string, std::string>>;

  Settings();
  virtual ~Settings();
  Settings& operator=(const Settings&) = delete;

  // The mutex, recording its owner so helpers can tell whether they run inside it.
  void lock() const;
  void unlock() const;
  bool try_lock() const;
  bool heldByCurrentThread() const { return owner_.load() == std::this_thread::get_id(); }

  // Public forms: each takes the mutex for the whole call.
  bool hasSection(const std::string& section) const;
  bool hasKey(const std::string& section, const std::string& key) const;
  bool hasNetworkKey(const std::string& key) const;
  std::uint32_t getDWORD(const std::string& section, const std::string& key) const;
  std::string getString(const std::string& section, const std::string& key) const;
  std::optional<std::uint32_t> getOptionalDWORD(const std::string& section, const std::string& key) const;
  std::optional<std::string> getOptionalString(const std::string& section, const std::string& key) const;
  void setDWORD(const std::string& section, const std::string& key, std::uint32_t value);
  void setString(const std::string& section, const std::string& key, const std::string& value);
  void unsetKey(const std::string& section, const std::string& key);
  void unsetSection(const std::string& section);
  bool tryUnsetKey(const std::string& section, const std::string& key);
  bool tryUnsetSection(const std::string& section);
  std::string getKeySource(const std::string& section, const std::string& key) const;
  std::optional<std::string> getForeignForm(const std::string& section, const std::string& key) const;
  // The registry type code of such a value; none for a value of its own type.
  std::optional<std::uint32_t> getForeignType(const std::string& section, const std::string& key) const;
  std::set<std::string> getKeysWithPrefix(const std::string& section, const std::string& prefix) const;
  KeyList getIndexedValues(const std::string& section, const std::string& prefix) const;
  std::vector<std::string> getValuesWithPrefix(const std::string& section, const std::string& prefix) const;
  std::string toString() const;
  void clear();
  bool isKeyReadOnly(const std::string& section, const std::string& key) const;
  bool isSectionReadOnly(const std::string& section) const;
  // Locks this store first and the other second.
  bool compare(const Settings& other) const;
  bool isTLS13Minimum() const;

  // Built-in key material: the setting's current value, else its default, else the built-in text.
  std::string getKeyMaterial(KeyMaterial which) const;

  // Sources, loading and saving. Sources are registered before the store is shared.
  void addSource(std::uint8_t priority, SettingsSource* source, const std::string& name, std::uint32_t schema);
  bool load(int readMode = READ_ALL);
  bool save();
  // Writes only the keys whose values were changed through the store since the last load (set,
  // unset, or derived objects written back) into what the writable source holds now, so values
  // written to the source meanwhile by someone else are not replaced by stale ones. A pending
  // import is saved whole, as save() does. True when there was nothing to write or the write
  // succeeded.
  bool saveChanges();
  // The save of a start: writes what the writable source lacks (every default, and the values
  // the load supplied in its name, such as a missing family key's default) and the changes made
  // through the store since the load, and nothing else: a value the source holds is never
  // replaced unless the store changed it, and nothing is deleted that the store did not unset.
  // The defaults written count as loaded from then on, as if the load had read them. A source
  // that the load converted from an older layout is written whole, once, as save() does.
  bool saveAtStart();
  // Writes the present state of these keys alone (a key the store unset is removed) and counts
  // it as loaded; keys a read-only source supplies are left alone. True when nothing needed
  // writing or the write succeeded.
  bool saveKeys(const std::vector<SectionKey>& keys);
  // A quiet store (a copy made for the periodic comparison) reports at DEBUG what a load reports
  // at WARNING: the live settings' load has said it once for this start.
  void setQuietLoads(bool quiet) { quietLoads_ = quiet; }
  // Whether this store's loads report at DEBUG: the modules' own checks at load follow it.
  bool loadsQuietly() const { return quietLoads_; }

  // Export to another source and import from one.
  bool exportTo(SettingsSource& destination);
  // A document the operator imports may carry the key its secrets are sealed under; a
  // configuration received from the management console never sets the agent's own key.
  enum class ImportedFrom : std::uint8_t { DOCUMENT, RECEIVED };
  bool importFrom(SettingsSource& source, bool strict, bool recordErrors, ImportedFrom from = ImportedFrom::DOCUMENT);

  void addGuardedKeyGroup(const SectionKey& guard, const std::set<SectionKey>& keys);
  void clearGuardedKeyGroups();

  // Configuration errors (no lock). Adding a code already listed updates that entry's time.
  std::vector<ConfigError> getConfigErrors() const;
  void addConfigError(std::uint32_t code);
  void disableStrictPermissions() { strict_ = false; }
  bool isImportPending() const { return importPending_.load(); }

  // Encrypted settings and the agent key.
  void setPrivateKey();
  void addToEncryptedKeys(const std::string& section, const std::string& key, const std::string& prefix);
  bool isEncryptedKey(const std::string& section, const std::string& key) const;
  void changePrivateKey(const Lock& lock);
  bool reEncryptKey(const Lock& lock, const std::string& section, const std::string& key, const std::string& oldKey,
                    const std::string& newKey);
  // Gives a detached tree a fresh agent key, its secrets re-encrypted under it; false when the
  // tree holds an agent key that could not be replaced.
  bool changePrivateKeyPTree(Tree& tree) const;
  bool reEncryptKeyPTree(const EncryptedKeyRegistration& registration, const std::string& name,
                         const std::string& oldKey, const std::string& newKey, Tree& tree) const;

  // Secrets: the agent key, the registered encrypted settings, the names every agent keeps secret
  // and the keys added here are masked in every listing and dump. Registrations are made while
  // the store is built; the tests take no lock.
  void addSecretKey(const std::string& section, const std::string& key);
  bool isSecretKey(const std::string& section, const std::string& key) const;
  // The indented dump of a tree with this store's secrets masked.
  std::string dumpTree(const Tree& tree) const;

  // Keys that hold numbers: the registry source stores their values as numbers. Registered at
  // construction; a family covers prefix + N + suffix for every decimal N.
  void addNumericKey(const std::string& section, const std::string& key);
  void addNumericKeyFamily(const std::string& section, const std::string& prefix, const std::string& suffix);
  bool isNumericKey(const std::string& section, const std::string& key) const;
  // Names of the schema, numeric or not (every key with a default is one), registered at
  // construction: the spelling that names differing only in case are read as.
  void addSchemaKey(const std::string& section, const std::string& key);
  void addSchemaKeyFamily(const std::string& section, const std::string& prefix, const std::string& suffix);
  std::string schemaSpelling(const std::string& section, const std::string& key) const {
    return schemaKeys_->spelling(section, key);
  }

  // Machine-specific sections and keys (copies, no lock): never part of a configuration document.
  std::vector<std::string> getLocalOnlySections() const { return localOnlySections_; }
  std::vector<SectionKey> getLocalOnlyKeys() const { return localOnlyKeys_; }

  // The agent's identity for the configuration document's "Header"; empty in the plain store.
  virtual void getIdentityHeader(Tree& header) const;

  // A new object of the caller's class copied from this one, made under the mutex.
  virtual std::unique_ptr<Settings> clone() const;

  // Inner forms: the lock proves that the caller holds this store's mutex.
  virtual bool hasSection(const Lock& lock, const std::string& section) const;
  virtual bool hasKey(const Lock& lock, const std::string& section, const std::string& key) const;
  virtual std::uint32_t getDWORD(const Lock& lock, const std::string& section, const std::string& key) const;
  virtual std::string getString(const Lock& lock, const std::string& section, const std::string& key) const;
  virtual std::optional<std::uint32_t> getOptionalDWORD(const Lock& lock, const std::string& section,
                                                        const std::string& key) const;
  virtual std::optional<std::string> getOptionalString(const Lock& lock, const std::string& section,
                                                       const std::string& key) const;
  virtual void setDWORD(const Lock& lock, const std::string& section, const std::string& key, std::uint32_t value);
  virtual void setString(const Lock& lock, const std::string& section, const std::string& key,
                         const std::string& value);
  virtual void unsetKey(const Lock& lock, const std::string& section, const std::string& key);
  virtual void unsetSection(const Lock& lock, const std::string& section);
  virtual bool tryUnsetKey(const Lock& lock, const std::string& section, const std::string& key);
  virtual bool tryUnsetSection(const Lock& lock, const std::string& section);
  virtual std::string getKeySource(const Lock& lock, const std::string& section, const std::string& key) const;
  // The registry type of a value its source holds in a type the key is not written as, with the
  // type expected ("a REG_MULTI_SZ value (a REG_SZ is expected)"); none for a value of its own.
  std::optional<std::string> getForeignForm(const Lock& lock, const std::string& section, const std::string& key) const;
  virtual std::set<std::string> getKeysWithPrefix(const Lock& lock, const std::string& section,
                                                  const std::string& prefix) const;
  // (prefix + N, value) for every number N present, ascending ("prefix0" first): a gap in the
  // numbers ends nothing.
  virtual KeyList getIndexedValues(const Lock& lock, const std::string& section, const std::string& prefix) const;
  virtual std::vector<std::string> getValuesWithPrefix(const Lock& lock, const std::string& section,
                                                       const std::string& prefix) const;
  virtual std::string toString(const Lock& lock) const;
  virtual void clear(const Lock& lock);
  virtual bool isKeyReadOnly(const Lock& lock, const std::string& section, const std::string& key) const;
  virtual bool isSectionReadOnly(const Lock& lock, const std::string& section) const;
  virtual bool compare(const Lock& lock, const Lock& otherLock, const Settings& other) const;
  virtual std::string getKeyMaterial(const Lock& lock, KeyMaterial which) const;

  // The writable source's values of the section that the last load left out of the store (the
  // entries the agent cannot use, which the source keeps for the operator to mend), by key.
  std::map<std::string, std::string> getLeftOutValues(const Lock& lock, const std::string& section) const;
  // Deletes such a value from the source at the next save: an explicit removal that writes its
  // family back without gaps moves the entry to another number.
  void removeLeftOutValue(const Lock& lock, const std::string& section, const std::string& key);
  // Whether loads say at DEBUG what they otherwise say at WARNING (see setQuietLoads).
  bool hasQuietLoads() const { return quietLoads_; }

 protected:
  // The copy that clone makes: trees, compare exclusions, local-only lists, sources, the writable
  // designation, guarded key groups, flags and the registrations of numbers and secrets;
  // ownership, configuration errors, the agent-key record and the encrypted-key registrations
  // start empty, so a copy never rotates the agent key.
  Settings(const Settings& other);

  // Hooks of load, save and comparison. A load runs: beforeLoad (mutex not held; the place for
  // waits), then under the mutex every source is read, and only when all could be read: clear,
  // per layer identifySchema (schema number 0 only), validateSchema, upgradeSchema, then the merge
  // asking acceptSourceValue for each accepted key, then onLoaded; afterLoad runs after the mutex
  // is released. A hook that throws after clear leaves the previous values and owners in place.
  virtual void beforeLoad(int readMode);
  // The layer's schema number, 0 when it cannot tell; the store's form reads Config.schema.
  virtual std::uint32_t identifySchema(SettingsLayer& layer);
  // Marks the keys that may be merged and corrects invalid values; the store's form accepts all.
  // A ValidationException stops a strict import.
  virtual void validateSchema(std::uint32_t schema, SettingsLayer& layer);
  // Rewrites the layer to the current layout.
  virtual std::uint32_t upgradeSchema(std::uint32_t schema, SettingsLayer& layer);
  // Whether this layer's value may be taken; false lets a later layer supply the key.
  virtual bool acceptSourceValue(const std::string& section, const std::string& key,
                                 const SettingsSourceEntry& entry);
  // Derives the subclass's objects from the merged values.
  virtual void onLoaded(const Lock& lock);
  virtual void afterLoad();
  // Writes the subclass's objects back into the current tree before a save (not while an import
  // is pending).
  virtual void preSave(const Lock& lock);
  // Whether save writes the present state of a key owned by the writable source or unset; the
  // store's form refuses every key while an import is pending.
  virtual bool shouldSaveKey(const Lock& lock, const std::string& section, const std::string& key,
                             const std::string& value);
  virtual void removeSameKey(const Lock& lock, const Lock& otherLock, const SectionKey& key, Tree& one,
                             Tree& two) const;

  // A fresh agent key: 32 random bytes as 64 hexadecimal digits, empty when none can be had.
  virtual std::string makeAgentKey() const;
  // Why an imported value that the checks neither took nor refused is left out, in an operator's
  // words; the schema knows which values stand only beside others.
  virtual std::string whyNotImported(const std::string& section, const std::string& key) const;

  // Whether the writable source's value of the key failed its check at the last load: the
  // store runs with the default, the source keeps the value.
  bool holdsRefusedValue(const Lock& lock, const std::string& section, const std::string& key) const;

  const std::list<SettingsSourceEntry>& sources() const { return sources_; }
  const SettingsSourceEntry* writableSource() const { return writable_; }
  bool isStrict() const { return strict_; }

 private:
  friend class SettingsSchemaValidator;
  using Ownership = std::map<std::string, const SettingsSourceEntry*>;
  struct LoadedLayer;

  Lock lockConst() const { return Lock(const_cast<Settings&>(*this)); }
  void checkLock(const Lock& lock) const;
  void refuse(const std::string& section, const std::string& key) const;
  bool ownedByReadOnlySource(const std::string& path) const;
  Tree effectiveTree() const;
  bool isSecretKeyUnlocked(const std::string& section, const std::string& key) const;
  bool matchesEncryptedKey(const std::string& section, const std::string& key) const;
  // A fresh agent key and the cipher key derived from it; false when either cannot be had.
  bool makeNewKeys(std::string& agentKey, std::string& cipherKey) const;

  // Gives the names of an imported tree the schema's spelling; the first name that is not a
  // name of its own (see settings_compare.cpp), or nothing when every one is.
  std::optional<std::string> normaliseImportedNames(Tree& tree) const;
  // Logs and adds to notTaken every received value the import's checks neither took nor named.
  void namedNotTaken(const SettingsLayer& layer, const Tree& received, SettingsSource& source,
                     std::vector<ConfigError>& notTaken) const;

  // Load and import steps (settings_load.cpp).
  // The schema steps of one layer; gives the number upgradeSchema answers, and the layer's own
  // number (identified when 0 was given) through `identified`.
  // afterChecks sees the layer once its checks have run, before the upgrade.
  std::uint32_t applySchemaSteps(std::uint32_t schema, SettingsLayer& layer, std::uint32_t* identified = nullptr,
                                 const std::function<void(const SettingsLayer&)>& afterChecks = {});
  void merge(const std::vector<LoadedLayer>& layers);
  bool loadLocked(Lock& lock, int readMode);
  bool saveLocked(Lock& lock);
  bool writeToSource(const Tree& out);
  // The keys whose value or presence differs from what the last load merged, that the
  // writable source may be given.
  std::vector<SettingsChange> changesSinceLoad(const Lock& lock);
  // What the writable source lacks, for saveAtStart: the defaults and the values the load
  // supplied in its name. `adopted` gets the defaults that no source supplies.
  std::vector<SettingsChange> missingFromSource(const Lock& lock, const Tree& now,
                                                const std::vector<SettingsChange>& changes,
                                                std::vector<std::string>& adopted);
  bool writeChangesToSource(const std::vector<SettingsChange>& changes);
  // Runs one write to the writable source; a failure (false or an exception) is logged once
  // and counts as a configuration error.
  bool saveAttempt(const std::function<bool()>& write);
  // Defaults just written to the writable source count as its own values from now on.
  void adoptDefaults(const std::vector<std::string>& paths);
  // Whether save leaves the writable source's refused value of the path as it is: the store
  // holds the default used instead, unchanged since the load.
  bool keepsRefusedValue(const std::string& path) const;

  Tree current_;
  // The merged values as the last load left them: what saveChanges compares against.
  Tree loadedValues_;
  // Paths whose value in the writable source failed its check at the last load; the stored
  // tree keeps that value.
  std::set<std::string> refusedPaths_;
  // The paths the writable source held when the last load read it, before any check: a key
  // missing there and still missing at a save was never written; one that is gone since was
  // deleted by someone else meanwhile.
  std::set<std::string> sourcePathsAtLoad_;
  // The last load converted the writable source from an older layout.
  bool writableConverted_ = false;
  bool quietLoads_ = false;
  Tree defaults_;
  std::set<std::string> compareExclusions_;
  std::vector<std::string> localOnlySections_;
  std::vector<SectionKey> localOnlyKeys_;
  std::vector<ConfigError> configErrors_;
  mutable std::mutex configErrorsMutex_;
  AgentKeyRecord agentKey_;
  std::vector<EncryptedKeyRegistration> encryptedKeys_;
  SettingsSourceEntry* writable_ = nullptr;
  Ownership ownership_;
  std::list<SettingsSourceEntry> sources_;
  std::map<SectionKey, std::set<SectionKey>> guardedKeyGroups_;
  bool strict_ = true;
  std::atomic<bool> importPending_{false};

  std::set<SectionKey> secretKeys_;
  // Shared with the sources' numeric-key tests and with copies; filled at construction only.
  std::shared_ptr<SchemaKeyTable> schemaKeys_;
  mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace Velun
