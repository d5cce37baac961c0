// Which source supplies which key, which keys a save writes, which layout a layer has, and the
// upgrade of the older single-destination layout.
#include <cctype>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "constants/settings_names.h"
#include "base/logging.h"
#include "settings/agent/agent_settings.h"
#include "settings/agent/criticality_set.h"
#include "settings/store/key_material.h"
#include "settings/store/key_name.h"
#include "settings/validators/setting_rule.h"
#include "settings/store/settings_exception.h"
#include "settings/store/settings_layer.h"

namespace Velun {

namespace {

bool beginsWith(const std::string& key, const std::string& prefix) {
  return !key.empty() && key.compare(0, prefix.size(), prefix) == 0;
}

bool isNetworkFamily(const std::string& section, const std::string& key, const std::string& prefix) {
  return section == SECTION_NETWORK && beginsWith(key, prefix);
}

// The older agent log levels on the current scale (0 Fatal, 1 Error, 2 Warning, 3 Info, 8 Debug,
// 9 Trace).
std::uint32_t currentLogLevel(std::uint32_t older) {
  switch (older) {
    case 0: return 0;
    case 1: return 3;
    case 2:
    case 3: return 9;
    case 4:
    case 5: return 8;
    case 6:
    case 7: return 9;
    default: return 3;
  }
}

}  // namespace

// ---- Source filter ---------------------------------------------------------------------------

bool AgentSettings::acceptSourceValue(const std::string& section, const std::string& key,
                                      const SettingsSourceEntry& entry) {
  for (auto& [name, module] : moduleConfigurations_) {
    Configuration::Lock moduleLock(*module);
    if (!module->onSettingChanged(moduleLock, section, key, entry.name)) return false;
  }
  const bool local = entry.name == SOURCE_LR;
  if (section == SECTION_CONFIG &&
      (key == KEY_CLIENT_NAME || key == KEY_HOST_IP || key == KEY_HOST_GUID || key == KEY_EVENT_SOURCE_ID)) {
    return local;
  }
  if (section == SECTION_STATE) return local;
  // The key material is the machine's own: from another layer, a release key and salt would let
  // whoever writes that layer (the management console writes the remote one) sign the releases
  // the agent installs, and other constants would leave stored secrets unreadable.
  if (section == SECTION_KEY_MATERIAL) return local;
  if (section == SECTION_NETWORK && key == KEY_CACHE_SIZE && !local) return false;
  // Keys merge one by one; once the super group policy has supplied a key of a family, the
  // family's later keys come from it or from nowhere.
  if (isNetworkFamily(section, key, KEY_DESTINATION)) {
    if (!local) ignoredLocalNetworkDestinations_ = 1;
    if (entry.name == SOURCE_SGP) sgpNetworkDestinations_ = 1;
    return entry.name == SOURCE_SGP || sgpNetworkDestinations_ == 0;
  }
  if (isNetworkFamily(section, key, KEY_FILE_OUTPUT)) {
    if (!local) ignoredLocalFileDestinations_ = 1;
    if (entry.name == SOURCE_SGP) sgpFileOutputs_ = 1;
    return entry.name == SOURCE_SGP || sgpFileOutputs_ == 0;
  }
  if (section == SECTION_OBJECTIVE && !local) ignoredLocalAuditPolicies_ = 1;
  return true;
}

bool AgentSettings::shouldSaveKey(const Lock& lock, const std::string& section, const std::string& key,
                                  const std::string& value) {
  if (isImportPending()) {
    const auto sections = getLocalOnlySections();
    if (std::find(sections.begin(), sections.end(), section) != sections.end()) return true;
    const auto keys = getLocalOnlyKeys();
    return std::find(keys.begin(), keys.end(), SectionKey(section, key)) != keys.end();
  }
  if (isNetworkFamily(section, key, KEY_DESTINATION) && ignoredLocalNetworkDestinations_ != 0) return false;
  if (isNetworkFamily(section, key, KEY_FILE_OUTPUT) && ignoredLocalFileDestinations_ != 0) return false;
  if (section == SECTION_OBJECTIVE && ignoredLocalAuditPolicies_ != 0) return false;
  return Settings::shouldSaveKey(lock, section, key, value);
}

// ---- Layout ----------------------------------------------------------------------------------

std::uint32_t AgentSettings::identifySchema(SettingsLayer& layer) {
  auto holds = [&layer](const std::string& section, const std::string& key) {
    return layer.getOptionalString(section, key).has_value();
  };
  if (holds(SECTION_NETWORK, KEY_DESTINATION) || holds(SECTION_CONFIG, KEY_FILE_EXPORT)) return SCHEMA_LEGACY;
  if (holds(SECTION_CERTIFICATE, KEY_DESTINATION_CERT_PREFERENCE) || holds(SECTION_NETWORK, KEY_SYSLOG_PRIORITY) ||
      holds(SECTION_NETWORK, makeKeyName(KEY_DESTINATION, 1, KEY_HOST)) ||
      holds(SECTION_NETWORK, makeKeyName(KEY_FILE_OUTPUT, 1, KEY_FILE_NAME))) {
    return SCHEMA_CURRENT;
  }
  VELUN_LOG("Settings", trace) << "Unable to identify Schema";
  // The local key is never dropped for want of a marker: its values are checked one by one as
  // the current layout, so a save cannot replace them with defaults.
  if (layer.source() != nullptr && layer.source()->getMode() != 0) return SCHEMA_CURRENT;
  return SCHEMA_UNKNOWN;
}

std::uint32_t AgentSettings::upgradeSchema(std::uint32_t schema, SettingsLayer& layer) {
  layer.eraseKey(SECTION_REMOTE, KEY_WEB_HTTPS);
  if (schema == SCHEMA_LEGACY) {
    if (layer.getOptionalString(SECTION_CONFIG, KEY_AGENT_LOG)) {
      layer.setDWORD(SECTION_CONFIG, KEY_AGENT_LOG, currentLogLevel(layer.getDWORD(SECTION_CONFIG, KEY_AGENT_LOG)));
    }
    const std::uint32_t syslogDest = layer.getDWORD(SECTION_NETWORK, KEY_SYSLOG_DEST);
    layer.setDWORD(SECTION_NETWORK, KEY_SYSLOG_FACILITY, syslogDest >> 3);
    layer.setDWORD(SECTION_NETWORK, KEY_SYSLOG_PRIORITY,
                   layer.getDWORD(SECTION_NETWORK, KEY_SYSLOG_DYNAMIC_CRITIC) == 1 ? 8 : (syslogDest & 7));
    if (layer.isSyslogDestAccepted()) {
      layer.acceptKey(SECTION_NETWORK, KEY_SYSLOG_FACILITY);
      layer.acceptKey(SECTION_NETWORK, KEY_SYSLOG_PRIORITY);
    }
    upgradeLegacyDestinations(layer);
    if (layer.getDWORD(SECTION_NETWORK, KEY_RATE_LIMIT) == 0) layer.setDWORD(SECTION_NETWORK, KEY_RATE_LIMIT, 1000000);
    for (const auto& key : {KEY_DESTINATION, KEY_DEST_PORT, KEY_SOCKET_TYPE, KEY_SYSLOG, KEY_SYSLOG_ALT, KEY_SYSLOG_DEST,
                            KEY_SYSLOG_DYNAMIC_CRITIC, KEY_SYSLOG_HEADER_FORMAT}) {
      layer.eraseKey(SECTION_NETWORK, key);
    }
    layer.eraseKey(SECTION_REMOTE, KEY_ENABLE_COOKIES);
    layer.eraseKey(SECTION_REMOTE, KEY_WEB_PORT_CHANGE);
  }
  forEachModule([&](AgentModule::Configuration& module) { module.upgrade(schema, layer); });
  return SCHEMA_CURRENT;
}

void AgentSettings::upgradeLegacyDestinations(SettingsLayer& layer) {
  std::int32_t format = 0;
  if (layer.getDWORD(SECTION_NETWORK, KEY_SYSLOG) != 0) {
    format = layer.getDWORD(SECTION_NETWORK, KEY_SYSLOG_HEADER_FORMAT) == 2 ? 5 : 1;
  }
  const std::string delimiter = layer.getString(SECTION_CONFIG, KEY_DELIMITER);
  const std::string list = layer.getString(SECTION_NETWORK, KEY_DESTINATION);
  const std::uint32_t protocol = layer.getDWORD(SECTION_NETWORK, KEY_SOCKET_TYPE);
  const auto port = static_cast<std::uint16_t>(layer.getDWORD(SECTION_NETWORK, KEY_DEST_PORT));
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, list, [](char c) { return c == ','; }, boost::algorithm::token_compress_on);
  unsigned n = 1;
  for (std::string& piece : pieces) {
    // Only a terminating NUL that an older writer left goes; every other character is the host's.
    while (!piece.empty() && piece.back() == '\0') piece.pop_back();
    boost::algorithm::trim_if(piece, [](char c) { return c == ' ' || c == '\t'; });
    if (piece.empty()) continue;
    auto key = [n](const std::string& part) { return makeKeyName(KEY_DESTINATION, n, part); };
    layer.setString(SECTION_NETWORK, key(KEY_HOST), piece);
    layer.setDWORD(SECTION_NETWORK, key(KEY_SOCKET_TYPE), protocol);
    layer.setDWORD(SECTION_NETWORK, key(KEY_FORMAT), static_cast<std::uint32_t>(format));
    layer.setString(SECTION_NETWORK, key(KEY_DELIMITER), delimiter);
    layer.setDWORD(SECTION_NETWORK, key(KEY_PORT), port);
    layer.setString(SECTION_NETWORK, key(KEY_TLS_AUTH_KEY), "");
    for (const auto& part : {KEY_HOST, KEY_SOCKET_TYPE, KEY_FORMAT, KEY_DELIMITER, KEY_PORT, KEY_TLS_AUTH_KEY}) {
      layer.acceptKey(SECTION_NETWORK, key(part));
    }
    ++n;
  }
}

