// Classic objectives in the settings: reading a stored value into a record and writing it back.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "eventlog/objectives/audit_entries.h"
#include "eventlog/objectives/core.h"
#include "eventlog/objectives/objective_record.h"
#include "platform/common/text_conversion.h"
#include "base/logging.h"
#include "settings/agent/windows_agent_configuration.h"

namespace Velun {

std::int32_t leadingNumber(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min<long long>(value * 10 + (text[i] - '0'), static_cast<long long>(INT_MAX) + 1);
  }
  if (negative) value = -value;
  return static_cast<std::int32_t>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

std::vector<std::string> splitStoredFields(const std::string& value) {
  std::vector<std::string> fields;
  std::size_t begin = 0;
  while (true) {
    const std::size_t tab = value.find('\t', begin);
    fields.push_back(value.substr(begin, tab == std::string::npos ? std::string::npos : tab - begin));
    if (tab == std::string::npos) break;
    begin = tab + 1;
  }
  return fields;
}

namespace {

// The stored fields in an operator's words, numbered from 1 in the texts.
constexpr const char* kObjectiveFieldNames[12] = {
    "criticality", "event types",      "log types", "event IDs",    "search term", "users mode",
    "users",       "event IDs mode",   "search term mode", "sources", "sources mode", "search term kind"};

}  // namespace

std::string objectiveFieldLabel(std::size_t index) {
  return "field " + std::to_string(index + 1) + " (" + kObjectiveFieldNames[index] + ")";
}

namespace {

// A field quoted in a reason: the line shows the whole value after it.
std::string objectiveQuotedField(const std::string& field) {
  constexpr std::size_t limit = 64;
  const std::string_view cut = cutUtf8(field, limit);
  return "\"" + std::string(cut) + (cut.size() < field.size() ? "...\"" : "\"");
}

// The mode fields (users, event IDs, search term, sources, kind) and the list fields (event IDs,
// users, sources).
constexpr std::size_t kModeFields[] = {5, 7, 8, 10, 11};
constexpr std::size_t kListFields[] = {3, 6, 9};

// What only a list or a search term holds: a wildcard or a list separator. A mode field holding
// it has taken the place of the field after it.
bool holdsListText(const std::string& field) { return field.find_first_of("*,") != std::string::npos; }

bool allDigits(const std::string& field) {
  return !field.empty() && field.find_first_not_of("0123456789") == std::string::npos;
}

// Whether the fields read as an objective once an empty field is put back at `missing`: the
// event and log types numbers, every mode field a mode, and no list field a bare 0 or 1 (the
// mode that followed it).
bool readsWithFieldAt(std::vector<std::string> fields, std::size_t missing) {
  fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(missing), std::string());
  fields.resize(12);
  if (!allDigits(fields[1]) || !allDigits(fields[2])) return false;
  for (const std::size_t mode : kModeFields) {
    if (holdsListText(fields[mode])) return false;
  }
  for (const std::size_t list : kListFields) {
    if (fields[list] == "0" || fields[list] == "1") return false;
  }
  return true;
}

// The line's reason when a mode field holds a list's or a term's text: the fields have shifted.
// Only a value of eleven fields can lack one; it names the fields whose absence explains the rest.
// A value with all twelve lacks none: its mode fields read as they read, and the load says so.
std::string shiftProblemOf(const std::vector<std::string>& fields) {
  if (fields.size() != 11) return {};
  const auto shifted = std::find_if(std::begin(kModeFields), std::end(kModeFields), [&fields](std::size_t mode) {
    return mode < fields.size() && holdsListText(fields[mode]);
  });
  if (shifted == std::end(kModeFields)) return {};
  std::string problem = objectiveFieldLabel(*shifted) + " holds " + objectiveQuotedField(fields[*shifted]) +
                        ", which no mode holds: ";
  std::string missing;
  for (std::size_t at = 0; at <= *shifted; ++at) {
    if (!readsWithFieldAt(fields, at)) continue;
    missing += (missing.empty() ? "" : " or ") + objectiveFieldLabel(at);
  }
  if (missing.empty()) return problem + "a field before it is probably missing or out of place";
  return problem + missing + " is probably missing, and the fields after it have moved up one place";
}

}  // namespace

