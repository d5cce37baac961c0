// The console handler's bindings to the agent settings and the configuration apply.
#include "remote/zorv_handler.h"

#include <algorithm>
#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "constants/settings_names.h"
#include "remote/log_channels.h"
#include "remote/log_text.h"
#include "remote/remote_managed_service.h"
#include "base/logging.h"
#include "settings/agent/agent_json_config_formatter.h"
#include "settings/agent/agent_settings.h"
#include "platform/common/validation_exception.h"

namespace Velun {

// Answers the base class's questions about identity, tokens and the console list from
// AgentSettings, and takes back what the console assigns. A setter changes the settings at once
// but only notes the key in unsavedState_; saveSettings later hands the noted keys over for
// storage, so a run of setters needs one save at its end. A received configuration takes another
// way: it goes through the service, and the result tells the caller whether it was applied fully,
// in part or not at all. The restart is a separate call.
ZorvHandler::ZorvHandler(RemoteManagedService& service, AgentSettings& settings, ReleaseVerification verification)
    : service_(service), settings_(settings), verification_(std::move(verification)) {}

ZorvHandler::~ZorvHandler() {
  // The worker calls the overrides of this class: it must end while they exist.
  if (isRunning()) stop();
}

std::string ZorvHandler::setting(const std::string& section, const std::string& key) {
  return settings_.getString(section, key);
}

void ZorvHandler::setState(const std::string& key, const std::string& value) {
  settings_.setString(SECTION_STATE, key, value);
  unsavedState_.insert(key);
}

RemoteHandler::ConsoleList ZorvHandler::getRemoteServers() { return settings_.getVDQServers(); }

std::string ZorvHandler::getAgentHeaderJson() { return AgentJSONConfigFormatter(settings_).headerText(); }

std::string ZorvHandler::getLocalToken() { return settings_.getAgentToken(); }

std::string ZorvHandler::getRemoteToken() { return settings_.getVDQToken(); }

// Only the exact text STRICT counts. An unset value, or another spelling such as "strict", gives
// false.
bool ZorvHandler::isCertificateCheckStrict() {
  return setting(SECTION_CERTIFICATE, KEY_DESTINATION_CERT_PREFERENCE_VDQ) == "STRICT";
}

// The token has its own setter in the settings, so setState cannot be used here. The key must be
// noted by hand, or saveSettings would leave the new token out.
void ZorvHandler::setRemoteToken(const std::string& token) {
  settings_.setVDQToken(token);
  unsavedState_.insert(KEY_VDEX_TOKEN);
}

std::string ZorvHandler::getAgentId() { return setting(SECTION_STATE, KEY_AGENT_ID); }
std::string ZorvHandler::getMasterConfigId() { return setting(SECTION_STATE, KEY_MASTER_CONFIG_ID); }
std::string ZorvHandler::getMasterConfigVersion() { return setting(SECTION_STATE, KEY_MASTER_CONFIG_VERSION); }
std::string ZorvHandler::getMasterConfigName() { return setting(SECTION_STATE, KEY_MASTER_CONFIG_NAME); }
std::string ZorvHandler::getProductName() { return settings_.getProductName(); }
std::string ZorvHandler::getAgentType() { return settings_.getAgentType(); }
std::string ZorvHandler::getOperatingSystemType() { return settings_.getOSFamily(); }
std::string ZorvHandler::getHostIdentifier() { return settings_.getCachedHostIP(); }
std::string ZorvHandler::getAgentVersion() { return settings_.getVersion(); }
std::string ZorvHandler::getWebPort() { return std::to_string(settings_.getDWORD(SECTION_REMOTE, KEY_WEB_PORT)); }
std::string ZorvHandler::getEncryptionKey() { return settings_.getEncryptionKey(); }

void ZorvHandler::setAgentId(const std::string& id) { setState(KEY_AGENT_ID, id); }
void ZorvHandler::setMasterConfigId(const std::string& id) { setState(KEY_MASTER_CONFIG_ID, id); }
void ZorvHandler::setConfigGroupId(const std::string& id) { setState(KEY_CONFIG_GROUP_ID, id); }
void ZorvHandler::setConfigGroupName(const std::string& name) { setState(KEY_CONFIG_GROUP_NAME, name); }
void ZorvHandler::setMasterConfigName(const std::string& name) { setState(KEY_MASTER_CONFIG_NAME, name); }
void ZorvHandler::setMasterConfigVersion(const std::string& version) { setState(KEY_MASTER_CONFIG_VERSION, version); }
void ZorvHandler::setLastMasterConfigCheckTime(const std::string& time) {
  setState(KEY_LAST_MASTER_CONFIG_CHECK_TIME, time);
}
void ZorvHandler::setLastMasterConfigApplyTime(const std::string& time) {
  setState(KEY_LAST_MASTER_CONFIG_APPLY_TIME, time);
}
void ZorvHandler::setMasterConfigError(const std::string& html) { setState(KEY_MASTER_CONFIG_ERROR, html); }

// The set holds a key once however often it was written: two calls of setAgentId before a save
// give one entry, saved with the later value. The names are cleared only after a successful save,
// so after a failure the next call tries the same keys again.
bool ZorvHandler::saveSettings() {
  std::vector<SectionKey> keys;
  for (const auto& key : unsavedState_) keys.emplace_back(SECTION_STATE, key);
  if (!settings_.saveKeys(keys)) return false;
  unsavedState_.clear();
  return true;
}

// Has three outcomes: applied without errors, imported with some errors, and not imported.
// Exceptions other than the two caught here pass to the caller.
ConfigApplyResult ZorvHandler::applyConfiguration(const Version& apiVersion,
                                                  const boost::property_tree::ptree& configuration) {
  VELUN_LOG(VDQ_CHANNEL, trace) << "Config: " << settings_.dumpTree(configuration);
  std::vector<ConfigError> errors;
  // Set only after the service call has returned. An empty error list alone proves nothing,
  // because it is also empty when the call threw.
  bool imported = false;
  try {
    errors = service_.applyRemoteConfiguration(configuration, apiVersion);
    imported = true;
  } catch (const ValidationException& error) {
    VELUN_LOG(VDQ_CHANNEL, error) << "The received configuration is not valid: " << error.what();
  } catch (const ConfigurationNotImported&) {
    // The service has logged why; what follows reports the failed update.
  }
  if (imported && errors.empty()) {
    VELUN_LOG(VDQ_CHANNEL, info) << "Configuration has succesfully been applied. Restarting all services... ";
    return {{}, true};
  }
  if (imported) {
    VELUN_LOG(VDQ_CHANNEL, warning) << "Some of the received configuration settings could not be applied";
    // Refused values are named one by one; a failed save means nothing of the message was kept.
    const bool stored = std::none_of(errors.begin(), errors.end(),
                                     [](const ConfigError& error) { return error.code == ConfigError::SAVE_FAILED; });
    return {errors, false, stored};
  }
  VELUN_LOG(VDQ_CHANNEL, error) << "Failed to update configuration.";
  // Added before the list is read in the return statement, so that the failure can be part of what
  // is reported.
  settings_.addConfigError(ConfigError::OTHER);
  return {settings_.getConfigErrors(), false};
}

void ZorvHandler::requestRestart() { service_.restartCore(); }

// With the transfers stopped no completion will continue the download, so its file is closed here.
// The call is harmless to the state when no download is in progress.
void ZorvHandler::onTransfersStopped() { abandonDownload(); }

}  // namespace Velun
