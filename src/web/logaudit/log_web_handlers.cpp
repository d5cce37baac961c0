// The log watch pages: "/log" lists the module's watch directives with the files each selects
// and the errors its follower met; "/setlog" adds or changes one directive and hands it to the
// running driver at once.
#include "web/logaudit/log_web_handlers.h"

#include <cctype>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "logaudit/configuration.h"
#include "logaudit/driver.h"
#include "filewalk/watch_validators.h"
#include "logaudit/lumbra_installation.h"
#include "logaudit/watch_directive.h"
#include "platform/common/html.h"
#include "service/module.h"
#include "settings/validators/number_validator.h"
#include "settings/validators/path_validator.h"
#include "platform/common/validation_exception.h"
#include "web/agent/agent_web_site.h"
#include "web/logaudit/log_page_support.h"
#include "web/server/choice_fields.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "web/server/web_resources.h"

namespace LogAudit {

using Velun::Button;
using Velun::Form;
using Velun::NotificationArea;
using Velun::PageTemplate;

namespace {

// Takes the place of the rows when there are no directives; its single cell spans eight columns
// and has to follow the table's layout.
constexpr const char* NO_LOG_ROWS = "<tr><td colspan='8'>There are no current log monitors active.</td></tr>";

// The leading decimal number of a text as a C library reader takes it: blanks, a sign, digits;
// 0 when there are none. Saturates far beyond any accepted count.
std::int64_t leadingLogNumber(const std::string& text) {
  // One index runs through blanks, sign and digits in turn and does not go back, so "- 5" gives 0:
  // after the sign a blank stands where a digit is needed.
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  // The increment sits inside the comparison, so a plus sign is consumed as well as a minus;
  // otherwise "+5" would stop at the sign and give 0.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  std::int64_t number = 0;
  // The cast to unsigned char is needed because std::isdigit is undefined for negative values,
  // which a plain char can hold for non-ASCII text.
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    // Further digits are skipped once the number reaches 1000000, so it stays below 10000000 and
    // cannot overflow. "70000000000" ends as 7000000, which is still far above the limit of 65535
    // that saveLogForm applies.
    if (number < 1000000) number = number * 10 + (text[at] - '0');
  }
  return negative ? -number : number;
}

}  // namespace

// Unlike logRowButton this sets no label, so a post of "Add" carries no row's uuid; beginLogEdit
// does not use the uuid for that action.
std::shared_ptr<Button> logFormButton(std::int32_t kind, const char* name, const char* value) {
  auto button = std::make_shared<Button>(kind, name);
  button->setValue(std::string(value));
  return button;
}

std::shared_ptr<Button> logRowButton(const std::string& prefix, const std::string& action, const std::string& uuid,
                                     bool disabled) {
  auto button = std::make_shared<Button>(Button::SUBMIT, prefix + uuid);
  button->setValue(action);
  // The label carries the uuid back: loadLogListPost reads it as the pressed button's caption, so
  // the uuid need not be cut out of the button's name.
  button->setLabel(uuid);
  button->setDisabled(disabled);
  return button;
}

// Leaves uuid and action untouched when it returns false or throws, so callers must not use them
// then.
bool loadLogListPost(const http::server::request& req, Velun::Session& session, std::string& uuid, std::string& action) {
  // Loading the post changes the form, so it is done on a copy of the one in the session. A
  // session without a form throws LogSessionFailure here, before the request is read.
  const auto form = std::make_shared<Form>(*logSessionShared<Form>(session, Velun::Session::FORM));
  form->load(req);
  form->validate();
  // Tested on the button as the server built it, so whether it is disabled comes from the entry's
  // read-only state and not from the request.
  if (!form->pressedButton || form->pressedButton->disabled) {
    session.notifications().addOnce(LOG_SESSION_INVALID, NotificationArea::WARNING);
    return false;
  }
  uuid = form->pressedButton->caption;
  action = form->pressedButton->getValue();
  return true;
}

std::shared_ptr<Velun::Field> logFormField(const Form& form, const char* name) {
  auto control = form.getField(name);
  if (!control) throw LogSessionFailure();
  return control;
}

