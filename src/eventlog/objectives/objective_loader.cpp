// Loading the objectives and access policies at every open, and writing the audit policy they
// need. One objective that cannot be used is left out with a WARNING naming its key, its value
// and what is wrong (a policy with an error); every number present is read, a gap before it or
// not: a key deleted by hand or by a tool hides none of the entries after it.
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/ptree.hpp>

#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "eventlog/objectives/access_policy_objects.h"
#include "eventlog/objectives/audit_entries.h"
#include "eventlog/objectives/core.h"
#include "eventlog/objectives/objective_record.h"
#include "platform/common/html.h"
#include "platform/common/text_conversion.h"
#include "base/logging.h"
#include "settings/agent/windows_agent_configuration.h"
#include "settings/store/key_name.h"
#include "settings/store/settings_tree.h"
#include "win/lsa.h"
#include "win/registry.h"

struct Core::LoadSwitches {
  bool audit = false;
  bool advanced = false;
  bool auditAll = false;
  bool fileAudit = false;
  bool applyFileAudit = false;
};

namespace {

constexpr std::int32_t kAuditBothOutcomes = Velun::EVENT_TYPE_SUCCESS_AUDIT | Velun::EVENT_TYPE_FAILURE_AUDIT;

// Joins the items with ",", every one of them: an item left out would change what the objective
// matches without a word (the stored objective's bound bounds the list).
std::string loaderJoinedItems(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += ',';
    joined += item;
  }
  return joined;
}

// A multi-string of one string is that string, as deployment tools write a text now and then; an
// empty one or a list of strings is no objective.
bool loaderOneString(std::optional<std::uint32_t> type, const std::string& value) {
  return type == win::REG_MULTI_SZ && !value.empty() && value.find('\0') == std::string::npos;
}

// The IDs of one token of a classic objective's event-ID field: "*", a category name, a number
// (what follows the digits is ignored) or "[first-last]".
std::vector<std::int32_t> loaderTokenIds(const std::string& token, const Velun::EventClassification* classification) {
  if (token == "*") return {Velun::ANY_EVENT_ID};
  std::string rest = token;
  if (!rest.empty() && rest.front() == '-') rest.erase(0, 1);
  if (rest.empty()) return {};
  if (classification != nullptr) {
    if (const Velun::ObjectiveCategory* category = classification->category(rest)) return category->ids;
  }
  const auto digitsAt = [&rest](std::size_t& at, std::uint64_t& value) {
    const std::size_t start = at;
    value = 0;
    while (at < rest.size() && rest[at] >= '0' && rest[at] <= '9') {
      value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(rest[at] - '0'), 0xFFFFFFFFull);
      ++at;
    }
    return at > start;
  };
  std::size_t at = 0;
  while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
  std::uint64_t first = 0;
  if (digitsAt(at, first)) return {static_cast<std::int32_t>(std::min<std::uint64_t>(first, 0x7FFFFFFF))};
  if (rest.front() != '[') return {};
  at = 1;
  std::uint64_t last = 0;
  if (!digitsAt(at, first) || at >= rest.size() || rest[at] != '-' || !digitsAt(++at, last)) return {};
  first = std::min<std::uint64_t>(first, 65535);
  last = std::min<std::uint64_t>(last, 65535);
  std::vector<std::int32_t> ids;
  for (std::uint64_t id = std::min(first, last); id <= std::max(first, last); ++id) ids.push_back(static_cast<std::int32_t>(id));
  return ids;
}

// One line per objective the agent cannot use, naming its key, its value and what is wrong; the
// value stays in the settings as it is. A reader loads the objectives once per start.
void loaderLeftOut(const std::string& section, const std::string& key, int number, const std::string& value,
                   const std::string& problem) {
  VELUN_LOG("Main", warning) << Velun::makeSettingsPath(section, key) << " : " << problem << "; objective " << number
                             << " is left out, the value \"" << Velun::loggedSettingValue(section, key, value)
                             << "\" is kept as it is";
}

// One line per objective that loads but holds what its reading takes otherwise than an operator
// may mean (a mode text that is neither 0 nor 1, an event-ID item that names nothing).
void loaderNoted(const std::string& section, const std::string& key, int number, const std::string& value,
                 const std::string& notes) {
  VELUN_LOG("Main", warning) << Velun::makeSettingsPath(section, key) << " : " << notes << "; objective " << number
                             << " is loaded as it reads, the value \"" << Velun::loggedSettingValue(section, key, value)
                             << "\" is kept as it is";
}

