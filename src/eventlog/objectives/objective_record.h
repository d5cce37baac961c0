// One stored classic objective as the loader and the objective pages see it, and the widths of
// its stored fields.
//
// The stored value (section "Objective", value "Objective<n>") is a line of 11 or 12 fields
// separated by tabs: criticality, event types, log types, event IDs, general term (between stars),
// user mode, users, event-ID mode, general mode, sources, source mode and, optionally, whether the
// general term is a regular expression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "settings/agent/criticality_set.h"

namespace Velun {

struct ObjectiveRecord {
  CriticalitySet criticality;
  std::string eventTypes;        // "Success,Failure,..." of the event-type bits
  std::string logTypes;          // "Sec,Cus,..." of the log-type bits
  std::string eventIdMatch;      // the category name, or the event-ID field as stored
  std::string userMatch;         // the users field as stored
  std::string generalMatch;      // without its stars, at most 512 bytes
  std::string sourceMatch;       // the sources field as stored ("*" for "0" or "1")
  std::string userMatchMode;     // "Include" or "Exclude"
  std::string eventIdMatchMode;  // "Include" or "Exclude"
  std::string generalMatchMode;  // "Include" or "Exclude"
  std::string generalMatchKind;  // "Regex" or empty
  std::string sourceMatchMode;   // "Include" or "Exclude"
  std::int32_t eventTypeFlags = 0;
  std::int32_t logTypeFlags = 0;
  std::int32_t userExclude = 0;
  std::int32_t eventIdExclude = 0;
  std::int32_t generalRegex = 0;
  std::int32_t generalExclude = 0;
  std::int32_t sourceExclude = 0;
  std::string eventIdMatchText;  // the event-ID field exactly as stored
};

// Results of reading a classic objective.
enum ObjectiveReadResult : int {
  OBJECTIVE_READ = 0,
  OBJECTIVE_MALFORMED = 2,  // missing, empty, not 11 or 12 fields, or a general term too long
  OBJECTIVE_NO_EVENT_TYPE_BIT = 8,
  OBJECTIVE_NO_EVENT_TYPES = 16,
  OBJECTIVE_NO_LOG_TYPE_BIT = 32,
  OBJECTIVE_NO_LOG_TYPES = 64,
  OBJECTIVE_TOO_LONG = 128,  // longer than OBJECTIVE_VALUE_LIMIT
};

// Results of reading an advanced objective.
enum AdvObjectiveReadResult : std::uint16_t {
  ADV_OBJECTIVE_READ = 0,
  ADV_OBJECTIVE_MISSING = 1,
  ADV_OBJECTIVE_EMPTY = 2,
  ADV_OBJECTIVE_KEY_MISSING = 8,
  ADV_OBJECTIVE_TOO_LONG = 16,
  ADV_OBJECTIVE_INVALID = 32,
};

// The longest stored value read: a bound on foreign values, far above the longest value the
// writer makes. A longer one is refused whole (its lists are never cut: a cut list matches
// other users or sources than the operator wrote).
inline constexpr std::size_t OBJECTIVE_VALUE_LIMIT = 65536;

// The decimal number at the start of a text as the C library's atoi reads it (blanks and a sign
// first; 0 without digits; saturated instead of overflowing).
std::int32_t leadingNumber(const std::string& text);

// What is wrong with a stored classic value, in words that name the field, for the line that
// says why the objective is left out; empty when nothing is. With OBJECTIVE_READ it checks the
// count of fields ReadObjective reads; any other result is described (a field that must be a
// number and is none shows a field before it missing).
std::string objectiveValueProblem(const std::string& value, int result);
// The same for a value of eleven fields that reads: a mode field holding what only a list or a
// search term holds ("*", ","), which a missing field before it moved there; names the field
// probably missing. Empty for a value of twelve fields, which can lack none.
std::string objectiveShiftProblem(const std::string& value);
// What the stored value holds that its reading takes otherwise than an operator may mean: each
// mode field (users, event IDs, search term, sources, kind) holding anything but 0, 1 or
// nothing, which is read as include (a kind, as a wildcard term), 1 alone excluding. Empty
// when there is nothing to say.
std::string objectiveModeNotes(const std::string& value);
// A field's name in an operator's words for a line about it: "field 4 (event IDs)".
std::string objectiveFieldLabel(std::size_t index);

// The fields of a stored value separated by tabs; neighbouring tabs give empty fields.
std::vector<std::string> splitStoredFields(const std::string& value);

}  // namespace Velun
