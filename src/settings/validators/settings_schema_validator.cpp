/*
 * Forwards what a settings schema declares into the store it was built for: defaults, numeric and
 * secret keys, key families, compare exclusions and local-only names. A text default also
 * registers its key through addSchemaKey, and a number default takes the same path and then marks
 * the key numeric. Each registration runs under this object's own mutex, which orders only calls
 * made through the same validator.
 */
#include "settings/validators/settings_schema_validator.h"

#include <algorithm>

#include "constants/settings_names.h"
#include "settings/store/settings.h"
#include "settings/store/settings_layer.h"

namespace Velun {

SettingsSchemaValidator::SettingsSchemaValidator(Settings& settings) : settings_(&settings) {}

// An override that does not call this has to accept keys itself, since acceptance is what lets a
// key be merged.
void SettingsSchemaValidator::validate(std::uint32_t /*schema*/, SettingsLayer& layer) { layer.acceptAllKeys(); }

void SettingsSchemaValidator::setNumberDefault(const std::string& section, const std::string& key,
                                               const std::string& value) {
  // setDefault locks the same mutex again, which works only because it is recursive.
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  setDefault(section, key, value);
  settings_->addNumericKey(section, key);
}

void SettingsSchemaValidator::setDefault(const std::string& section, const std::string& key, const std::string& value) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  settings_->defaults_.put(settingsPath(makeSettingsPath(section, key)), value);
  settings_->addSchemaKey(section, key);
}

// The pointer must not be null, since a std::string is built from it.
void SettingsSchemaValidator::setDefault(const std::string& section, const std::string& key, const char* value) {
  setDefault(section, key, std::string(value));
}

void SettingsSchemaValidator::addCompareExclusions(const std::vector<std::string>& sections) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  settings_->compareExclusions_.insert(sections.begin(), sections.end());
}

void SettingsSchemaValidator::addLocalSection(const std::string& section) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  auto& sections = settings_->localOnlySections_;
  // Empty and repeated names are ignored, so registering twice leaves one entry in its first
  // position.
  if (section.empty() || std::find(sections.begin(), sections.end(), section) != sections.end()) return;
  sections.push_back(section);
}

void SettingsSchemaValidator::addLocalConfigKey(const std::string& key) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  auto& keys = settings_->localOnlyKeys_;
  // The key is stored under SECTION_CONFIG, so this call cannot make a key of another section
  // local.
  const SectionKey entry{SECTION_CONFIG, key};
  if (key.empty() || std::find(keys.begin(), keys.end(), entry) != keys.end()) return;
  keys.push_back(entry);
}

void SettingsSchemaValidator::addNumericKey(const std::string& section, const std::string& key) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  settings_->addNumericKey(section, key);
}

void SettingsSchemaValidator::addNumericKeyFamily(const std::string& section, const std::string& prefix,
                                                  const std::string& suffix) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  settings_->addNumericKeyFamily(section, prefix, suffix);
}

void SettingsSchemaValidator::addKeyFamily(const std::string& section, const std::string& prefix,
                                           const std::string& suffix) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  settings_->addSchemaKeyFamily(section, prefix, suffix);
}

void SettingsSchemaValidator::addSecretKey(const std::string& section, const std::string& key) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  settings_->addSecretKey(section, key);
}

}  // namespace Velun
