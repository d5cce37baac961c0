// The agent's settings schema: the defaults of every agent setting that is not a module's, the
// check its value must pass, and the walks over the destination and file-output families. The
// rows live in one table (agentSettingRules), which the console forms and the settings reference
// read too.
#pragma once

#include <cstdint>
#include <string>

#include "settings/validators/setting_rule.h"
#include "settings/validators/settings_schema_validator.h"

namespace Velun {

class System;

// The agent's table, in the order the schema registers the defaults and runs the checks.
const SettingRules& agentSettingRules();

// The text of a layer's key material: its own KeyMaterial value, else the built-in one.
std::string layerKeyMaterial(const SettingsLayer& layer, const std::string& name, const std::string& builtIn);

class AgentSettingsSchemaValidator : public SettingsSchemaValidator {
 public:
  // The defaults drawn by the agent settings when they are built.
  struct Defaults {
    std::string agentKey;
    // Stored forms of the placeholder keys, encrypted under the construction-time cipher key.
    std::string tlsAuthKey;
    std::string consoleAuthKey;
  };

  // Registers the defaults of the table and the machine-specific sections and keys into the
  // store; the host supplies the computed address defaults.
  AgentSettingsSchemaValidator(Settings& settings, Defaults defaults, System& system);

  // Checks one layer. A layer of unknown layout (0) contributes nothing; the agent settings
  // give a writable source's layer the current layout instead (see identifySchema).
  void validate(std::uint32_t schema, SettingsLayer& layer) override;

  const std::string& tlsAuthKeyDefault() const { return defaults_.tlsAuthKey; }
  const std::string& consoleAuthKeyDefault() const { return defaults_.consoleAuthKey; }

 protected:
  // The layer's cipher key and legacy keys, as its checks of secrets need them.
  CheckContext contextOf(const SettingsLayer& layer) const;

 private:
  std::string computedDefault(ComputedDefault which, System& system) const;
  void walkDestinations(SettingsLayer& layer, const CheckContext& context) const;
  void walkFileOutputs(SettingsLayer& layer) const;

  Defaults defaults_;
};

}  // namespace Velun
