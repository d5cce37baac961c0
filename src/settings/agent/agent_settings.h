// settings/agent/: the agent's own settings: the agent and Windows configurations and their
// schemas, destinations, access policies, criticality sets, module configurations. It may use
// settings/store/, settings/validators/, destinations/ (output formats, destination records) and
// everything below them.
//
// The agent's settings: the settings store with what belongs to every agent but no particular
// operating system. Besides the merged values it keeps objects derived from them after every load
// and written back before every save (the destination list, the management-console servers, the
// event source identifier, the host address, the cipher key of the secret settings), and it
// drives the registered module configurations through every load, save, upgrade and source
// decision.
//
// Lock order: the store's mutex first, a module configuration's mutex second. Nothing here waits
// for the outside world while the store's mutex is held: the wait for a host address runs before
// the lock is taken (refreshHostIP) or after the load released it (afterLoad).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "destinations/destination_configuration.h"
#include "platform/common/aes256_cipher.h"
#include "settings/agent/module_configuration.h"
#include "settings/store/settings.h"

class NetworkAdapter;

namespace Velun {

class System;
class SettingsLayer;
class Validatable;
struct SettingRule;

// The resolved event source identifier.
struct EventSourceIdSettings {
  enum Type : std::int32_t { NONE = 0, FREE_TEXT = 1, REGISTRY_PATH = 2 };

  void reset() { *this = EventSourceIdSettings(); }

  std::int32_t type = NONE;
  std::string configuredText;  // the registry path of type 2
  std::string value;           // what events carry
  std::string errorText;       // why a type-2 value could not be read
  bool sanitised = false;      // the value was changed to fit the identifier's character set
};

// 0 "NONE", 1 "Free Text", 2 "Registry Path".
std::map<std::int32_t, std::string> eventSourceIdTypeNames();

class AgentSettings : public Settings {
 public:
  using ModuleConfigurations = std::map<std::string, std::shared_ptr<AgentModule::Configuration>>;
  using Destinations = std::vector<DestinationConfiguration>;
  using ConsoleServers = std::vector<ConsoleServerConfiguration>;

  ~AgentSettings() override;

  // The public forms of the inner operations overridden here.
  using Settings::clear;
  using Settings::compare;

  // ---- Identity ----
  std::string getVendor() const { return "KV"; }
  std::string getOSFamily() const { return "WINDOWS"; }
  std::string getOSType() const { return "AGENT_OS_WINDOWS"; }
  virtual std::string getProductName() const = 0;
  virtual std::string getOSName() const = 0;
  virtual std::string getVersion() const = 0;
  virtual std::string getAgentTypePrefix() const = 0;
  virtual std::string getDocumentationId() const = 0;
  // The event size in bytes the cache sizes are planned with.
  virtual std::uint64_t getMaxEventSize() const = 0;
  // The check a start makes of section.key (current layout), made for a form's field, so that a
  // page refuses what the start would replace; none when no row of the agent's table checks it.
  std::shared_ptr<Validatable> formCheck(const std::string& section, const std::string& key) const;
  virtual std::string getAgentType() const = 0;
  // The host's first hardware address ("00-1A-..."), computed once per process; empty while it
  // cannot be had.
  std::string getAgentToken() const;
  std::chrono::year_month_day getBuildDate() const;
  std::vector<std::string> getFeatures() const { return features_; }
  void getIdentityHeader(Tree& header) const override;

  // ---- Host address ----
  std::string getCachedHostIP() const;
  std::string getCachedHostIP(const Lock& lock) const;
  // Chooses the host address again; when the host has none yet it first waits for one, without
  // holding the store's mutex.
  void refreshHostIP();
  std::vector<NetworkAdapter> getHostAddresses() const;

  // ---- Switches of the operating-system agents ----
  virtual bool isEventXMLEnabled(const Lock& lock) const;
  virtual bool isEventXMLEnabled() const;
  virtual void enableEventXML(const Lock& lock);
  virtual void enableEventXML();
  virtual bool isLumbraImportComplete(const Lock& lock) const;

