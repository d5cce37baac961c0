// The audit objectives page ("/objective"): the classic or the advanced objectives, the file and
// registry access policies, and the buttons that delete, move or open an entry for editing.
// Objectives are read and written only through the event-log reader, which owns their stored
// form; the numbers of a list stay contiguous from 1, since a list ends at the first number that
// cannot be read.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "eventlog/objectives/core.h"
#include "eventlog/objectives/event_classification.h"
#include "eventlog/objectives/objective_pattern.h"
#include "eventlog/objectives/objective_record.h"
#include "platform/common/html.h"
#include "service/agent_service.h"
#include "base/logging.h"
#include "settings/agent/agent_settings.h"
#include "settings/agent/criticality_set.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "web/server/web_resources.h"
#include "web/windows/objective_form_controls.h"
#include "web/windows/windows_velun_agent_web_site.h"

namespace Velun {

using http::server::reply;
using http::server::request;

namespace {

constexpr const char* SESSION_INVALID = "Your session has become invalid, please try again";
// Appended directly after the kind or row name in the log lines of a deletion and a move, so it
// brings its own separator.
constexpr const char* RESTART_TAIL = " : agent restart required to apply changes";

// Shown text of a classic row's cells, in bytes after escaping.
constexpr std::size_t OBJECTIVE_SHORT_CELL = 255;
// The general and source matches get this wider cell; event ids and users get the short one.
// Advanced rows use neither width.
constexpr std::size_t OBJECTIVE_LONG_CELL = 511;
// An advanced row lists this many events before the total.
constexpr std::size_t OBJECTIVE_EVENTS_SHOWN = 10;

// Ties one bit of a classic record's flag word to the text shown for it.
struct ObjectiveBitLabel {
  std::int32_t bit;
  const char* label;
};

// The order here is the order of display, not that of the bits. Each table must keep exactly eight
// entries, because the helpers take arrays of that size, and entry i must stay paired with key i
// of the matching key table below.
constexpr ObjectiveBitLabel OBJECTIVE_EVENT_TYPE_LABELS[] = {
    {0x10, "Success"}, {0x08, "Failure"},         {0x04, "Error"},    {0x02, "Information"},
    {0x01, "Warning"}, {0x80, "ActivityTracing"}, {0x20, "Critical"}, {0x40, "Verbose"}};
constexpr ObjectiveBitLabel OBJECTIVE_LOG_LABELS[] = {
    {0x20, "Security"},           {0x10, "System"},          {0x08, "Application"}, {0x04, "Active Directory Service"},
    {0x02, "Domain Name Server"}, {0x01, "DFS-Replication"}, {0x80, "Legacy FRS"},  {0x40, "Custom"}};
// The same switches as an advanced objective names them, in the same order.
constexpr const char* OBJECTIVE_EVENT_TYPE_KEYS[] = {"SuccessAudit", "FailureAudit", "Error",   "Information",
                                                     "Warning",      "ActivityTracing", "Critical", "Verbose"};
// Paired by index with the log labels: index 3 is stored as "DirectoryService" but shown as
// "Active Directory Service". Reordering one table without the other would show switches under the
// wrong names.
constexpr const char* OBJECTIVE_LOG_KEYS[] = {"Security",       "System",    "Application",   "DirectoryService",
                                              "DNSServer",      "DFSReplication", "LegacyFRS", "CustomEventLog"};

// Tests each bit in table order and gives every set one its own line. With the event-type labels,
// flags 0x18 give "Success<br>Failure<br>"; zero gives an empty cell, and the labels go out
// unescaped since they are fixed text.
std::string objectiveBitLines(std::int32_t flags, const ObjectiveBitLabel (&labels)[8]) {
  std::string lines;
  for (const ObjectiveBitLabel& entry : labels) {
    if ((flags & entry.bit) != 0) lines += std::string(entry.label) + "<br>";
  }
  return lines;
}

// The advanced counterpart of objectiveBitLines: it looks up "group.key" in the tree for each of
// the eight keys, for example "event_type.SuccessAudit".
std::string objectiveSwitchLines(const boost::property_tree::ptree& tree, const char* group, const char* const (&keys)[8],
                                 const ObjectiveBitLabel (&labels)[8]) {
  std::string lines;
  for (std::size_t i = 0; i < 8; ++i) {
    // Only the exact text "1" counts as on. This form of get has no default, so a key missing from
    // the tree throws instead of reading as off.
    if (tree.get<std::string>(std::string(group) + "." + keys[i]) == "1") lines += std::string(labels[i].label) + "<br>";
  }
  return lines;
}

// The shown name of the agent's criticality ("INFORMATION" for its short "INFO").
std::string objectiveCriticalityName(const std::string& level) {
  // The comparison is on exact text, so "0", an empty string and anything beyond "4" all end as
  // "CLEAR".
  if (level == "4") return "CRITICAL";
  if (level == "3") return "PRIORITY";
  if (level == "2") return "WARNING";
  if (level == "1") return "INFORMATION";
  return "CLEAR";
}

std::string objectiveMatchLabel(bool exclude) { return exclude ? "<b>Exclude: </b>" : "<b>Include: </b>"; }

// Foreign text for a cell: cut to the cell's width on a character boundary, then escaped (so no
// entity is cut in two).
std::string objectiveCellText(const std::string& text, std::size_t width) {
  return htmlEscape(std::string(cutUtf8(text, width)));
}

// An empty match yields an empty cell rather than a lone "Include:" label. Only the text is cut
// and escaped; the label is markup and its length does not count towards the width.
std::string objectiveLabelled(const std::string& text, bool exclude, std::size_t width) {
  return text.empty() ? std::string() : objectiveMatchLabel(exclude) + objectiveCellText(text, width);
}

// The non-empty entries of a list of an advanced objective, escaped.
std::vector<std::string> objectiveListEntries(const boost::property_tree::ptree& tree, const std::string& path) {
  std::vector<std::string> entries;
  // get_child throws when the path is absent, so a list must exist in the tree even if it has no
  // entries. The children's own keys are ignored and their order is kept.
  for (const auto& child : tree.get_child(path)) {
    if (!child.second.data().empty()) entries.push_back(htmlEscape(child.second.data()));
  }
  return entries;
}

// Uses the still empty text as the sign that no separator is due yet, which works because
// objectiveListEntries never passes on an empty entry. The entries "4624" and "4625" become "4624,
// 4625".
std::string objectiveJoined(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) text += (text.empty() ? "" : ", ") + entry;
  return text;
}

// Expects the list's entries under "data" and its switch under "exclude" below the given name. The
// switch is read only when there is something to show, so a list without entries needs no
// "exclude" value here.
std::string objectiveAdvLabelled(const boost::property_tree::ptree& tree, const std::string& list) {
  const std::string joined = objectiveJoined(objectiveListEntries(tree, list + ".data"));
  if (joined.empty()) return {};
  return objectiveMatchLabel(tree.get<bool>(list + ".exclude")) + joined;
}

// Lists the first events one to a line and closes with the total of all non-empty ones. Twelve
// events give ten lines and then "... Total 12 Events"; exactly ten give no dots, and a single one
// gets the singular "Event".
std::string objectiveHighLevelEvents(const boost::property_tree::ptree& tree) {
  const std::vector<std::string> events = objectiveListEntries(tree, "events");
  if (events.empty()) return {};
  std::string text;
  for (std::size_t i = 0; i < events.size() && i < OBJECTIVE_EVENTS_SHOWN; ++i) text += events[i] + ", <br>";
  const std::string count = std::to_string(events.size());
  if (events.size() == 1) return text + "<b> Total " + count + " Event</b>";
  if (events.size() <= OBJECTIVE_EVENTS_SHOWN) return text + "<b> Total " + count + " Events</b>";
  return text + "<b> ... Total " + count + " Events</b>";
}

// The name says which row or form the button belongs to and the value says what to do.
// handleObjectivePost reads both from the pressed button and picks the action by the value, so
// changing a value here means changing it there too.
std::shared_ptr<Button> objectiveButton(const std::string& name, const std::string& value, bool disabled) {
  auto button = std::make_shared<Button>(Button::SUBMIT, name);
  button->setValue(value);
  button->setDisabled(disabled);
  return button;
}

// The entry's number in its row name: the text after the prefix read as a decimal number; 0 when
// the name is shorter than the prefix or no number follows.
std::int32_t objectiveRowNumber(const std::string& rowName, std::size_t prefixLength) {
  // Only the prefix's length is used, so the caller must pass the length of the section name the
  // row was built from. With a prefix of 9 characters, the number is read from the tenth character
  // on.
  return rowName.size() > prefixLength ? leadingNumber(rowName.substr(prefixLength)) : 0;
}

// One stored objective of either kind, read and written through the reader.
class ObjectiveSlot {
 public:
  // Keeps a reference to the reader, which must outlive the slot. The kind is fixed here and
  // decides which of the two members below is filled and written back.
  ObjectiveSlot(Core& core, bool advanced) : core_(core), advanced_(advanced) {}
  // False when the entry cannot be read.
  bool read(int number) {
    // Both branches start from an empty entry, so nothing of an earlier read can remain in the
    // slot when it is used again.
    if (advanced_) {
      tree_.clear();
      return core_.ReadAdvObjective(number, tree_) == 0;
    }
    record_ = ObjectiveRecord();
    return core_.ReadObjective(number, record_, false) == 0;
  }
  // Stores whatever the last read left in the slot, under a number that may differ from the one it
  // was read from; moveObjective exchanges two entries this way. A read must have succeeded first,
  // or an empty entry would be written.
  void write(int number) {
    if (advanced_) {
      core_.WriteAdvObjective(number, tree_);
    } else {
      core_.WriteObjective(number, record_);
    }
  }

