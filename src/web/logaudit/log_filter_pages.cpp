// The log filter pages: "/filter" lists the filters in the order messages meet them and lets the
// operator add, change, remove and reorder them; "/setfilter" adds or changes one filter.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/regex.hpp>

#include "logaudit/configuration.h"
#include "logaudit/filter.h"
#include "logaudit/lumbra_installation.h"
#include "platform/common/html.h"
#include "platform/common/wildcard.h"
#include "base/logging.h"
#include "settings/agent/criticality_set.h"
#include "settings/validators/regex_validator.h"
#include "platform/common/validation_exception.h"
#include "web/agent/agent_web_site.h"
#include "web/logaudit/log_page_support.h"
#include "web/logaudit/log_web_handlers.h"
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

// Stands in for the rows when the list is empty: one cell that spans six columns, so a change to
// the table's columns has to be made here too.
constexpr const char* NO_FILTER_ROWS = "<tr><td colspan='6'>There are no current log filters active.</td></tr>";

// Converts the posted alert levels into the six values in order (own, three syslog, CEF, LEEF).
// The first value that is no 32-bit number ends the conversion: it is logged and the values from
// it on keep their defaults.
Filter::Criticalities filterCriticalities(const Form& form) {
  // These defaults stay in place from the point where the conversion stops. With "5" for
  // VelunAlertLevel, "3" for SyslogAlertLevel and "x" for CefAlertLevel the result is 5, 3, 3, 3,
  // 0, 1: CEF and LEEF keep their defaults, even if the LEEF text was a good number.
  Filter::Criticalities values{0, 4, 4, 4, 0, 1};
  struct Source {
    const char* name;
    std::size_t first;
    std::size_t last;
  };
  // Maps each posted field to an inclusive range of slots. The order matters, because a bad value
  // also cuts off the fields listed after it.
  constexpr Source sources[] = {
      {"VelunAlertLevel", 0, 0}, {"SyslogAlertLevel", 1, 3}, {"CefAlertLevel", 4, 4}, {"LeefAlertLevel", 5, 5}};
  for (const Source& source : sources) {
    const auto field = form.getField(source.name);
    // A field the form lacks counts as empty text, which std::stoi refuses as an invalid argument,
    // so it ends the conversion just as unreadable text does.
    const std::string text = field ? field->getValue() : std::string();
    std::int32_t number = 0;
    try {
      // std::stoi skips leading blanks and stops at the first character that is no digit, so
      // "7abc" is taken as 7 and does not end the conversion.
      number = std::stoi(text);
    } catch (const std::invalid_argument&) {
      VELUN_LOG("---", error) << "Criticality conversion error - Invalid Argument: invalid stoi argument"
                             << "Default criticalities will be used.";
      break;
    } catch (const std::out_of_range&) {
      VELUN_LOG("---", error) << "Criticality conversion error - Out of Range: stoi argument out of range"
                             << "Default criticalities will be used.";
      break;
    }
    // One syslog level fills slots 1 to 3, which is why the edit form can show the three as a
    // single list read from slot 1.
    for (std::size_t slot = source.first; slot <= source.last; ++slot) values[slot] = static_cast<std::uint32_t>(number);
  }
  return values;
}

}  // namespace