  // ---- Event source identifier ----
  // The identifier events carry; false when there is none.
  virtual bool getEventSourceId(std::string& value) const;
  EventSourceIdSettings getEventSourceIdSettings() const;
  void setEventSourceId(const std::string& path);
  void setEventSourceIdType(std::uint32_t type);
  void setEventSourceIdText(const std::string& text);
  bool isEventSourceIdSupported() const { return eventSourceIdSupported_ != 0; }

  // ---- Keys, paths and modules ----
  std::string getEncryptionKey() const;
  std::string getUpgradePath() const;
  // Registered by the service while it builds its modules, before the first load.
  void addModuleConfiguration(const std::string& name, std::shared_ptr<AgentModule::Configuration> configuration);
  void protectKeys();
  void clearProtectedKeys();

  // ---- Source decisions of the last load ----
  bool hasIgnoredLocalNetworkDestinations() const;
  bool hasIgnoredLocalFileDestinations() const;
  bool hasIgnoredLocalAuditPolicies() const;
  bool hasPreV5GroupPolicyNetworkDestinations() const;
  bool hasPreV5GroupPolicyFileDestinations() const;

  // ---- Destinations and file outputs ----
  // Network destinations in configuration order, then file outputs, each with the number of its
  // entry. A record whose network.unavailableReason is not empty must not be used.
  Destinations getDestinations() const;
  // Replaces the list; the next save writes it. A record that names the number of an entry in
  // the list (as getDestinations gave it) is that entry, edited or not, and keeps its number; a
  // record without one is the entry of the same output, else a new entry, numbered after every
  // number in use. An entry the list no longer holds is removed, and then the family's local
  // entries (those the load left out too) are numbered from 1 without a gap, in their order,
  // new entries last, so that a reader that stops at the first missing number reads them all.
  void setDestinations(const Destinations& destinations);
  // Where the edits since the last load (or call) moved the entries the load read, and those it
  // left out, for the queues of their destinations and the cache files kept for them to follow
  // once the edits are saved; from then on the entries count as loaded under the numbers they
  // have now.
  DestinationRenumbering takeDestinationRenumbering();
  // The entries ("Destination2", "FileOutput1") the last load left out of the run while the
  // local source keeps them: what was queued for them waits for their mend.
  std::set<std::string> getLeftOutEntries() const;
  Destinations getHeartBeatDestinations(bool force) const;
  std::uint64_t getCacheSizePerDestination() const;
  std::uint64_t cacheSizeInEvents(std::uint64_t megabytes) const;

  // ---- Management console and web console access ----
  ConsoleServers getVDQServers() const;
  void setVDQServers(const ConsoleServers& servers);
  std::string getVDQToken() const;
  void setVDQToken(const std::string& token);
  std::string getAgentID() const;
  std::string getMasterConfigID() const;
  std::string getConfigGroupID() const;
  std::string getConfigGroupName() const;
  std::string getMasterConfigName() const;
  std::string getMasterConfigVersion() const;
  std::vector<std::string> getRestrictIPs() const;
  // The clear console key.
  std::string getDecryptedAuthKey() const;
  // Whether the console key, or destination N's TLS key, is still the placeholder.
  bool isConsoleAuthKeyPlaceholder() const;
  bool isDestinationAuthKeyPlaceholder(unsigned index) const;

 protected:
  // The host facade answers address questions; tests pass a fake one.
  explicit AgentSettings(System* system = nullptr);
  AgentSettings(const AgentSettings& other);

  // The defaults the schema takes from these settings: the agent key drawn at construction and
  // the stored forms of the two placeholder keys.
  std::string agentKeyDefault() const { return agentKeyDefault_; }
  std::string consoleAuthKeyDefault() const { return consoleAuthKeyDefault_.serialize(); }
  std::string tlsAuthKeyDefault() const { return tlsAuthKeyDefault_.serialize(); }
  void addFeature(const std::string& name) { features_.push_back(name); }