bool beginLogEdit(Velun::Session& session, const std::string& action, const std::string& uuid) {
  if (action != "Modify" && action != "Add") return false;
  // "Add" leaves an older uuid in place. That does no harm, since the edit pages look an entry up
  // by uuid only for "Modify" and store the new entry's uuid themselves.
  if (action == "Modify") session.setAttribute(LOG_SESSION_UUID, uuid);
  session.setAttribute(LOG_SESSION_ACTION, action);
  // Clears the mark a refused save may have left. If it stayed "true", the next edit would show
  // the old form again and not the chosen entry.
  session.setAttribute(LOG_SESSION_RETRY, std::string("false"));
  return true;
}

std::optional<LogEditState> logEditState(Velun::Session& session) {
  // Only the action decides whether an edit was begun. The other two attributes may be absent: the
  // uuid then reads as empty and the retry mark as false.
  if (!session.hasAttribute(LOG_SESSION_ACTION)) {
    session.notifications().addOnce(LOG_SESSION_INVALID, NotificationArea::WARNING);
    return std::nullopt;
  }
  return LogEditState{logSessionText(session, LOG_SESSION_UUID), logSessionText(session, LOG_SESSION_ACTION),
                      logSessionText(session, LOG_SESSION_RETRY) == "true"};
}

// The base class is initialised before the members, so it can still read the configuration through
// the module parameter; the member of the same name takes the pointer over only afterwards. The
// order in which the initialisers are written does not change this.
WebHandlers::WebHandlers(std::shared_ptr<Velun::Module<Driver>> module, Velun::AgentWebSite* site,
                         const Velun::EventBuffers* eventBuffers)
    : Velun::AgentModule::WebHandlers<Configuration>(module->getDriver()->getConfiguration(), site),
      module(std::move(module)),
      eventBuffers(eventBuffers),
      lumbraInstallation(std::make_unique<LumbraInstallation>()) {
  // Turns a page method into a handler for its path. The handler keeps a plain pointer to this
  // object, so the object must outlive any call the site makes to it.
  const auto route = [this](const char* path, void (WebHandlers::*page)(const Request&, Reply&, SessionPtr)) {
    this->site->addHandler(path, [this, page](const Request& req, Reply& rep, SessionPtr session) {
      (this->*page)(req, rep, std::move(session));
    }, "text/html");
  };
  route("/log", &WebHandlers::logPage);
  route("/setlog", &WebHandlers::setLogPage);
  route("/filter", &WebHandlers::filterPage);
  route("/setfilter", &WebHandlers::setFilterPage);
}

// Defined here, where LumbraInstallation is a complete type, because destroying the unique_ptr
// that holds it needs the full definition.
WebHandlers::~WebHandlers() = default;

bool WebHandlers::lumbraWarning() const {
  // The installation is looked for only once the import is complete; before that the first test
  // already gives false.
  return configuration->getLumbraImportComplete() && lumbraInstallation->isInstalled();
}