// Builds the list from the live configuration, so the caller must hold the configuration lock, as
// filterPage does. The returned form holds the row buttons as fields as well as their HTML;
// filterPage keeps it in the session, and loadLogListPost finds the pressed button in a copy of
// it.
std::shared_ptr<Form> WebHandlers::buildFilterListForm(NotificationArea& notices) {
  auto form = std::make_shared<Form>("Filter", "/filter");
  PageTemplate page(Velun::webTemplate("templates/logaudit/filter_list.html"));
  auto add = logFormButton(Button::SUBMIT, "ui_add", "Add");
  const Filters& filters = configuration->getFilters();
  auto count = std::make_shared<Velun::HiddenField>("filter_count");
  count->setValue(static_cast<std::uint64_t>(filters.size()));
  form->fields = {add, count};
  const std::string rowText = Velun::webTemplate("templates/logaudit/filter_row.html");
  std::string rows;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const Filter& filter = *filters[i];
    PageTemplate row(rowText);
    // Captures the row by reference, so both helpers are good only within this pass of the loop,
    // where that row lives.
    const auto set = [&row](const char* name, const std::string& value) { row.set(name, value, PageTemplate::ONE_SHOT); };
    const auto button = [&](const char* prefix, const char* action, const char* placeholder) {
      // The uuid in the button's name keeps the rows apart: the "Delete" of two filters differs
      // only by what follows "delete-". A read-only filter gets its buttons disabled, and
      // loadLogListPost refuses a disabled one.
      auto control = logRowButton(prefix, action, filter.uuid, filter.readOnly);
      // The same object is stored in the form and rendered into the row. Rendering without storing
      // would show a button that a later post could not be matched to.
      form->fields.push_back(control);
      set(placeholder, control->render());
    };
    button("modify-", "Modify", "Modify");
    button("delete-", "Delete", "Delete");
    // The first filter can only move down, every later one only up.
    if (i == 0) {
      button("movedown-", "Down", "Order");
    } else {
      button("moveup-", "Up", "Order");
    }
    const bool isNew = filter.state == Velun::AgentEntity::STATE_NEW;
    set("Filter_GPO", Velun::AgentWebSite::statusSpan(isNew ? "LR" : filter.source, false));
    set("CRITICALITY", Velun::criticalityName(static_cast<std::int32_t>(filter.criticality[0])));
    set("Include_Exclude", filter.matchType == Filter::EXCLUDE ? "Exclude" : "Include");
    set("Search_Term", Velun::htmlEscape(filter.useRegex ? filter.expressionText() : filter.matchText));
    // The row's HTML is final here, while the Add button is rendered later with the form, so
    // disabling it inside this loop still takes effect.
    rows += row.render();
    // Policy filters replace the local list as a whole: no adding beside them.
    add->setDisabled(filter.readOnly);
  }
  // Without filters the loop never ran, so the Add button was not disabled and the operator can
  // create the first filter.
  if (filters.empty()) {
    rows = NO_FILTER_ROWS;
    notices.addOnce("Events will not be generated until a matching filter is configured.", NotificationArea::WARNING);
  }
  page.set("FILTERS", rows, PageTemplate::PERSISTENT);
  page.set("GPODescription", Velun::AgentWebSite::policyDescription(), PageTemplate::PERSISTENT);
  form->setTemplate(page);
  return form;
}

void WebHandlers::filterPage(const Request& req, Reply& rep, SessionPtr session) {
  // Held until the page returns, so the list that is shown, or the change that is made, cannot mix
  // with another request that takes the same lock.
  Configuration::Lock lock(*configuration);
  NotificationArea& notices = session->notifications();
  try {
    site->checkServiceStatus();
    // Drops the warnings of earlier visits before the conditions are tested again below. Without
    // this the note about a missing filter would stay after one had been added.
    notices.remove(NotificationArea::WARNING);
    if (configuration->getFilterFromPolicy()) {
      notices.add("Local registry Log Filters were found and ignored due to GPO log filters", NotificationArea::WARNING,
                  false);
    }
    if (lumbraWarning()) notices.addOnce(LOG_LUMBRA_WARNING, NotificationArea::WARNING);
    if (req.method != Request::POST) {
      const auto form = buildFilterListForm(notices);
      // The next post is read against this stored form, so it must be the very one that is
      // rendered here.
      session->setAttribute(Velun::Session::FORM, form);
      rep.content = site->renderPage(form->render(), session);
      return;
    }
    std::string uuid;
    std::string action;
    if (!loadLogListPost(req, *session, uuid, action)) {
      // loadLogListPost has already left its note in the session, so the redirect alone is enough.
      rep.redirect("/filter");
    } else if (action == "Delete") {
      configuration->removeFilter(uuid);
      site->setConfigurationStatus(true);
      notices.addOnce("The log filter has been removed", NotificationArea::SUCCESS);
      rep.redirect("/filter");
    } else if (beginLogEdit(*session, action, uuid)) {
      rep.redirect("/setfilter");
    } else if (action == "Down" || action == "Up") {
      if (action == "Down") {
        configuration->moveFilterDown(uuid);
      } else {
        configuration->moveFilterUp(uuid);
      }
      site->setConfigurationStatus(true);
      rep.redirect("/filter");
    } else {
      site->setConfigurationStatus(true);
    }
  } catch (const Velun::ValidationException& error) {
    notices.addOnce(error.what(), NotificationArea::ERROR);
    rep.redirect("/filter");
  } catch (const std::exception&) {
    notices.addOnce(LOG_SESSION_INVALID, NotificationArea::WARNING);
    rep.redirect("/filter");
  }
}