// An item of the event-ID field quoted in a line: cut, the line shows the whole value after it.
std::string loaderQuotedItem(const std::string& item) {
  constexpr std::size_t limit = 64;
  const std::string_view cut = Velun::cutUtf8(item, limit);
  return "\"" + std::string(cut) + (cut.size() < item.size() ? "...\"" : "\"");
}

// Why the event-ID items name nothing, with a hint when one is a category name in another case
// (names are matched with their case).
std::string loaderNamesNothing(const std::vector<std::string>& items, const Velun::EventClassification* classification) {
  std::string text;
  std::string hint;
  for (const std::string& item : items) {
    if (!text.empty()) text += ", ";
    text += loaderQuotedItem(item);
    if (classification == nullptr || !hint.empty()) continue;
    for (const auto& category : classification->categories()) {
      if (boost::algorithm::iequals(category.name, item) || boost::algorithm::iequals("-" + category.name, item)) {
        hint = " (a category name is written with its case: " + category.name + ")";
        break;
      }
    }
  }
  if (hint.empty()) hint = " (an event ID, [first-last], * or a category name such as Logon_Logoff)";
  return text + (items.size() == 1 ? " names" : " name") + " no event ID" + hint;
}

}  // namespace

std::vector<int> Core::StoredNumbers(const std::string& section, const std::string& prefix) const {
  std::vector<int> numbers;
  if (settings_ == nullptr || !settings_->hasSection(section)) return numbers;
  for (const auto& [number, key] : Velun::numberedKeys(settings_->getKeysWithPrefix(section, prefix), prefix)) {
    if (number > 0) numbers.push_back(static_cast<int>(number));
  }
  return numbers;
}

std::int32_t Core::LoadObjectives(bool applyFileAudit) {
  using namespace Velun;
  LoadSwitches switches;
  switches.applyFileAudit = applyFileAudit;
  const auto setting = [this](const std::string& key) {
    return settings_ == nullptr ? 0u : settings_->getOptionalDWORD(SECTION_CONFIG, key).value_or(0);
  };
  switches.audit = setting(KEY_AUDIT) == 1;
  switches.advanced = setting(KEY_ADVANCED_AUDIT) != 0;
  switches.fileAudit = setting(KEY_FILE_AUDIT) != 0;
  if (switches.audit) {
    switches.auditAll = setting(KEY_AUDIT_ALL) != 0;
    ResetAuditCategories();
    ClearAdvancedAuditPolicy();
  }

  const int fileCount = loadAccessPolicies(false, switches);
  const int registryCount = loadAccessPolicies(true, switches);

  int objectives = 0;
  const bool advanced = switches.advanced && switches.audit;
  const std::string& section = advanced ? SECTION_ADV_OBJECTIVE : SECTION_OBJECTIVE;
  const std::string& prefix = advanced ? SECTION_ADV_OBJECTIVE : KEY_OBJECTIVE;
  ObjectiveRecord record;
  for (const int number : StoredNumbers(section, prefix)) {
    ++objectives;
    if (advanced) {
      loadAdvancedObjective(number, switches);
    } else {
      loadClassicObjective(number, record, switches);
    }
  }
  if (switches.audit && !advanced) ApplyAuditPolicy();

  if (switches.fileAudit && switches.audit && fileCount + registryCount != 0) {
    if (switches.advanced) {
      EnableObjectAccessAuditing();
    } else {
      EnableObjectAccessCategory();
    }
  }
  if (switches.audit) {
    // Without advanced objectives the subcategories follow their classic categories.
    if (!advanced) followClassicCategories();
    CommitAdvancedAuditPolicy();
  }
  return objectives + fileCount + registryCount;
}

int Core::loadAccessPolicies(bool registry, const LoadSwitches& switches) {
  (void)switches;
  const char* kind = registry ? "RAM" : "FAM";
  std::unique_ptr<Velun::FAM_RAM_POLICY> policy;
  if (registry) {
    policy = std::make_unique<Velun::RAM_POLICY>();
  } else {
    policy = std::make_unique<Velun::FAM_POLICY>();
  }
  int count = 0;
  const std::string& section = registry ? Velun::SECTION_RAM : Velun::SECTION_FAM;
  for (const int number : StoredNumbers(section, section)) {
    std::string error;
    const boost::logic::tribool read =
        registry ? ReadRAMPolicy(number, *policy, error) : ReadFAMPolicy(number, *policy, error);
    if (!boost::logic::indeterminate(read) && !static_cast<bool>(read)) continue;
    ++count;
    if (boost::logic::indeterminate(read)) {
      VELUN_LOG("Main", error) << kind << ": ignoring policy : " << number << " : "
                               << (error.empty() ? "the value does not hold 13 fields" : error);
      continue;
    }
    if (!policy->ObjectExists(policy->objectValue, error)) {
      VELUN_LOG("Main", error) << kind << ": ignoring policy : " << number << " : "
                               << (registry ? std::string("Registry Key does not exist") : error);
      continue;
    }
    // Without the privilege no audit entry can be written or kept: the policy waits for an agent
    // that holds it rather than forward records nobody asked Windows for.
    if (!Velun::AcquireSecurityPrivilege()) {
      VELUN_LOG("Main", error) << kind << ": Cannot enable SE_SECURITY_NAME privilege for the audit policy " << number;
      continue;
    }
    error.clear();
    if (!ApplyFRAMPolicy(*policy, number, error)) {
      VELUN_LOG("Main", error) << kind << ": ignoring policy : " << number
                               << " : one or more parameters are invalid : " << error;
    }
  }
  return count;
}

