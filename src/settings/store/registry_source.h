// A settings source over one registry key under HKEY_LOCAL_MACHINE: its subkeys are the sections,
// their values the keys. Numbers are stored as REG_DWORD, texts as REG_SZ; the "Status" subkey,
// where the event-log readers keep their reading positions, is never written or deleted.
//
// Values that cannot be represented in the settings (a name holding "." or the unnamed default
// value) or that could not be read are left out of the tree, logged, and never deleted by a
// write, so no stored value is lost unnoticed.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/win_registry.h"
#include "settings/store/settings_source.h"

namespace Velun {

class RegistrySource : public SettingsSource {
 public:
  // The path is relative to HKEY_LOCAL_MACHINE; nothing is opened or created here.
  explicit RegistrySource(const std::string& keyPath, std::uint8_t mode = 1);

  bool exists() override;
  bool read(boost::property_tree::ptree& tree, int readMode) override;
  bool write(const boost::property_tree::ptree& tree) override;
  // Sets and deletes the changed values one by one: a value written meanwhile by someone else is
  // neither replaced nor deleted.
  bool writeChanges(const std::vector<SettingsChange>& changes) override;
  // A value the last read found of a type other than REG_SZ or REG_DWORD: that type and the one
  // the key is written as.
  std::optional<std::string> foreignForm(const std::string& section, const std::string& key) const override;
  std::optional<std::uint32_t> foreignType(const std::string& section, const std::string& key) const override;
  std::string describe() const override { return "Registry:" + registry_.getPath(); }

  // One-time imports from the older agent's key (another path under HKEY_LOCAL_MACHINE).
  // Copies a whole section when this key lacks it.
  bool importSection(const std::string& olderPath, const std::string& olderSection, const std::string& section);
  // Adds the older section's values that this section does not hold yet, under new indexes.
  bool importListSection(const std::string& olderPath, const std::string& olderSection, const std::string& section);
  bool importIISLogFlush(const std::string& olderPath);
  bool markLumbraImportComplete();

 private:
  using KeyHandle = WinRegistry::KeyHandle;
  using Spelling = std::function<std::string(const std::string& section, const std::string& key)>;

  // The schema's spelling of section and value names read from the registry.
  Spelling spelling() const;

  // This whole key, and the older key's section.
  bool readForImport(const std::string& olderPath, const std::string& olderSection,
                     boost::property_tree::ptree& own, boost::property_tree::ptree& older);
  bool writeSection(win::HKEY key, const std::string& section, const boost::property_tree::ptree& values);
  bool writeValue(win::HKEY key, const std::string& section, const std::string& name, const std::string& text);
  bool isProtectedValue(const std::string& section, const std::string& name) const;
  bool isNeverWritten(const std::string& section) const;

  WinRegistry registry_;
  std::set<std::string> neverWritten_;
  // (section, value) pairs, folded, that the last read could not load; a write leaves them in
  // place. The live settings and their copies share the source, so this has a lock of its own.
  mutable std::mutex unreadableMutex_;
  std::set<std::pair<std::string, std::string>> unreadable_;
  // (section, value) pairs, folded, that the last read found of another type, with that type;
  // under the same lock.
  std::map<std::pair<std::string, std::string>, win::DWORD> foreignTypes_;
};

}  // namespace Velun