std::string objectiveValueProblem(const std::string& value, int result) {
  if (value.size() > OBJECTIVE_VALUE_LIMIT) {
    return "the value holds " + std::to_string(value.size()) + " bytes, more than the " +
           std::to_string(OBJECTIVE_VALUE_LIMIT) + " an objective is read up to";
  }
  const std::vector<std::string> fields = splitStoredFields(std::string(cutUtf8(value, OBJECTIVE_VALUE_LIMIT)));
  const std::size_t count = value.empty() ? 0 : fields.size();
  if (count != 11 && count != 12) {
    return value.empty() ? std::string("the value is empty")
                         : "the value holds " + std::to_string(count) + " tab-separated fields, not 11 or 12";
  }
  switch (result) {
    case OBJECTIVE_NO_EVENT_TYPES:
      return objectiveFieldLabel(1) + " " + objectiveQuotedField(fields[1]) + " selects no event type (0, or no number)";
    case OBJECTIVE_NO_EVENT_TYPE_BIT:
      return objectiveFieldLabel(1) + " " + objectiveQuotedField(fields[1]) + " holds none of the event type bits 1 to 128";
    case OBJECTIVE_NO_LOG_TYPES:
      return objectiveFieldLabel(2) + " " + objectiveQuotedField(fields[2]) + " selects no log type (0, or no number)";
    case OBJECTIVE_NO_LOG_TYPE_BIT:
      return objectiveFieldLabel(2) + " " + objectiveQuotedField(fields[2]) + " holds none of the log type bits 1 to 128";
    case OBJECTIVE_READ:
      break;
    default:
      return "the value cannot be read (" + std::to_string(result) + ")";
  }
  return {};
}

std::string objectiveShiftProblem(const std::string& value) {
  return shiftProblemOf(splitStoredFields(std::string(cutUtf8(value, OBJECTIVE_VALUE_LIMIT))));
}

std::string objectiveModeNotes(const std::string& value) {
  const std::vector<std::string> fields = splitStoredFields(std::string(cutUtf8(value, OBJECTIVE_VALUE_LIMIT)));
  std::string notes;
  for (const std::size_t mode : {5u, 7u, 8u, 10u, 11u}) {
    if (mode >= fields.size()) continue;
    const std::string& field = fields[mode];
    // The writer writes 0 or 1; 1 is also read in any case.
    if (field.empty() || field == "0" || field == "1") continue;
    if (!notes.empty()) notes += "; ";
    notes += objectiveFieldLabel(mode) + " holds " + objectiveQuotedField(field) + ", not 0 or 1: it is read as " +
             (mode == 11 ? "a wildcard term" : "include") + " (only 1 " + (mode == 11 ? "marks a regular expression" : "excludes") +
             "), and a field missing before it would shift the fields after it";
  }
  return notes;
}

}  // namespace Velun

