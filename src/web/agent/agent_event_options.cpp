// The destination page's event options: the checksum switch and the event source id with its
// three types (none, free text, registry path), the data its script switches between, and the
// validator a post's id is checked with.
#include <memory>
#include <string>
#include <vector>

#include "constants/settings_names.h"
#include "base/logging.h"
#include "settings/agent/agent_settings.h"
#include "settings/validators/event_source_id_validator.h"
#include "settings/validators/registry_path_validator.h"
#include "platform/common/validation_exception.h"
#include "web/agent/agent_web_site.h"
#include "web/server/choice_fields.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "web/server/script_text.h"
#include "web/server/web_resources.h"

namespace Velun {

namespace {

constexpr const char* ID_CHARACTERS = "a-zA-Z0-9,:&_~!@%/.*?+-()^$";
constexpr const char* ID_MAX_LENGTH = "128";

std::string eventOptionsTextFooter() {
  return std::string("This value will be included in each event. Characters allowed are: ") + ID_CHARACTERS +
         ". Length is limited to " + ID_MAX_LENGTH + " characters.";
}

// One record of the script's evtSourceIdInfo array. Every text is a string literal encoded for a
// script (quotes, backslashes, line ends and "</script>" cannot leave it).
std::string eventSourceIdRecord(const std::string& value, const std::string& footer, const std::string& regValue,
                                bool disabled, const std::string& errorText, const std::string& validation,
                                bool sanitised) {
  return "{value: " + scriptString(value) + ", footer: " + scriptString(footer) + ", reg_value: " +
         scriptString(regValue) + ", disabled: " + (disabled ? "1" : "0") + ", err_msg: " + scriptString(errorText) +
         ", validation_err: " + scriptString(validation) + ", is_value_sanitised: " + (sanitised ? "1" : "0") + "}";
}

}  // namespace

std::vector<std::shared_ptr<Field>> AgentWebSite::buildEventOptions(PageTemplate& page) {
  auto checksum = settingCheckBox("Checksum", SECTION_CONFIG, KEY_CHECKSUM, page, "Checksum_GPO");
  const EventSourceIdSettings record = settings_->getEventSourceIdSettings();
  page.set("EventOptionsLink", "<li><a href=\"#event-options\">Event Options</a></li>", PageTemplate::PERSISTENT);
  // The block's own placeholders are filled by the page's render.
  std::string& text = page.text();
  const std::string slot = "@@@EventOptions@@@";
  const auto at = text.find(slot);
  if (at != std::string::npos) text.replace(at, slot.size(), webTemplate("templates/agent/event_options.html"));
  page.set("EventSourceIdType_GPO", keyMarker(SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TYPE), PageTemplate::PERSISTENT);
  eventSourceIdWarning(record.errorText);
  if (record.type == EventSourceIdSettings::FREE_TEXT && record.value.empty()) {
    eventSourceIdWarning("Event source Id text is empty.");
  }

  auto type = std::make_shared<ComboBox>("EventSourceIdType");
  fillTableChoice(*type, eventSourceIdTypeNames(), settings_->getDWORD(SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TYPE));
  type->setDisabled(keyReadOnly(SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TYPE));
  type->setSuffix(" OnChange=\"onChangeEventSourceIdType(this)\" ");
  auto input = std::make_shared<TextField>("EventSourceIdInput", 100, 255);
  return {checksum, type, input};
}

void AgentWebSite::setEventSourceIdScriptData(PageTemplate& script, std::int32_t type, const std::string& value,
                                              const std::string& validation) const {
  const EventSourceIdSettings record = settings_->getEventSourceIdSettings();
  script.set("IS_ENABLED_EVT_OPTION", "1", PageTemplate::ONE_SHOT);
  script.set("INITIAL_EVT_SOURCE_ID_TYPE", std::to_string(type), PageTemplate::ONE_SHOT);
  script.set("INFO_NONE", eventSourceIdRecord("", "", "", true, "", "", false) + ",", PageTemplate::ONE_SHOT);

  const bool textPosted = type == EventSourceIdSettings::FREE_TEXT;
  const std::string textValue = textPosted ? value : settings_->getString(SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TEXT);
  const bool textResolved = record.type == EventSourceIdSettings::FREE_TEXT;
  script.set("INFO_TEXT",
             eventSourceIdRecord(textValue, eventOptionsTextFooter(), "", false, textResolved ? record.errorText : "",
                                 textPosted ? validation : "", false),
             PageTemplate::ONE_SHOT);

  const bool pathPosted = type == EventSourceIdSettings::REGISTRY_PATH;
  const std::string pathValue = pathPosted ? value : settings_->getString(SECTION_CONFIG, KEY_EVENT_SOURCE_ID);
  const bool pathResolved = record.type == EventSourceIdSettings::REGISTRY_PATH;
  script.set("INFO_REGISTRY",
             ", " + eventSourceIdRecord(pathValue,
                                        "Please enter Windows registry path to read the Event Source Id value from. "
                                        "This value will be included in each event",
                                        pathResolved ? record.value : "", false, pathResolved ? record.errorText : "",
                                        pathPosted ? validation : "", pathResolved && record.sanitised),
             PageTemplate::ONE_SHOT);
  script.set("SANITISATION_NOTE",
             scriptString(std::string("Note: the value has been sanitised. Allowed characters: ") + ID_CHARACTERS +
                          ". Any other characters are replaced with _. Length is limited to " + ID_MAX_LENGTH +
                          " characters."),
             PageTemplate::ONE_SHOT);
}

void AgentWebSite::clearEventSourceIdScriptData(PageTemplate& script) {
  script.set("IS_ENABLED_EVT_OPTION", "0", PageTemplate::ONE_SHOT);
  script.set("INITIAL_EVT_SOURCE_ID_TYPE", "0", PageTemplate::ONE_SHOT);
  // The array stays well formed: no record at all.
  for (const char* name : {"INFO_NONE", "INFO_TEXT", "INFO_REGISTRY"}) script.set(name, "", PageTemplate::ONE_SHOT);
  script.set("SANITISATION_NOTE", "\"\"", PageTemplate::ONE_SHOT);
}

void AgentWebSite::updateValidatorEventSourceIdInput(Form& form) {
  const auto type = form.getField("EventSourceIdType");
  if (!type) {
    VELUN_LOG("---", error) << "updateValidatorEventSourceIdInput: Could not find EventSourceIdType field";
    return;
  }
  const std::int32_t posted = type->getIntValue();
  const auto input = form.getField("EventSourceIdInput");
  if (!input) {
    VELUN_LOG("---", error) << "updateValidatorEventSourceIdInput: Could not find EventSourceIdInput field";
    return;
  }
  input->validators.clear();
  if (posted == EventSourceIdSettings::NONE) {
    input->setValue(std::string());
    input->validators.push_back(std::make_shared<EventSourceIdTextValidator>());
  } else if (posted == EventSourceIdSettings::REGISTRY_PATH) {
    input->validators.push_back(std::make_shared<RegistryPathValidator>(RegistryPathValidator::ROOT_REQUIRED));
  } else {
    input->validators.push_back(std::make_shared<EventSourceIdTextValidator>());
  }
}

void AgentWebSite::updateInitialEvtSourceIdInfo(Form& form, std::int32_t& type, std::string& value,
                                                std::string& validation) {
  type = 0;
  value.clear();
  validation.clear();
  const auto typeField = form.getField("EventSourceIdType");
  if (!typeField) {
    VELUN_LOG("---", error) << "updateInitialEvtSourceIdInfo: Could not find EventSourceIdType field";
    return;
  }
  type = typeField->getIntValue();
  const auto input = form.getField("EventSourceIdInput");
  if (!input) {
    VELUN_LOG("---", error) << "updateInitialEvtSourceIdInfo: Could not find EventSourceIdInput field";
    return;
  }
  value = input->getValue();
  try {
    input->validate();
  } catch (const ValidationException& error) {
    const std::string message = error.what();
    validation = message.substr(0, message.find(':')) + ".";
  }
}

}  // namespace Velun