bool Core::ApplyFRAMPolicy(const Velun::FAM_RAM_POLICY& policy, int number, std::string& error) {
  using namespace Velun;
  AuditEntry entry;
  if (!auditEntryOfPolicy(policy, entry, error)) return false;
  NodeArguments arguments;
  try {
    policy.criticality.toNumbers(arguments.criticalityLevels);
  } catch (const std::exception&) {
    error = "invalid criticality : " + policy.criticality.toString();
    return false;
  }
  const std::string general = "*" + policy.objectValue + "*";
  arguments.userText = policy.userSearchValue.c_str();
  arguments.userIsList = policy.userSearchValue != "*" ? 1 : 0;
  arguments.generalText = general.c_str();
  arguments.generalExclude = policy.generalSearchType == "Exclude" ? 1 : 0;
  arguments.eventIdExclude = policy.eventIdSearchType == "Exclude" ? 1 : 0;
  arguments.userExclude = policy.userSearchType == "Exclude" ? 1 : 0;
  arguments.eventTypeFlags = (entry.success ? EVENT_TYPE_SUCCESS_AUDIT : 0) | (entry.failure ? EVENT_TYPE_FAILURE_AUDIT : 0);
  arguments.logTypeFlags = LOG_TYPE_SECURITY;
  arguments.sourceText = "*";
  arguments.generalRegex = policy.generalSearchRegex == "1" ? 1 : 0;
  if (arguments.generalRegex != 0) arguments.generalPattern = policy.generalSearchPattern;
  arguments.objectiveNumber = number;
  arguments.extraGeneralText = policy.generalSearchValue;
  for (const auto& [first, last] : policy.eventIds) {
    arguments.bottom = first;
    arguments.top = last;
    AddToList(arguments);
  }
  if (settings_ != nullptr && settings_->getOptionalDWORD(SECTION_CONFIG, KEY_FILE_AUDIT).value_or(0) != 0) {
    AddAuditEntry(toWide(policy.objectValue), entry.accessMask, entry.inheritFlags, entry.success, entry.failure,
                  entry.kind);
  }
  return true;
}