// Reads the driver and the configuration, so the caller must hold both the module's and the
// configuration's lock, as logPage does. The page's scripts come back through the parameter,
// because renderPage takes them apart from the form.
std::shared_ptr<Form> WebHandlers::buildLogListForm(std::string& scripts) {
  auto form = std::make_shared<Form>("Log", "/log");
  PageTemplate page(Velun::webTemplate("templates/logaudit/log_list.html"));
  form->fields.push_back(logFormButton(Button::SUBMIT, "ui_add", "Add"));
  const std::string rowText = Velun::webTemplate("templates/logaudit/log_row.html");
  const auto& driver = module->getDriver();
  // The driver's followers exist only while the module is loaded; otherwise the cells stay empty.
  const bool loaded = module->loaded;
  std::string rows;
  const Directives& directives = configuration->getDirectives();
  for (const auto& directive : directives) {
    PageTemplate row(rowText);
    const auto set = [&row](const char* name, const std::string& value) { row.set(name, value, PageTemplate::ONE_SHOT); };
    // The action serves twice: as the button's value, which logPage compares after a post, and as
    // the name of the row placeholder that the button fills. Renaming one means changing the
    // template and the handler too.
    for (const auto& [prefix, action] : {std::pair{"modify-", "Modify"}, std::pair{"delete-", "Delete"}}) {
      auto button = logRowButton(prefix, action, directive->uuid, directive->readOnly);
      // The button must be in the form as well as in the row's HTML, or a post from this row would
      // match no button.
      form->fields.push_back(button);
      set(action, button->render());
    }
    // A directive in the new state shows "LR" whatever its source says; the others show their
    // source.
    const bool isNew = directive->state == Velun::AgentEntity::STATE_NEW;
    set("Log_GPO", Velun::AgentWebSite::statusSpan(isNew ? "LR" : directive->source, false));
    set("LogType", Velun::htmlEscape(getLogTypeName(directive->getLogType())));
    set("LinesEvent", Velun::htmlEscape(describeLineType(directive->getLineType())));
    set("LogFileDirectory", Velun::htmlEscape(directive->getDirFilter()));
    set("LogFileFormat", Velun::htmlEscape(directive->getFileFilter()));
    set("MatchingFile", loaded ? Velun::htmlEscape(driver->getMatchingFiles(directive)) : std::string());
    set("LogErrors", loaded ? Velun::htmlEscape(driver->getWatchErrors(directive)) : std::string());
    rows += row.render();
  }
  auto count = std::make_shared<Velun::HiddenField>("log_count");
  count->setValue(static_cast<std::uint64_t>(directives.size()));
  form->fields.push_back(count);
  page.set("LOGS", directives.empty() ? std::string(NO_LOG_ROWS) : rows, PageTemplate::PERSISTENT);
  page.set("GPODescription", Velun::AgentWebSite::policyDescription(), PageTemplate::PERSISTENT);
  form->setTemplate(page);
  scripts = Velun::webTemplate("templates/logaudit/log_list_scripts.html");
  return form;
}

void WebHandlers::logPage(const Request& req, Reply& rep, SessionPtr session) {
  // The module's lock is taken before the configuration's, here and in setLogPage. Keep the order
  // the same in both: two requests that took them in opposite order could wait for each other
  // forever.
  std::lock_guard moduleLock(*module);
  Configuration::Lock lock(*configuration);
  NotificationArea& notices = session->notifications();
  try {
    site->checkServiceStatus();
    if (configuration->getLogFromPolicy()) {
      notices.addOnce("Displaying both local registry and GPO log configurations", NotificationArea::NOTICE);
    }
    if (lumbraWarning()) notices.addOnce(LOG_LUMBRA_WARNING, NotificationArea::WARNING);
    if (req.method != Request::POST) {
      std::string scripts;
      const auto form = buildLogListForm(scripts);
      // Stored for the next post, which loadLogListPost reads against a copy of this form.
      session->setAttribute(Velun::Session::FORM, form);
      rep.content = site->renderPage(form->render(), session, scripts);
      return;
    }
    std::string uuid;
    std::string action;
    if (!loadLogListPost(req, *session, uuid, action)) {
      rep.redirect("/log");
    } else if (action == "Delete") {
      configuration->removeDirective(uuid);
      site->setConfigurationStatus(true);
      notices.addOnce("The log monitor has been removed", NotificationArea::SUCCESS);
      rep.redirect("/log");
    } else if (beginLogEdit(*session, action, uuid)) {
      rep.redirect("/setlog");
    } else {
      site->setConfigurationStatus(true);
    }
  } catch (const Velun::ValidationException& error) {
    notices.addOnce(error.what(), NotificationArea::ERROR);
    rep.redirect("/log");
  } catch (const std::exception&) {
    notices.addOnce(LOG_SESSION_INVALID, NotificationArea::WARNING);
    rep.redirect("/log");
  }
}