std::shared_ptr<Form> WebHandlers::buildFilterForm(const Filter& filter) {
  auto form = std::make_shared<Form>("Filter", "/setfilter");
  // The alert levels are the form's own lists: a refused post comes back with the levels it carried.
  PageTemplate page(Velun::AgentWebSite::withCriticalityRows(Velun::webTemplate("templates/logaudit/filter_form.html")));
  auto match = std::make_shared<Velun::TextField>("str_match", 60, 512);
  // Shows the text in the form in which it will be read back: the expression when the regex box is
  // ticked, otherwise the wildcard text as typed.
  match->setValue(filter.useRegex ? filter.expressionText() : filter.matchText);
  auto regex = std::make_shared<Velun::CheckBox>("dw_regex");
  regex->setValue(std::string(filter.useRegex ? "1" : "0"));
  auto type = std::make_shared<Velun::RadioGroup>("str_match_type");
  type->options = {{"0", "Include"}, {"1", "Exclude"}};
  type->setValue(filter.matchType);
  form->fields = {match, regex, type};
  // Slots 2 and 3 are not passed on, since filterCriticalities gives them the same posted level as
  // slot 1.
  const auto level = [&filter](std::size_t slot) { return std::to_string(filter.criticality[slot]); };
  Velun::AgentWebSite::criticalityRows(*form, level(0), level(1), level(4), level(5));
  auto count = std::make_shared<Velun::HiddenField>("filter_count");
  count->setValue(static_cast<std::uint64_t>(configuration->getFilters().size()));
  form->fields.push_back(count);
  form->fields.push_back(logFormButton(Button::SUBMIT, "ui_ChangeConfiguration", "Change Configuration"));
  form->fields.push_back(logFormButton(Button::RESET, "ui_reset", "Reset Form"));
  form->setTemplate(page);
  return form;
}

// Writes the posted values into the filter before they are checked, so a refused save leaves it
// partly changed. That filter is the session's own object and reaches the configuration only
// through addFilter at the end, after the text has compiled.
bool WebHandlers::saveFilterForm(Form& form, const std::shared_ptr<Filter>& filter, NotificationArea& notices) {
  if (!filter) {
    notices.addOnce("Error saving log filter configuration", NotificationArea::ERROR);
    return false;
  }
  // Throws LogSessionFailure when a control is missing, which setFilterPage turns into the invalid
  // session note and a redirect to "/".
  const auto field = [&form](const char* name) { return logFormField(form, name); };
  filter->matchText = field("str_match")->getValue();
  filter->matchType = field("str_match_type")->getIntValue();
  filter->useRegex = field("dw_regex")->getIntValue() == 1;
  if (filter->matchText.empty()) {
    notices.addOnce("'General Search Term' must contain 1-512 characters", NotificationArea::ERROR);
    return false;
  }
  try {
    // Compiling comes before addFilter, so an expression that boost refuses is reported here and
    // does not enter the configuration.
    filter->compile();
  } catch (const boost::regex_error& error) {
    // Wildcard text is shown in its converted form, because boost's message speaks of that
    // expression and not of what the operator typed.
    const std::string expression =
        filter->useRegex ? filter->matchText : Velun::wildcardToRegex(filter->matchText, false);
    notices.addOnce("Failed to compile regular expression: " + expression + ": " + error.what(), NotificationArea::ERROR);
    return false;
  }
  // Unreadable levels do not refuse the save; they fall back to defaults as described at
  // filterCriticalities.
  filter->criticality = filterCriticalities(form);
  configuration->addFilter(filter);
  return true;
}

