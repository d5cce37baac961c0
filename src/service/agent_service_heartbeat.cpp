// Heartbeats and the agent's other events: the interval notices, the counted log records and
// the rate notices all leave through sendInternalEvent.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "events/rendering/heartbeat_event.h"
#include "service/agent_service.h"
#include "base/timing.h"
#include "settings/agent/agent_settings.h"

namespace Velun {

namespace {

bool isHeartBeatKind(const std::string& kind) {
  static constexpr std::string_view heartBeat = "HEARTBEAT";
  if (kind.size() != heartBeat.size()) return false;
  for (std::size_t i = 0; i < kind.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(kind[i])) != heartBeat[i]) return false;
  }
  return true;
}

// The message is a field like the collected events' fields, whose TABs are blanks: a TAB of
// the message (a log record quoting foreign text) would add a field of its own to the
// tab-delimited lines.
const std::string& agentEventMessage(const std::string& message, std::string& blanked) {
  if (message.find('\t') == std::string::npos) return message;
  blanked = message;
  std::replace(blanked.begin(), blanked.end(), '\t', ' ');
  return blanked;
}

}  // namespace

void AgentService::updateHeartBeat(std::uint32_t intervalMinutes, bool stop) {
  const auto now = timing::now();
  if (!heartBeatClockStarted_) {
    lastHeartBeat_ = now;
    heartBeatClockStarted_ = true;
  }
  const std::uint32_t interval = intervalMinutes * 60;
  if (interval != heartBeatInterval_) {
    std::string notice;
    if (heartBeatInterval_ == 0) {
      notice = "Mark - Heartbeats have been enabled and will be sent every " + std::to_string(intervalMinutes) +
               " minutes(s)";
    } else if (intervalMinutes != 0) {
      notice = "Mark - Heartbeat interval changed and will now be sent every " + std::to_string(intervalMinutes) +
               " minute(s)";
    } else {
      notice = "Heartbeats have been disabled";
    }
    sendInternalEvent(notice, "HeartBeat");
    heartBeatInterval_ = interval;
    lastHeartBeat_ = now;
    return;
  }
  std::lock_guard lock(recordMutex_);
  if (interval == 0) {
    // Without heartbeats nothing reports the counted records: keep the table from growing.
    if (!stop) repetitions_.clear();
    return;
  }
  if (lastHeartBeat_ + timing::scaled(std::chrono::seconds(interval)) < now) {
    if (!stop) {
      sendInternalEvent("Mark", "HeartBeat");
      lastHeartBeat_ = now;
    }
    reportRepetitionsLocked(repetitions_);
  } else if (stop) {
    reportRepetitionsLocked(repetitions_);
  }
}

void AgentService::reportRepetitionsLocked(std::map<std::string, AgentLogEntry>& table) {
  for (const auto& [message, entry] : table) {
    sendInternalEvent(message + " (" + std::to_string(entry.count) + " times)", entry.severity);
  }
  table.clear();
}

bool AgentService::sendInternalEvent(const std::string& message, const std::string& kind) {
  const bool hasNetwork = !networkAgentEventQueues_.empty();
  const bool hasFile = !fileAgentEventQueues_.empty();
  if (!hasNetwork && !hasFile) return false;
  std::string blanked;
  const std::shared_ptr<HeartBeatEvent> event = makeHeartBeatEvent(kind, agentEventMessage(message, blanked));
  const auto stamp = stamp_.load(std::memory_order_acquire);
  event->setUseUTC(stamp->useUTC);
  event->setEventSourceId(stamp->eventSourceId);
  const bool heartBeat = isHeartBeatKind(kind);
  // Taken means taken: a full queue that still took the event counts, a refusal does not. An
  // agent event is offered once: a queue that refuses it has missed it. Its offer is on plain
  // terms, whatever thread says it (no backlog, holding back loses nothing): a full queue takes
  // it beyond its capacity unless its destination has stalled.
  bool networkTook = false;
  if (hasNetwork) networkTook = networkAgentEventQueues_.push(event, true) != 0;
  bool fileTook = false;
  if (hasFile) {
    // The heartbeat export file receives heartbeats only; the other agent events go to the
    // ordinary file outputs.
    fileTook = (heartBeat ? fileAgentEventQueues_.push(event, true) : fileEventQueues_.push(event, true)) != 0;
  }
  if (!networkTook && !fileTook) return false;
  if (heartBeat) VELUN_LOG("HEARTBEAT", trace) << event->toString();
  std::lock_guard lock(lastInternalEventMutex_);
  lastInternalEvent_ = event;
  return true;
}

std::shared_ptr<HeartBeatEvent> AgentService::makeHeartBeatEvent(const std::string& kind, const std::string& message) {
  return std::make_shared<HeartBeatEvent>(settings_.getCachedHostIP(), kind, settings_.getOSName(),
                                          settings_.getVersion(), message);
}

std::shared_ptr<HeartBeatEvent> AgentService::getLastInternalEvent() const {
  std::lock_guard lock(lastInternalEventMutex_);
  return lastInternalEvent_;
}

}  // namespace Velun
