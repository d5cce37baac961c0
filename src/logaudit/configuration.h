// The log module's view of the agent settings: its watch directives and filters (sections "Log"
// and "Filter"), the flags it reads from "Config", and what the settings object asks of a module
// at its fixed points (load, write-back, source decisions, layer checks and the conversion of
// older layouts).
//
// Every operation runs under the configuration's own lock. Lock order: the settings store's
// mutex, then this lock (the settings object's calls); the module's lock, then this lock (the
// driver and the log pages: a page takes the module's lock before the configuration's).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logaudit/filter.h"
#include "logaudit/watch_directive.h"
#include "settings/agent/module_configuration.h"

namespace LogAudit {

class Configuration : public Velun::AgentModule::Configuration {
 public:
  // agentKind selects where older layouts kept their filters: 1 and 4 in "Filter", 2 in
  // "Objective".
  explicit Configuration(std::int32_t agentKind = 1);
  ~Configuration() override;

  void clear(const Lock& lock) override;
  void load(const Velun::Settings::Lock& settingsLock, const ModuleLock& lock) override;
  void reload(const Velun::Settings::Lock& settingsLock, const ModuleLock& lock) override;
  std::uint32_t getVersion() const override { return 0; }
  bool onSettingChanged(const ModuleLock& lock, const std::string& section, const std::string& key,
                        const std::string& sourceName) override;
  void validate(std::uint32_t schema, Velun::SettingsLayer& layer) override;
  void upgrade(std::uint32_t schema, Velun::SettingsLayer& layer) override;
  std::shared_ptr<Velun::AgentModule::Configuration> clone() const override;

  // The lists themselves (the caller holds the lock).
  Filters& getFilters() { return filters_; }
  Directives& getDirectives() { return directives_; }
  // Replaces the entry with the same uuid in place, or appends it.
  void addFilter(const std::shared_ptr<Filter>& filter);
  void addDirective(const std::shared_ptr<WatchDirective>& directive);
  void removeFilter(const std::string& uuid);
  void removeDirective(const std::string& uuid);
  // A new (state 2) copy of the entry with that uuid, or none.
  std::shared_ptr<Filter> copyFilter(const std::string& uuid) const;
  std::shared_ptr<WatchDirective> copyDirective(const std::string& uuid) const;
  void moveFilterUp(const std::string& uuid);
  void moveFilterDown(const std::string& uuid);

  std::string getHostIP() const { return hostIP_; }
  std::uint32_t getMaxMessageSize() const { return maxMessageSize_; }
  bool getFileCheckPast() const { return fileCheckPast_; }
  bool getIISLogFlush() const { return iisLogFlush_; }
  bool getLogFromPolicy() const { return logFromPolicy_; }
  bool getFilterFromPolicy() const { return filterFromPolicy_; }
  bool getLumbraImportComplete() const { return lumbraImportComplete_; }

  // A stored value of the local source that did not parse: kept as it stands and written back
  // after the entry it followed (after: that entry's uuid; empty for the start of the list).
  struct RawEntry {
    std::string text;
    std::string after;
  };
  const std::vector<RawEntry>& getRawDirectives() const { return rawDirectives_; }
  // Whether the last load left out a directive of that uuid (a value it cannot use, kept for the
  // operator to mend): it still owns its followed files and positions.
  bool isLeftOut(const std::string& uuid) const { return leftOutUuids_.count(uuid) != 0; }
  const std::vector<RawEntry>& getRawFilters() const { return rawFilters_; }
  // The (uuid, key) of each entry the last load read, in the order read.
  using LoadedKeys = std::vector<std::pair<std::string, std::string>>;

 private:
  void convertOlder(std::uint32_t schema, Velun::SettingsLayer& layer, const std::string& section);
  void convertOlderFilters(Velun::SettingsLayer& layer, const std::string& section);
  void convertOlderDirectives(Velun::SettingsLayer& layer, bool olderLayout);
  void renameFilters(Velun::SettingsLayer& layer);

  std::int32_t agentKind_;
  std::string hostIP_;
  std::uint32_t maxMessageSize_ = 0;
  bool fileCheckPast_ = true;
  Filters filters_;
  Directives directives_;
  bool iisLogFlush_ = false;
  bool logFromPolicy_ = false;
  bool filterFromPolicy_ = false;
  bool lumbraImportComplete_ = false;
  std::vector<RawEntry> rawDirectives_;
  std::vector<RawEntry> rawFilters_;
  LoadedKeys loadedDirectiveKeys_;
  LoadedKeys loadedFilterKeys_;
  std::set<std::string> leftOutUuids_;
};

}  // namespace LogAudit
