/*
 * Adds the Windows agent's own steps to the shared agent settings: filtering of sources,
 * conversion of the legacy layout, corrections after a load, and a registry key for status values.
 * The filter and the upgrade do their Windows part first and then pass on to AgentSettings, while
 * the work after a load starts with the base class and then adjusts the merged values in a fixed
 * order. Status values written through the accessors go straight to the registry through one
 * handle, which is opened again on demand if it could not be opened before.
 */
#include "settings/agent/windows_agent_configuration.h"

#include <filesystem>
#include <system_error>

#include "constants/defaults.h"
#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "destinations/output_format.h"
#include "settings/store/key_name.h"
#include "settings/validators/number_validator.h"
#include "settings/store/settings_layer.h"
#include "settings/agent/windows_agent_configuration_validator.h"
#include "settings/agent/windows_utilities.h"
#include "win/file_system.h"

namespace Velun {

namespace {

const std::string& statusKeyPath() {
  static const std::string path = REGPATH_MAKER + "\\AuditService\\" + SECTION_STATUS;
  return path;
}

constexpr const char* LEGACY_OUTPUT_FOLDER = "%SystemRoot%\\system32\\LogFiles\\Velun";

// The path must not be empty, since back() is called on it; the caller deals with that case first.
// With the error_code overload a path that cannot be examined counts as a file instead of
// throwing.
bool namesFolder(const std::string& path) {
  if (path.back() == '\\' || path.back() == '/') return true;
  std::error_code error;
  return std::filesystem::is_directory(win::toNativePath(path), error);
}

}  // namespace

// An empty path means the default folder, and a folder gets the product's log name appended, so
// "D:\Logs\" and an existing folder "D:\Logs" give the same file. Any other path is taken as the
// file itself and returned unchanged. The result is empty only when the default folder expands to
// nothing.
std::string legacyFileOutputPath(const std::string& outputFilePath) {
  const std::string baseName = TEXT_PRODUCT + ".log";
  std::string folder = outputFilePath;
  if (folder.empty()) {
    folder = expandEnvironmentText(LEGACY_OUTPUT_FOLDER);
    if (folder.empty()) return {};
  } else if (!namesFolder(folder)) {
    return folder;
  }
  if (folder.back() == '\\' || folder.back() == '/') return folder + baseName;
  return folder + "\\" + baseName;
}

// ---- Construction and copying ----------------------------------------------------------------

WindowsAgentConfiguration::WindowsAgentConfiguration(System* system)
    : WindowsAgentsCommonConfiguration(system),
      validator_(std::make_shared<WindowsAgentConfigurationValidator>(
          *this,
          AgentSettingsSchemaValidator::Defaults{agentKeyDefault(), tlsAuthKeyDefault(), consoleAuthKeyDefault()},
          this->system())),
      statusRegistry_(win::HKEY_LOCAL_MACHINE, statusKeyPath()) {
  Lock lock(*this);
  clear(lock);
  addFeature("EventSourceIdRegistry");
  addFeature("AccessPolicies");
  disableStrictPermissions();
  statusHandle_ = statusRegistry_.open(true);
}

// The validator is shared, so its constructor, which registers the defaults, does not run again.
// The status key gets a handle of its own, so neither object depends on the other's.
WindowsAgentConfiguration::WindowsAgentConfiguration(const WindowsAgentConfiguration& other)
    : WindowsAgentsCommonConfiguration(other),
      validator_(other.validator_),
      statusRegistry_(win::HKEY_LOCAL_MACHINE, statusKeyPath()),
      statusHandle_(statusRegistry_.open(true)) {}

WindowsAgentConfiguration::~WindowsAgentConfiguration() = default;

std::unique_ptr<Settings> WindowsAgentConfiguration::clone() const {
  // Held until the copy is complete, because the copy constructor above takes no lock itself.
  Lock lock = lockStore();
  return std::unique_ptr<Settings>(new WindowsAgentConfiguration(*this));
}

std::string WindowsAgentConfiguration::getProductName() const { return TEXT_PRODUCT_TITLE; }

// ---- Switches --------------------------------------------------------------------------------

const std::vector<SettingRule>& WindowsAgentConfiguration::settingRules() const {
  static const SettingRules rules = allWindowsSettingRules();
  return rules;
}

bool WindowsAgentConfiguration::isEventXMLEnabled(const Lock& lock) const {
  return getOptionalDWORD(lock, SECTION_CONFIG, KEY_ENABLE_EVENT_XML).value_or(0) != 0;
}

void WindowsAgentConfiguration::enableEventXML(const Lock& lock) {
  setDWORD(lock, SECTION_CONFIG, KEY_ENABLE_EVENT_XML, 1);
}

bool WindowsAgentConfiguration::isLumbraImportComplete(const Lock& lock) const {
  return getOptionalDWORD(lock, SECTION_CONFIG, KEY_LUMBRA_IMPORT_COMPLETE).value_or(0) != 0;
}

// ---- Schema steps ----------------------------------------------------------------------------

void WindowsAgentConfiguration::validateSchema(std::uint32_t schema, SettingsLayer& layer) {
  // The agent's own keys are checked before those of the modules, and a layer of unknown layout
  // never reaches the modules.
  validator_->validate(schema, layer);
  if (schema != SCHEMA_UNKNOWN) validateModules(schema, layer);
}

std::uint32_t WindowsAgentConfiguration::upgradeSchema(std::uint32_t schema, SettingsLayer& layer) {
  if (schema == SCHEMA_LEGACY) {
    // The event-log cache takes over the older cache size when the layer has none of its own.
    NumberValidator<> cacheSize(1, 1024);
    // This must read the older size before the next statement replaces it: an older size of 50
    // becomes the default of the event-log cache, and the general cache is then set to 10.
    layer.validateKeyWithDefault(SECTION_NETWORK, KEY_CACHE_SIZE_EVENT_LOG, cacheSize,
                                 std::to_string(layer.getDWORD(SECTION_NETWORK, KEY_CACHE_SIZE_M)));
    layer.setDWORD(SECTION_NETWORK, KEY_CACHE_SIZE_M, 10);
    // A legacy layer has a single export file, which becomes file output number 1 with the layer's
    // common delimiter.
    if (layer.getDWORD(SECTION_CONFIG, KEY_FILE_EXPORT) != 0) {
      auto key = [](const std::string& part) { return makeKeyName(KEY_FILE_OUTPUT, 1, part); };
      layer.setString(SECTION_NETWORK, key(KEY_FILE_NAME),
                      legacyFileOutputPath(layer.getString(SECTION_CONFIG, KEY_OUTPUT_FILE_PATH)));
      layer.setDWORD(SECTION_NETWORK, key(KEY_FORMAT), 0);
      layer.setString(SECTION_NETWORK, key(KEY_DELIMITER), layer.getString(SECTION_CONFIG, KEY_DELIMITER));
      for (const auto& part : {KEY_FILE_NAME, KEY_FORMAT, KEY_DELIMITER}) layer.acceptKey(SECTION_NETWORK, key(part));
    }
    // Closes gaps in the numbering: objectives 2 and 5 become 1 and 2.
    renumberObjectives(layer);
    // This key is one of the marks by which identifySchema recognises the legacy layout, so it
    // goes once its value has been used; left behind, it would have the layer taken for legacy
    // again.
    layer.eraseKey(SECTION_CONFIG, KEY_FILE_EXPORT);
    layer.eraseKey(SECTION_CONFIG, KEY_OUTPUT_FILE_PATH);
  }
  // Comes last, so the modules, which the base class upgrades at its end, find the Windows keys
  // already converted. It also runs for layers that are not legacy, as it has work for those too.
  return AgentSettings::upgradeSchema(schema, layer);
}

bool WindowsAgentConfiguration::acceptSourceValue(const std::string& section, const std::string& key,
                                                  const SettingsSourceEntry& entry) {
  // Decided before the base class is called, so the modules are not asked about status values.
  if (section == SECTION_STATUS) return entry.name == SOURCE_LR;
  if (section == SECTION_OBJECTIVE) {
    // Set before the modules are asked, so the mark stands even if one of them refuses this value.
    if (entry.name != SOURCE_LR) setIgnoredLocalAuditPolicies();
    // Once a policy has supplied an objective, the local ones that follow are left out.
    else if (ignoredLocalAuditPolicies()) return false;
  }
  return AgentSettings::acceptSourceValue(section, key, entry);
}

// ---- After each load -------------------------------------------------------------------------

bool WindowsAgentConfiguration::anyOutputRendersEventXML(const Lock& lock) const {
  for (const auto& prefix : {KEY_DESTINATION, KEY_FILE_OUTPUT}) {
    // An output without a stored format is skipped, and the first output that needs the XML
    // settles the answer.
    for (const unsigned n : familyIndexes(lock, prefix, KEY_FORMAT)) {
      const auto format = getOptionalDWORD(lock, SECTION_NETWORK, makeKeyName(prefix, n, KEY_FORMAT));
      if (format && (*format == OutputFormat::VELUN_V2 || *format == OutputFormat::JSON)) return true;
    }
  }
  return false;
}

void WindowsAgentConfiguration::onLoaded(const Lock& lock) {
  AgentSettings::onLoaded(lock);
  // The priority is fixed before the objectives are parsed with it, so every load parses them
  // alike whatever a source held.
  setDWORD(lock, SECTION_NETWORK, KEY_SYSLOG_PRIORITY, 8);
  // With the priority at 8, a missing syslog value is derived from the objective's own
  // criticality: a leading "3" before the tab becomes "3,4,4,4,8,8,0,0,0,0". Read-only objectives
  // are left as they are.
  upgradeObjectives(lock);
  // The size in events is computed again on each load, so a stored value of this key has no
  // lasting effect.
  setDWORD(lock, SECTION_NETWORK, KEY_CACHE_SIZE,
           static_cast<std::uint32_t>(cacheSizeInEvents(getDWORD(lock, SECTION_NETWORK, KEY_CACHE_SIZE_M))));
  // With auditing off, the two settings that depend on it are forced off as well.
  if (getDWORD(lock, SECTION_CONFIG, KEY_AUDIT) == 0) {
    setDWORD(lock, SECTION_CONFIG, KEY_AUDIT_ALL, 0);
    setDWORD(lock, SECTION_CONFIG, KEY_ADVANCED_AUDIT, 0);
  }
  // Only ever switches the XML on; an output that needs it overrides a stored 0.
  if (getOptionalDWORD(lock, SECTION_CONFIG, KEY_ENABLE_EVENT_XML).value_or(0) == 0 && anyOutputRendersEventXML(lock)) {
    setDWORD(lock, SECTION_CONFIG, KEY_ENABLE_EVENT_XML, 1);
  }
  // Runs last because it reads the objectives, whose criticalities upgradeObjectives has just
  // completed.
  deriveAccessPolicies(lock);
}

// ---- Status key ------------------------------------------------------------------------------

win::HKEY WindowsAgentConfiguration::statusKey() {
  // The mutex covers the check and the opening, so two threads cannot both open the key. A failed
  // opening is tried again on the next call. The returned key still belongs to statusHandle_ and
  // must not be closed by the caller; it is null when the key cannot be opened.
  std::lock_guard<std::mutex> guard(statusMutex_);
  if (!statusHandle_) statusHandle_ = statusRegistry_.open(true);
  return statusHandle_.get();
}

bool WindowsAgentConfiguration::setStatusString(const std::string& name, const std::string& text) {
  const win::HKEY key = statusKey();
  return key != nullptr && statusRegistry_.setString(key, name, text);
}

// A key that cannot be opened or a failed read gives an empty text, which the caller cannot tell
// from a stored empty one.
std::string WindowsAgentConfiguration::getStatusString(const std::string& name) {
  const win::HKEY key = statusKey();
  std::string text;
  if (key == nullptr || !statusRegistry_.getString(key, name, text)) return {};
  return text;
}

bool WindowsAgentConfiguration::setStatusDword(const std::string& name, std::uint32_t value) {
  const win::HKEY key = statusKey();
  return key != nullptr && statusRegistry_.setDword(key, name, value);
}

// Returns 0 on failure, so a stored 0 and a value that cannot be read look alike.
std::uint32_t WindowsAgentConfiguration::getStatusDword(const std::string& name) {
  const win::HKEY key = statusKey();
  win::DWORD value = 0;
  if (key == nullptr || !statusRegistry_.getDword(key, name, value)) return 0;
  return value;
}

}  // namespace Velun
