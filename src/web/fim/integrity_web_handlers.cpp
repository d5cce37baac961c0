/*
 * Runs the list page, the edit page and the latest-events table shared by the integrity modules,
 * leaving the kind's own cells, controls and events to virtual methods. The list page puts the
 * chosen action and monitor into session attributes and redirects to the edit page, which builds
 * its form from them. A post is read into the form kept in the session and answered with a
 * redirect. Both pages lock the module first and the configuration second, and release both before
 * the whole page is rendered; that order must stay the same wherever both are held.
 */
#include "web/fim/integrity_web_handlers.h"

#include <any>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/lock_guard.hpp>

#include "fim/configuration.h"
#include "fim/driver.h"
#include "fim/scan_directive.h"
#include "fim/store/scan_records.h"
#include "fim/schedule/schedule.h"
#include "fim/schedule/schedule_validator.h"
#include "platform/common/html.h"
#include "base/logging.h"
#include "service/module.h"
#include "settings/agent/criticality_set.h"
#include "platform/common/validation_exception.h"
#include "web/agent/agent_web_site.h"
#include "web/fim/integrity_time_text.h"
#include "web/server/choice_fields.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "web/server/notification_area.h"
#include "web/server/page_template.h"
#include "web/server/session.h"
#include "web/server/web_resources.h"