 private:
  Core& core_;
  bool advanced_;
  ObjectiveRecord record_;
  boost::property_tree::ptree tree_;
};

}  // namespace

// The advanced mode needs both settings to be non-zero; with either at zero the page works on the
// classic objectives.
bool WindowsVelunAgentWebSite::advancedAuditing() const {
  return settings().getDWORD(SECTION_CONFIG, KEY_ADVANCED_AUDIT) != 0 && settings().getDWORD(SECTION_CONFIG, KEY_AUDIT) != 0;
}

// When the reader has a classification loaded, its answer is final, even if it is no. The built-in
// names are consulted only without a service, a reader or a classification, so the page can still
// judge a name then.
bool WindowsVelunAgentWebSite::isObjectiveCategory(const std::string& name) const {
  const Core* core = getService() != nullptr ? getService()->getCore() : nullptr;
  if (core != nullptr && core->Classification() != nullptr) return core->Classification()->category(name) != nullptr;
  for (const char* category : OBJECTIVE_CATEGORY_NAMES) {
    if (name == category) return true;
  }
  return false;
}

// Renders one table row and registers its Delete and Modify buttons in the form. The entry is
// passed untyped: it must point to a property tree when advanced is true and to an ObjectiveRecord
// otherwise, since the casts below rely on that flag alone.
std::string WindowsVelunAgentWebSite::objectiveRow(Form& form, const std::string& section, int number, bool first,
                                                   bool last, const void* entry, bool advanced) {
  PageTemplate row(webTemplate("templates/windows/objective_row.html"));
  const std::string rowName = section + std::to_string(number);
  // The row name doubles as the settings key, so the read-only state and the source shown are
  // those of this one entry. A read-only entry keeps its buttons, but they are disabled.
  const bool readOnly = settings().isKeyReadOnly(section, rowName);
  row.set("Objective_GPO", statusSpan(settings().getKeySource(section, rowName), false), PageTemplate::ONE_SHOT);
  // Both buttons carry the row's name and differ only in their value, which is why the value has
  // to be posted along with the name.
  for (const char* action : {"Delete", "Modify"}) {
    auto button = objectiveButton(rowName, action, readOnly);
    row.set(action, button->render(), PageTemplate::ONE_SHOT);
    form.fields.push_back(button);
  }
  // Moving is posted under the row's name; the form gives the value to the row's registered
  // buttons, so these two are not registered themselves.
  row.set("Up", first ? std::string() : objectiveButton(rowName, "Up", readOnly)->render(), PageTemplate::ONE_SHOT);
  row.set("Down", last ? std::string() : objectiveButton(rowName, "Down", readOnly)->render(),
          PageTemplate::ONE_SHOT);
  if (advanced) {
    const auto& tree = *static_cast<const boost::property_tree::ptree*>(entry);
    row.set("Criticality", objectiveCriticalityName(tree.get<std::string>("criticality.velun_alert_level")),
            PageTemplate::ONE_SHOT);
    row.set("HihgLevleEvent", objectiveHighLevelEvents(tree), PageTemplate::ONE_SHOT);
    const std::string ids = objectiveJoined(objectiveListEntries(tree, "event_id_match.data"));
    std::string idCell;
    if (!ids.empty()) {
      idCell = objectiveMatchLabel(tree.get<bool>("event_id_match.exclude"));
      // The marker is put between the Include/Exclude label and the ids; an invalid list is still
      // shown in full so that the operator can see what to correct.
      if (!isEventIdListValid(ids)) idCell += "<font color=\"red\"><b>INVALID EVENT ID: </b></font>";
      idCell += ids;
    }
    row.set("EventIDMatch", idCell, PageTemplate::ONE_SHOT);
    row.set("UserMatch", objectiveAdvLabelled(tree, "user_match"), PageTemplate::ONE_SHOT);
    const std::string general = tree.get<std::string>("general_match.data");
    // The general match is a single text, not a list, so it is labelled and escaped here instead
    // of through objectiveAdvLabelled.
    row.set("GeneralMatch", general.empty() ? std::string() : objectiveMatchLabel(tree.get<bool>("general_match.exclude")) + htmlEscape(general),
            PageTemplate::ONE_SHOT);
    row.set("SourceMatch", objectiveAdvLabelled(tree, "source_match"), PageTemplate::ONE_SHOT);
    row.set("Return", objectiveSwitchLines(tree, "event_type", OBJECTIVE_EVENT_TYPE_KEYS, OBJECTIVE_EVENT_TYPE_LABELS),
            PageTemplate::ONE_SHOT);
    row.set("EventSrc", objectiveSwitchLines(tree, "log_type", OBJECTIVE_LOG_KEYS, OBJECTIVE_LOG_LABELS),
            PageTemplate::ONE_SHOT);
    return row.render();
  }
  const auto& record = *static_cast<const ObjectiveRecord*>(entry);
  // The stored text is turned into a number and back so that it matches the exact comparisons of
  // objectiveCriticalityName; text without a leading number becomes "0" and shows as "CLEAR".
  row.set("Criticality", objectiveCriticalityName(std::to_string(leadingNumber(record.criticality[CriticalitySet::VELUN]))),
          PageTemplate::ONE_SHOT);
  row.set("EventIDIncExc", record.eventIdExclude != 0 ? "Exclude" : "Include", PageTemplate::ONE_SHOT);
  std::string idCell;
  if (!record.eventIdMatch.empty()) {
    const char first = record.eventIdMatch.front();
    // One field holds either event ids or the name of an event category, and the first character
    // tells which. "4624,4625" starts with a digit and is checked as an id list; text starting
    // with a letter is looked up as a category.
    const bool idList = first == '*' || first == '-' || first == '[' || (first >= '0' && first <= '9');
    if (idList && !isEventIdListValid(eventIdList(record.eventIdMatch))) {
      idCell = "<font color=\"red\"><b>INVALID EVENT ID: </b></font>";
    } else if (!idList && !isObjectiveCategory(record.eventIdMatch)) {
      idCell = "<font color=\"red\"><b>INVALID EVENT: </b></font>";
    }
    // The stored text follows the marker, if there is one, so an invalid entry stays readable.
    // Include or exclude is not repeated here, as the classic table has its own column for it.
    idCell += objectiveCellText(record.eventIdMatch, OBJECTIVE_SHORT_CELL);
  }
  row.set("EventIDMatch", idCell, PageTemplate::ONE_SHOT);
  row.set("UserMatch", objectiveLabelled(record.userMatch, record.userExclude != 0, OBJECTIVE_SHORT_CELL),
          PageTemplate::ONE_SHOT);
  row.set("GeneralMatch", objectiveLabelled(record.generalMatch, record.generalExclude != 0, OBJECTIVE_LONG_CELL),
          PageTemplate::ONE_SHOT);
  row.set("SourceMatch", objectiveLabelled(record.sourceMatch, record.sourceExclude != 0, OBJECTIVE_LONG_CELL),
          PageTemplate::ONE_SHOT);
  row.set("Return", objectiveBitLines(record.eventTypeFlags, OBJECTIVE_EVENT_TYPE_LABELS), PageTemplate::ONE_SHOT);
  row.set("EventSrc", objectiveBitLines(record.logTypeFlags, OBJECTIVE_LOG_LABELS), PageTemplate::ONE_SHOT);
  return row.render();
}

