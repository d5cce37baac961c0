// What every Windows agent adds to the agent settings: an event source identifier read from a
// registry value (type 2).
#pragma once

#include <string>

#include "settings/agent/agent_settings.h"

namespace Velun {

struct RegistryPathParts;

class WindowsAgentsCommonConfiguration : public AgentSettings {
 public:
  // The identifier events carry: true for the free text (1) and the registry value (2).
  bool getEventSourceId(std::string& value) const override;

 protected:
  explicit WindowsAgentsCommonConfiguration(System* system = nullptr) : AgentSettings(system) {}
  WindowsAgentsCommonConfiguration(const WindowsAgentsCommonConfiguration& other) = default;

  void toObjects(const Lock& lock, EventSourceIdSettings& record) override;
  void fromObjects(const Lock& lock, EventSourceIdSettings& record) override;

  // The identifier held by the registry value Config.EventSourceId names, under any root. A
  // secret value of the agent's own keys is never read: the identifier goes out with every event.
  EventSourceIdSettings readEventSourceIdFromRegistry(const Lock& lock) const;

 private:
  bool namesOwnSecret(const RegistryPathParts& parts) const;
};

// The identifier as events may carry it: every character outside the identifier's set becomes
// "_", and the text is cut to 128 characters.
std::string sanitiseEventSourceId(const std::u16string& text);

}  // namespace Velun
