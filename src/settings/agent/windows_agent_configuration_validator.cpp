/*
 * Holds the table of Windows-only settings and the schema pass that applies it on top of the
 * agent's. The table is built once and shared: the constructor registers its rows with the base
 * class, and validate runs them over a layer in two passes. Between the passes the event XML
 * switch is derived from the output formats, and the objective and policy sections are accepted
 * whole. The base class's validation comes first, and a layer of unknown schema gets nothing
 * beyond it.
 */
#include "settings/agent/windows_agent_configuration_validator.h"

#include <algorithm>

#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "destinations/output_format.h"
#include "settings/store/settings_layer.h"

namespace Velun {

namespace {

SettingRules makeWindowsSettingRules() {
  using C = SettingCheck;
  constexpr auto LATE = CheckPhase::LATE;
  SettingRules rules;
  // These rows leave the phase to the default of checked, while the rows made by late name LATE.
  auto flag = [&rules](const std::string& key, std::uint32_t byDefault, const char* documentation) {
    rules.push_back(SettingRule(SECTION_CONFIG, key, documentation).byDefault(byDefault).checked(C::onOff()));
  };
  flag(KEY_AUDIT, 0, "apply the objectives' audit policy");
  flag(KEY_AUDIT_ALL, 0, "audit every category (with Audit)");
  flag(KEY_CLEAR_TABS, 0, "replace tabs inside event fields");
  flag(KEY_CRIT_AUDIT, 0, "critical audit: stop when the security log cannot be read");
  flag(KEY_ENABLE_USB, 0, "report USB device arrival and removal");
  flag(KEY_FILE_AUDIT, 1, "apply the file and registry access policies");
  flag(KEY_ADVANCED_AUDIT, 0, "apply the advanced audit policy (with Audit)");
  flag(KEY_IIS_LOG_FLUSH, 0, "flush the web server's logs before polling");
  flag(KEY_FILE_CHECK_PAST, 1, "read log files from their beginning");
  flag(KEY_LUMBRA_IMPORT, 0, "import the older agent's settings");
  flag(KEY_LUMBRA_IMPORT_COMPLETE, 0, "that import is done");
  flag(KEY_LEAVE_RETENTION, 0, "leave the event logs' retention as it is");
  flag(KEY_ENABLE_EVENT_XML, 0, "render events with their XML (on for VELUN_V2 and JSON outputs)");
  // The returned reference points into the vector and dangles once another row makes it grow, so
  // each chain must be finished in the same statement.
  auto late = [&rules](const std::string& section, const std::string& key, const char* documentation) -> SettingRule& {
    rules.push_back(SettingRule(section, key, documentation));
    return rules.back();
  };
  late(SECTION_STATE, KEY_ORG_AUDIT_OPTION, "audit option as found before the agent changed it")
      .byDefault(1)
      .checked(C::onOff(), LATE);
  late(SECTION_STATE, KEY_AUDIT_OPT_CHANGED_BY_AGENT, "the agent changed the audit option").byDefault(0).checked(C::onOff(), LATE);
  late(SECTION_NETWORK, KEY_CACHE_SIZE_EVENT_LOG, "event-log cache in MB")
      .byDefault(5)
      .checked(C::range(1, 1024), LATE)
      .only(Layouts::CURRENT);
  late(SECTION_NETWORK, KEY_CACHE_SIZE_SET, "the cache size was set by an operator").byDefault(0).checked(C::onOff(), LATE);
  late(SECTION_NETWORK, KEY_TRUNCATE_LIST, "logs whose truncation markers are kept")
      .byDefault(TEXT_DEFAULT_TRUNCATE_LIST)
      .checked(C::any(), LATE);
  late(SECTION_NETWORK, KEY_CACHE_SIZE_M, "event cache in MB").byDefault(10).checked(C::range(10, 1024), LATE).only(Layouts::CURRENT);
  // The same key has a row per layout, with different ranges: 5 passes here but lies below the
  // current layout's minimum of 10. The only() call ties each row to its layout.
  late(SECTION_NETWORK, KEY_CACHE_SIZE_M, "older event cache in MB").checked(C::range(1, 1024), LATE).orElse("5").only(Layouts::LEGACY);
  late(SECTION_REMOTE, KEY_WEB_PORT, "port of the web console").byDefault(6161).checked(C::range(1, 65535), LATE);
  late(SECTION_CONFIG, KEY_FILE_EXPORT, "older file output switch").checked(C::onOff(), LATE).orElse("0").only(Layouts::LEGACY);
  late(SECTION_CONFIG, KEY_OUTPUT_FILE_PATH, "older file output")
      .checked(C::nonEmpty(), LATE)
      .orElse("")
      .only(Layouts::LEGACY);
  return rules;
}

// Looks at the formats of both output families and stops at the first match; with no outputs the
// answer is false.
bool rendersEventXML(const SettingsLayer& layer) {
  for (const auto& prefix : {KEY_DESTINATION, KEY_FILE_OUTPUT}) {
    const auto formats = layer.getIndexedFormats(prefix);
    if (std::any_of(formats.begin(), formats.end(),
                    [](std::uint32_t type) { return type == OutputFormat::VELUN_V2 || type == OutputFormat::JSON; })) {
      return true;
    }
  }
  return false;
}

}  // namespace

const SettingRules& windowsSettingRules() {
  // Initialised on the first call, even when several threads arrive at once; the reference then
  // stays valid until the program ends.
  static const SettingRules rules = makeWindowsSettingRules();
  return rules;
}

SettingRules allWindowsSettingRules() {
  // A fresh list on each call, so a caller may change it without touching the shared table.
  SettingRules rules = agentSettingRules();
  rules.insert(rules.end(), windowsSettingRules().begin(), windowsSettingRules().end());
  return rules;
}

WindowsAgentConfigurationValidator::WindowsAgentConfigurationValidator(Settings& settings, Defaults defaults,
                                                                       System& system)
    : AgentSettingsSchemaValidator(settings, std::move(defaults), system) {
  registerSettingRules(*this, windowsSettingRules(), [](ComputedDefault) { return std::string(); });
  addLocalSection(SECTION_STATUS);
  addCompareExclusions({SECTION_STATUS});
}

void WindowsAgentConfigurationValidator::validate(std::uint32_t schema, SettingsLayer& layer) {
  AgentSettingsSchemaValidator::validate(schema, layer);
  if (schema == SCHEMA_UNKNOWN) return;
  const SettingRules& rules = windowsSettingRules();
  const CheckContext context = contextOf(layer);
  applySettingRules(rules, CheckPhase::EARLY, schema, layer, context);
  // A stored 1 is kept, while 0 is replaced by what the outputs need: with one JSON output it
  // becomes 1, so the switch cannot stay off beside such an output.
  if (layer.getDWORD(SECTION_CONFIG, KEY_ENABLE_EVENT_XML) == 0) {
    layer.setDWORD(SECTION_CONFIG, KEY_ENABLE_EVENT_XML, rendersEventXML(layer) ? 1 : 0);
  }
  // The audit objective code parses these sections itself.
  for (const auto& section : {SECTION_OBJECTIVE, SECTION_ADV_OBJECTIVE, SECTION_FAM, SECTION_RAM}) {
    // No row of the Windows table names these sections, so their values get no check from it.
    layer.acceptSection(section);
  }
  applySettingRules(rules, CheckPhase::LATE, schema, layer, context);
}

}  // namespace Velun
