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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fim/scan_directive.h"
#include "settings/agent/module_configuration.h"

namespace Velun {
enum class Severity : int;
}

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
  // Accepts the section's keys that hold a directive of the module's kind that the start's parse
  // takes; each one that does not is left out of the run with a WARNING naming its key, its value
  // and what is wrong (DEBUG in a quiet load, the periodic check's), counted as the layer's
  // configuration error (a management console hears of it), and its uuid still owns its baseline.
  void validate(std::uint32_t schema, Velun::SettingsLayer& layer) override;
  void upgrade(std::uint32_t /*schema*/, Velun::SettingsLayer& /*layer*/) override {}

  // Appends the directives of the module's section in index order, every index present (a gap
  // left by an entry the settings check refused ends nothing). A text that does not parse, and a
  // directive whose uuid another listed directive has (letter case aside), is left out with a
  // warning that names its key; the section keeps it.
  virtual void loadDirectives(const Velun::Settings::Lock& settingsLock);
  // Writes the list into the section: each local directive under the index it was read from, a
  // new one under the index after every one in use; read-only directives stay where their
  // source keeps them, and entries left out at the load stay as they are. A directive is written
  // only when it is new, was put back by setDirective or changed in the agent's hands (a state
  // made active): one read in another valid form (a schedule without "CRON(", one criticality)
  // keeps its text as the operator wrote it. After a removal the local entries, left-out ones
  // included, are written back from 1 without a gap, in their order, around the indexes
  // read-only sources own.
  virtual void saveDirectives(const Velun::Settings::Lock& settingsLock, const ScanDirectives& list);

  // Under the configuration's lock:
  ScanDirectives& getDirectives() { return directives_; }
  // A clone (state 2) of the first directive with that uuid, or none.
  std::shared_ptr<ScanDirective> findDirective(const std::string& uuid) const;
  // Replaces the first directive with the same uuid in its place (it keeps its index), or appends.
  void setDirective(const std::shared_ptr<ScanDirective>& directive);
  // Takes the directive out; the next save writes the section back without a gap.
  void removeDirective(const std::string& uuid);
  std::string getHostAddress() const { return hostAddress_; }
  // The Windows path of the directory that holds one database per directive.
  std::string getStorePath() const { return storePath_; }
  bool hasPolicyDirectives() const { return policyDirectives_; }
  // The uuids (lower case) of the entries the last load left out (a form the check refused, a
  // text that does not parse, another module's type) that name one: each still owns its
  // baseline until the entry is mended or removed. Taken with the configuration's lock.
  std::set<std::string> getHeldUuids() const;

  const std::string& getSection() const { return section_; }
  std::int32_t getDirectiveType() const { return directiveType_; }
  // A new, empty directive of the module's kind.
  virtual std::shared_ptr<ScanDirective> makeDirective() const = 0;

 protected:
  Configuration(std::string section, std::int32_t directiveType, std::string storePath);
  // The default store path: the agent's data directory joined with the folder name.
  static std::string defaultStorePath(const std::string& folder);
  // Told when a text of the other module's type is met while loading; says so at the severity
  // given, if at all.
  virtual void onForeignDirective(Velun::Severity /*severity*/) const {}

 private:
  std::string section_;
  std::int32_t directiveType_;
  std::string storePath_;
  // The section's key of an index.
  std::string keyOf(unsigned index) const;
  // The indexes of the section's keys, the store's and those the load left out, ascending.
  std::vector<unsigned> indexesInUse(const Velun::Settings::Lock& settingsLock) const;
  // The save after a removal: the local entries renumbered from 1 in their order.
  void writeWithoutGaps(const Velun::Settings::Lock& settingsLock, const ScanDirectives& list);

  std::string hostAddress_;
  ScanDirectives directives_;
  bool policyDirectives_ = false;
  // The index each listed directive was read from or written under, by uuid; a new one has none
  // until its first save.
  std::map<std::string, unsigned> indexes_;
  // The indexes of the directives removed since the last save.
  std::set<unsigned> removedIndexes_;
  // Each listed directive's text as the section holds it and the text its fields give, by uuid,
  // as loaded or last written: a directive whose fields still give that text is not written.
  struct LoadedText {
    std::string stored;
    std::string described;
  };
  std::map<std::string, LoadedText> loadedTexts_;
  // The uuids setDirective put back since the last save: written in the agent's own form.
  std::set<std::string> putBack_;
  // What keeps a text from being a directive of this module, in its form or as the start parses
  // it; empty when nothing.
  std::string formProblem(const std::string& text) const;
  // The text the save writes for a listed directive; none when the section keeps its own.
  std::optional<std::string> textToWrite(const ScanDirective& directive) const;
  // Records the uuid a left-out text names. validate runs without the configuration's lock.
  void holdUuidOf(const std::string& text);
  mutable std::mutex heldMutex_;
  std::set<std::string> heldUuids_;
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
  void onForeignDirective(Velun::Severity severity) const override;
};

}  // namespace FIM
