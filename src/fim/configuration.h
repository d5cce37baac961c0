// The configuration of an integrity module: its scan directives as read from the module's
// settings section ("FIM" with keys FIM1, FIM2, ... or "RIM" with RIM1, ...), the agent's host
// address, and the directory of the module's baseline databases.
//
// The settings store drives it (clear, load, reload before a save, the source decisions, the
// layer checks) with the store's mutex and then this configuration's mutex held. The driver and
// the pages lock the configuration around every use of the list; their order is the module's
// mutex first, then this one. Listed directives are shared with the driver and the scanners and
// are replaced, never edited, except for the state step of a save.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fim/scan_directive.h"
#include "settings/agent/module_configuration.h"

namespace FIM {

class Configuration : public Velun::AgentModule::Configuration {
 public:
  static constexpr std::uint32_t VERSION = 5000;

  ~Configuration() override;

  void clear(const Lock& lock) override;
  void load(const Velun::Settings::Lock& settingsLock, const ModuleLock& lock) override;
  // Activates new directives (state 2 becomes 1) and writes the list back.
  void reload(const Velun::Settings::Lock& settingsLock, const ModuleLock& lock) override;
  std::uint32_t getVersion() const override { return VERSION; }
  bool onSettingChanged(const ModuleLock& lock, const std::string& section, const std::string& key,
                        const std::string& sourceName) override;
  void validate(std::uint32_t schema, Velun::SettingsLayer& layer) override;
  void upgrade(std::uint32_t /*schema*/, Velun::SettingsLayer& /*layer*/) override {}

  // Appends the directives of the module's section, in index order. A text that does not parse,
  // and a directive whose uuid another listed directive has (letter case aside), is skipped
  // with a warning.
  virtual void loadDirectives(const Velun::Settings::Lock& settingsLock);
  // Writes the list into the section: each local directive into the next index that no
  // read-only source owns, read-only directives left where their source keeps them; the local
  // keys left over after the list are removed, the index-0 key included (its directive has
  // moved to an index from 1 on).
  virtual void saveDirectives(const Velun::Settings::Lock& settingsLock, const ScanDirectives& list);

  // Under the configuration's lock:
  ScanDirectives& getDirectives() { return directives_; }
  // A clone (state 2) of the first directive with that uuid, or none.
  std::shared_ptr<ScanDirective> findDirective(const std::string& uuid) const;
  // Replaces the first directive with the same uuid in its place, or appends.
  void setDirective(const std::shared_ptr<ScanDirective>& directive);
  void removeDirective(const std::string& uuid);
  std::string getHostAddress() const { return hostAddress_; }
  // The Windows path of the directory that holds one database per directive.
  std::string getStorePath() const { return storePath_; }
  bool hasPolicyDirectives() const { return policyDirectives_; }

  const std::string& getSection() const { return section_; }
  std::int32_t getDirectiveType() const { return directiveType_; }
  // A new, empty directive of the module's kind.
  virtual std::shared_ptr<ScanDirective> makeDirective() const = 0;

 protected:
  Configuration(std::string section, std::int32_t directiveType, std::string storePath);
  // The default store path: the agent's data directory joined with the folder name.
  static std::string defaultStorePath(const std::string& folder);
  // Told when a text of the other module's type is met while loading.
  virtual void onForeignDirective() const {}

 private:
  std::string section_;
  std::int32_t directiveType_;
  std::string storePath_;
  std::string hostAddress_;
  ScanDirectives directives_;
  bool policyDirectives_ = false;
};

class FileConfiguration : public Configuration {
 public:
  explicit FileConfiguration(std::string storePath = defaultStorePath("fim"));
  std::shared_ptr<Velun::AgentModule::Configuration> clone() const override;
  std::shared_ptr<ScanDirective> makeDirective() const override;
};

class RegistryConfiguration : public Configuration {
 public:
  explicit RegistryConfiguration(std::string storePath = defaultStorePath("rim"));
  std::shared_ptr<Velun::AgentModule::Configuration> clone() const override;
  std::shared_ptr<ScanDirective> makeDirective() const override;

 protected:
  void onForeignDirective() const override;
};

}  // namespace FIM