// Builds the edit form from a directive, new or copied. The type, line and file choices are pairs
// of a code and a value: the code selects an option and the value fills the text field beside it.
// Text fields that the chosen option does not need start disabled.
std::shared_ptr<Form> WebHandlers::buildLogForm(const WatchDirective& directive) {
  auto form = std::make_shared<Form>("Log", "/setlog");
  PageTemplate page(Velun::webTemplate("templates/logaudit/log_form.html"));
  const WatchDirective::LogType logType = directive.getLogType();
  const WatchDirective::LineType lineType = directive.getLineType();
  const WatchDirective::WatchType watchType = directive.getWatchType();

  auto type = std::make_shared<Velun::ComboBox>("str_log_type");
  type->options = getLogTypeOptions();
  type->setValue(logType.code);
  auto custom = std::make_shared<Velun::TextField>("custom_log_type", 0, 1023);
  custom->setSuffix("placeholder=\"Custom Event Name\"");
  custom->cssClass = "add-gap-top";
  custom->validators.push_back(std::make_shared<Velun::SimpleFileNameValidator>());
  // The custom name can be typed only while the custom type is chosen. setLogPage enables the
  // field again when a post switches to that type.
  custom->setDisabled(logType.code != WatchDirective::LOG_TYPE_CUSTOM);
  custom->setValue(logType.value);
  auto multiline = std::make_shared<Velun::RadioGroup>("multiline");
  multiline->options = {{"0", "Single line only"},
                        {"1", "Fixed number of lines"},
                        {"2", "Line separating events (case sensitive)"}};
  multiline->setValue(lineType.code);
  auto lineInput = std::make_shared<Velun::TextField>("multiline_input", 0, 1023);
  lineInput->setDisabled(lineType.code == WatchDirective::LINE_SINGLE);
  lineInput->setValue(lineType.value);
  auto comments = std::make_shared<Velun::CheckBox>("send_comments");
  // The lowest bit of the features holds this choice; saveLogForm writes it back as 1 or 0.
  comments->setValue(std::string((directive.getFeatures() & 0x01) != 0 ? "1" : "0"));
  auto dirFilter = std::make_shared<Velun::TextField>("str_log_name", 58, 1023);
  auto path = std::make_shared<Velun::PathValidator>(std::string());
  // The validators attached in this method run when setLogPage calls validate on the posted form,
  // before saveLogForm makes its own checks.
  dirFilter->validators.push_back(path);
  dirFilter->validators.push_back(std::make_shared<Velun::DirFilterValidator>());
  dirFilter->setValue(directive.getDirFilter());
  auto fileFilter = std::make_shared<Velun::TextField>("str_log_format", 0, 1023);
  fileFilter->validators.push_back(std::make_shared<Velun::FileFilterValidator>());
  fileFilter->setValue(directive.getFileFilter());
  auto files = std::make_shared<Velun::RadioGroup>("directory_files_options");
  files->options = {{"0", "All matching files"},
                    {"1", "Last matching file"},
                    {"2", "First matching file"},
                    {"3", "Fixed number of first matching files"},
                    {"4", "Fixed number of last matching files"}};
  files->setValue(watchType.code);
  // Five characters are enough for the largest accepted count, 65535.
  auto fileCount = std::make_shared<Velun::TextField>("number_of_files", 0, 5);
  // Starts as a disabled "1" and is enabled with the stored count only for the two choices that
  // need a number. A directive that watches the last 3 files shows an enabled "3"; one that
  // watches all matching files shows the disabled "1".
  fileCount->setValue(std::string("1"));
  fileCount->setDisabled(true);
  fileCount->validators.push_back(std::make_shared<Velun::NumberValidator<>>(1, 65535));
  if (watchType.code == WatchDirective::WATCH_FIRST_N || watchType.code == WatchDirective::WATCH_LAST_N) {
    fileCount->setDisabled(false);
    fileCount->setValue(watchType.value);
  }
  auto count = std::make_shared<Velun::HiddenField>("log_count");
  count->setValue(std::string("0"));
  form->fields = {type, custom, multiline, lineInput, comments, dirFilter, fileFilter, files, fileCount, count,
                  logFormButton(Button::SUBMIT, "ui_ChangeConfiguration", "Change Configuration"),
                  logFormButton(Button::RESET, "ui_reset", "Reset Form")};
  // Tells the page's script which line option needs no input: code 0, "Single line only". The
  // numbers here must follow the option codes set above.
  page.set("JSON_MULTI_LINE_FORMAT_NO_INPUT", "[0]", PageTemplate::PERSISTENT);
  // Codes 3 and 4 are the two "Fixed number" file options, the ones for which a number of files is
  // required.
  page.set("JSON_LOG_NAME_FORMAT_NUM_FILES_REQUIRED", "[3, 4]", PageTemplate::PERSISTENT);
  page.set("GPODescription", Velun::AgentWebSite::policyDescription(), PageTemplate::PERSISTENT);
  form->setTemplate(page);
  return form;
}