  // The store's lock taken by a const operation.
  Lock lockStore() const { return Lock(const_cast<AgentSettings&>(*this)); }
  System& system() const { return *system_; }

  // ---- Store hooks ----
  void clear(const Lock& lock) override;
  std::uint32_t identifySchema(SettingsLayer& layer) override;
  std::uint32_t upgradeSchema(std::uint32_t schema, SettingsLayer& layer) override;
  bool acceptSourceValue(const std::string& section, const std::string& key, const SettingsSourceEntry& entry) override;
  void onLoaded(const Lock& lock) override;
  void afterLoad() override;
  void preSave(const Lock& lock) override;
  bool shouldSaveKey(const Lock& lock, const std::string& section, const std::string& key,
                     const std::string& value) override;
  std::string whyNotImported(const std::string& section, const std::string& key) const override;
  // The rows the schema checks values by: the agent's table, and the system's rows after it.
  virtual const std::vector<SettingRule>& settingRules() const;
  // The values compare, and so do the entries the loads left out: one the operator deleted (or a
  // new one left out) is a change of what the agent keeps for it (its cache file, its misses,
  // a log directive's followed files, an integrity directive's baseline).
  bool compare(const Lock& lock, const Lock& otherLock, const Settings& other) const override;

  // Each module's check of a layer, in name order.
  void validateModules(std::uint32_t schema, SettingsLayer& layer);
  void setIgnoredLocalAuditPolicies() { ignoredLocalAuditPolicies_ = true; }
  bool ignoredLocalAuditPolicies() const { return ignoredLocalAuditPolicies_ != 0; }

  // ---- Layout upgrade and objectives ----
  virtual void renumberObjectives(SettingsLayer& layer);
  virtual void upgradeLegacyDestinations(SettingsLayer& layer);
  virtual void upgradeObjectives(const Lock& lock);
  virtual std::string parseAuditPolicyCriticalities(const Lock& lock, const std::string& policy);

  // ---- Event source identifier ----
  virtual void toObjects(const Lock& lock, EventSourceIdSettings& record);
  virtual void fromObjects(const Lock& lock, EventSourceIdSettings& record);
  EventSourceIdSettings makeFreeTextEventSourceId(const Lock& lock) const;
  // The configured identifier type when it passes its check; otherwise logs, clears the record
  // and answers nothing.
  std::optional<std::uint32_t> checkedEventSourceIdType(const Lock& lock, EventSourceIdSettings& record) const;
  EventSourceIdSettings& eventSourceIdRecord() { return eventSourceId_; }

  // ---- Host address ----
  // The address events carry; adjusts HostIP and HostGUID to the adapters present, never waits.
  std::string getHostIP(const Lock& lock);

  // ---- Destinations, console servers and secrets ----
  // Appends the records of the families, each with the number it was read from.
  void readDestinations(const Lock& lock, Destinations& list);
  // Writes each record under its number.
  void writeDestinations(const Lock& lock, const Destinations& list);
  void readVDQServers(const Lock& lock, ConsoleServers& list);
  void writeVDQServers(const Lock& lock, const ConsoleServers& list);
  // The clear TLS key of destination N; valid is false when a stored key cannot be decrypted.
  std::string getDestinationTLSAuthKey(const Lock& lock, unsigned index, bool* valid = nullptr) const;
  std::string getConsoleAuthKey(const Lock& lock) const;
  // The clear key of a stored text; an undecryptable one is logged and gives the empty text with
  // valid false.
  std::string decryptAuthKey(const Lock& lock, const std::string& section, const std::string& stored,
                             const std::string& legacyKey, const std::string& legacyIV, bool* valid = nullptr) const;
  // The same without a log line; none when the text does not decrypt.
  std::optional<std::string> tryDecryptAuthKey(const Lock& lock, const std::string& section,
                                               const std::string& stored, const std::string& legacyKey,
                                               const std::string& legacyIV) const;
  void upgradeStoredAuthKeys(const Lock& lock);
  // The indexes N present in Network's prefix+N+part family, ascending; a gap is stepped over.
  std::vector<unsigned> familyIndexes(const Lock& lock, const std::string& prefix, const std::string& part) const;