// Fills the form with the page for one kind of objective. It first reads all entries, then renders
// the rows, then adds the policy rows and the page's own buttons. A null warnings pointer means
// the caller does not want the configuration warning.
Form& WindowsVelunAgentWebSite::buildObjectiveListOf(Form& form, bool advanced, std::vector<std::string>* warnings) {
  PageTemplate page(webTemplate("templates/windows/objectives_page.html"));
  form.name = "Objective";
  form.action = "/objective";
  // Serves both as the settings section and as the prefix of the row names, so entry 3 is named by
  // the section followed by "3".
  const std::string section = advanced ? SECTION_ADV_OBJECTIVE : SECTION_OBJECTIVE;
  auto add = objectiveButton(advanced ? "ui_Adv_add_objectives" : "ui_add_objectives",
                             advanced ? "Add Advanced Policy" : "Add Audit Policy", false);
  auto count = std::make_shared<HiddenField>("objective_count");
  page.set("AuditingMode", advanced ? "Advanced Auditing" : "Basic Auditing", PageTemplate::PERSISTENT);
  page.set("EventColumn", advanced ? "High Level Event" : "Event ID Include/Exclude", PageTemplate::PERSISTENT);

  // Every entry stored is listed under the number it is stored with, past any gap (as the reader
  // loads them); an entry that cannot be read is left out of the list, and the reader says why.
  // Each is read before a row is made, so the last row knows it has no "Down".
  Core& core = objectiveReader(getService());
  // Element i of numbers belongs to element i of records or of trees, whichever the mode fills. An
  // entry is added to both lists only after it was read, so skipping an unreadable one keeps them
  // aligned.
  std::vector<int> numbers;
  std::vector<std::unique_ptr<ObjectiveRecord>> records;
  std::vector<boost::property_tree::ptree> trees;
  for (const int n : core.StoredNumbers(section, advanced ? SECTION_ADV_OBJECTIVE : KEY_OBJECTIVE)) {
    if (advanced) {
      boost::property_tree::ptree tree;
      if (core.ReadAdvObjective(n, tree) != 0) continue;
      trees.push_back(std::move(tree));
    } else {
      auto record = std::make_unique<ObjectiveRecord>();
      if (core.ReadObjective(n, *record, false) != 0) continue;
      records.push_back(std::move(record));
    }
    numbers.push_back(n);
  }
  const std::size_t rows = numbers.size();
  std::string list;
  for (std::size_t i = 0; i < rows; ++i) {
    // The addresses are taken after the reading loop has ended; taken earlier, they could dangle
    // once the vector of trees grew and moved its elements.
    const void* entry = advanced ? static_cast<const void*>(&trees[i]) : records[i].get();
    // First and last go by position in the list, not by number. With the numbers 1, 2 and 5, entry
    // 5 is the last row and has no "Down", and the count set below is 5, not 3.
    list += objectiveRow(form, section, numbers[i], i == 0, i + 1 == rows, entry, advanced);
    // The add button follows the read-only state of the last listed entry.
    add->setDisabled(settings().isKeyReadOnly(section, section + std::to_string(numbers[i])));
  }
  if (rows == 0) {
    list = advanced ? "<tr><td colspan='8'>There are no current audit policies active.</td></tr>"
                    : "<br>There are no current audit policies active.<br><br>";
  }
  // The number of the last row listed: an add writes past it, and its row has no "Down".
  count->setValue(std::to_string(rows == 0 ? 0 : numbers.back()));
  page.set("OBJECTIVES", list, PageTemplate::PERSISTENT);

  std::string famRows;
  std::string ramRows;
  page.set("FAM_OBJECTIVES", famPolicyRows(famRows, form), PageTemplate::PERSISTENT);
  page.set("RAM_OBJECTIVES", ramPolicyRows(ramRows, form), PageTemplate::PERSISTENT);
  // The warning is raised only if there is at least one file or registry policy to be affected and
  // the automatic setting is off.
  if (warnings != nullptr && (famPoliciesPresent() || ramPoliciesPresent()) &&
      settings().getDWORD(SECTION_CONFIG, KEY_FILE_AUDIT) == 0) {
    warnings->push_back("\"Allow Velun to automatically set FAM/RAM\" is not set in 'General Configuration'. "
                        "Velun may not capture FAM/RAM events");
  }
  page.set("GPODescription", policyDescription(), PageTemplate::PERSISTENT);
  form.fields.push_back(add);
  form.fields.push_back(objectiveButton("ui_add_FAM", "Add FAM Policy", false));
  form.fields.push_back(objectiveButton("ui_add_RAM", "Add RAM Policy", false));
  form.fields.push_back(count);
  form.setTemplate(page);
  return form;
}