// Reads and checks the posted values before it touches the directive, so a refused save leaves the
// directive as it was. On success the directive is configured, added to the configuration and, if
// the module is loaded, handed to the driver, in that order.
bool WebHandlers::saveLogForm(Form& form, const std::shared_ptr<WatchDirective>& directive, NotificationArea& notices) {
  if (!directive) {
    notices.add("Error saving log configuration", NotificationArea::ERROR, false);
    return false;
  }
  // A control missing from the form throws LogSessionFailure, which setLogPage answers with the
  // invalid session note and a redirect to "/".
  const auto field = [&form](const char* name) { return logFormField(form, name); };
  const bool comments = field("send_comments")->getIntValue() == 1;
  const std::int32_t code = field("str_log_type")->getIntValue();
  const std::string name = field("custom_log_type")->getValue();
  // The name matters for the custom type alone, so an empty one is accepted with the other types.
  if (code == WatchDirective::LOG_TYPE_CUSTOM && name.empty()) {
    notices.addOnce("Custom event name cannot be empty", NotificationArea::ERROR);
    return false;
  }
  const auto watchType =
      WatchDirective::makeWatchType(field("directory_files_options")->getIntValue(), field("number_of_files")->getValue());
  const std::string dirFilter = field("str_log_name")->getValue();
  const std::string fileFilter = field("str_log_format")->getValue();
  if (dirFilter.empty()) {
    notices.addOnce("'Log File or Directory' must contain 1-512 characters", NotificationArea::ERROR);
    return false;
  }
  const auto lineInput = field("multiline_input");
  const std::int32_t lineCode = field("multiline")->getIntValue();
  std::string lineValue = lineInput->getValue();
  if (lineCode == WatchDirective::LINE_FIXED) {
    // Text without a leading number gives 0 and is refused along with "0" and "-3"; "65535" is the
    // last count accepted and "65536" is refused.
    const std::int64_t lines = leadingLogNumber(lineValue);
    if (lines < 1 || lines > 65535) {
      // Enabled before the refusal so that the form shown again lets the operator correct the
      // value, even if the field was disabled when the form was built for a single line.
      lineInput->setDisabled(false);
      notices.add("Give valid numeric value between (1-65535) for 'Fixed number of lines': multiline_input",
                  NotificationArea::ERROR, false);
      return false;
    }
    // The count as it was read ("12abc" is 12), so that the stored directive reads back.
    lineValue = std::to_string(lines);
  } else if (lineCode == WatchDirective::LINE_SEPARATOR && lineValue.empty()) {
    lineInput->setDisabled(false);
    notices.add("No or invalid input given for 'Line separating events': multiline_input", NotificationArea::ERROR,
                false);
    return false;
  }
  // The first change to the directive. From here on nothing is refused, so it cannot be left half
  // configured by a failed check.
  directive->configure(comments ? 1 : 0, WatchDirective::makeLogType(code, name), watchType,
                       WatchDirective::makeLineType(lineCode, lineValue), dirFilter, fileFilter);
  configuration->addDirective(directive);
  // The page holds the module's lock: the driver follows the new or changed directive at once.
  if (module->loaded) module->getDriver()->createWatch(directive);
  return true;
}

