// The agent's own log records: the debug log file, the recent lists of the agent log page, the
// repetition counts and the forwarding of errors as agent events.
#include <chrono>
#include <iostream>
#include <list>
#include <string>
#include <utility>

#include "constants/settings_names.h"
#include "service/agent_log_sink.h"
#include "service/agent_service.h"
#include "service/debug_log.h"
#include "settings/agent/agent_settings.h"

namespace Velun {

namespace {

constexpr std::size_t RECENT_LOG_LIMIT = 1000;
constexpr std::size_t REPETITION_LIMIT = 10000;
constexpr auto ERROR_REPETITION_PERIOD = std::chrono::seconds(600);
constexpr const char* BLOCKED_NOTE = " (repetitive: blocked for up to 600 seconds)";

// 100-nanosecond units since 1970 UTC.
std::int64_t logEntryTicks(timing::TimePoint time) {
  return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count() * 10;
}

void appendRecentEntry(std::list<AgentLogEntry>& list, const AgentLogEntry& entry) {
  list.push_back(entry);
  if (list.size() > RECENT_LOG_LIMIT) list.pop_front();
}

}  // namespace

void AgentService::setupLogSink() {
  releaseLogSink();
  auto sink = std::make_shared<AgentLogSink>(settings_.getOSName(), settings_.getVersion(),
                                             [this](const AgentLogRecord& record) { onLogRecord(record); });
  sink->attach();
  logSink_ = std::move(sink);
}

void AgentService::releaseLogSink() {
  // The old sink finishes its queued records and its thread ends before any other sink starts.
  if (logSink_) logSink_->detach();
  logSink_.reset();
}

bool AgentService::hasLogSink() const { return logSink_ && logSink_->isAttached(); }

void AgentService::onLogRecord(const AgentLogRecord& record) {
  if (record.channel == "HEARTBEAT") {
    std::cout << record.text << std::endl;
    return;
  }
  AgentLogEntry entry;
  entry.message = std::string(record.message);
  entry.timeText = record.timeText;
  entry.severity = severityName(record.severity);
  entry.channel = std::string(record.channel);
  // Records carry their time once the common attributes are registered; one without it counts
  // as written now, so the agent log page still shows it.
  if (!entry.timeText.empty()) {
    parseLogTime(entry);
  } else {
    entry.time = logEntryTicks(timing::now());
  }
  debugLog_->write(entry.severity, entry.timeText, entry.message);

  if (record.unforwarded) {
    std::lock_guard lock(recordMutex_);
    appendRecentEntry(recentRecords_, entry);
    return;
  }
  if (record.severity >= Severity::error) {
    sendErrorRecord(record, entry);
    std::lock_guard lock(recordMutex_);
    appendRecentEntry(recentErrors_, entry);
    return;
  }
  std::lock_guard lock(recordMutex_);
  const auto found = repetitions_.find(entry.message);
  if (found != repetitions_.end()) {
    ++found->second.count;
  } else {
    repetitions_.emplace(entry.message, entry);
    if (repetitions_.size() > REPETITION_LIMIT) reportRepetitionsLocked(repetitions_);
  }
  appendRecentEntry(recentRecords_, entry);
}

void AgentService::sendErrorRecord(const AgentLogRecord& record, const AgentLogEntry& entry) {
  const auto now = timing::now();
  if (lastErrorReport_ + ERROR_REPETITION_PERIOD < now) {
    for (const auto& [message, counted] : errorRepetitions_) {
      sendInternalEvent(message + " (" + std::to_string(counted.count) + " times)", counted.severity);
    }
    lastErrorReport_ = now;
    errorRepetitions_.clear();
  }
  const std::string text(record.text);
  const auto found = errorRepetitions_.find(entry.message);
  if (found == errorRepetitions_.end()) {
    // Counted only once it has left: a refused event is forwarded again next time.
    if (sendInternalEvent(text, entry.severity)) errorRepetitions_.emplace(entry.message, entry);
  } else if (found->second.count == 1) {
    if (sendInternalEvent(text + BLOCKED_NOTE, entry.severity)) found->second.count = 2;
  } else {
    ++found->second.count;
  }
}

void AgentService::getRecentLogMessages(std::list<AgentLogEntry>& records, std::list<AgentLogEntry>& errors) {
  std::uint32_t minutes = settings_.getDWORD(SECTION_CONFIG, KEY_HEART_BEAT);
  if (minutes == 0) minutes = 10;
  const std::int64_t now = logEntryTicks(timing::now());
  std::lock_guard lock(recordMutex_);
  const std::int64_t recordsFrom = now - static_cast<std::int64_t>(minutes) * 600'000'000;
  recentRecords_.remove_if([recordsFrom](const AgentLogEntry& entry) { return entry.time < recordsFrom; });
  records = recentRecords_;
  const std::int64_t errorsFrom = now - 6'000'000'000;
  recentErrors_.remove_if([errorsFrom](const AgentLogEntry& entry) { return entry.time < errorsFrom; });
  errors = recentErrors_;
}

bool AgentService::startDebugLog(const std::string& path, std::uint32_t minutes, std::string& errorText) {
  return debugLog_->start(path, minutes, errorText);
}

void AgentService::stopDebugLog() {
  if (debugLog_) debugLog_->stop();
}

bool AgentService::getDebugLogRemaining(std::int64_t& seconds) { return debugLog_->remaining(seconds); }

}  // namespace Velun