bool Core::loadAdvancedObjective(int number, const LoadSwitches& switches) {
  (void)switches;
  using namespace Velun;
  boost::property_tree::ptree objective;
  if (ReadAdvObjective(number, objective) != ADV_OBJECTIVE_READ) return false;
  const std::string key = SECTION_ADV_OBJECTIVE + std::to_string(number);
  const auto leftOut = [&](const std::string& problem) {
    loaderLeftOut(SECTION_ADV_OBJECTIVE, key, number,
                  settings_ != nullptr ? settings_->getOptionalString(SECTION_ADV_OBJECTIVE, key).value_or("") : "",
                  problem);
  };
  NodeArguments arguments;
  arguments.objectiveNumber = number;
  arguments.userExclude = leadingNumber(objective.get<std::string>("user_match.exclude", "0"));
  arguments.eventIdExclude = leadingNumber(objective.get<std::string>("event_id_match.exclude", "0"));
  arguments.generalExclude = leadingNumber(objective.get<std::string>("general_match.exclude", "0"));
  arguments.generalRegex = leadingNumber(objective.get<std::string>("general_match_regex", "0"));
  arguments.sourceExclude = leadingNumber(objective.get<std::string>("source_match.exclude", "0"));
  CriticalitySet criticality;
  static const char* const levels[] = {"velun_alert_level",      "syslog3164_alert_level", "syslogAlt_alert_level",
                                       "syslog5424_alert_level", "cef_alert_level",        "leef_alert_level"};
  for (std::size_t i = 0; i < 6; ++i) criticality[i] = objective.get<std::string>(std::string("criticality.") + levels[i], "");
  try {
    criticality.toNumbers(arguments.criticalityLevels);
  } catch (const std::exception&) {
    leftOut("its criticality " + criticality.toString() + " is not valid");
    return false;
  }
  // A missing list is no list: get_child with a default would hand back a reference to that
  // default, a temporary gone before the loop runs.
  std::vector<std::string> events;
  if (const auto listed = objective.get_child_optional("events")) {
    for (const auto& child : *listed) {
      if (!child.second.data().empty()) events.push_back(child.second.data());
    }
  }
  static const std::pair<const char*, std::int32_t> eventTypes[] = {
      {"SuccessAudit", 16}, {"FailureAudit", 8}, {"Information", 2}, {"Warning", 1},
      {"Error", 4},         {"Critical", 32},    {"Verbose", 64},    {"ActivityTracing", 128}};
  static const std::pair<const char*, std::int32_t> logTypes[] = {
      {"Security", 32},        {"CustomEventLog", 64}, {"System", 16},         {"Application", 8},
      {"DirectoryService", 4}, {"DNSServer", 2},       {"DFSReplication", 1}, {"LegacyFRS", 128}};
  for (const auto& [key, bit] : eventTypes) {
    if (objective.get<std::string>(std::string("event_type.") + key, "0") == "1") arguments.eventTypeFlags |= bit;
  }
  for (const auto& [key, bit] : logTypes) {
    if (objective.get<std::string>(std::string("log_type.") + key, "0") == "1") arguments.logTypeFlags |= bit;
  }
  if (arguments.eventTypeFlags == 0) arguments.eventTypeFlags = 255;
  if (arguments.logTypeFlags == 0) arguments.logTypeFlags = 255;

  const std::string term = objective.get<std::string>("general_match.data", "");
  const std::string general =
      arguments.generalRegex != 0 ? (term.empty() ? ".*" : term) : (term.empty() ? "*" : "*" + term + "*");
  if (arguments.generalRegex != 0) {
    std::string error;
    arguments.generalPattern = ObjectiveRegex::compile(general, error);
    if (!arguments.generalPattern) {
      leftOut("the search term \"" + general + "\" is no regular expression: " + error);
      return false;
    }
  }
  const auto values = [&objective](const char* list, bool escape) {
    std::vector<std::string> items;
    const auto listed = objective.get_child_optional(std::string(list) + ".data");
    if (!listed) return items;
    for (const auto& child : *listed) {
      if (!child.second.data().empty()) items.push_back(escape ? htmlEscape(child.second.data()) : child.second.data());
    }
    return items;
  };
  std::string source = loaderJoinedItems(values("source_match", true));
  if (source.empty()) source = "*";
  std::string user = loaderJoinedItems(values("user_match", false));
  if (user.empty()) user = "*";
  arguments.userIsList = user.find(',') != std::string::npos ? 1 : 0;
  arguments.userText = user.c_str();
  arguments.generalText = general.c_str();
  arguments.sourceText = source.c_str();
  const bool usb = std::find(events.begin(), events.end(), "Velun USB") != events.end();
  for (const std::string& id : values("event_id_match", false)) {
    if (id == "*") {
      arguments.bottom = usb ? 4230 : ANY_EVENT_ID;
      arguments.top = usb ? 4231 : 0;
    } else {
      arguments.bottom = arguments.top = leadingNumber(id) & 0xFFFF;
    }
    AddToList(arguments);
  }
  ApplyAdvancedAuditPolicy(objective);
  return true;
}