void WebHandlers::setFilterPage(const Request& req, Reply& rep, SessionPtr session) {
  Configuration::Lock lock(*configuration);
  NotificationArea& notices = session->notifications();
  const auto state = logEditState(*session);
  if (!state) {
    rep.redirect("/filter");
    return;
  }
  try {
    if (req.method != Request::POST) {
      // After a refused save the retry mark is set, so this block is skipped and the stored form
      // with the operator's input is shown again.
      if (state->buildsForm()) {
        auto filter = state->action == "Add" ? std::make_shared<Filter>() : configuration->copyFilter(state->uuid);
        if (!filter) {
          // The filter went away (or the uuid is a directive's): back to the list.
          notices.addOnce(LOG_SESSION_INVALID, NotificationArea::WARNING);
          rep.redirect("/filter");
          return;
        }
        session->setAttribute(Velun::Session::FORM, buildFilterForm(*filter));
        // For "Add" this records the new filter's uuid, but the action stays "Add", so reloading
        // the page starts another new filter and does not look this one up.
        session->setAttribute(LOG_SESSION_UUID, filter->uuid);
        session->setAttribute(LOG_SESSION_FILTER, filter);
      }
      const auto form = logSessionShared<Form>(*session, Velun::Session::FORM);
      rep.content = site->renderPage(form->render(), session, Velun::webTemplate("templates/logaudit/filter_scripts.html"));
      return;
    }
    // Works on a copy and stores it back only on the refusal paths below.
    const auto form = std::make_shared<Form>(*logSessionShared<Form>(*session, Velun::Session::FORM));
    form->load(req);
    // The controls' own checks do not run here (the save step makes its own), but a post must
    // still carry the nonce of the form this session was shown.
    if (!form->nonceValid) throw Velun::ValidationException(Form::NONCE_MISMATCH);
    const auto match = form->getField("str_match");
    const auto regex = form->getField("dw_regex");
    if (!match || !regex) throw LogSessionFailure();
    // Checked ahead of saveFilterForm so that text typed as a wildcard by mistake can be answered
    // with its regex equivalent. Plain wildcard text skips this step.
    if (regex->getIntValue() == 1) {
      Velun::RegexValidator check;
      check.setValue(match->getValue());
      try {
        check.validate();
      } catch (const Velun::ValidationException& error) {
        notices.clear();
        notices.addOnce(error.what(), NotificationArea::ERROR);
        notices.add("Do you mean this '" + Velun::wildcardToRegex(match->getValue(), false) + "' in Regular Expression?",
                    NotificationArea::NOTICE, false);
        session->setAttribute(Velun::Session::FORM, form);
        session->setAttribute(LOG_SESSION_RETRY, std::string("true"));
        rep.redirect("/setfilter");
        return;
      }
    }
    // After a successful save the attribute is gone, so posting the same page a second time throws
    // here and ends at "/" with the invalid session note.
    const auto filter = logSessionShared<Filter>(*session, LOG_SESSION_FILTER);
    notices.clear();
    if (saveFilterForm(*form, filter, notices)) {
      site->setConfigurationStatus(true);
      notices.addOnce("Log filter configuration updated successfully", NotificationArea::SUCCESS);
      // The filter now belongs to the configuration: no later post may change it in place.
      session->removeAttribute(LOG_SESSION_FILTER);
      rep.redirect("/filter");
      return;
    }
    // Stores the refused input and marks the retry. Both are needed: without the mark the next
    // request would build the form anew from the entry and lose what was typed.
    session->setAttribute(Velun::Session::FORM, std::make_shared<Form>(*form));
    session->setAttribute(LOG_SESSION_RETRY, std::string("true"));
    rep.redirect("/setfilter");
  } catch (const Velun::ValidationException& error) {
    notices.addOnce(error.what(), NotificationArea::ERROR);
    rep.redirect("/setfilter");
  } catch (const std::exception&) {
    notices.addOnce(LOG_SESSION_INVALID, NotificationArea::WARNING);
    rep.redirect("/");
  }
}

}  // namespace LogAudit
