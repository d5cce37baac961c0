// The heartbeat and agent log page ("/agentlog"): the agent's own log level (applied at once),
// the heartbeat interval and the heartbeat export file (applied at the next restart).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "constants/settings_names.h"
#include "base/logging.h"
#include "settings/agent/agent_settings.h"
#include "settings/validators/number_validator.h"
#include "settings/validators/path_validator.h"
#include "platform/common/validation_exception.h"
#include "web/agent/agent_web_site.h"
#include "web/server/choice_fields.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "web/server/web_resources.h"

namespace Velun {

using http::server::reply;
using http::server::request;

namespace {

constexpr std::uint32_t MAX_HEARTBEAT_MINUTES = 65535;

const std::map<std::uint32_t, std::string>& agentLogLevels() {
  static const std::map<std::uint32_t, std::string> levels = {{0, "Fatal"}, {1, "Error"}, {2, "Warning"},
                                                               {3, "Info"},  {8, "Debug"}, {9, "Trace"}};
  return levels;
}

const std::map<std::uint32_t, std::string>& heartbeatPresets() {
  static const std::map<std::uint32_t, std::string> presets = {
      {0, "Disabled"}, {15, "15 mins"}, {60, "1 hour"}, {360, "6 hours"}, {1440, "1 day"}};
  return presets;
}

}  // namespace

std::shared_ptr<Form> AgentWebSite::buildAgentLogForm() {
  auto form = std::make_shared<Form>("HeartBeatConfig", "/agentlog");
  PageTemplate page(webTemplate("templates/agent/agent_log_page.html"));
  const auto marker = [&](const char* placeholder, const std::string& key) {
    page.set(placeholder, keyMarker(SECTION_CONFIG, key), PageTemplate::PERSISTENT);
  };
  const bool heartbeatLocked = keyReadOnly(SECTION_CONFIG, KEY_HEART_BEAT);
  const std::uint32_t heartbeat = settings_->getDWORD(SECTION_CONFIG, KEY_HEART_BEAT);

  auto level = std::make_shared<ComboBox>("AgentLog");
  const std::uint32_t storedLevel = settings_->getDWORD(SECTION_CONFIG, KEY_AGENT_LOG);
  for (const auto& [number, name] : agentLogLevels()) level->options.emplace_back(std::to_string(number), name);
  level->setValue(agentLogLevels().count(storedLevel) != 0 ? std::to_string(storedLevel) : std::string("0"));
  level->setDisabled(keyReadOnly(SECTION_CONFIG, KEY_AGENT_LOG));
  marker("AgentLog_GPO", KEY_AGENT_LOG);

  auto frequency = std::make_shared<ComboBox>("HeartbeatFrequency");
  for (const auto& [minutes, name] : heartbeatPresets()) frequency->options.emplace_back(std::to_string(minutes), name);
  frequency->options.emplace_back("Custom", "Custom");
  frequency->setSuffix("id = \"HeartbeatFrequency\"");
  frequency->setDisabled(heartbeatLocked);
  marker("HeartbeatFrequency_GPO", KEY_HEART_BEAT);

  auto exportBox = std::make_shared<CheckBox>("HeartBeatFileExport");
  exportBox->setValue(std::string(settings_->getDWORD(SECTION_CONFIG, KEY_HEART_BEAT_FILE_EXPORT) != 0 ? "1" : "0"));
  if (heartbeat == 0) exportBox->disabledText = "true";
  marker("HeartBeatFileExport_GPO", KEY_HEART_BEAT_FILE_EXPORT);

  auto custom = std::make_shared<TextField>("HeartbeatFrequency_custom", 0, 10);
  custom->cssClass = "add-gap-top";
  custom->setSuffix(" id = \"HeartbeatFrequency_custom\" placeholder=\"1-" + std::to_string(MAX_HEARTBEAT_MINUTES) +
                    " minutes\"");
  custom->setDisabled(heartbeatLocked);
  if (heartbeatPresets().count(heartbeat) != 0) {
    frequency->setValue(std::to_string(heartbeat));
    custom->setDisabled(true);
  } else {
    frequency->setValue(std::string("Custom"));
    custom->validators.push_back(std::make_shared<NumberValidator<>>(1, MAX_HEARTBEAT_MINUTES));
    custom->setValue(std::to_string(heartbeat));
  }

  auto path = std::make_shared<TextField>("HeartBeatOutputPath", 0, 1023);
  path->setSuffix(" id = \"HeartBeatOutputPath\" ");
  path->setValue(settings_->getString(SECTION_CONFIG, KEY_HEART_BEAT_OUTPUT_PATH));
  path->setDisabled(heartbeat == 0);
  path->validators.push_back(
      std::make_shared<PathValidator>("", PathValidator::DIRECTORY, PathValidator::EMPTY_ALLOWED, true));
  marker("HeartBeatOutputPath_GPO", KEY_HEART_BEAT_OUTPUT_PATH);

  auto submit = std::make_shared<Button>(Button::SUBMIT, "ui_submit");
  submit->setValue(std::string("Change Configuration"));
  auto reset = std::make_shared<Button>(Button::RESET, "ui_reset");
  reset->setValue(std::string("Reset Form"));
  form->fields = {level, frequency, exportBox, custom, path, submit, reset};
  page.set("GPODescription", policyDescription(), PageTemplate::PERSISTENT);
  form->setTemplate(page);
  return form;
}

void AgentWebSite::saveAgentLogSettings(Form& form) {
  const std::uint32_t level = static_cast<std::uint32_t>(form.getField("AgentLog")->getIntValue());
  const bool custom = form.getField("HeartbeatFrequency")->getValue() == "Custom";
  const auto source = form.getField(custom ? "HeartbeatFrequency_custom" : "HeartbeatFrequency");
  const std::uint32_t minutes = static_cast<std::uint32_t>(source->getIntValue());
  settings_->setDWORD(SECTION_CONFIG, KEY_AGENT_LOG, level);
  setLoggingLevels(std::to_string(level));
  settings_->setDWORD(SECTION_CONFIG, KEY_HEART_BEAT, minutes);
  if (source->getValue() != "0") {
    settings_->setDWORD(SECTION_CONFIG, KEY_HEART_BEAT_FILE_EXPORT, form.getField("HeartBeatFileExport")->getIntValue() == 1 ? 1 : 0);
    settings_->setString(SECTION_CONFIG, KEY_HEART_BEAT_OUTPUT_PATH, form.getField("HeartBeatOutputPath")->getValue());
  }
}

void AgentWebSite::agentLogPage(const request& req, reply& rep, SessionPtr session) {
  checkServiceStatus();
  std::shared_ptr<Form> form = buildAgentLogForm();
  NotificationArea& notices = session->notifications();
  if (req.method == request::POST) {
    if (auto posted = shownForm(*session, form->name)) {
      try {
        posted->load(req);
        posted->validate();
        const bool exportChecked = posted->getField("HeartBeatFileExport")->getIntValue() == 1;
        const bool custom = posted->getField("HeartbeatFrequency")->getValue() == "Custom";
        const auto customField = posted->getField("HeartbeatFrequency_custom");
        if (exportChecked && posted->getField("HeartBeatOutputPath")->getValue().empty()) {
          notices.addOnce("Set HearBeat Export Path", NotificationArea::ERROR);
        } else if (custom && customField->getValue().empty()) {
          notices.addOnce("Set HeartBeat Custom Frequency", NotificationArea::ERROR);
        } else {
          if (custom) {
            NumberValidator<> range(1, MAX_HEARTBEAT_MINUTES);
            range.setValue(customField->getValue());
            range.validate();
            customField->setDisabled(false);
          }
          saveAgentLogSettings(*posted);
          setConfigurationStatus(true);
          VELUN_LOG("---", info)
              << "Heartbeat Configuration Settings updated successfully : agent restart required to apply changes";
          notices.addOnce("Configuration Settings updated successfully", NotificationArea::SUCCESS);
          session->removeAttribute(Session::FORM);
          rep.redirect("/agentlog");
          return;
        }
      } catch (const ValidationException& error) {
        notices.addOnce(error.what(), NotificationArea::ERROR);
      }
      form = posted;
    }
  }
  session->setAttribute(Session::FORM, form);
  rep.content = renderPage(form->render(), session, webTemplate("templates/agent/agent_log_scripts.html"));
}

}  // namespace Velun