void AgentSettings::renumberObjectives(SettingsLayer& layer) {
  const auto values = layer.getIndexedValues(SECTION_OBJECTIVE, KEY_OBJECTIVE);
  for (const auto& [key, value] : values) layer.eraseKey(SECTION_OBJECTIVE, key);
  unsigned n = 1;
  for (const auto& [key, value] : values) {
    const std::string name = KEY_OBJECTIVE + std::to_string(n++);
    layer.setString(SECTION_OBJECTIVE, name, value);
    layer.acceptKey(SECTION_OBJECTIVE, name);
  }
}

// ---- Criticalities of the stored audit policies ----------------------------------------------

void AgentSettings::upgradeObjectives(const Lock& lock) {
  KeyList objectives;
  try {
    objectives = getIndexedValues(lock, SECTION_OBJECTIVE, KEY_OBJECTIVE);
  } catch (const SettingsSectionNotFoundException&) {
    return;  // only the defaults hold the section
  }
  for (const auto& [key, text] : objectives) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) continue;
    if (isKeyReadOnly(lock, SECTION_OBJECTIVE, key)) continue;
    const std::string rebuilt = parseAuditPolicyCriticalities(lock, text);
    if (!rebuilt.empty() && rebuilt != text) setString(lock, SECTION_OBJECTIVE, key, rebuilt);
  }
}

std::string AgentSettings::parseAuditPolicyCriticalities(const Lock& lock, const std::string& policy) {
  const auto tab = policy.find('\t');
  if (tab == std::string::npos) {
    VELUN_LOG("---", error) << "Invalid audit policy format: '" << policy
                            << "'. Could not identify criticalities sub-string. Default criticalities will be used.";
    return {};
  }
  // The set's own parse derives what a shorter, older text leaves out from its agent criticality.
  CriticalitySet criticalities;
  const auto priority = getOptionalDWORD(lock, SECTION_NETWORK, KEY_SYSLOG_PRIORITY);
  criticalities.parse(policy.substr(0, tab), priority ? std::to_string(*priority) : std::string());
  std::string text = criticalities[0];
  for (std::size_t i = 1; i < 6; ++i) text += "," + criticalities[i];
  return text + ",0,0,0,0" + policy.substr(tab);
}

}  // namespace Velun
