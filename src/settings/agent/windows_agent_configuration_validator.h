// The Windows agent's settings schema: the agent schema, then the Windows keys of its own table
// (audit switches, event-log cache sizes, the web console's port, the audit-option state).
#pragma once

#include "settings/agent/agent_settings_schema_validator.h"

namespace Velun {

// The Windows agent's table, in the order the schema registers the defaults and runs the checks.
const SettingRules& windowsSettingRules();

// Every row the Windows agent's schema knows: the agent's table, then the Windows one.
SettingRules allWindowsSettingRules();

class WindowsAgentConfigurationValidator : public AgentSettingsSchemaValidator {
 public:
  WindowsAgentConfigurationValidator(Settings& settings, Defaults defaults, System& system);

  void validate(std::uint32_t schema, SettingsLayer& layer) override;
};

}  // namespace Velun