void WebHandlers::setLogPage(const Request& req, Reply& rep, SessionPtr session) {
  // The module's lock is needed because saveLogForm may call the driver; it comes before the
  // configuration's lock, in the same order as in logPage.
  std::lock_guard moduleLock(*module);
  Configuration::Lock lock(*configuration);
  NotificationArea& notices = session->notifications();
  const auto state = logEditState(*session);
  if (!state) {
    rep.redirect("/log");
    return;
  }
  try {
    if (req.method != Request::POST) {
      // True on a first visit or a plain reload. After a refused save the retry mark makes it
      // false, and the stored form is shown as it is.
      if (state->buildsForm()) {
        auto directive =
            state->action == "Add" ? std::make_shared<WatchDirective>() : configuration->copyDirective(state->uuid);
        if (!directive) {
          // The entry went away (or the uuid is a filter's): back to the list.
          notices.addOnce(LOG_SESSION_INVALID, NotificationArea::WARNING);
          rep.redirect("/log");
          return;
        }
        session->setAttribute(Velun::Session::FORM, buildLogForm(*directive));
        // Form, uuid and directive are stored together: a later post is read against this form and
        // saved into this directive, so the two must come from the same entry.
        session->setAttribute(LOG_SESSION_UUID, directive->uuid);
        session->setAttribute(LOG_SESSION_DIRECTIVE, directive);
      }
      // Throws LogSessionFailure when a retry is marked but the session holds no form; the outer
      // handler then sends the operator to "/".
      const auto form = logSessionShared<Form>(*session, Velun::Session::FORM);
      PageTemplate script(Velun::webTemplate("templates/logaudit/setlog_scripts.html"));
      // Passes the type's code to the script from the constant, so the number does not have to be
      // repeated in the template.
      script.setNumber("ncr_log_id", WatchDirective::LOG_TYPE_NCR, PageTemplate::ONE_SHOT);
      rep.content = site->renderPage(form->render(), session, script.render());
      return;
    }
    const auto form = std::make_shared<Form>(*logSessionShared<Form>(*session, Velun::Session::FORM));
    try {
      form->load(req);
      // A form shown again offers the custom name when the custom type was chosen.
      if (const auto type = form->getField("str_log_type"); type && type->getValue() == "12") {
        // Missing controls are passed over here. saveLogForm looks both up again and throws if one
        // is absent.
        if (const auto custom = form->getField("custom_log_type")) custom->setDisabled(false);
      }
      form->validate();
      // A failure here passes the inner handler, which takes validation errors only, and reaches
      // the outer one. This happens when the same page is posted again after a successful save,
      // since that removed the directive.
      const auto directive = logSessionShared<WatchDirective>(*session, LOG_SESSION_DIRECTIVE);
      // This operator's earlier notes go; the save's own stay on the form shown again.
      notices.clear();
      if (saveLogForm(*form, directive, notices)) {
        site->setConfigurationStatus(true);
        notices.addOnce("Log configuration updated successfully", NotificationArea::SUCCESS);
        // The directive now belongs to the configuration: no later post may change it in place.
        session->removeAttribute(LOG_SESSION_DIRECTIVE);
        rep.redirect("/log");
        return;
      }
      // Keeps the posted values, including a field that saveLogForm enabled, and the retry mark
      // makes the next request show them.
      session->setAttribute(Velun::Session::FORM, std::make_shared<Form>(*form));
      session->setAttribute(LOG_SESSION_RETRY, std::string("true"));
      rep.redirect("/setlog");
    } catch (const Velun::ValidationException& error) {
      notices.clear();
      notices.addOnce(error.what(), NotificationArea::ERROR);
      session->setAttribute(LOG_SESSION_RETRY, std::string("true"));
      rep.redirect("/setlog");
    }
  } catch (const Velun::ValidationException& error) {
    notices.addOnce(error.what(), NotificationArea::ERROR);
    rep.redirect("/");
  } catch (const LogSessionFailure&) {
    notices.addOnce(LOG_SESSION_INVALID, NotificationArea::WARNING);
    rep.redirect("/");
  }
}

}  // namespace LogAudit
