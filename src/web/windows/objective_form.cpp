// The classic objective form ("/setobjective") and what both objective forms share: the visit
// through the session (the list page chose the action; the form shown is kept and judges the
// post; a rejected post comes back with the operator's input), the search-term controls and the
// check boxes. The objective is written through the event-log reader, which owns its stored form.
#include <any>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "eventlog/objectives/core.h"
#include "eventlog/objectives/objective_pattern.h"
#include "eventlog/objectives/objective_record.h"
#include "platform/common/wildcard.h"
#include "service/agent_service.h"
#include "base/logging.h"
#include "settings/validators/empty_validator.h"
#include "settings/validators/regex_validator.h"
#include "platform/common/validation_exception.h"
#include "web/server/choice_fields.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "web/server/web_resources.h"
#include "web/windows/objective_form_controls.h"
#include "web/windows/windows_velun_agent_web_site.h"

namespace Velun {

using http::server::reply;
using http::server::request;

// Serves the visit and the post of both objective forms, and builds and saves the classic one.
// objectiveFormPage needs the session's Action and objective_count; a visit builds a form from
// defaults or a stored record, keeps it under Session::FORM and renders it. A post goes to
// handleObjectiveFormPost, which loads the input into the kept form, validates it and calls
// saveObjective or saveAdvObjective. A refused post sets AddRetry and redirects back, so the next
// visit shows the kept form instead of building one. The name lists create the check boxes, and
// the token tables translate them to and from the stored text.
const std::array<const char*, 8> OBJECTIVE_EVENT_TYPE_BOXES = {
    "SuccessAudit", "FailureAudit", "Information", "Warning", "Error", "Critical", "Verbose", "ActivityTracing"};
// The names here are field names of the form and must match the box column of
// OBJECTIVE_LOG_TOKENS: a name without an entry there would be shown but never saved. The first
// name of each list is ticked on a new form.
const std::array<const char*, 8> OBJECTIVE_LOG_BOXES = {"Security",       "System",    "Application",
                                                        "DirectoryService", "DNSServer", "DFSReplication",
                                                        "LegacyFRS",      "CustomEventLog"};

namespace {

constexpr const char* OBJECTIVE_FORM_SESSION_INVALID = "Your session has become invalid, please try again";
constexpr std::size_t OBJECTIVE_NOTICE_LIMIT = 1023;

// The stored texts of the checked boxes name them by these tokens, in the order of the box names
// as sorted text.
struct ObjectiveBoxToken {
  const char* box;
  // What is stored for the box: a ticked SuccessAudit is saved as Success.
  const char* token;
};
// No token may be part of another one in the same table, because tickObjectiveBoxes looks for them
// as substrings.
constexpr ObjectiveBoxToken OBJECTIVE_EVENT_TYPE_TOKENS[] = {
    {"ActivityTracing", "ActivityTracing"}, {"Critical", "Critical"}, {"Error", "Error"},     {"FailureAudit", "Failure"},
    {"Information", "Info"},                {"SuccessAudit", "Success"}, {"Verbose", "Verbose"}, {"Warning", "Warn"}};
constexpr ObjectiveBoxToken OBJECTIVE_LOG_TOKENS[] = {
    {"Application", "App"}, {"CustomEventLog", "Cus"}, {"DFSReplication", "Rep"}, {"DNSServer", "DNS"},
    {"DirectoryService", "Dir"}, {"LegacyFRS", "FRS"}, {"Security", "Sec"},       {"System", "Sys"}};

bool objectiveBoxChecked(const Form& form, const char* name) { return form.getField(name)->getIntValue() != 0; }

// Joins the tokens of the ticked boxes in table order: Critical and Warning give "Critical,Warn",
// and no ticked box gives an empty text, which saveObjective refuses. All eight event types
// together take 64 characters, well below the cut at 255.
std::string objectiveTokens(const Form& form, const ObjectiveBoxToken (&tokens)[8]) {
  std::string text;
  for (const ObjectiveBoxToken& entry : tokens) {
    if (!objectiveBoxChecked(form, entry.box)) continue;
    if (!text.empty()) text += ',';
    text += entry.token;
  }
  return std::string(cutUtf8(text, 255));
}

// The reverse of objectiveTokens. Every box is set to 1 or 0, so the ticks a new form starts with
// do not survive.
void tickObjectiveBoxes(Form& form, const std::string& text, const ObjectiveBoxToken (&tokens)[8]) {
  for (const ObjectiveBoxToken& entry : tokens) {
    setObjectiveControl(form, entry.box, text.find(entry.token) != std::string::npos ? "1" : "0");
  }
}

std::shared_ptr<HiddenField> objectiveHiddenField(const std::string& name, const std::string& value) {
  auto field = std::make_shared<HiddenField>(name);
  field->setValue(value);
  return field;
}

std::string objectiveSessionText(const Session& session, const std::string& name) {
  // any_cast throws unless the attribute holds exactly a std::string; code that sets one must not
  // store a plain literal.
  return std::any_cast<std::string>(session.getAttribute(name));
}

// A category key of the form's radio group; the post may carry anything.
bool isEventCategoryKey(const std::string& value) {
  for (const EventCategory& category : EVENT_CATEGORIES) {
    if (value == category.key) return true;
  }
  return false;
}

}  // namespace

void addObjectiveSearchControls(Form& form) {
  const auto mode = [&form](const char* name) {
    auto group = std::make_shared<RadioGroup>(name);
    group->options = {{"Include", "Include"}, {"Exclude", "Exclude"}};
    group->setValue(std::string("Include"));
    form.fields.push_back(group);
  };
  const auto term = [&form](const char* name, bool required) {
    auto field = std::make_shared<TextField>(name, 80, 1023);
    field->setValue(std::string("*"));
    if (required) field->validators.push_back(std::make_shared<NonEmptyValidator>());
    form.fields.push_back(field);
  };
  mode("EventSearchType");
  // May be empty, unlike the three terms below: when a category is chosen, the category takes its
  // place.
  term("EventSearchVal", false);
  mode("GeneralSearchType");
  term("GeneralSearchVal", true);
  auto regex = std::make_shared<CheckBox>("GeneralSearchRegex");
  regex->setValue(std::string("0"));
  form.fields.push_back(regex);
  mode("UserSearchType");
  term("UserSearchVal", true);
  mode("SourceSearchType");
  term("SourceSearchVal", true);
  for (const auto& boxes : {OBJECTIVE_EVENT_TYPE_BOXES, OBJECTIVE_LOG_BOXES}) {
    for (const char* name : boxes) {
      auto box = std::make_shared<CheckBox>(name);
      // Compares pointers, not text. That works because name and front() come from the same array;
      // SuccessAudit and Security start ticked.
      box->setValue(std::string(name == boxes.front() ? "1" : "0"));
      form.fields.push_back(box);
    }
  }
}

std::string objectiveFormTemplate(const char* headTemplate) {
  std::string text = webTemplate(headTemplate);
  const std::string rows =
      AgentWebSite::withCriticalityRows(webTemplate("templates/windows/objective_search_rows.html"));
  const std::string marker = "@@@SearchRows@@@";
  // The head template must contain the marker: without it find returns npos and replace throws
  // std::out_of_range.
  text.replace(text.find(marker), marker.size(), rows);
  return text;
}

void setObjectiveControl(Form& form, const std::string& name, const std::string& value) {
  const auto field = form.getField(name);
  // A misspelt or missing control is reported by name instead of being dereferenced as null.
  if (!field) throw std::logic_error("The objective form lacks its control " + name);
  field->setValue(value);
}

// levels holds the four criticality texts in the order Velun, Syslog, CEF, LEEF, as
// buildObjectiveForm passes them. The template is handed to the form last, after the criticality
// rows and buttons are in.
void WindowsVelunAgentWebSite::addObjectiveFormEnd(Form& form, PageTemplate& page, const std::string& count,
                                                   const std::string (&levels)[4]) {
  page.set("WindowsForwardedEvents", "", PageTemplate::PERSISTENT);
  page.set("WFELabel", "", PageTemplate::PERSISTENT);
  criticalityRows(form, levels[0], levels[1], levels[2], levels[3]);
  form.fields.push_back(objectiveHiddenField("objective_count", count));
  auto submit = std::make_shared<Button>(Button::SUBMIT, "ui_ChangeConfiguration");
  submit->setValue(std::string("Change Configuration"));
  auto reset = std::make_shared<Button>(Button::RESET, "ui_reset");
  reset->setValue(std::string("Reset Form"));
  form.fields.push_back(submit);
  form.fields.push_back(reset);
  form.setTemplate(page);
}

// Fills an empty form for a new or a stored objective. For a new one only the criticality levels
// are taken from the record; everything else keeps its default, so the method returns early. The
// returned reference is the form passed in.
Form& WindowsVelunAgentWebSite::buildObjectiveForm(Form& form, const ObjectiveRecord& record, const std::string& count,
                                                   bool adding) {
  form.name = "Objective";
  form.action = "/setobjective";
  PageTemplate page(objectiveFormTemplate("templates/windows/objective_form.html"));
  auto category = std::make_shared<RadioGroup>("EventIDMatch");
  category->cssClass = "splitRadioButtons";
  for (const EventCategory& entry : EVENT_CATEGORIES) category->options.emplace_back(entry.key, entry.label);
  category->setValue(std::string("Logon_Logoff"));
  form.fields.push_back(category);
  addObjectiveSearchControls(form);
  const CriticalitySet& levels = record.criticality;
  addObjectiveFormEnd(form, page, count,
                      {levels[CriticalitySet::VELUN], levels[CriticalitySet::SYSLOG], levels[CriticalitySet::CEF],
                       levels[CriticalitySet::LEEF]});
  form.fields.push_back(objectiveHiddenField("addObjective", adding ? "1" : "0"));
  if (adding) {
    // The default category is selected, so the search term starts disabled.
    form.getField("EventSearchVal")->setSuffix("disabled");
    return form;
  }
  bool categoryChosen = false;
  for (const EventCategory& entry : EVENT_CATEGORIES) {
    // Any_Events is left out, since it stands for the free search term and not for a category. A
    // stored "4624,4625" contains no key and is shown as a search term; "Logon_Logoff" is shown as
    // the chosen category.
    if (std::string(entry.key) != "Any_Events" && record.eventIdMatch.find(entry.key) != std::string::npos) {
      categoryChosen = true;
    }
  }
  if (categoryChosen) {
    category->setValue(record.eventIdMatch);
    setObjectiveControl(form, "EventSearchVal", "");
    form.getField("EventSearchVal")->setSuffix("disabled size=80");
    form.getField("EventSearchType")->setSuffix("disabled");
  } else {
    category->setValue(std::string("Any_Events"));
    setObjectiveControl(form, "EventSearchVal", record.eventIdMatch == "File_Events" ? "*" : record.eventIdMatch);
    form.getField("EventSearchType")->setSuffix("");
  }
  setObjectiveControl(form, "EventSearchType", record.eventIdMatchMode);
  setObjectiveControl(form, "GeneralSearchType", record.generalMatchMode);
  setObjectiveControl(form, "UserSearchType", record.userMatchMode);
  setObjectiveControl(form, "SourceSearchType", record.sourceMatchMode);
  setObjectiveControl(form, "GeneralSearchVal", record.generalMatch);
  setObjectiveControl(form, "UserSearchVal", record.userMatch);
  setObjectiveControl(form, "SourceSearchVal", record.sourceMatch);
  setObjectiveControl(form, "GeneralSearchRegex", record.generalRegex != 0 ? "1" : "0");
  tickObjectiveBoxes(form, record.eventTypes, OBJECTIVE_EVENT_TYPE_TOKENS);
  tickObjectiveBoxes(form, record.logTypes, OBJECTIVE_LOG_TOKENS);
  return form;
}

// Copies the loaded and validated form into a record and writes it. It returns true or throws: a
// ValidationException brings the form back with the input, other exceptions end the visit.
bool WindowsVelunAgentWebSite::saveObjective(Form& form, bool adding) {
  const auto value = [&form](const char* name) { return form.getField(name)->getValue(); };
  ObjectiveRecord record;
  const std::string category = value("EventIDMatch");
  if (category.empty() || category.find("Any_Events") != std::string::npos) {
    // The same conversion as in handleObjectiveFormPost, so what is stored is what was checked, up
    // to the cut below.
    record.eventIdMatch = eventIdList(value("EventSearchVal"));
  } else if (isEventCategoryKey(category)) {
    record.eventIdMatch = category;
  } else {
    throw ValidationException("You have configured an audit policy with an unknown high level event.");
  }
  record.eventIdMatch = std::string(cutUtf8(record.eventIdMatch, 255));
  record.eventIdMatchMode = value("EventSearchType");
  record.generalMatchMode = value("GeneralSearchType");
  record.userMatchMode = value("UserSearchType");
  record.sourceMatchMode = value("SourceSearchType");
  record.generalMatch = std::string(cutUtf8(value("GeneralSearchVal"), 511));
  record.generalRegex = objectiveBoxChecked(form, "GeneralSearchRegex") ? 1 : 0;
  record.generalMatchKind = record.generalRegex != 0 ? "Regex" : "";
  record.userMatch = std::string(cutUtf8(eventIdList(value("UserSearchVal")), 255));
  record.sourceMatch = std::string(cutUtf8(eventIdList(value("SourceSearchVal")), 511));
  record.eventTypes = objectiveTokens(form, OBJECTIVE_EVENT_TYPE_TOKENS);
  record.logTypes = objectiveTokens(form, OBJECTIVE_LOG_TOKENS);
  // One ticked box in each group is required; a validator on a single box could not tell.
  if (record.eventTypes.empty() || record.logTypes.empty()) {
    throw ValidationException("You have configured an audit policy without an event type and/or event log selected");
  }
  record.criticality[CriticalitySet::VELUN] = value("VelunAlertLevel");
  // The form has one syslog level for three slots. buildObjectiveForm reads back SYSLOG alone, so
  // saving makes all three equal.
  for (const std::size_t syslog : {CriticalitySet::SYSLOG, CriticalitySet::SYSLOG_ALT, CriticalitySet::SYSLOG_5424}) {
    record.criticality[syslog] = value("SyslogAlertLevel");
  }
  record.criticality[CriticalitySet::CEF] = value("CefAlertLevel");
  record.criticality[CriticalitySet::LEEF] = value("LeefAlertLevel");
  Core& core = objectiveReader(getService());
  // A new objective gets its number at the moment of saving, not the count the form was built
  // with; a changed one goes back to the number in the hidden field.
  const std::int32_t number = adding ? objectiveAddNumber(core, false) : form.getField("objective_count")->getIntValue();
  // WriteObjective reports success as 0; a number below 1 is refused before it is called.
  if (number < 1 || core.WriteObjective(number, record) != 0) {
    throw ValidationException("Saving audit policy failed.");
  }
  return true;
}

// Gives a reference so that callers need no null test; without a service or a reader it throws
// instead.
Core& objectiveReader(AgentService* service) {
  Core* core = service != nullptr ? service->getCore() : nullptr;
  if (core == nullptr) throw std::runtime_error("The event-log reader is not running");
  return *core;
}

// One past the last stored number, so gaps are not filled: 1, 2, 5 gives 6, and no entries give 1.
// It relies on the list being in rising order.
int objectiveAddNumber(Core& core, bool advanced) {
  const std::vector<int> stored = core.StoredNumbers(advanced ? SECTION_ADV_OBJECTIVE : SECTION_OBJECTIVE,
                                                     advanced ? SECTION_ADV_OBJECTIVE : KEY_OBJECTIVE);
  return stored.empty() ? 1 : stored.back() + 1;
}

void WindowsVelunAgentWebSite::setObjectivePage(const request& req, reply& rep, SessionPtr session) {
  objectiveFormPage(req, rep, session, false);
}

void WindowsVelunAgentWebSite::objectiveFormPage(const request& req, reply& rep, const SessionPtr& sessionPointer,
                                                 bool advanced) {
  Session& session = *sessionPointer;
  checkServiceStatus();
  NotificationArea& notices = session.notifications();
  // Both attributes describe the choice made on the list page; an address opened without that
  // choice leads back to the list.
  if (!session.hasAttribute("Action") || !session.hasAttribute("objective_count")) {
    notices.addOnce(OBJECTIVE_FORM_SESSION_INVALID, NotificationArea::WARNING);
    rep.redirect("/objective");
    return;
  }
  if (req.method == request::POST) {
    handleObjectiveFormPost(req, rep, session, advanced);
    return;
  }
  try {
    const std::string action = objectiveSessionText(session, "Action");
    const std::string count = objectiveSessionText(session, "objective_count");
    // On a retry neither branch below builds a form, so the kept one is shown with the refused
    // input.
    const bool retry = session.hasAttribute("AddRetry") && objectiveSessionText(session, "AddRetry") == "true";
    if (!retry && action == "Modify") {
      const std::string name = objectiveSessionText(session, "objective_name");
      const std::size_t prefix = advanced ? 12 : 9;
      // The name's number starts after 9 characters, or 12 for the advanced form. A name of
      // exactly that length passes this test and gives leadingNumber an empty text.
      if (name.size() < prefix) throw std::out_of_range("The entry's name has no number");
      const std::int32_t number = leadingNumber(name.substr(prefix));
      if (number <= 0) {
        notices.add("Invalid Audit Policy number", NotificationArea::ERROR, false);
        rep.redirect("/objective");
        return;
      }
      session.setAttribute(Session::FORM, advanced ? buildAdvObjectiveFormFor(number) : buildObjectiveFormFor(number));
    } else if (!retry && action == (advanced ? "Add Advanced Policy" : "Add Audit Policy")) {
      auto form = std::make_shared<Form>("", "");
      if (advanced) {
        buildAdvObjectiveForm(*form, boost::property_tree::ptree(), count, true);
      } else {
        buildObjectiveForm(*form, ObjectiveRecord(), count, true);
      }
      session.setAttribute(Session::FORM, form);
    }
    const auto form = session.getShared<Form>(Session::FORM);
    // Also reached with an action neither branch knows: a form kept earlier is shown, and with
    // none the visit ends in the handler below.
    if (!form) throw std::runtime_error("no form kept");
    const std::string scripts = webTemplate(advanced ? "templates/windows/adv_objective_form_scripts.html"
                                                     : "templates/windows/objective_form_scripts.html");
    rep.content = renderPage(form->render(), sessionPointer, scripts);
  } catch (const ValidationException& error) {
    notices.add(error.what(), NotificationArea::ERROR, false);
    rep.redirect("/");
  } catch (const std::exception&) {
    notices.addOnce(OBJECTIVE_FORM_SESSION_INVALID, NotificationArea::WARNING);
    rep.redirect("/");
  }
}

// The number goes into the hidden objective_count, so that saving writes to the entry that was
// read.
std::shared_ptr<Form> WindowsVelunAgentWebSite::buildObjectiveFormFor(int number) {
  ObjectiveRecord record;
  // An entry that cannot be read shows the new record's values where the read filled nothing.
  objectiveReader(getService()).ReadObjective(number, record, false);
  auto form = std::make_shared<Form>("", "");
  buildObjectiveForm(*form, record, std::to_string(number), false);
  return form;
}

void WindowsVelunAgentWebSite::handleObjectiveFormPost(const request& req, reply& rep, Session& session, bool advanced) {
  NotificationArea& notices = session.notifications();
  const char* path = advanced ? "/setAdvObjective" : "/setobjective";
  // This is the kept form itself and not a copy, so load changes what the session holds; retry
  // counts on that to show the input again.
  const auto form = session.getShared<Form>(Session::FORM);
  if (!form) {
    VELUN_LOG("Main", debug) << "bad_any_cast Exception: no form is kept in the session";
    notices.addOnce(OBJECTIVE_FORM_SESSION_INVALID, NotificationArea::WARNING);
    rep.redirect("/");
    return;
  }
  // The kept form comes back with the operator's input.
  const auto retry = [&]() {
    session.setAttribute(Session::FORM, form);
    session.setAttribute("AddRetry", std::string("true"));
    rep.redirect(path);
  };
  try {
    // Where the objective goes is what the form was built for, whatever the post says.
    std::vector<std::pair<std::shared_ptr<Field>, std::string>> shown;
    for (const char* name : {"objective_count", "addObjective"}) {
      if (auto field = form->getField(name)) shown.emplace_back(field, field->getValue());
    }
    form->load(req);
    // Done before validate and before the fields are read for saving: a form built for objective 3
    // stays on 3 even if the post carries 7.
    for (auto& [field, value] : shown) field->setValue(value);
    form->validate();
    if (objectiveBoxChecked(*form, "GeneralSearchRegex")) {
      const std::string term = form->getField("GeneralSearchVal")->getValue();
      RegexValidator expression;
      expression.setValue(term);
      try {
        expression.validate();
      } catch (const ValidationException& error) {
        notices.addOnce(error.what(), NotificationArea::ERROR);
        // The refused term is offered again as the expression a wildcard of the same text would
        // convert to, cut to the notice limit.
        const std::string notice = "Do you mean this '" + wildcardToRegex(term, false) + "' in Regular Expression?";
        notices.add(std::string(cutUtf8(notice, OBJECTIVE_NOTICE_LIMIT)), NotificationArea::NOTICE, false);
        retry();
        return;
      }
    }
    if (!advanced) {
      const std::string ids = eventIdList(form->getField("EventSearchVal")->getValue());
      if (!isEventIdListValid(ids)) {
        throw ValidationException("You have configured an audit policy with an invalid event id string " + ids);
      }
    }
    // Read after the shown value is back in place, so the post cannot turn a change into an
    // addition.
    const bool adding = form->getField("addObjective")->getIntValue() != 0;
    if (advanced) {
      saveAdvObjective(*form, adding);
    } else {
      saveObjective(*form, adding);
    }
  } catch (const ValidationException& error) {
    notices.addOnce(error.what(), NotificationArea::ERROR);
    retry();
    return;
  } catch (const std::exception&) {
    notices.addOnce(OBJECTIVE_FORM_SESSION_INVALID, NotificationArea::WARNING);
    rep.redirect("/");
    return;
  }
  // Reached only after a successful save, as each failure above returns. The redirect makes a
  // reload fetch the list instead of posting again.
  setConfigurationStatus(true);
  VELUN_LOG("---", info) << "New audit policy added : agent restart required to apply changes";
  notices.add("Audit Policy Settings updated successfully", NotificationArea::SUCCESS, false);
  rep.redirect("/objective");
}

}  // namespace Velun