Form& WindowsVelunAgentWebSite::buildObjectiveList(Form& form) { return buildObjectiveListOf(form, false, nullptr); }

Form& WindowsVelunAgentWebSite::buildAdvObjectiveList(Form& form) { return buildObjectiveListOf(form, true, nullptr); }

// Deletes one entry and closes the gap it leaves. The kind selects the section, and only "Audit"
// uses the one passed in. On failure it returns false with the reason in error, before any setting
// has been changed here.
bool WindowsVelunAgentWebSite::removeObjectiveFrom(const std::string& auditSection, const std::string& rowName,
                                                   const std::string& kind, std::string& error) {
  std::string section;
  if (kind == "Audit") section = auditSection;
  if (kind == "FAM") section = SECTION_FAM;
  if (kind == "RAM") section = SECTION_RAM;
  const std::int32_t n = objectiveRowNumber(rowName, section.size());
  // An unknown kind leaves the section empty and is reported as index 0. Entries are numbered from
  // 1, so zero or less is never a valid row.
  if (section.empty() || n <= 0) {
    error = "Invalid policy index " + std::to_string(section.empty() ? 0 : n);
    return false;
  }
  // File and registry policies are first taken back through the reader. If that fails, the stored
  // entry stays, so the policy remains listed and the deletion can be tried again.
  if (kind != "Audit" && !objectiveReader(getService()).RemoveFRAMPolicy(n, std::string(), kind == "RAM")) {
    error = "Cannot remove audit policy from : " + rowName;
    return false;
  }
  // The operator's removal writes the family back from 1 without a gap, in its order, every
  // entry stored moving (one the reader leaves out too), so that a reader stopping at the first
  // missing number still reads them all.
  settings().unsetKey(section, section + std::to_string(n));
  // next is the number the following entry should have. With 1, 2, 3 and 5 stored and 2 deleted,
  // entry 1 stays, 3 becomes 2 and 5 becomes 3. This needs the numbers in ascending order, so that
  // the target has already been vacated and no entry is overwritten.
  int next = 1;
  for (const int number : objectiveReader(getService()).StoredNumbers(section, section)) {
    if (number != next) {
      const std::string from = section + std::to_string(number);
      const auto value = settings().getOptionalString(section, from);
      // Skipping without advancing next lets the following entry take this number, so a value that
      // cannot be fetched leaves no gap among the moved ones.
      if (!value) continue;
      settings().unsetKey(section, from);
      settings().setString(section, section + std::to_string(next), *value);
    }
    ++next;
  }
  return true;
}