 private:
  bool waitForHostAddress() const;
  void adjustHostAdapter(const Lock& lock);
  DestinationConfiguration baseRecord(const Lock& lock, std::int32_t kind) const;
  // An entry the load left out that a removal moves to another number: its keys as the source
  // holds them, by the part each names.
  struct LeftOutMove {
    std::int32_t kind = 0;
    unsigned from = 0;
    unsigned to = 0;
    std::map<std::string, std::string> parts;
  };
  // An entry in force when setDestinations is called, and whether a record of the new list is it.
  struct NumberedEntry {
    unsigned number = 0;
    unsigned loaded = 0;  // its number at the last load, 0 when added since
    const DestinationConfiguration* record = nullptr;
    bool claimed = false;
  };
  // Gives each record of the family in the list the number of the entry in force it is (0 for a
  // new one), and `loaded` that entry's number at the load; the entries in force, claimed or not.
  std::vector<NumberedEntry> claimEntries(std::int32_t kind, Destinations& list, std::vector<unsigned>& loaded) const;
  // The family's entries the load left out, by number: their keys as the source holds them.
  std::map<unsigned, std::map<std::string, std::string>> leftOutEntries(const Lock& lock, std::int32_t kind) const;
  // Numbers the list's records of one family for setDestinations; `loaded` gets the number each
  // had at the load (0 for a new one), `moves` the left-out entries a removal moves.
  void numberFamily(const Lock& lock, std::int32_t kind, Destinations& list, std::vector<unsigned>& loaded,
                    std::vector<LeftOutMove>& moves) const;
  // Unsets the store's keys of entry `index` of the family.
  void unsetEntry(const Lock& lock, std::int32_t kind, unsigned index);
  // Adds the moves of one removal to movedLeftOut_.
  void followLeftOutMoves(const std::vector<LeftOutMove>& moves);
  std::string normaliseAuthKey(const Lock& lock, const std::string& section, const std::string& stored,
                               const std::string& placeholder, const std::string& legacyKey,
                               const std::string& defaultStored) const;
  std::string encryptAuthKey(const std::string& clearKey) const;
  std::string legacyKey(const Lock& lock, const std::string& section) const;
  void forEachModule(const std::function<void(AgentModule::Configuration&)>& call);

  std::string agentKeyDefault_;
  AES256CipherAuth consoleAuthKeyDefault_;
  AES256CipherAuth tlsAuthKeyDefault_;
  std::vector<std::string> features_;
  std::uint8_t ignoredLocalNetworkDestinations_ = 0;
  std::uint8_t ignoredLocalFileDestinations_ = 0;
  std::uint8_t ignoredLocalAuditPolicies_ = 0;
  ModuleConfigurations moduleConfigurations_;
  EventSourceIdSettings eventSourceId_;
  std::uint32_t eventSourceIdSupported_ = 1;
  ConsoleServers consoleServers_;
  Destinations destinations_;
  // The number each record of destinations_ had at the last load (0 for a record added since),
  // and the entries that load read: what takeDestinationRenumbering compares.
  std::vector<unsigned> loadedNumbers_;
  std::set<std::pair<std::int32_t, unsigned>> loadedEntries_;
  // The entries that load left out which removals have moved since, from their number at the
  // load (or the last takeDestinationRenumbering) to the one they have now, with their keys: the
  // store holds these under the new number, yet they are still left out.
  std::vector<LeftOutMove> movedLeftOut_;
  std::string cachedHostIP_;
  std::uint8_t preV5GroupPolicyNetworkDestinations_ = 0;
  std::uint8_t preV5GroupPolicyFileDestinations_ = 0;
  std::uint8_t sgpNetworkDestinations_ = 0;
  std::uint8_t sgpFileOutputs_ = 0;
  std::string encryptionKey_;
  System* system_;
};

}  // namespace Velun