namespace {

// The widths of the stored fields, in bytes kept; the writer's bound for the lists.
constexpr std::size_t kObjectiveFieldWidths[12] = {21, 3, 3, 255, 513, 9, 255, 9, 9, 255, 9, 9};

struct NamedBit {
  const char* name;
  std::int32_t bit;
};

constexpr NamedBit kEventTypeNames[] = {{"Success", 16}, {"Failure", 8},          {"Info", 2},      {"Warn", 1},
                                        {"Error", 4},    {"ActivityTracing", 128}, {"Critical", 32}, {"Verbose", 64}};
constexpr NamedBit kLogTypeShortNames[] = {{"Sec", 32}, {"Cus", 64}, {"Sys", 16}, {"App", 8},
                                           {"Dir", 4},  {"DNS", 2},  {"Rep", 1},  {"FRS", 128}};
constexpr NamedBit kLogTypeLongNames[] = {{"Security", 32},         {"Custom EventLog", 64}, {"System", 16},
                                          {"Application", 8},       {"Directory Service", 4}, {"DNS Server", 2},
                                          {"DFS Replication", 1},   {"File Replication Service", 128}};

std::string objectiveBitNames(std::int32_t flags, const NamedBit (&names)[8]) {
  std::string text;
  for (const NamedBit& entry : names) {
    if ((flags & entry.bit) == 0) continue;
    if (!text.empty()) text += ',';
    text += entry.name;
  }
  return text;
}

std::int32_t objectiveBitSum(const std::string& text, const NamedBit (&names)[8]) {
  std::int32_t sum = 0;
  for (const NamedBit& entry : names) {
    if (text.find(entry.name) != std::string::npos) sum += entry.bit;
  }
  return sum;
}

// A list field cut to its width at an item boundary, so no item is cut into another one.
std::string objectiveListField(const std::string& text, std::size_t width) {
  if (text.size() <= width) return text;
  const std::size_t comma = text.rfind(',', width);
  if (comma != std::string::npos) return text.substr(0, comma);
  return std::string(Velun::cutUtf8(text, width));
}

std::string objectiveFieldText(const std::string& text, std::size_t width) {
  return std::string(Velun::cutUtf8(text, width));
}

// Tabs separate the stored fields: one inside a field would shift every field after it.
std::string objectiveFieldWithoutTabs(std::string text) {
  std::replace(text.begin(), text.end(), '\t', ' ');
  return text;
}

std::size_t commaSeparatedCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
}

}  // namespace

int Core::ReadObjective(int number, Velun::ObjectiveRecord& record, bool applyFileAudit) {
  using namespace Velun;
  if (settings_ == nullptr) return OBJECTIVE_MALFORMED;
  const auto stored = settings_->getOptionalString(SECTION_OBJECTIVE, KEY_OBJECTIVE + std::to_string(number));
  if (!stored) return OBJECTIVE_MALFORMED;
  if (stored->size() > OBJECTIVE_VALUE_LIMIT) return OBJECTIVE_TOO_LONG;
  const std::string& value = *stored;
  if (value.empty()) return OBJECTIVE_MALFORMED;

  std::vector<std::string> fields = splitStoredFields(value);
  if (fields.size() != 11 && fields.size() != 12) {
    // The loader says so at WARNING once per start, with the key and the value; the pages read
    // the value at every view.
    VELUN_LOG("Main", debug) << "Invalid format of audit policy: incorrect number of tokens at Objective" << number;
    return OBJECTIVE_MALFORMED;
  }
  VELUN_LOG("Main", trace) << "scanResult = " << 0;
  if (fields.size() == 11) fields.emplace_back();
  // The lists (event IDs, users, sources) are read whole: an item cut off would change what the
  // objective matches without a word. The value's bound bounds them.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 3 && i != 6 && i != 9) fields[i] = objectiveFieldText(fields[i], kObjectiveFieldWidths[i]);
  }

  if (commaSeparatedCount(fields[0]) >= 6) record.criticality.parse(fields[0], "8");

  const auto mode = [](const std::string& field, std::string& text, std::int32_t& number, const char* on,
                       const char* off) {
    number = boost::algorithm::iequals(field, "1") ? 1 : 0;
    text = number != 0 ? on : off;
  };
  mode(fields[7], record.eventIdMatchMode, record.eventIdExclude, "Exclude", "Include");
  mode(fields[8], record.generalMatchMode, record.generalExclude, "Exclude", "Include");
  mode(fields[11], record.generalMatchKind, record.generalRegex, "Regex", "");
  mode(fields[5], record.userMatchMode, record.userExclude, "Exclude", "Include");
  mode(fields[10], record.sourceMatchMode, record.sourceExclude, "Exclude", "Include");

  record.eventTypeFlags = leadingNumber(fields[1]);
  if (record.eventTypeFlags == 0) return OBJECTIVE_NO_EVENT_TYPES;
  record.eventTypes = objectiveBitNames(record.eventTypeFlags, kEventTypeNames);
  if (record.eventTypes.empty()) return OBJECTIVE_NO_EVENT_TYPE_BIT;
  record.logTypeFlags = leadingNumber(fields[2]);
  if (record.logTypeFlags == 0) return OBJECTIVE_NO_LOG_TYPES;
  record.logTypes = objectiveBitNames(record.logTypeFlags, kLogTypeShortNames);
  if (record.logTypes.empty()) return OBJECTIVE_NO_LOG_TYPE_BIT;

  record.eventIdMatchText = fields[3];
  record.eventIdMatch = fields[3];
  for (std::size_t slot = 0; slot < OBJECTIVE_CATEGORY_NAMES.size(); ++slot) {
    const std::string& ids = CategoryIdText(slot);
    if (!ids.empty() && boost::algorithm::iequals(ids, fields[3])) {
      record.eventIdMatch = OBJECTIVE_CATEGORY_NAMES[slot];
      break;
    }
  }
  record.userMatch = fields[6];
  record.sourceMatch = (fields[9] == "0" || fields[9] == "1") ? "*" : fields[9];
  record.generalMatch = StripWildcards(fields[4]);

  if (applyFileAudit && settings_->getOptionalDWORD(SECTION_CONFIG, KEY_FILE_AUDIT).value_or(0) != 0 &&
      record.eventIdMatch.find("File_Events") != std::string::npos) {
    const bool registry = isRegistryObjectPath(record.generalMatch);
    if ((registry || GetDrivePathKind(record.generalMatch) != 0) && AcquireSecurityPrivilege()) {
      const AuditEntry entry = objectiveAuditEntry(registry ? AUDIT_OBJECT_REGISTRY : AUDIT_OBJECT_FILE);
      AddAuditEntry(toWide(record.generalMatch), entry.accessMask, entry.inheritFlags, entry.success, entry.failure,
                    entry.kind);
    }
  }
  return OBJECTIVE_READ;
}

