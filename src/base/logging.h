// base/: the foundation: the diagnostic log and its line format, timing, worker threads and
// their synchronisation. It uses only the standard library and Boost; every folder may use it.
//
// The agent's diagnostic log: severities, channels and the level controls.
//
// Write a record with VELUN_LOG("Settings", warning) << "text " << value; the message is only
// built when the core's current filter lets a record of that channel and severity through.
// This header stays light: Boost.Log is included by logging.cpp only.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace Velun {

// Boost.Log's trivial severity levels, in their order.
enum class Severity : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };

// Registers the common record attributes and adds a console sink on the standard error stream
// with the agent's line format "[os version][time][channel][severity] message".
void setLogFormat(const std::string& osName, const std::string& version);
// Only the common attributes (line number, time stamp, process and thread ids), without a sink.
void addCommonLogAttributes();

// Sets the minimum severity for every channel (empty channel) or for one channel; once a
// channel has its own level, records of channels without one are dropped.
void setLoggingLevel(const std::string& channel, Severity severity);

// Applies a level specification: a number, a severity name, or channel:severity pairs.
// False (after logging "Invalid logging level given:...") when a name does not convert.
bool setLoggingLevels(const std::string& specification);

// The severity that a level number of the AgentLog scale selects (0 fatal ... 9 trace).
Severity severityFromLevel(long long level);

// "TRACE" ... "FATAL" for the agent's own events; "TRACE" for any other value.
std::string severityName(Severity severity);
std::string severityName(int severity);

// Lower-case name as log lines print it ("warning"), or the number for values outside 0 to 5.
std::string severityText(int severity);

// Writes the text with its control characters escaped ("\n", "\r", "\t", "\x1b", C1 controls as
// "\u0085"), everything else as it is: what the log formatter does to every message.
void writeEscapedLogText(std::ostream& out, std::string_view text);

// The attribute that marks a record for the log's own outputs alone (see VELUN_LOG_UNFORWARDED).
inline constexpr const char* UNFORWARDED_ATTRIBUTE = "Unforwarded";

// One log record being written; see VELUN_LOG.
class LogRecord {
 public:
  LogRecord(const char* channel, Severity severity, bool forwarded = true);
  ~LogRecord();
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;

  // True while the record was accepted and has not been written yet.
  explicit operator bool() const { return impl_ != nullptr && !done_; }
  std::ostream& stream();
  void done() { done_ = true; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool done_ = false;
};

}  // namespace Velun

// VELUN_LOG("Main", info) << ...: the severity is one of trace, debug, info, warning, error, fatal.
#define VELUN_LOG(channel, level) VELUN_LOG_AT(channel, ::Velun::Severity::level)

// The same with a Severity value computed at run time.
#define VELUN_LOG_AT(channel, severityValue)                                                   \
  for (::Velun::LogRecord velun_log_record_((channel), (severityValue)); velun_log_record_;   \
       velun_log_record_.done())                                                             \
  velun_log_record_.stream()

// A record for the console, the log files and the agent log page only, never forwarded as an
// agent event: for copies of what the agent sends anyway (its rendered lines), which forwarded
// would come back in the next copy, and so grow without end.
#define VELUN_LOG_UNFORWARDED(channel, level)                                                             \
  for (::Velun::LogRecord velun_log_record_((channel), ::Velun::Severity::level, false); velun_log_record_; \
       velun_log_record_.done())                                                                        \
  velun_log_record_.stream()
