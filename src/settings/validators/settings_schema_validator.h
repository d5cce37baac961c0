// The base of a settings schema: at construction it fills the store's defaults and registers the
// store's machine-specific sections and keys, compare exclusions, numeric keys and secrets; at
// every load and import its validate is run over each source's layer to check values and mark the
// keys that may be merged. The base accepts every key.
#pragma once

#include <concepts>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Velun {

class Settings;
class SettingsLayer;

class SettingsSchemaValidator {
 public:
  // Registers into the given store, which must outlive the registrations (they are made while
  // the store is built, before it is shared).
  explicit SettingsSchemaValidator(Settings& settings);
  SettingsSchemaValidator(const SettingsSchemaValidator&) = delete;
  SettingsSchemaValidator& operator=(const SettingsSchemaValidator&) = delete;
  virtual ~SettingsSchemaValidator() = default;

  virtual void validate(std::uint32_t schema, SettingsLayer& layer);

  // A number default also marks the key as numeric, so typed sources store it as a number.
  template <std::integral Number>
  void setDefault(const std::string& section, const std::string& key, Number value) {
    setNumberDefault(section, key, std::to_string(value));
  }
  void setDefault(const std::string& section, const std::string& key, const std::string& value);
  void setDefault(const std::string& section, const std::string& key, const char* value);
  void addCompareExclusions(const std::vector<std::string>& sections);
  void addLocalSection(const std::string& section);
  void addLocalConfigKey(const std::string& key);
  // Numeric keys without a default, and numbered families prefix + N + suffix.
  void addNumericKey(const std::string& section, const std::string& key);
  void addNumericKeyFamily(const std::string& section, const std::string& prefix, const std::string& suffix);
  // A numbered family of text keys (prefix + N + suffix), for the spelling of their names.
  void addKeyFamily(const std::string& section, const std::string& prefix, const std::string& suffix);
  // Further values masked in every listing and dump.
  void addSecretKey(const std::string& section, const std::string& key);

 protected:
  Settings& settings() const { return *settings_; }

 private:
  void setNumberDefault(const std::string& section, const std::string& key, const std::string& value);

  std::recursive_mutex mutex_;
  Settings* settings_;
};

}  // namespace Velun
