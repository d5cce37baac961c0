// The controls the configuration pages build for one setting each: the value from the store,
// disabled when a read-only source owns the key, and the source's marker in the page.
#include <memory>
#include <string>

#include "settings/agent/agent_settings.h"
#include "settings/validators/number_validator.h"
#include "web/agent/agent_web_site.h"
#include "web/server/choice_fields.h"
#include "web/server/input_fields.h"

namespace Velun {

std::string AgentWebSite::keySource(const std::string& section, const std::string& key) const {
  // A key of a family that is not stored has no source: it is what the agent assumes.
  return settings_->hasKey(section, key) ? settings_->getKeySource(section, key) : std::string("D");
}

bool AgentWebSite::keyReadOnly(const std::string& section, const std::string& key) const {
  return settings_->hasKey(section, key) && settings_->isKeyReadOnly(section, key);
}

std::string AgentWebSite::keyMarker(const std::string& section, const std::string& key) const {
  return statusSpan(keySource(section, key), false);
}

std::shared_ptr<CheckBox> AgentWebSite::settingCheckBox(const std::string& name, const std::string& section,
                                                        const std::string& key, PageTemplate& page,
                                                        const std::string& marker) const {
  auto box = std::make_shared<CheckBox>(name);
  box->setValue(std::to_string(settings_->getDWORD(section, key)));
  box->setDisabled(keyReadOnly(section, key));
  page.set(marker, keyMarker(section, key), PageTemplate::PERSISTENT);
  return box;
}

std::shared_ptr<TextField> AgentWebSite::settingNumberField(const std::string& name, const std::string& section,
                                                            const std::string& key, std::uint32_t maxLength,
                                                            std::uint32_t low, std::uint32_t high, PageTemplate& page,
                                                            const std::string& marker) const {
  auto field = std::make_shared<TextField>(name, 0, maxLength);
  field->setValue(std::to_string(settings_->getDWORD(section, key)));
  field->validators.push_back(std::make_shared<NumberValidator<>>(low, high));
  field->setDisabled(keyReadOnly(section, key));
  page.set(marker, keyMarker(section, key), PageTemplate::PERSISTENT);
  return field;
}

void AgentWebSite::fillTableChoice(ComboBox& select, const std::map<std::int32_t, std::string>& table,
                                   std::uint32_t stored) {
  std::string chosen = "0";
  for (const auto& [number, name] : table) {
    select.options.emplace_back(std::to_string(number), name);
    if (static_cast<std::uint32_t>(number) == stored) chosen = std::to_string(number);
  }
  select.setValue(chosen);
}

}  // namespace Velun