bool WindowsVelunAgentWebSite::removeObjective(const std::string& rowName, const std::string& kind, std::string& error) {
  return removeObjectiveFrom(SECTION_OBJECTIVE, rowName, kind, error);
}

bool WindowsVelunAgentWebSite::removeAdvObjective(const std::string& rowName, const std::string& kind,
                                                  std::string& error) {
  return removeObjectiveFrom(SECTION_ADV_OBJECTIVE, rowName, kind, error);
}

// Shows the list or carries out a post. The mode is read once and used for both, and a post that
// ends in a redirect returns early, leaving the updated list to be built by the request that
// follows.
void WindowsVelunAgentWebSite::objectivePage(const request& req, reply& rep, SessionPtr session) {
  // The page's own warnings describe the stored state, so they are added when the page is shown;
  // warnings that a post or another page left for this showing stay.
  std::vector<std::string> warnings;
  if (settings().hasIgnoredLocalAuditPolicies()) {
    warnings.emplace_back("Local registry audit policies were found and ignored due to GPO audit policies");
  }
  checkServiceStatus();
  const bool advanced = advancedAuditing();
  VELUN_LOG("Main", info) << (advanced ? "Agent is using Advanced Auditing." : "Agent is using Basic Auditing");
  auto form = std::make_shared<Form>("Objective", "/objective");
  buildObjectiveListOf(*form, advanced, &warnings);
  // The handler may replace form with the one kept in the session. When it returns false, that
  // form is the one rendered below, with what the post loaded into it.
  if (req.method == request::POST && handleObjectivePost(req, rep, *session, form, advanced)) return;
  for (const std::string& warning : warnings) session->notifications().add(warning, NotificationArea::WARNING, false);
  session->setAttribute(Session::FORM, std::make_shared<Form>(*form));
  rep.content = renderPage(form->render(), session);
}

