// The agent's own log records as the service keeps and forwards them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/logging.h"

namespace Velun {

// One log record as the agent log sink hands it to the service.
struct AgentLogRecord {
  std::string_view channel;
  Severity severity = Severity::info;
  std::string_view message;
  // The record's local time in the date-time library's simple form ("2026-Dec-13 14:27:23.5").
  std::string timeText;
  // The whole formatted line.
  std::string_view text;
  // Logged with VELUN_LOG_UNFORWARDED: never forwarded as an agent event.
  bool unforwarded = false;
};

// One kept record: for the agent log page and the repetition counts.
struct AgentLogEntry {
  std::string message;
  // Upper case: "TRACE" ... "FATAL".
  std::string severity;
  // The channel the record was logged on ("---", "Web", ...).
  std::string channel;
  std::uint64_t count = 1;
  std::string timeText;
  // timeText read back as local time, in 100-nanosecond units since 1970-01-01 00:00 UTC.
  std::int64_t time = 0;
};

// Sets the entry's time from its time text. A text not in the simple form raises
// std::out_of_range (a month name outside "Jan" ... "Dec") or std::invalid_argument.
void parseLogTime(AgentLogEntry& entry);

}  // namespace Velun
