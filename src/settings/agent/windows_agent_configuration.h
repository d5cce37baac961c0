// The one settings object of the Windows agent: the agent settings with the Windows schema, the
// upgrade of the older settings layout, the values derived after every load, the conversion of
// older file-event objectives into access policies, and the status key in which the event-log
// readers keep their reading positions.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win_registry.h"
#include "settings/agent/access_policy.h"
#include "settings/agent/windows_agents_common_configuration.h"

namespace Velun {

class WindowsAgentConfigurationValidator;

class WindowsAgentConfiguration : public WindowsAgentsCommonConfiguration {
 public:
  // The host facade answers address questions; tests pass a fake one.
  explicit WindowsAgentConfiguration(System* system = nullptr);
  ~WindowsAgentConfiguration() override;

  using AgentSettings::enableEventXML;
  using AgentSettings::isEventXMLEnabled;

  std::unique_ptr<Settings> clone() const override;

  std::string getProductName() const override;
  std::string getOSName() const override { return "Windows"; }
  std::string getVersion() const override { return "5.8.1"; }
  std::string getAgentTypePrefix() const override { return "kv-agent-Windows-"; }
  std::string getDocumentationId() const override { return "velun-windows-agent"; }
  std::uint64_t getMaxEventSize() const override { return 16384; }
  std::string getAgentType() const override { return "AGENT_TYPE_AUDIT"; }

  bool isEventXMLEnabled(const Lock& lock) const override;
  void enableEventXML(const Lock& lock) override;
  const std::vector<SettingRule>& settingRules() const override;
  bool isLumbraImportComplete(const Lock& lock) const override;

  // The status key: one value per event log, bypassing the store (no mutex, no source, no
  // defaults). Failures are false, the empty text or 0.
  bool setStatusString(const std::string& name, const std::string& text);
  std::string getStatusString(const std::string& name);
  bool setStatusDword(const std::string& name, std::uint32_t value);
  std::uint32_t getStatusDword(const std::string& name);

  // Turns older file-event objectives of the local source into access policies (held lock).
  int deriveAccessPolicies(const Lock& lock);
  // The value text of an access policy.
  template <typename Policy>
  static std::string objectiveToString(const Policy& policy) {
    return accessPolicyText(policy);
  }
  // Whether another value of the section ("FAM" or "RAM"), at another index than position,
  // holds a policy for the same object (compared without regard to case).
  bool matchObjectiveEntry(const std::string& section, const std::string& name, int position) const;

 protected:
  WindowsAgentConfiguration(const WindowsAgentConfiguration& other);

  void validateSchema(std::uint32_t schema, SettingsLayer& layer) override;
  std::uint32_t upgradeSchema(std::uint32_t schema, SettingsLayer& layer) override;
  bool acceptSourceValue(const std::string& section, const std::string& key, const SettingsSourceEntry& entry) override;
  void onLoaded(const Lock& lock) override;

 private:
  win::HKEY statusKey();
  bool anyOutputRendersEventXML(const Lock& lock) const;
  bool matchesPolicyObject(const Lock& lock, const std::string& section, const std::string& name,
                           std::uint32_t position) const;

  std::shared_ptr<WindowsAgentConfigurationValidator> validator_;
  WinRegistry statusRegistry_;
  // Guards the opening of the status handle only; each status call is one registry operation.
  std::mutex statusMutex_;
  WinRegistry::KeyHandle statusHandle_;
};

// The file of the older layout's file export, as the first file output's name: the older
// OutputFilePath, or in the folder it names (or the default folder) a fixed base name, so daily
// rotation adds the date once.
std::string legacyFileOutputPath(const std::string& outputFilePath);

}  // namespace Velun