namespace FIM {

using http::server::reply;
using http::server::request;
using Velun::Form;
using Velun::NotificationArea;
using Velun::PageTemplate;
using Velun::Session;
using Velun::WebSite;

namespace {

// A policy's monitors are shown with their buttons disabled; a post that presses one anyway is
// refused here, not only in the browser.
constexpr const char* READ_ONLY_MONITOR = "This monitor is set by a policy and cannot be changed";

// The shared page text with the kind's own block put in place of its marker, before the
// placeholders of both are filled in one pass.
std::string integrityTemplate(const char* shared, const char* marker, const char* own) {
  std::string text = Velun::webTemplate(shared);
  const std::string mark = marker;
  const auto at = text.find(mark);
  if (at == std::string::npos) throw std::runtime_error(std::string("The page template lacks ") + marker);
  // An empty own takes the marker out without loading a template, for a kind that has no block of
  // its own.
  text.replace(at, mark.size(), own[0] == '\0' ? std::string() : Velun::webTemplate(own));
  return text;
}

// The header cells are put in as raw markup before the text becomes a PageTemplate, so they must
// be finished HTML.
std::string integrityHeaderTemplate(const IntegrityPageTexts& texts) {
  std::string text = Velun::webTemplate("templates/fim/directive_list.html");
  const std::string mark = "<!--TARGET_HEADERS-->";
  text.replace(text.find(mark), mark.size(), texts.targetHeaders);
  return text;
}

std::shared_ptr<Velun::Button> integrityButton(std::int32_t kind, const std::string& name, const std::string& value) {
  auto button = std::make_shared<Velun::Button>(kind, name);
  button->setValue(value);
  return button;
}

// An attribute that holds anything but a std::string makes any_cast throw std::bad_any_cast.
// directivePage turns that into the invalid-session notice.
std::string integritySessionText(const WebSite::SessionPtr& session, const char* name) {
  return std::any_cast<std::string>(session->getAttribute(name));
}

// The six criticality numbers of a post: own, three syslog, CEF, LEEF. A value that is no number
// stops the conversion; what was converted before it stays.
ScanDirective::Criticality postedCriticality(const Form& form) {
  // The slots start with the defaults and are overwritten in the order of sources. With "2" for
  // the own level and "x" for syslog, the first slot becomes 2, the conversion stops there, and
  // the result is 2, 4, 4, 4, 0, 1.
  ScanDirective::Criticality numbers{0, 4, 4, 4, 0, 1};
  const std::pair<const char*, std::vector<std::size_t>> sources[] = {
      {"VelunAlertLevel", {0}}, {"SyslogAlertLevel", {1, 2, 3}}, {"CefAlertLevel", {4}}, {"LeefAlertLevel", {5}}};
  try {
    for (const auto& [name, slots] : sources) {
      const auto field = form.getField(name);
      // A missing field is read as empty text, on which stoi throws invalid_argument, so it is
      // handled like a value that is no number. Text after leading digits is ignored: "3abc" gives
      // 3.
      const int value = std::stoi(field ? field->getValue() : std::string());
      for (const std::size_t slot : slots) numbers[slot] = static_cast<std::uint32_t>(value);
    }
  } catch (const std::invalid_argument& error) {
    VELUN_LOG("---", error) << "Criticality conversion error - Invalid Argument: " << error.what()
                            << " Default criticalities will be used.";
  } catch (const std::out_of_range& error) {
    VELUN_LOG("---", error) << "Criticality conversion error - Out of Range: " << error.what()
                            << " Default criticalities will be used.";
  }
  return numbers;
}

}  // namespace

IntegrityWebHandlers::IntegrityWebHandlers(const IntegrityPageTexts& texts, Configuration& configuration,
                                           Velun::Loadable& module, Velun::AgentWebSite& site,
                                           const Velun::EventBuffers& buffers)
    : texts_(texts), configuration_(configuration), module_(module), site_(site), buffers_(buffers) {}

IntegrityWebHandlers::~IntegrityWebHandlers() = default;

// The lambdas capture this and lead to virtual methods of the derived class, so the derived
// constructor calls this rather than the base one, and the object must live as long as the site
// can call the routes.
void IntegrityWebHandlers::addRoutes() {
  site_.addHandler(texts_.listPath, [this](const request& req, reply& rep, WebSite::SessionPtr session) {
    configurationPage(req, rep, std::move(session));
  }, "text/html");
  site_.addHandler(texts_.directivePath, [this](const request& req, reply& rep, WebSite::SessionPtr session) {
    directivePage(req, rep, std::move(session));
  }, "text/html");
}

std::shared_ptr<Form> IntegrityWebHandlers::sessionForm(const WebSite::SessionPtr& session, const char* action) const {
  auto form = session->getShared<Form>(Session::FORM);
  // The session keeps the form of whichever page it saw last: a post is only read into this
  // page's own form, whose controls it knows.
  if (!form || form->action != action || form->name != texts_.module) return nullptr;
  return form;
}

// ---- The list of monitors ----

void IntegrityWebHandlers::configurationPage(const request& req, reply& rep, WebSite::SessionPtr session) {
  NotificationArea& notices = session->notifications();
  site_.checkServiceStatus();
  std::string content;
  {
    // The module lock keeps the loaded state and the driver steady while the rows are built, and
    // the configuration lock does the same for the monitors. Both end with this block, before
    // renderPage is called.
    boost::lock_guard<Velun::Loadable> moduleLock(module_);
    Configuration::Lock lock(configuration_);
    reportModuleState(notices);
    try {
      if (configuration_.hasPolicyDirectives()) {
        notices.addOnce("Displaying both local registry and GPO FIM configurations", NotificationArea::NOTICE);
      }
      const std::shared_ptr<Form> form = buildConfigurationForm();
      if (req.method == request::POST) {
        const auto stored = sessionForm(session, texts_.listPath);
        // Thrown to reach the general handler below, which shows the invalid-session notice and
        // goes back to the list.
        if (!stored) throw std::runtime_error("no list form in the session");
        auto posted = std::make_shared<Form>(*stored);
        posted->load(req);
        posted->validate();
        // applyListAction sets a redirect on each of its branches or throws, so there is no
        // content to render afterwards.
        applyListAction(*posted, rep, notices, session);
        return;
      }
      session->setAttribute(Session::FORM, std::make_shared<Form>(*form));
      content = form->render();
    } catch (const Velun::ValidationException& error) {
      notices.addOnce(error.what(), NotificationArea::ERROR);
      rep.redirect(texts_.listPath);
      return;
    } catch (const std::exception&) {
      notices.addOnce(SESSION_INVALID, NotificationArea::WARNING);
      rep.redirect(texts_.listPath);
      return;
    }
  }
  rep.content = site_.renderPage(content, session);
}

// The pressed button's value names the action and its caption carries the monitor's uuid, which
// directiveRow gave it through setLabel. A Delete or Modify without a uuid falls to the last
// branch and changes nothing.
void IntegrityWebHandlers::applyListAction(Form& posted, reply& rep, NotificationArea& notices,
                                           const WebSite::SessionPtr& session) {
  const auto button = posted.pressedButton;
  const std::string action = button ? button->getValue() : std::string();
  const std::string uuid = button ? button->caption : std::string();
  // Caught in configurationPage, which shows the text and returns to the list.
  if (button && button->disabled) throw Velun::ValidationException(READ_ONLY_MONITOR);
  if (action == "Delete" && !uuid.empty()) {
    configuration_.removeDirective(uuid);
    // Marks the configuration as having changes that are still to be applied.
    site_.setConfigurationStatus(true);
    notices.add("The monitor has been removed", NotificationArea::SUCCESS, false);
    rep.redirect(texts_.listPath);
  } else if (action == "Modify" && !uuid.empty()) {
    // These attributes are what editForm reads after the redirect. ADD_RETRY "false" makes it
    // build a new form instead of showing the one left in the session. The literals are wrapped in
    // std::string because integritySessionText casts to exactly that type; a bare literal would be
    // stored as a pointer and fail the cast.
    session->setAttribute(UUID, uuid);
    session->setAttribute(ACTION, std::string("Modify"));
    session->setAttribute(ADD_RETRY, std::string("false"));
    rep.redirect(texts_.directivePath);
  } else if (action == "Add") {
    // UUID is not set here: editForm looks a monitor up by it just for "Modify", and stores the
    // new directive's own uuid once it has made one.
    session->setAttribute(ACTION, std::string("Add"));
    session->setAttribute(ADD_RETRY, std::string("false"));
    rep.redirect(texts_.directivePath);
  } else {
    // No known button was pressed: nothing changed, so the configuration's status stays.
    rep.redirect(texts_.listPath);
  }
}

std::shared_ptr<Form> IntegrityWebHandlers::buildConfigurationForm() {
  auto form = std::make_shared<Form>(texts_.module, texts_.listPath);
  PageTemplate page(integrityHeaderTemplate(texts_));
  auto add = integrityButton(Velun::Button::SUBMIT, "ui_add", "Add");
  const ScanDirectives directives = configuration_.getDirectives();
  auto count = std::make_shared<Velun::HiddenField>("fim_count");
  count->setValue(std::to_string(directives.size()));
  std::string rows;
  // directiveRow does two jobs: it returns the row's markup and adds the row's two buttons to the
  // form, which is how a later post can find the one that was pressed.
  for (const auto& directive : directives) rows += directiveRow(*directive, module_.loaded, *form);
  if (directives.empty()) rows = NO_MONITORS;
  form->fields.push_back(add);
  form->fields.push_back(count);
  page.set("HEADING", texts_.heading, PageTemplate::PERSISTENT);
  page.set("INTRO", texts_.intro, PageTemplate::PERSISTENT);
  page.set("DIRECTIVES", rows, PageTemplate::PERSISTENT);
  page.set("GPODescription", Velun::AgentWebSite::policyDescription(), PageTemplate::PERSISTENT);
  form->setTemplate(page);
  return form;
}

std::string IntegrityWebHandlers::directiveRow(const ScanDirective& directive, bool loaded, Form& form) {
  PageTemplate row(Velun::webTemplate(texts_.rowTemplate));
  const auto set = [&row](const char* name, const std::string& value) { row.set(name, value, PageTemplate::ONE_SHOT); };
  // The uuid in the name keeps the buttons of different rows apart, since the rows share one form.
  auto modify = integrityButton(Velun::Button::SUBMIT, "modify-" + directive.uuid, "Modify");
  auto remove = integrityButton(Velun::Button::SUBMIT, "delete-" + directive.uuid, "Delete");
  for (const auto& button : {modify, remove}) {
    button->setLabel(directive.uuid);
    button->setDisabled(directive.readOnly);
  }
  set("Modify", modify->render());
  set("Delete", remove->render());
  form.fields.push_back(modify);
  form.fields.push_back(remove);

  // Read once, so that the source, last scan and next scan cells of a row agree even if the state
  // changes while it is built.
  const std::int32_t state = directive.state.load();
  set("Directive_GPO", Velun::AgentWebSite::statusSpan(state == Velun::AgentEntity::STATE_NEW ? "LR" : directive.source, false));
  set("Schedule", Velun::htmlEscape(scheduleToString(directive.getSchedule())));
  set("Algorithm", Velun::htmlEscape(ScanDirective::algorithmName(directive.getAlgorithm())));
  set("Criticality", Velun::htmlEscape(Velun::criticalityName(static_cast<std::int32_t>(directive.getCriticality()[0]))));
  set("Action", "Not Yet");
  // These texts stand for a monitor that is neither active nor new, and for an active one whose
  // module is not loaded.
  std::string last = "-";
  std::string next = "Disabled";
  // The driver is asked about active monitors of a loaded module alone; a new monitor is shown as
  // waiting for a restart.
  if (state == Velun::AgentEntity::STATE_ACTIVE && loaded) {
    ScanInfo info;
    driver().getScanStatus(directive.uuid, info);
    last = lastScanText(info);
    next = nextScanText(info);
  } else if (state == Velun::AgentEntity::STATE_NEW) {
    next = "Restart to Activate";
  }
  set("LastScan", Velun::htmlEscape(last));
  set("NextScan", Velun::htmlEscape(next));
  setTargetCells(directive, row);
  return row.render();
}

// A total time is present once a scan has finished; without it the cell is "-". With it the text
// reads like "2026-Dec-14 02:30:00, 120 Files, Time: 00:01:05", with "-" in place of a missing
// start time.
std::string IntegrityWebHandlers::lastScanText(const ScanInfo& info) const {
  if (!info.totalTime) return "-";
  return (info.startTime ? localTimeText(*info.startTime) : std::string("-")) + ", " + std::to_string(info.size) +
         texts_.countWord + ", Time: " + durationText(*info.totalTime);
}

// The checks go by precedence: a running scan hides the limit notice, and that hides the next
// scheduled time.
std::string IntegrityWebHandlers::nextScanText(const ScanInfo& info) {
  if (info.status == ScanInfo::RUNNING) {
    const auto since = info.runningSince.value_or(Velun::timing::now());
    // Cutting to whole seconds keeps durationText from adding a fraction: 65.4 seconds show as
    // "00:01:05". A running scan without a start time counts from now and shows "00:00:00".
    const auto running = std::chrono::duration_cast<std::chrono::seconds>(Velun::timing::now() - since);
    return "Scanning (Time: " + durationText(running) + ")";
  }
  if (info.status == ScanInfo::FULL) return "Paused - maximum scan limit reached";
  if (!info.nextRun) return "Not Scheduled";
  return "Scheduled: " + localTimeText(*info.nextRun);
}

// Expects the caller to hold the module's lock, as both pages do. A module that is not loaded is
// passed over without touching its driver.
void IntegrityWebHandlers::reportModuleState(NotificationArea& notices) {
  if (!module_.loaded) return;
  const Driver& engine = driver();
  if (!engine.isStarted()) notices.addOnce("Failed to load FIM Driver", NotificationArea::ERROR);
  for (const std::string& error : engine.getErrors()) notices.add(error, NotificationArea::ERROR, false);
}

// ---- The form of one monitor ----

void IntegrityWebHandlers::directivePage(const request& req, reply& rep, WebSite::SessionPtr session) {
  NotificationArea& notices = session->notifications();
  site_.checkServiceStatus();
  std::string content;
  {
    boost::lock_guard<Velun::Loadable> moduleLock(module_);
    Configuration::Lock lock(configuration_);
    reportModuleState(notices);
    // ACTION is set by the list page's buttons, so a session that has not come through the list is
    // sent there.
    if (!session->hasAttribute(ACTION)) {
      notices.addOnce(SESSION_INVALID, NotificationArea::WARNING);
      rep.redirect(texts_.listPath);
      return;
    }
    try {
      if (req.method == request::POST) {
        // postDirective ends in a redirect of its own, whether the save worked or not.
        postDirective(req, rep, notices, session);
        return;
      }
      const auto form = editForm(rep, notices, session);
      // A null form means editForm has already set the notice and the redirect.
      if (!form) return;
      content = form->render();
    } catch (const Velun::ValidationException& error) {
      notices.addOnce(error.what(), NotificationArea::ERROR);
      rep.redirect("/");
      return;
    } catch (const std::bad_any_cast&) {
      notices.addOnce(SESSION_INVALID, NotificationArea::WARNING);
      rep.redirect("/");
      return;
    }
  }
  rep.content = site_.renderPage(content, session, directiveScripts());
}

// Returns the form to show, or null after a redirect. Unless a refused post is being retried, it
// first finds or makes the monitor and stores the form, the uuid and the directive in the session;
// postDirective later needs the form and the directive.
std::shared_ptr<Form> IntegrityWebHandlers::editForm(reply& rep, NotificationArea& notices,
                                                     const WebSite::SessionPtr& session) {
  const std::string action = integritySessionText(session, ACTION);
  const std::string uuid = session->hasAttribute(UUID) ? integritySessionText(session, UUID) : std::string();
  // postDirective sets "true" after a refusal. The form and directive already in the session are
  // then used again, where a rebuild would put the monitor's stored values back into the fields.
  if (integritySessionText(session, ADD_RETRY) != "true") {
    std::shared_ptr<ScanDirective> directive;
    if (action == "Modify") directive = configuration_.findDirective(uuid);
    if (action == "Add") directive = makeDirective();
    if (!directive) {
      // The monitor went away meanwhile (another request removed it): back to the list.
      notices.addOnce(SESSION_INVALID, NotificationArea::WARNING);
      rep.redirect(texts_.listPath);
      return nullptr;
    }
    session->setAttribute(Session::FORM, buildDirectiveForm(directive));
    session->setAttribute(UUID, directive->uuid);
    // Stored as a shared_ptr to the base ScanDirective, the exact type postDirective casts to; a
    // pointer to a derived type would make that cast throw.
    session->setAttribute(DIRECTIVE, directive);
  }
  const auto kept = sessionForm(session, texts_.directivePath);
  // Uses the same exception as an attribute of the wrong type, so both cases end in
  // directivePage's one handler.
  if (!kept) throw std::bad_any_cast();
  return std::make_shared<Form>(*kept);
}

// Has three ways out, each a redirect: a saved monitor leads to the list, a refused one back to
// the form with ADD_RETRY set, and a session without this page's form or directive to "/".
// Reloading the page that follows therefore does not send the post again.
void IntegrityWebHandlers::postDirective(const request& req, reply& rep, NotificationArea& notices,
                                         const WebSite::SessionPtr& session) {
  try {
    const auto stored = sessionForm(session, texts_.directivePath);
    if (!stored) throw std::bad_any_cast();
    auto form = std::make_shared<Form>(*stored);
    form->load(req);
    form->validate();
    const auto directive = std::any_cast<std::shared_ptr<ScanDirective>>(session->getAttribute(DIRECTIVE));
    if (saveDirective(*form, directive, notices)) {
      site_.setConfigurationStatus(true);
      notices.add(std::string(texts_.module) + " directive updated successfully", NotificationArea::SUCCESS, false);
      rep.redirect(texts_.listPath);
      return;
    }
    // A failed save changed nothing: the configuration keeps the status it had, so changes made
    // before and not yet applied are still announced.
    session->setAttribute(Session::FORM, std::make_shared<Form>(*form));
    // Makes the redirected read show the form just stored, with what the user entered.
    session->setAttribute(ADD_RETRY, std::string("true"));
    rep.redirect(texts_.directivePath);
  } catch (const Velun::ValidationException& error) {
    notices.addOnce(error.what(), NotificationArea::ERROR);
    session->setAttribute(ADD_RETRY, std::string("true"));
    rep.redirect(texts_.directivePath);
  } catch (const std::bad_any_cast&) {
    notices.addOnce(SESSION_INVALID, NotificationArea::WARNING);
    rep.redirect("/");
  }
}

std::shared_ptr<Form> IntegrityWebHandlers::buildDirectiveForm(const std::shared_ptr<ScanDirective>& directive) {
  auto form = std::make_shared<Form>(texts_.module, texts_.directivePath);
  // The alert levels are the form's own lists, rendered with the form: a refused post comes back
  // with the levels it carried.
  PageTemplate page(Velun::AgentWebSite::withCriticalityRows(
      integrityTemplate("templates/fim/directive_form.html", "<!--TARGET_ROWS-->", texts_.targetRows)));
  page.set("HEADING", texts_.heading, PageTemplate::PERSISTENT);
  page.set("multiPlatformSlash", "\\", PageTemplate::PERSISTENT);

  const auto& criticality = directive->getCriticality();
  // Four of the six numbers are shown: own, syslog, CEF and LEEF. Slot 1 stands for slots 1 to 3,
  // because postedCriticality writes the one syslog value to all three.
  Velun::AgentWebSite::criticalityRows(*form, std::to_string(criticality[0]), std::to_string(criticality[1]),
                                       std::to_string(criticality[4]), std::to_string(criticality[5]));

  auto schedule = std::make_shared<Velun::ComboBox>("schedule");
  schedule->options = {{SCHEDULE_MIDNIGHT, "Midnight"}, {SCHEDULE_HOURLY, "Hourly"}, {"@custom", "Custom"}};
  const std::string scheduleText = scheduleToString(directive->getSchedule());
  // A schedule whose text contains "CRON" is treated as custom: the list shows "Custom" and the
  // text field gets the schedule's own expression. Any other text is set as the list's value and
  // has to equal one of the option keys to be selected.
  const bool custom = scheduleText.find("CRON") != std::string::npos;
  schedule->setValue(custom ? std::string("@custom") : scheduleText);
  auto customSchedule = std::make_shared<Velun::TextField>("custom_schedule", 0, 20);
  customSchedule->setDisabled(true);
  customSchedule->cssClass = "add-gap-top";
  customSchedule->setSuffix("placeholder=\"Custom Schedule\"");
  if (custom) customSchedule->setValue(directive->getSchedule()->str());

  auto algorithm = std::make_shared<Velun::RadioGroup>("algorithm");
  algorithm->options = {{"0", "SHA256"}, {"1", "SHA512"}};
  algorithm->setValue(std::to_string(directive->getAlgorithm()));
  form->fields.push_back(schedule);
  form->fields.push_back(customSchedule);
  form->fields.push_back(algorithm);
  // The kind adds its own fields here, under the names saveDirective and storeTarget look up.
  addTargetControls(*form, *directive);

  auto count = std::make_shared<Velun::HiddenField>("fim_count");
  count->setValue(std::string("0"));
  form->fields.push_back(count);
  form->fields.push_back(integrityButton(Velun::Button::SUBMIT, "ui_ChangeConfiguration", "Change Configuration"));
  form->fields.push_back(integrityButton(Velun::Button::RESET, "ui_reset", "Reset Form"));
  page.set("GPODescription", Velun::AgentWebSite::policyDescription(), PageTemplate::PERSISTENT);
  form->setTemplate(page);
  return form;
}

std::string IntegrityWebHandlers::directiveScripts() const {
  PageTemplate script(Velun::webTemplate("templates/fim/directive_scripts.html"));
  script.set("SCHEDULE_COMMENT", std::string(texts_.module) + " Schedule Selector", PageTemplate::ONE_SHOT);
  return script.render();
}

// Checks the post step by step and hands the monitor to the configuration at the very end, so a
// refusal on the way never reaches setDirective. False means that a notice has been added and the
// caller should show the form again.
bool IntegrityWebHandlers::saveDirective(Form& form, const std::shared_ptr<ScanDirective>& directive,
                                         NotificationArea& notices) {
  const auto fail = [&notices](const std::string& text) {
    notices.addOnce(text, NotificationArea::ERROR);
    return false;
  };
  if (!directive) {
    notices.add("Error saving " + std::string(texts_.module) + " configuration", NotificationArea::ERROR, false);
    return false;
  }
  // Checked here as well as in the list, so a policy's monitor is refused whichever way its form
  // was reached.
  if (directive->readOnly) return fail(READ_ONLY_MONITOR);
  // A field the form does not have reads as empty text and is then refused by the checks for empty
  // values below.
  const auto value = [&form](const char* name) {
    const auto field = form.getField(name);
    return field ? field->getValue() : std::string();
  };
  // "@custom" is a marker, not a schedule. When it is chosen the text of "custom_schedule" takes
  // its place, and that text is what gets validated and stored.
  std::string schedule = value("schedule");
  const bool custom = schedule == "@custom";
  if (custom) schedule = value("custom_schedule");
  try {
    ScheduleValidator check(schedule);
    check.validate();
  } catch (const Velun::ValidationException& error) {
    // Caught here instead of in postDirective so that the message can say the fault lies in the
    // custom field. Both ways lead back to the form.
    return fail((custom ? "Custom Schedule - " : "") + std::string(error.what()));
  }
  // makeSchedule is given text that has just passed the validator.
  directive->setSchedule(makeSchedule(schedule));
  directive->resetAlgorithm();
  // A level that is no number does not refuse the save: postedCriticality logs it and returns the
  // numbers it has.
  directive->setCriticality(postedCriticality(form));
  // The names are fixed in this shared code, so a kind whose form uses others for its target and
  // inclusion fields could not be saved.
  if (value("str_file_name").empty()) return fail(texts_.emptyTarget);
  if (value("str_inc_format").empty()) return fail("'Inclusion Format' must contain 1-512 characters");
  if (!storeTarget(form, *directive)) {
    notices.add("Error saving " + std::string(texts_.module) + " configuration", NotificationArea::ERROR, false);
    return false;
  }
  // The list gets its own copy: the session's object may be edited again by a later post, and a
  // listed directive is shared with the scanners and never changed in place.
  configuration_.setDirective(directive->clone());
  return true;
}

// ---- Latest events ----

std::string IntegrityWebHandlers::renderLatestEvents() {
  // One empty cell and one spanning nine columns make a full row of ten.
  const auto note = [](const char* text) {
    return std::string("<tr><td>&nbsp;</td><td colspan='9'>") + text + "</td></tr>";
  };
  std::string rows;
  std::vector<std::shared_ptr<Velun::Event>> events;
  {
    boost::lock_guard<Velun::Loadable> moduleLock(module_);
    // A module that is not loaded (switched off) has no driver state to report: its table only
    // shows what is still buffered.
    const bool loaded = module_.loaded;
    // The driver's condition comes before the events: if it has not started or is not active, the
    // table holds that one note and the buffer is not read.
    if (loaded && !driver().isStarted()) {
      rows = note("RIM driver has failed to load");
    } else if (loaded && !driver().isActive()) {
      rows = note("No events will be generated. Please check network destinations.");
    } else {
      copyRecentEvents(events);
      if (events.empty()) rows = note("No events are currently available");
    }
  }
  // The rows are written from the copied pointers with no lock held: the time texts read the
  // settings, whose mutex is never taken inside a module's.
  PageTemplate row(Velun::webTemplate("templates/fim/latest_event_row.html"));
  // The events are copied oldest first, so walking backwards puts the newest at the top.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    Velun::Event& event = **it;
    // A skipped event is not marked as displayed either, so it still appears as new once it has
    // been sent.
    if (!event.isSent()) continue;
    const std::string level = Velun::criticalityName(static_cast<std::int32_t>(event.getCriticalities()[0]));
    // Read before setDisplayed at the end of the loop, so an event is highlighted the first time
    // it is rendered. The mark sits on the shared event object, not in the session, so a view by
    // one user ends the highlight for others too.
    row.set("CLASS_IS_NEW", event.isDisplayed() ? "" : "is-new", PageTemplate::ONE_SHOT);
    row.set("CLASS_CRITICALITY", level, PageTemplate::ONE_SHOT);
    row.set("WHEN", Velun::htmlEscape(eventTimeText(event)), PageTemplate::ONE_SHOT);
    row.set("HOSTNAME", Velun::htmlEscape(event.getHostname()), PageTemplate::ONE_SHOT);
    row.set("SEVERITY", level, PageTemplate::ONE_SHOT);
    row.set("ENTITY", Velun::htmlEscape(eventEntity(event)), PageTemplate::ONE_SHOT);
    row.set("MODIFICATIONS", Velun::htmlEscape(event.toString()), PageTemplate::ONE_SHOT);
    rows += row.render() + "\n";
    event.setDisplayed();
  }
  PageTemplate table(Velun::webTemplate("templates/fim/latest_events.html"));
  table.set("EVENTS_HEADING", eventsHeading(), PageTemplate::ONE_SHOT);
  table.set("ENTITY_HEADING", entityHeading(), PageTemplate::ONE_SHOT);
  // The rows are finished markup whose texts were escaped one by one above; escaping them again
  // here would show the tags as text.
  table.set("EVENTS", rows, PageTemplate::ONE_SHOT);
  return table.render();
}

// The texts go into the template unescaped, so callers must pass text that is ready for HTML, as
// renderFileEventModuleMenu does with its fixed strings.
std::string renderEventModuleMenu(const std::string& section, const std::string& title, const std::string& tooltip,
                                  bool selected) {
  PageTemplate menu(Velun::webTemplate("templates/fim/event_module_menu.html"));
  menu.set("EVENT_MODULE_URL", section, PageTemplate::ONE_SHOT);
  menu.set("EVENT_MODULE_SELECTED", selected ? "selected" : "", PageTemplate::ONE_SHOT);
  menu.set("EVENT_MODULE_TITLE", title, PageTemplate::ONE_SHOT);
  menu.set("EVENT_MODULE_TOOLTIP", tooltip, PageTemplate::ONE_SHOT);
  return menu.render();
}

}  // namespace FIM