int Core::WriteObjective(int number, Velun::ObjectiveRecord& record) {
  using namespace Velun;
  VELUN_LOG("Policy", info) << "Writing Objective Registry [" << number << "]";
  const CriticalitySet& c = record.criticality;
  std::string criticality = c[0] + "," + c[1] + "," + c[1] + "," + c[1] + "," + c[4] + "," + c[5] + ",0,0,0,0";
  std::int32_t logTypes = objectiveBitSum(record.logTypes, kLogTypeLongNames);
  if (logTypes == 0) logTypes = objectiveBitSum(record.logTypes, kLogTypeShortNames);
  if (record.sourceMatch.empty() || record.sourceMatch == "0" || record.sourceMatch == "1") record.sourceMatch = "*";
  const auto flag = [](const std::string& text, const char* word) {
    return text.find(word) != std::string::npos ? "1" : "0";
  };
  const std::string fields[12] = {
      objectiveFieldText(criticality, 21),
      std::to_string(objectiveBitSum(record.eventTypes, kEventTypeNames)),
      std::to_string(logTypes),
      record.eventIdMatch.empty() ? "*" : objectiveListField(record.eventIdMatch, 255),
      WrapWildcards(std::string(cutUtf8(record.generalMatch, 511))),
      flag(record.userMatchMode, "Exclude"),
      objectiveListField(record.userMatch, 255),
      flag(record.eventIdMatchMode, "Exclude"),
      flag(record.generalMatchMode, "Exclude"),
      objectiveListField(record.sourceMatch, 255),
      flag(record.sourceMatchMode, "Exclude"),
      flag(record.generalMatchKind, "Regex"),
  };
  std::string value;
  for (std::size_t i = 0; i < 12; ++i) {
    if (i > 0) value += '\t';
    value += objectiveFieldWithoutTabs(fields[i]);
  }
  if (settings_ == nullptr) return 0;
  settings_->setString(SECTION_OBJECTIVE, KEY_OBJECTIVE + std::to_string(number), value);
  settings_->saveChanges();
  return 0;
}