bool Core::loadClassicObjective(int number, Velun::ObjectiveRecord& record, const LoadSwitches& switches) {
  using namespace Velun;
  const std::string key = KEY_OBJECTIVE + std::to_string(number);
  const std::string value = settings_ != nullptr ? settings_->getOptionalString(SECTION_OBJECTIVE, key).value_or("") : "";
  const auto leftOut = [&](const std::string& problem) { loaderLeftOut(SECTION_OBJECTIVE, key, number, value, problem); };
  // A value of another registry type (a list of strings, bytes) is named by its type.
  const auto foreign = settings_ != nullptr ? settings_->getForeignForm(SECTION_OBJECTIVE, key) : std::nullopt;
  if (foreign && !loaderOneString(settings_->getForeignType(SECTION_OBJECTIVE, key), value)) {
    leftOut(*foreign);
    return false;
  }
  // A field missing in the middle shifts the rest: the count of fields, or a field that must be
  // a number (ReadObjective's results), shows it.
  if (const std::string problem = objectiveValueProblem(value, OBJECTIVE_READ); !problem.empty()) {
    leftOut(problem);
    return false;
  }
  const int result = ReadObjective(number, record, switches.applyFileAudit);
  if (result != OBJECTIVE_READ) {
    leftOut(objectiveValueProblem(value, result));
    return false;
  }
  // Modes that read as include would match what the operator never meant: none of the fields
  // after the gap holds what it should.
  if (const std::string problem = objectiveShiftProblem(value); !problem.empty()) {
    leftOut(problem);
    return false;
  }
  NodeArguments arguments;
  arguments.objectiveNumber = number;
  try {
    record.criticality.toNumbers(arguments.criticalityLevels);
  } catch (const std::exception&) {
    leftOut("its criticality " + record.criticality.toString() + " is not valid");
    return false;
  }
  arguments.eventTypeFlags = record.eventTypeFlags != 0 ? record.eventTypeFlags : 255;
  arguments.logTypeFlags = record.logTypeFlags != 0 ? record.logTypeFlags : 255;
  arguments.generalExclude = record.generalExclude;
  arguments.eventIdExclude = record.eventIdExclude;
  arguments.userExclude = record.userExclude;
  arguments.sourceExclude = record.sourceExclude;
  arguments.generalRegex = record.generalRegex;
  const std::string& term = record.generalMatch;
  const std::string general =
      record.generalRegex != 0 ? (term.empty() ? ".*" : term) : (term.empty() ? "*" : "*" + term + "*");
  if (record.generalRegex != 0) {
    std::string error;
    arguments.generalPattern = ObjectiveRegex::compile(general, error);
    if (!arguments.generalPattern) {
      leftOut("the search term \"" + general + "\" is no regular expression: " + error);
      return false;
    }
  }
  const std::string source = record.sourceMatch.empty() ? "*" : record.sourceMatch;
  const std::string user = record.userMatch;
  arguments.userIsList = user.find(',') != std::string::npos ? 1 : 0;
  arguments.userText = user.c_str();
  arguments.generalText = general.c_str();
  arguments.sourceText = source.c_str();

  const bool auditSecurity = switches.audit && (arguments.logTypeFlags & LOG_TYPE_SECURITY) != 0;
  const std::int32_t auditBits =
      (arguments.eventTypeFlags & kAuditBothOutcomes) != 0 ? arguments.eventTypeFlags : kAuditBothOutcomes;
  bool anyEvent = false;
  std::set<std::int32_t> ids;
  // The items that give no event ID: a name in another case, a typing error, only IDs above 65535.
  std::vector<std::string> nothing;
  std::size_t begin = 0;
  const std::string& field = record.eventIdMatchText;
  while (begin <= field.size()) {
    std::size_t comma = field.find(',', begin);
    if (comma == std::string::npos) comma = field.size();
    const std::string token(cutUtf8(std::string_view(field).substr(begin, comma - begin), 255));
    begin = comma + 1;
    bool named = false;
    for (const std::int32_t id : loaderTokenIds(token, Classification())) {
      if (id >= 65536) continue;
      named = true;
      if (auditSecurity && (id != ANY_EVENT_ID || switches.auditAll)) SetAuditCategoriesForEvent(id, auditBits);
      if (id == ANY_EVENT_ID) {
        anyEvent = true;
        break;
      }
      ids.insert(id);
    }
    // An empty item (",," or a trailing comma) is no mistake; the field as a whole may be.
    if (!named && !(token.empty() || token == "-")) nothing.push_back(token);
  }
  std::string notes = objectiveModeNotes(value);
  if (!anyEvent && ids.empty()) {
    // It would match no record: an operator must hear why it collects nothing.
    std::string problem = objectiveFieldLabel(3) + " " +
                          (nothing.empty() ? std::string("is empty and names no event ID")
                                           : loaderNamesNothing(nothing, Classification()));
    if (!notes.empty()) problem += "; " + notes;
    leftOut(problem);
    return false;
  }
  if (!nothing.empty()) {
    if (!notes.empty()) notes += "; ";
    notes += objectiveFieldLabel(3) + ": " + loaderNamesNothing(nothing, Classification()) + ", the other items load";
  }
  if (!notes.empty()) loaderNoted(SECTION_OBJECTIVE, key, number, value, notes);
  if (anyEvent) {
    arguments.bottom = arguments.top = ANY_EVENT_ID;
    AddToList(arguments);
    return true;
  }
  // One node per run of consecutive IDs.
  for (auto it = ids.begin(); it != ids.end();) {
    arguments.bottom = *it;
    arguments.top = *it;
    for (++it; it != ids.end() && *it == arguments.top + 1; ++it) arguments.top = *it;
    AddToList(arguments);
  }
  return true;
}