// Returns true when the reply is a redirect and nothing more is to be rendered, false when the
// page must be shown again. Past the session check, form refers to the stored form, whose
// registered buttons are those the operator saw.
bool WindowsVelunAgentWebSite::handleObjectivePost(const request& req, reply& rep, Session& session,
                                                   std::shared_ptr<Form>& form, bool advanced) {
  NotificationArea& notices = session.notifications();
  const auto stored = session.getShared<Form>(Session::FORM);
  if (!stored) {
    notices.addOnce(SESSION_INVALID, NotificationArea::WARNING);
    return false;
  }
  form = stored;
  // The counts are the list as it was shown, whatever the post says of its hidden fields.
  std::vector<std::pair<std::shared_ptr<Field>, std::string>> shownCounts;
  // A count field that the stored form does not have is simply passed over. The values are copied
  // before the load below can overwrite them.
  for (const char* name : {"objective_count", "objective_count_fam", "objective_count_ram"}) {
    if (auto field = form->getField(name)) shownCounts.emplace_back(field, field->getValue());
  }
  try {
    // The stored form can still hold the button of an earlier post; without the reset, a post that
    // names no button would repeat that action.
    form->pressedButton.reset();
    form->load(req);
    // The shown counts are put back before validation, so it is these values that are checked and
    // then kept in the session. If validation throws, the session's counts stay as they were.
    for (auto& [field, value] : shownCounts) field->setValue(value);
    form->validate();
  } catch (const ValidationException& error) {
    notices.addOnce(error.what(), NotificationArea::ERROR);
    return false;
  }
  for (const auto& [field, value] : shownCounts) session.setAttribute(field->name, value);
  if (!form->pressedButton) return false;
  const std::string name = form->pressedButton->name;
  const std::string value = form->pressedButton->getValue();

  if (value.rfind("Delete", 0) == 0) {
    // Only the three exact values are mapped. Any other text beginning with "Delete" becomes
    // "Unknown", for which removeObjectiveFrom finds no section and reports an error.
    const std::string kind = value == "Delete FAM" ? "FAM" : value == "Delete RAM" ? "RAM" : value == "Delete" ? "Audit" : "Unknown";
    std::string error;
    if (advanced ? removeAdvObjective(name, kind, error) : removeObjective(name, kind, error)) {
      setConfigurationStatus(true);
      VELUN_LOG("---", info) << kind << " Policy deleted successfully" << RESTART_TAIL;
      notices.add(kind + " Policy deleted successfully", NotificationArea::SUCCESS, false);
    } else {
      notices.add("Cannot delete " + kind + " policy : " + error, NotificationArea::ERROR, false);
    }
    // Success and failure both redirect, so reloading the resulting page does not post the
    // deletion again. The notice is held by the session and can be shown by the next request.
    rep.redirect("/objective");
    return true;
  }
  // Hands over to an edit form through the session: the button's value tells it which action was
  // chosen, and the retry mark starts as "false". It returns true so that callers can return its
  // result directly.
  const auto openForm = [&](const std::string& target) {
    session.setAttribute("Action", value);
    session.setAttribute("AddRetry", std::string("false"));
    rep.redirect(target);
    return true;
  };
  if (value.rfind("Modify", 0) == 0) {
    // The edit form learns which entry to open from this attribute, so it has to be set before the
    // redirect.
    session.setAttribute("objective_name", name);
    if (value == "Modify FAM") return openForm("/setfam");
    if (value == "Modify RAM") return openForm("/setram");
    return openForm(advanced ? "/setAdvObjective" : "/setobjective");
  }
  // The add button must fit the current mode. If the mode was switched after the page was shown,
  // the old button matches nothing here or below, and the page is shown again without an action.
  if ((!advanced && value == "Add Audit Policy") || (advanced && value == "Add Advanced Policy")) {
    return openForm(advanced ? "/setAdvObjective" : "/setobjective");
  }
  if (value == "Up" || value == "Down") {
    moveObjective(name, value == "Up", advanced, notices);
    rep.redirect("/objective");
    return true;
  }
  if (value == "Add FAM Policy") return openForm("/setfam");
  if (value == "Add RAM Policy") return openForm("/setram");
  return false;
}

