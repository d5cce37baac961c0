// Construction and copying, the load and save hooks, the identity, the event source identifier
// and the module configurations of the agent settings.
#include "settings/agent/agent_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "constants/master_config_keys.h"
#include "constants/security_constants.h"
#include "constants/settings_names.h"
#include "platform/network_adapter.h"
#include "platform/system.h"
#include "platform/common/version.h"
#include "base/logging.h"
#include "settings/agent/agent_settings_schema_validator.h"
#include "settings/validators/event_source_id_validator.h"
#include "settings/validators/setting_rule.h"
#include "settings/store/settings_layer.h"

namespace Velun {

std::map<std::int32_t, std::string> eventSourceIdTypeNames() {
  static const std::map<std::int32_t, std::string> names = {{0, "NONE"}, {1, "Free Text"}, {2, "Registry Path"}};
  return names;
}

// ---- Construction and copying ----------------------------------------------------------------

AgentSettings::AgentSettings(System* system)
    : agentKeyDefault_(makeAgentKey()),
      consoleAuthKeyDefault_(TEXT_CONSOLE_AUTH_KEY_PLACEHOLDER, AES256DeriveSettingsKey(agentKeyDefault_), false),
      tlsAuthKeyDefault_(TEXT_TLS_AUTH_KEY_PLACEHOLDER, AES256DeriveSettingsKey(agentKeyDefault_), false),
      system_(system != nullptr ? system : &System::instance()) {
  encryptionKey_ = AES256DeriveSettingsKey(agentKeyDefault_);
  setPrivateKey();
  addToEncryptedKeys(SECTION_VDQ, KEY_AUTH_KEY, KEY_VDQ);
  addToEncryptedKeys(SECTION_NETWORK, KEY_TLS_AUTH_KEY, KEY_DESTINATION);
}

AgentSettings::AgentSettings(const AgentSettings& other)
    : Settings(other),
      agentKeyDefault_(other.agentKeyDefault_),
      consoleAuthKeyDefault_(other.consoleAuthKeyDefault_),
      tlsAuthKeyDefault_(other.tlsAuthKeyDefault_),
      features_(other.features_),
      ignoredLocalNetworkDestinations_(other.ignoredLocalNetworkDestinations_),
      ignoredLocalFileDestinations_(other.ignoredLocalFileDestinations_),
      ignoredLocalAuditPolicies_(other.ignoredLocalAuditPolicies_),
      eventSourceId_(other.eventSourceId_),
      eventSourceIdSupported_(other.eventSourceIdSupported_),
      consoleServers_(other.consoleServers_),
      destinations_(other.destinations_),
      loadedNumbers_(other.loadedNumbers_),
      loadedEntries_(other.loadedEntries_),
      movedLeftOut_(other.movedLeftOut_),
      cachedHostIP_(other.cachedHostIP_),
      preV5GroupPolicyNetworkDestinations_(other.preV5GroupPolicyNetworkDestinations_),
      preV5GroupPolicyFileDestinations_(other.preV5GroupPolicyFileDestinations_),
      sgpNetworkDestinations_(other.sgpNetworkDestinations_),
      sgpFileOutputs_(other.sgpFileOutputs_),
      encryptionKey_(other.encryptionKey_),
      system_(other.system_) {
  // A copy never shares a module's configuration: it holds a clone of its own.
  for (const auto& [name, configuration] : other.moduleConfigurations_) {
    moduleConfigurations_[name] = configuration->clone();
  }
  // The store leaves the agent-key record out of a copy, so a copy never rotates the key.
}

AgentSettings::~AgentSettings() = default;

void AgentSettings::forEachModule(const std::function<void(AgentModule::Configuration&)>& call) {
  for (auto& [name, configuration] : moduleConfigurations_) call(*configuration);
}

void AgentSettings::addModuleConfiguration(const std::string& name,
                                           std::shared_ptr<AgentModule::Configuration> configuration) {
  if (configuration) moduleConfigurations_[name] = std::move(configuration);
}

void AgentSettings::validateModules(std::uint32_t schema, SettingsLayer& layer) {
  forEachModule([&](AgentModule::Configuration& module) { module.validate(schema, layer); });
}

// ---- Load and save hooks ---------------------------------------------------------------------

void AgentSettings::clear(const Lock& lock) {
  Settings::clear(lock);
  forEachModule([](AgentModule::Configuration& module) {
    Configuration::Lock moduleLock(module);
    module.clear(moduleLock);
  });
  ignoredLocalNetworkDestinations_ = ignoredLocalFileDestinations_ = ignoredLocalAuditPolicies_ = 0;
  preV5GroupPolicyNetworkDestinations_ = preV5GroupPolicyFileDestinations_ = 0;
  sgpNetworkDestinations_ = sgpFileOutputs_ = 0;
  consoleServers_.clear();
  destinations_.clear();
  loadedNumbers_.clear();
  loadedEntries_.clear();
  movedLeftOut_.clear();
  eventSourceId_.reset();
  readVDQServers(lock, consoleServers_);
}

void AgentSettings::onLoaded(const Lock& lock) {
  // An agent key the agent did not draw itself (a copied registry, an installer) is replaced at
  // the first start, and every secret is re-encrypted under the new one.
  if (!isSectionReadOnly(lock, SECTION_CONFIG) && getOptionalDWORD(lock, SECTION_CONFIG, KEY_INSTALLED).value_or(0) == 0) {
    if (getString(lock, SECTION_CONFIG, KEY_AGENT_KEY) != agentKeyDefault_) changePrivateKey(lock);
    setDWORD(lock, SECTION_CONFIG, KEY_INSTALLED, 1);
  }
  encryptionKey_ = AES256DeriveSettingsKey(getString(lock, SECTION_CONFIG, KEY_AGENT_KEY));
  upgradeStoredAuthKeys(lock);
  cachedHostIP_ = getHostIP(lock);
  destinations_.clear();
  readDestinations(lock, destinations_);
  loadedNumbers_.clear();
  loadedEntries_.clear();
  movedLeftOut_.clear();
  for (const auto& record : destinations_) {
    loadedNumbers_.push_back(record.number);
    loadedEntries_.emplace(record.kind, record.number);
  }
  readVDQServers(lock, consoleServers_);
  toObjects(lock, eventSourceId_);
  forEachModule([&lock](AgentModule::Configuration& module) {
    Configuration::Lock moduleLock(module);
    module.load(lock, moduleLock);
  });
}

void AgentSettings::preSave(const Lock& lock) {
  writeDestinations(lock, destinations_);
  writeVDQServers(lock, consoleServers_);
  fromObjects(lock, eventSourceId_);
  forEachModule([&lock](AgentModule::Configuration& module) {
    Configuration::Lock moduleLock(module);
    module.reload(lock, moduleLock);
  });
}

// ---- Identity --------------------------------------------------------------------------------

std::string AgentSettings::getAgentToken() const {
  // One token per process: the console knows the agent by it.
  static std::mutex mutex;
  static std::string token;
  std::lock_guard<std::mutex> guard(mutex);
  if (!token.empty()) return token;
  try {
    const auto addresses = system().getMacAddresses();
    if (!addresses.empty()) {
      token = addresses.front();
      std::transform(token.begin(), token.end(), token.begin(), [](unsigned char c) { return std::toupper(c); });
    }
  } catch (const std::runtime_error& error) {
    VELUN_LOG("---", trace) << "Failed to generate AgentToken. Exception: " << error.what();
  }
  return token;
}

std::chrono::year_month_day AgentSettings::getBuildDate() const {
  const std::string& text = *TEXT_BUILD_DATE;
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  if (std::sscanf(text.c_str(), "%d-%u-%u", &year, &month, &day) != 3) return {};
  return std::chrono::year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
}

namespace {

void addArrayItem(Settings::Tree& array, const std::string& value) {
  array.push_back(std::make_pair(std::string(), Settings::Tree(value)));
}

std::string dateText(const std::chrono::year_month_day& date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return text;
}

}  // namespace

void AgentSettings::getIdentityHeader(Tree& header) const {
  header.put(JSON_NAME, getProductName());
  header.put(JSON_VENDOR, getVendor());
  header.put(JSON_OS, getOSType());
  header.put(JSON_TYPE, getAgentType());
  header.put(JSON_HOSTNAME, system().getFullyQualifiedName());
  header.put(JSON_VERSION, getVersion());
  header.put(JSON_AGENT_TOKEN, getAgentToken());
  header.put(JSON_STATIC_NAME, getAgentTypePrefix());
  header.put(JSON_AGENT_ID, getAgentID());
  header.put(JSON_CONFIG_GROUP_ID, getConfigGroupID());
  header.put(JSON_CONFIG_GROUP_NAME, getConfigGroupName());
  header.put(JSON_MASTER_CONFIG_ID, getMasterConfigID());
  header.put(JSON_MASTER_CONFIG_VERSION, getMasterConfigVersion());
  header.put(JSON_VDQ_TOKEN, getVDQToken());
  header.put(JSON_BUILD_DATE, dateText(getBuildDate()));
  Tree addresses;
  for (const auto& address : system().getIpAddresses(true)) {
    const std::string text = address.to_string();
    if (text != "127.0.0.1") addArrayItem(addresses, text);
  }
  header.add_child(JSON_IPS, addresses);
  header.put(KEY_WEB_PORT, getString(SECTION_REMOTE, KEY_WEB_PORT));
  header.put(KEY_ACCESS_KEY, getString(SECTION_REMOTE, KEY_ACCESS_KEY));
  header.put(KEY_ALLOW, getString(SECTION_REMOTE, KEY_ALLOW));
  Tree features;
  for (const auto& feature : features_) addArrayItem(features, feature);
  header.add_child("features", features);
  Tree ranges;
  for (const auto& range : SUPPORTED_VERSION_RANGES) {
    Tree pair;
    addArrayItem(pair, Version(range.lowest.major, range.lowest.minor, range.lowest.patch).toString());
    addArrayItem(pair, Version(range.highest.major, range.highest.minor, range.highest.patch).toString());
    ranges.push_back(std::make_pair(std::string(), pair));
  }
  header.add_child(JSON_SUPPORTED_VERSIONS, ranges);
}

// ---- Switches --------------------------------------------------------------------------------

bool AgentSettings::isEventXMLEnabled(const Lock& /*lock*/) const { return false; }

bool AgentSettings::isEventXMLEnabled() const {
  Lock lock = lockStore();
  return isEventXMLEnabled(lock);
}

void AgentSettings::enableEventXML(const Lock& /*lock*/) {}

void AgentSettings::enableEventXML() {
  Lock lock(*this);
  enableEventXML(lock);
}

bool AgentSettings::isLumbraImportComplete(const Lock& /*lock*/) const { return false; }

// ---- Event source identifier -----------------------------------------------------------------

EventSourceIdSettings AgentSettings::makeFreeTextEventSourceId(const Lock& lock) const {
  EventSourceIdSettings record;
  record.type = EventSourceIdSettings::FREE_TEXT;
  record.value = getString(lock, SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TEXT);
  return record;
}

std::optional<std::uint32_t> AgentSettings::checkedEventSourceIdType(const Lock& lock,
                                                                     EventSourceIdSettings& record) const {
  EventSourceIdTypeValidator validator;
  validator.setValue(getString(lock, SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TYPE));
  try {
    validator.validate();
  } catch (const ValidationException&) {
    VELUN_LOG("---", error) << "Invalid Event Source ID Type. Clearing event source Id";
    record.reset();
    return std::nullopt;
  }
  return getDWORD(lock, SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TYPE);
}

void AgentSettings::toObjects(const Lock& lock, EventSourceIdSettings& record) {
  const auto type = checkedEventSourceIdType(lock, record);
  if (!type) return;
  if (*type == EventSourceIdSettings::FREE_TEXT) {
    record = makeFreeTextEventSourceId(lock);
  } else {
    record.reset();
  }
}

void AgentSettings::fromObjects(const Lock& lock, EventSourceIdSettings& record) {
  switch (record.type) {
    case EventSourceIdSettings::NONE:
      record.reset();
      setDWORD(lock, SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TYPE, EventSourceIdSettings::NONE);
      break;
    case EventSourceIdSettings::FREE_TEXT:
      setDWORD(lock, SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TYPE, EventSourceIdSettings::FREE_TEXT);
      setString(lock, SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TEXT, record.value);
      break;
    default: VELUN_LOG("---", error) << "LinuxSettings::fromObjects - Invalid Event Source ID Type"; break;
  }
}

bool AgentSettings::getEventSourceId(std::string& value) const {
  if (eventSourceIdSupported_ == 0) return false;
  Lock lock = lockStore();
  value = eventSourceId_.value;
  return eventSourceId_.type == EventSourceIdSettings::FREE_TEXT;
}

EventSourceIdSettings AgentSettings::getEventSourceIdSettings() const {
  Lock lock = lockStore();
  return eventSourceId_;
}

void AgentSettings::setEventSourceId(const std::string& path) {
  Lock lock(*this);
  setString(lock, SECTION_CONFIG, KEY_EVENT_SOURCE_ID, path);
  toObjects(lock, eventSourceId_);
}

void AgentSettings::setEventSourceIdType(std::uint32_t type) {
  Lock lock(*this);
  setDWORD(lock, SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TYPE, type);
  toObjects(lock, eventSourceId_);
}

void AgentSettings::setEventSourceIdText(const std::string& text) {
  Lock lock(*this);
  setString(lock, SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TEXT, text);
  toObjects(lock, eventSourceId_);
}

// ---- Keys and paths --------------------------------------------------------------------------

std::string AgentSettings::getEncryptionKey() const {
  Lock lock = lockStore();
  return encryptionKey_;
}

std::string AgentSettings::getUpgradePath() const { return getString(SECTION_CONFIG, KEY_UPGRADE_PATH); }

void AgentSettings::protectKeys() {
  addGuardedKeyGroup({SECTION_CONFIG, KEY_AGENT_KEY}, {{SECTION_VDQ, KEY_VDQ + "1" + KEY_AUTH_KEY}});
}

void AgentSettings::clearProtectedKeys() { clearGuardedKeyGroups(); }

// ---- Flags of the last load ------------------------------------------------------------------

bool AgentSettings::hasIgnoredLocalNetworkDestinations() const {
  Lock lock = lockStore();
  return ignoredLocalNetworkDestinations_ != 0;
}

bool AgentSettings::hasIgnoredLocalFileDestinations() const {
  Lock lock = lockStore();
  return ignoredLocalFileDestinations_ != 0;
}

bool AgentSettings::hasIgnoredLocalAuditPolicies() const {
  Lock lock = lockStore();
  return ignoredLocalAuditPolicies_ != 0;
}

bool AgentSettings::hasPreV5GroupPolicyNetworkDestinations() const {
  Lock lock = lockStore();
  return preV5GroupPolicyNetworkDestinations_ != 0;
}

bool AgentSettings::hasPreV5GroupPolicyFileDestinations() const {
  Lock lock = lockStore();
  return preV5GroupPolicyFileDestinations_ != 0;
}

const std::vector<SettingRule>& AgentSettings::settingRules() const { return agentSettingRules(); }

std::shared_ptr<Validatable> AgentSettings::formCheck(const std::string& section, const std::string& key) const {
  const SettingRule* rule = findSettingRule(settingRules(), section, key);
  if (rule == nullptr || !rule->check) return nullptr;
  // A form has no layer: a check that depends on one (a password record while AccessKey is 1)
  // is the page's own.
  return rule->check.make(CheckContext{});
}

}  // namespace Velun
