// The advanced objective form ("/setAdvObjective"): the events chosen in a tree of the machine's
// advanced audit subcategories (or the agent's USB events, or any event), filtered like a classic
// objective. The objective is a property tree that the event-log reader stores as JSON.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "eventlog/objectives/advanced_audit.h"
#include "eventlog/objectives/core.h"
#include "eventlog/objectives/objective_pattern.h"
#include "eventlog/objectives/objective_record.h"
#include "platform/common/html.h"
#include "platform/common/text_conversion.h"
#include "base/logging.h"
#include "platform/common/validation_exception.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "web/server/js_tree.h"
#include "web/windows/objective_form_controls.h"
#include "web/windows/windows_velun_agent_web_site.h"

namespace Velun {

using http::server::reply;
using http::server::request;

namespace {

using AdvTree = boost::property_tree::ptree;

// Going over either of the first two limits makes saveAdvObjective reject the form, while the last
// two only shorten the text and let the save go on. The text limits compare std::string sizes, so
// they count bytes, not characters.
constexpr std::size_t ADV_OBJECTIVE_MAX_EVENTS = 150;
constexpr std::size_t ADV_OBJECTIVE_MAX_EVENTS_TEXT = 38400;
constexpr std::size_t ADV_OBJECTIVE_MAX_LIST_TEXT = 256;
constexpr std::size_t ADV_OBJECTIVE_MAX_GENERAL_TEXT = 512;

// The stored switches are written in the sorted order of the box names.
constexpr const char* ADV_OBJECTIVE_EVENT_TYPES_SORTED[] = {"ActivityTracing", "Critical",     "Error",   "FailureAudit",
                                                            "Information",     "SuccessAudit", "Verbose", "Warning"};
// Sorted by character code, where capitals come before small letters, so "DNSServer" precedes
// "DirectoryService". Each name must also be a field of the form, because the save looks it up by
// this text.
constexpr const char* ADV_OBJECTIVE_LOGS_SORTED[] = {"Application",      "CustomEventLog", "DFSReplication", "DNSServer",
                                                     "DirectoryService", "LegacyFRS",      "Security",       "System"};

// Splits at commas and drops empty items without trimming spaces: "a,,b" gives "a" and "b", and an
// empty text gives no items.
std::vector<std::string> advObjectiveItems(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The comparison includes the end of the text, so an empty text or a trailing comma takes one
  // more pass that adds nothing. When no comma is left, end becomes the size and start moves past
  // it, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// Turns a stored list back into the comma text of its form field, skipping empty entries. The path
// must exist: get_child throws when it does not, and the calls from buildAdvObjectiveForm stand
// outside its try block.
std::string advObjectiveJoined(const AdvTree& tree, const std::string& path) {
  std::string text;
  for (const auto& child : tree.get_child(path)) {
    if (child.second.data().empty()) continue;
    if (!text.empty()) text += ',';
    text += child.second.data();
  }
  return text;
}

// The text cut to the limit; the cut is logged with the given line.
std::string advObjectiveLimited(const std::string& text, std::size_t limit, const char* cutLine) {
  // An empty filter becomes "*", so the stored value is not left blank. A null cutLine shortens
  // the text without logging it.
  if (text.empty()) return "*";
  if (text.size() <= limit) return text;
  if (cutLine != nullptr) VELUN_LOG("---", info) << cutLine;
  return std::string(cutUtf8(text, limit));
}

// A list part: its exclude flag from the include-or-exclude choice, and its items, each as a
// comma list item is normalised.
void putAdvObjectiveList(AdvTree& out, const std::string& part, const std::string& mode, const std::string& text) {
  // Any choice without the word "Exclude" counts as include. The flag is put first, which creates
  // the part's node; the data list is then added beneath it.
  out.put(part + ".exclude", mode.find("Exclude") != std::string::npos ? "1" : "0");
  AdvTree data;
  for (const std::string& item : advObjectiveItems(text)) {
    // An item that normalises to nothing is left out. The empty key marks a child as an array
    // element, which is how property_tree represents JSON arrays.
    const std::string normalised = AgentWebSite::eventIdList(item);
    if (!normalised.empty()) data.push_back({"", AdvTree(normalised)});
  }
  out.add_child(part + ".data", data);
}

}  // namespace

// Reduces the tree's posted selection to real events, since ticking a branch can also send the ids
// of its parents. For example, "1,Logon,Logon.Success" becomes "Logon.Success". The result is
// empty when nothing qualifies, and saveAdvObjective relies on that to refuse the form.
std::string WindowsVelunAgentWebSite::filterSelectedEvents(const std::string& ids) {
  std::string events;
  for (const std::string& item : advObjectiveItems(ids)) {
    if (item.find("Success") == std::string::npos && item.find("Failure") == std::string::npos &&
        item != "Velun USB" && item != "Any Events") {
      continue;
    }
    if (!events.empty()) events += ',';
    events += item;
  }
  return events;
}

// Outcome ids go through this before they enter the tree and are compared with the stored events.
// A change to the cleaning would stop events saved earlier from matching their nodes, so they
// would show as not selected.
std::string WindowsVelunAgentWebSite::cleanNodeId(const std::string& id) { return stripTreeText(id); }

void WindowsVelunAgentWebSite::setAdvObjectivePage(const request& req, reply& rep, SessionPtr session) {
  objectiveFormPage(req, rep, session, true);
}

// Builds the form for a change from what the reader holds under this number. The Form starts with
// an empty name and action because buildAdvObjectiveForm sets both.
std::shared_ptr<Form> WindowsVelunAgentWebSite::buildAdvObjectiveFormFor(int number) {
  AdvTree stored;
  objectiveReader(getService()).ReadAdvObjective(number, stored);
  auto form = std::make_shared<Form>("", "");
  buildAdvObjectiveForm(*form, stored, std::to_string(number), false);
  return form;
}

// Works in two stages: the event tree goes into the page template, then the controls are added
// and, for a change, filled from the stored objective. An add does not read the stored tree. For a
// change, a missing "events" node only replaces the tree with a message, but any other missing
// value throws to the caller, because the get calls have no default.
Form& WindowsVelunAgentWebSite::buildAdvObjectiveForm(Form& form, const AdvTree& stored, const std::string& count,
                                                      bool adding) {
  form.name = "AdvObjective";
  form.action = "/setAdvObjective";
  PageTemplate page(objectiveFormTemplate("templates/windows/adv_objective_form.html"));
  JSTree tree("jstreeAuPolicy", "", "Selected: ", true, true, false, false);
  std::vector<std::string> selected;
  // Captures the vector by reference, so it sees the ids that are filled in later inside the try
  // block.
  const auto isSelected = [&selected](const std::string& id) {
    return std::find(selected.begin(), selected.end(), id) != selected.end();
  };
  try {
    if (adding) {
      selected.emplace_back();
    } else {
      for (const auto& child : stored.get_child("events")) {
        if (!child.second.data().empty()) selected.push_back(child.second.data());
      }
    }
    AuditCategoryList list;
    const std::vector<AuditCategory*> categories = GetAuditCategories(list);
    std::size_t subcategories = 0;
    for (std::size_t i = 0; i < categories.size(); ++i) {
      // Category ids are just positions, starting at "1". They match none of the patterns in
      // filterSelectedEvents, so a selected category is not stored as an event.
      tree.addRootNode(JSTreeNode(std::to_string(i + 1), toNarrow(categories[i]->GetName())));
      for (AuditSubcategory* subcategory : categories[i]->GetSubcategories()) {
        const std::string name = toNarrow(subcategory->GetName());
        subcategory->QueryPolicy();
        // The subcategory name serves as both id and label, and the outcome nodes below name it as
        // their parent, so it has to be added before them.
        tree.addChildNode(JSTreeNode(name, name));
        for (const char* outcome : {"Success", "Failure"}) {
          // A subcategory "Logon" yields "Logon.Success" and "Logon.Failure" before cleaning. The
          // outcome word has to stay in the id, because filterSelectedEvents recognises these
          // events by it.
          const std::string id = cleanNodeId(name + "." + outcome);
          tree.addChildNode(JSTreeNode(id, outcome, {}, false, isSelected(id)), name);
        }
        ++subcategories;
      }
    }
    // The root ids "Velun" and "AnyEvent" differ on purpose from the leaf ids "Velun USB" and "Any
    // Events": only the leaf texts pass filterSelectedEvents. The leaves name no parent, so keep
    // each one directly after its root.
    tree.addRootNode(JSTreeNode("Velun", "Velun Custom"));
    tree.addChildNode(JSTreeNode("Velun USB", "USB Event", {}, false, isSelected("Velun USB")));
    tree.addRootNode(JSTreeNode("AnyEvent", "Any Events"));
    tree.addChildNode(JSTreeNode("Any Events", "Any Available Events", {}, false, isSelected("Any Events")));
    page.set("CATEGORY_STATS",
             "Advanced Auditing Categories: " + std::to_string(categories.size()) + ", Sub-Categories : " +
                 std::to_string(subcategories),
             PageTemplate::PERSISTENT);
    page.set("JSTREE_CATEGORY_LIST", tree.render(), PageTemplate::PERSISTENT);
  } catch (const std::exception& error) {
    const std::string text = error.what();
    if (text.empty()) {
      VELUN_LOG("Main", error) << "Unable to fetch system audit policy information.";
    } else {
      VELUN_LOG("Main", error) << "Unable to fetch system audit policy information: " << text;
    }
    // Both placeholders are set again because the failure may come after the statistics were
    // already filled in. The rest of the form is still built, with the message standing in place
    // of the tree.
    page.set("CATEGORY_STATS", "", PageTemplate::PERSISTENT);
    page.set("JSTREE_CATEGORY_LIST",
             "<p style=\"color:red\"> " + (text.empty() ? "Unable to fetch system audit policy information." : htmlEscape(text)) +
                 (text.empty() ? " </p>" : "</p>"),
             PageTemplate::PERSISTENT);
  }
  const bool usb = isSelected("Velun USB");

  // The name ends in the JSTree's own name, and saveAdvObjective reads the selection under exactly
  // this text, so the three must change together. No value is set here.
  auto selection = std::make_shared<HiddenField>("SELECTED_NODES_IDS_jstreeAuPolicy");
  form.fields.push_back(selection);
  addObjectiveSearchControls(form);
  if (usb) {
    // Both fields must exist by now, so this has to follow addObjectiveSearchControls.
    form.getField("EventSearchVal")->setSuffix("disabled size=80");
    form.getField("EventSearchType")->setSuffix("disabled");
  }
  if (adding) {
    // The default levels stand in the same order as the stored ones below: Velun, syslog, CEF,
    // LEEF.
    addObjectiveFormEnd(form, page, count, {"0", "4", "0", "1"});
  } else {
    // One syslog key is enough to read back, because saveAdvObjective writes the same level to all
    // three.
    addObjectiveFormEnd(form, page, count,
                        {stored.get<std::string>("criticality.velun_alert_level"),
                         stored.get<std::string>("criticality.syslog3164_alert_level"),
                         stored.get<std::string>("criticality.cef_alert_level"),
                         stored.get<std::string>("criticality.leef_alert_level")});
  }
  auto add = std::make_shared<HiddenField>("addObjective");
  add->setValue(std::string(adding ? "1" : "0"));
  form.fields.push_back(add);
  // An add stops here: the lines below read stored values without defaults and would throw on an
  // empty tree.
  if (adding) return form;

  // Returns the same words that the save searches for, so an unchanged choice is stored again with
  // the same flag.
  const auto mode = [&stored](const char* part) {
    return stored.get<int>(std::string(part) + ".exclude") != 0 ? "Exclude" : "Include";
  };
  setObjectiveControl(form, "EventSearchType", mode("event_id_match"));
  setObjectiveControl(form, "GeneralSearchType", mode("general_match"));
  setObjectiveControl(form, "UserSearchType", mode("user_match"));
  setObjectiveControl(form, "SourceSearchType", mode("source_match"));
  setObjectiveControl(form, "EventSearchVal", advObjectiveJoined(stored, "event_id_match.data"));
  setObjectiveControl(form, "UserSearchVal", advObjectiveJoined(stored, "user_match.data"));
  setObjectiveControl(form, "SourceSearchVal", advObjectiveJoined(stored, "source_match.data"));
  // The general term is a single text, not a list, so it is read directly. A search left empty was
  // saved as "*" and comes back as "*".
  setObjectiveControl(form, "GeneralSearchVal", stored.get<std::string>("general_match.data"));
  setObjectiveControl(form, "GeneralSearchRegex", stored.get<int>("general_match_regex") != 0 ? "1" : "0");
  for (const char* box : OBJECTIVE_EVENT_TYPE_BOXES) {
    setObjectiveControl(form, box, stored.get<std::string>(std::string("event_type.") + box) == "1" ? "1" : "0");
  }
  for (const char* box : OBJECTIVE_LOG_BOXES) {
    setObjectiveControl(form, box, stored.get<std::string>(std::string("log_type.") + box) == "1" ? "1" : "0");
  }
  return form;
}

// Collects everything in one tree and hands it to the reader as the last step, so a form that
// fails a check leaves the stored objectives untouched. Failed checks throw ValidationException
// with the text for the operator; the only value returned is true.
bool WindowsVelunAgentWebSite::saveAdvObjective(Form& form, bool adding) {
  const auto value = [&form](const std::string& name) { return form.getField(name)->getValue(); };
  const auto checked = [&form](const std::string& name) { return form.getField(name)->getIntValue() != 0; };
  AdvTree out;
  const std::string selection = value("SELECTED_NODES_IDS_jstreeAuPolicy");
  const std::string events = filterSelectedEvents(selection);
  // A selection of categories or subcategories alone names no event either.
  if (events.empty()) throw ValidationException("You have configured an audit policy without a high level event.");
  // Commas plus one is the exact count, since the filtered text is not empty here and holds no
  // empty items: "A.Success,B.Failure" has one comma and two events. Exactly 150 events still
  // pass; 151 do not.
  const std::size_t count = static_cast<std::size_t>(std::count(events.begin(), events.end(), ',')) + 1;
  if (events.size() > ADV_OBJECTIVE_MAX_EVENTS_TEXT || count > ADV_OBJECTIVE_MAX_EVENTS) {
    throw ValidationException("You have configured an audit policy with more than acceptable events.");
  }
  // "Velun USB" alone has a count of 1 and passes. Together with "Logon.Success", or with "Any
  // Events", the count is 2 and the form is refused.
  if ((events.find("Velun USB") != std::string::npos || events.find("Any Events") != std::string::npos) && count > 1) {
    throw ValidationException(
        "Audit policy containing Velun Custom events or Any Events can not contain other high level event.");
  }
  AdvTree eventList;
  // Event names are stored as data, not as paths, so the dot in "Logon.Success" does not split
  // them into nested nodes as it would in a put path.
  for (const std::string& event : advObjectiveItems(events)) eventList.push_back({"", AdvTree(event)});
  out.add_child("events", eventList);

  // The ids are normalised and checked as a whole before they are shortened, so an invalid id past
  // the limit still rejects the form.
  const std::string ids = eventIdList(value("EventSearchVal"));
  if (!isEventIdListValid(ids)) {
    throw ValidationException("You have configured an audit policy with an invalid event id string.");
  }
  putAdvObjectiveList(out, "event_id_match", value("EventSearchType"),
                      advObjectiveLimited(ids, ADV_OBJECTIVE_MAX_LIST_TEXT,
                                          "Event id search string reaches maximum : ignoring the rest"));
  // Written directly instead of through putAdvObjectiveList, so a term such as "a,b" keeps its
  // comma and stays one text.
  out.put("general_match.exclude", value("GeneralSearchType").find("Exclude") != std::string::npos ? "1" : "0");
  out.put("general_match.data", advObjectiveLimited(value("GeneralSearchVal"), ADV_OBJECTIVE_MAX_GENERAL_TEXT,
                                                    "General match term string reaches maximum : ignoring the rest"));
  out.put("general_match_regex", checked("GeneralSearchRegex") ? 1 : 0);
  putAdvObjectiveList(out, "user_match", value("UserSearchType"),
                      advObjectiveLimited(value("UserSearchVal"), ADV_OBJECTIVE_MAX_LIST_TEXT,
                                          "User match term string reaches maximum : ignoring the rest"));
  putAdvObjectiveList(out, "source_match", value("SourceSearchType"),
                      advObjectiveLimited(value("SourceSearchVal"), ADV_OBJECTIVE_MAX_LIST_TEXT, nullptr));
  bool anyType = false;
  bool anyLog = false;
  for (const char* box : ADV_OBJECTIVE_EVENT_TYPES_SORTED) {
    anyType = checked(box) || anyType;
    out.put(std::string("event_type.") + box, checked(box) ? "1" : "0");
  }
  for (const char* box : ADV_OBJECTIVE_LOGS_SORTED) {
    anyLog = checked(box) || anyLog;
    out.put(std::string("log_type.") + box, checked(box) ? "1" : "0");
  }
  // Both groups need at least one ticked box; a type without a log, or a log without a type, is
  // refused.
  if (!anyType || !anyLog) {
    throw ValidationException("You have configured an audit policy without an event type and/or event log selected");
  }
  out.put("criticality.velun_alert_level", value("VelunAlertLevel"));
  for (const char* syslog : {"syslog3164_alert_level", "syslogAlt_alert_level", "syslog5424_alert_level"}) {
    out.put(std::string("criticality.") + syslog, value("SyslogAlertLevel"));
  }
  out.put("criticality.cef_alert_level", value("CefAlertLevel"));
  out.put("criticality.leef_alert_level", value("LeefAlertLevel"));
  for (const char* reserve : {"reserve1", "reserve2", "reserve3", "reserve4"}) {
    out.put(std::string("criticality.") + reserve, "0");
  }
  try {
    Core& core = objectiveReader(getService());
    // An add asks the reader for its number at the time of saving and does not use the form's
    // count. A change writes to the number the form carries.
    const std::int32_t number = adding ? objectiveAddNumber(core, true) : form.getField("objective_count")->getIntValue();
    // Thrown only to reach the handler just below, which gives the operator the same message for a
    // bad number, an unavailable reader or a failed write.
    if (number < 1) throw std::out_of_range("no objective number");
    core.WriteAdvObjective(number, out);
  } catch (const std::exception&) {
    throw ValidationException("Saving audit policy failed.");
  }
  return true;
}

}  // namespace Velun
