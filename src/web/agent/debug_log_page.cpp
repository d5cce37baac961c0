// The debug log page ("/velunlog"): starts and stops the agent's timed debug log, and shows the
// agent's recent log messages and its critical errors of the last ten minutes.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>

#include "constants/settings_names.h"
#include "platform/common/html.h"
#include "service/agent_log_entry.h"
#include "service/agent_service.h"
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

constexpr const char* DEBUG_LOG_RUNNING = "Debug log is running and will finish in ";

// "Total Messages n<br>" and the records newest first. Log messages carry text from outside
// (paths, peer replies, file names): they are escaped, never taken as markup.
template <typename Severity>
std::string debugLogMessageList(const std::list<AgentLogEntry>& entries, Severity severity) {
  std::string html = "Total Messages " + std::to_string(entries.size()) + "<br>";
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    // The result of severity goes in as markup, so the callable passed in must escape whatever it
    // takes from the entry, as both callers' callables do.
    html += severity(entry->severity) + " : " + htmlEscape(entry->channel) + " : " + htmlEscape(entry->message) + "<br>";
  }
  return html;
}

}  // namespace

// Only the ASCII letters a to z are raised before matching, so "warning" and "Warning" both give
// the orange WARNING. An unknown level keeps its own spelling, escaped, in black: "notice" stays
// "notice".
std::string AgentWebSite::colourSeverity(const std::string& severity) {
  std::string upper = severity;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "WARNING") return "<font color=\"orange\">WARNING</font>";
  if (upper == "INFO") return "<font color=\"blue\">INFO</font>";
  if (upper == "DEBUG") return "<font color=\"brown\">DEBUG</font>";
  if (upper == "TRACE") return "<font color=\"black\">TRACE</font>";
  return "<font color=\"black\">" + htmlEscape(severity) + "</font>";
}

// The stamp is the machine's local time to the second, with underscores in place of colons: a
// start at 02:30:00 on 14 December 2026 in "/var/log" gives
// "/var/log/VelunDebug_14-12-2026_02_30_00.log". Its 19 characters and the terminating null fit
// the 32-byte buffer.
std::string AgentWebSite::debugLogFileName(const std::string& directory, timing::TimePoint start) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(start);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%d-%m-%Y_%H_%M_%S", &local);
  return directory + "/VelunDebug_" + stamp + ".log";
}

// Builds the form afresh from the service's present state and the path and duration kept in the
// members. Without a service the log counts as not running, which leaves the fields enabled.
std::shared_ptr<Form> AgentWebSite::buildVelunLogForm() {
  auto form = std::make_shared<Form>("Velun Log", "/velunlog");
  PageTemplate page(webTemplate("templates/agent/debug_log_page.html"));
  std::int64_t remaining = 0;
  const bool running = service_ != nullptr && service_->getDebugLogRemaining(remaining);

  auto path = std::make_shared<TextField>("debug_output_path", 0, 1023);
  path->validators.push_back(
      std::make_shared<PathValidator>("", PathValidator::DIRECTORY, PathValidator::EMPTY_IS_ERROR, true));
  path->setValue(debugLogPath_);
  path->setDisabled(running);

  auto duration = std::make_shared<ComboBox>("debug_output_duration");
  duration->options = {{"1", "1 minute"}, {"5", "5 minutes"}, {"10", "10 minutes"}, {"15", "15 minutes"}};
  // The bounds are the shortest and longest options, 1 and 15 minutes. velunLogPage relies on them
  // when it casts the value to an unsigned number.
  duration->validators.push_back(std::make_shared<NumberValidator<>>(1, 15));
  duration->setValue(running ? std::to_string(debugLogDuration_) : std::string("5"));
  duration->setDisabled(running);

  auto start = std::make_shared<Button>(Button::SUBMIT, "ui_start_log");
  // One button serves both actions. Its label tells the user what a press does, but velunLogPage
  // asks the service again when the post arrives and goes by that answer.
  start->setValue(std::string(running ? "Stop Debug Log" : "Start Debug Log"));

  // Without a service both lists stay empty and are rendered as "Total Messages 0".
  std::list<AgentLogEntry> records;
  std::list<AgentLogEntry> errors;
  if (service_ != nullptr) service_->getRecentLogMessages(records, errors);
  page.set("ERRORS", debugLogMessageList(errors, [](const std::string& severity) {
             return "<font color=\"red\">" + htmlEscape(severity) + "</font>";
           }), PageTemplate::PERSISTENT);
  page.set("LOGS", debugLogMessageList(records, colourSeverity), PageTemplate::PERSISTENT);
  form->fields = {path, duration, start};
  form->setTemplate(page);
  return form;
}

// A read keeps the new form in the session and renders it. A post is loaded into the form the
// session was shown, validated, and answered with a redirect; if no such form is found or
// validation fails, control falls through to the end, which renders the fresh form instead.
void AgentWebSite::velunLogPage(const request& req, reply& rep, SessionPtr session) {
  checkServiceStatus();
  std::shared_ptr<Form> form = buildVelunLogForm();
  NotificationArea& notices = session->notifications();
  if (req.method != request::POST) {
    std::int64_t remaining = 0;
    if (service_ != nullptr && service_->getDebugLogRemaining(remaining)) {
      notices.addOnce(DEBUG_LOG_RUNNING + durationText(remaining < 0 ? 0 : remaining), NotificationArea::WARNING);
    }
    session->setAttribute(Session::FORM, form);
    rep.content = renderPage(form->render(), session);
    return;
  }
  if (auto posted = shownForm(*session, form->name)) {
    try {
      posted->load(req);
      posted->validate();
      std::int64_t remaining = 0;
      if (service_ == nullptr) {
        notices.addOnce("The agent's service is not available", NotificationArea::ERROR);
      } else if (service_->getDebugLogRemaining(remaining)) {
        service_->stopDebugLog();
      } else {
        const std::string directory = posted->getField("debug_output_path")->getValue();
        const std::int32_t minutes = posted->getField("debug_output_duration")->getIntValue();
        // The members feed the next buildVelunLogForm and the settings get the same values. Both
        // are set before the start is tried, so a failed start still leaves the chosen path and
        // duration in the form.
        debugLogPath_ = directory;
        debugLogDuration_ = static_cast<std::uint32_t>(minutes);
        settings_->setString(SECTION_STATE, KEY_DEBUG_LOG_PATH, directory);
        settings_->setDWORD(SECTION_STATE, KEY_DEBUG_LOG_DURATION, debugLogDuration_);
        std::string errorText;
        // A failed start is shown on the page the redirect leads to.
        if (!service_->startDebugLog(debugLogFileName(directory, timing::now()), debugLogDuration_, errorText)) {
          notices.addOnce(errorText, NotificationArea::ERROR);
        }
      }
      // The form just used still has the old button label and field states; the redirected read
      // builds and stores a new one.
      session->removeAttribute(Session::FORM);
      rep.redirect("/velunlog");
      return;
    } catch (const ValidationException& error) {
      notices.addOnce(error.what(), NotificationArea::ERROR);
    }
  }
  // This is the form built at the top of the request, not the posted one, so rejected input is
  // replaced by the values in the members.
  session->setAttribute(Session::FORM, form);
  rep.content = renderPage(form->render(), session);
}

}  // namespace Velun