// Exchanges the contents of two neighbouring entries; their numbers stay in place, so gaps remain
// as they are. With 1, 3 and 4 listed, moving 4 up writes its content under 3 and the content of 3
// under 4.
void WindowsVelunAgentWebSite::moveObjective(const std::string& rowName, bool up, bool advanced,
                                             NotificationArea& notices) {
  const std::size_t prefix = advanced ? SECTION_ADV_OBJECTIVE.size() : SECTION_OBJECTIVE.size();
  const std::string tail = rowName.size() > prefix ? rowName.substr(prefix) : std::string();
  const std::int32_t n = leadingNumber(tail);
  // The neighbour is the entry listed before (after) this one, whatever the numbers between.
  Core& core = objectiveReader(getService());
  std::vector<int> listed;
  for (const int number : core.StoredNumbers(advanced ? SECTION_ADV_OBJECTIVE : SECTION_OBJECTIVE,
                                             advanced ? SECTION_ADV_OBJECTIVE : KEY_OBJECTIVE)) {
    // Applies the same test as the page, so entries that cannot be read are not counted as
    // neighbours and the move matches the rows the operator sees.
    if (ObjectiveSlot(core, advanced).read(number)) listed.push_back(number);
  }
  const auto at = std::find(listed.begin(), listed.end(), n);
  if (at != listed.end() && up && at == listed.begin()) {
    notices.addOnce("Audit Policy is already on top", NotificationArea::WARNING);
    return;
  }
  if (at != listed.end() && !up && at + 1 == listed.end()) {
    notices.addOnce("Order cannot be changed for single active audit policy.", NotificationArea::WARNING);
    return;
  }
  // Zero marks a number that is not in the list and leads to the read-failure notice below. For a
  // listed one, the two returns above ensure that the element before or after it exists.
  const int other = at == listed.end() ? 0 : up ? *(at - 1) : *(at + 1);
  ObjectiveSlot moved(core, advanced);
  ObjectiveSlot neighbour(core, advanced);
  // Both entries must be in memory before the first write, because each write replaces the stored
  // copy of the other. If either read fails, nothing has been written yet.
  if (n <= 0 || other <= 0 || !moved.read(n) || !neighbour.read(other)) {
    notices.addOnce(up ? "ERROR: The audit policies could not be moved (read failure)."
                       : "ERROR: The audit policy could not be moved (read failure).",
                    NotificationArea::ERROR);
    return;
  }
  moved.write(other);
  neighbour.write(n);
  setConfigurationStatus(true);
  VELUN_LOG("---", info) << (advanced ? rowName : tail) << (up ? " moved up" : " moved down") << RESTART_TAIL;
}

}  // namespace Velun
