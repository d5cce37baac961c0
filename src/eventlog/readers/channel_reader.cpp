#include "eventlog/readers/channel_reader.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "eventlog/objectives/event_classification.h"
#include "eventlog/readers/channel_api.h"
#include "eventlog/readers/log_registry.h"
#include "eventlog/readers/make_event.h"
#include "eventlog/readers/serving_log.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "platform/common/system_error.h"
#include "platform/common/text_conversion.h"
#include "base/logging.h"
#include "base/timing.h"
#include "service/console_mode.h"
#include "settings/agent/windows_agent_configuration.h"
#include "win/error.h"
#include "win/registry.h"
#include "win/synch.h"

namespace Velun {
namespace {

constexpr const char* kChannelChannel = "Main";
constexpr win::DWORD kChannelBatch = 200;
constexpr std::uint32_t kChannelTurnLimit = 10000;
// A log whose subscription could not be restarted is tried again this often.
constexpr std::chrono::seconds kChannelRetryInterval(30);

std::chrono::steady_clock::duration channelScaled(std::chrono::microseconds delay) { return timing::scaled(delay); }

}  // namespace

const std::vector<Core08::StandardLog>& Core08::standardLogs() {
  static const std::vector<StandardLog> logs = {
      {"Security", "LOG_TYPE_SECURITY", LOG_TYPE_SECURITY},
      {"System", "LOG_TYPE_SYSTEM", LOG_TYPE_SYSTEM},
      {"Application", "LOG_TYPE_APPLICATION", LOG_TYPE_APPLICATION},
      {"Directory Service", "LOG_TYPE_DS", LOG_TYPE_DS},
      {"DNS Server", "LOG_TYPE_DNS", LOG_TYPE_DNS},
      {"DFS Replication", "LOG_TYPE_FRS", LOG_TYPE_DFS_REPLICATION},
      {"File Replication Service", "LOG_TYPE_LFRS", LOG_TYPE_FRS},
  };
  return logs;
}

Core08::Core08(WindowsAgentConfiguration* settings, bool enableEventXml, EventCallback callback)
    : Core(settings, std::move(callback)), api_(std::make_unique<Api>()), enableEventXml_(enableEventXml) {
  VELUN_LOG(kChannelChannel, debug) << "Creating Core08";
  UseClassification(channelEventClassification());
  if (!api_->load()) throw std::runtime_error("");
  VELUN_LOG(kChannelChannel, info) << "VELUN is Running (08 Core)";
  if (!CheckPermissions()) {
    VELUN_LOG("Service", error) << "VELUN is Running without sufficient permission and may not run correctly.";
  }
}

Core08::~Core08() {
  for (Log& log : logs_) CloseSubscription(log);
  if (systemContext_ != nullptr) api_->close(systemContext_);
  if (valuesContext_ != nullptr) api_->close(valuesContext_);
  ClosePublisherCache();
}

std::vector<std::string> Core08::customLogs() {
  const auto isStandard = [](const std::string& name) {
    return std::any_of(standardLogs().begin(), standardLogs().end(),
                       [&](const StandardLog& log) { return sameLogName(name, log.name); });
  };
  std::vector<std::string> names;
  const auto classic = registrySubkeys(kEventLogServiceKey);
  const auto channels = registrySubkeys(kEventChannelsKey);
  if (!classic || !channels) return names;
  for (const std::string& name : *classic) {
    if (isStandard(name)) continue;
    VELUN_LOG(kChannelChannel, info) << "Custom Event Log found, processing new log [" << name << "]";
    names.push_back(name);
  }
  // A channel of a standard or already listed log is that log: one subscription each. Names
  // compare whole, so "DNS" is a log of its own and not "DNS Server".
  for (const std::string& name : *channels) {
    if (name.find("/Analytic") != std::string::npos || name.find("/Debug") != std::string::npos ||
        sameLogName(name, "ForwardedEvents") || isStandard(name) ||
        std::any_of(names.begin(), names.end(), [&](const std::string& known) { return sameLogName(name, known); })) {
      continue;
    }
    VELUN_LOG(kChannelChannel, debug) << "Custom Event Log found, processing new log [" << name << "]";
    names.push_back(name);
  }
  return names;
}

std::uint32_t Core08::CheckLog(const std::u16string& logName, std::uint32_t leaveRetention) {
  const std::string name = toNarrow(logName);
  if (name.empty()) return 0;
  for (const char* root : {kEventLogServiceKey, kEventChannelsKey}) {
    win::UniqueHkey key;
    const std::string path = std::string(root) + "\\" + name;
    if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ | win::KEY_SET_VALUE, key.put()) !=
        win::ERROR_SUCCESS) {
      key.release();
      if (root == kEventLogServiceKey) {
        VELUN_LOG(kChannelChannel, trace) << "Cannot determine if log " << name
                                          << " exists - checking Microsoft-Windows subscriptions";
      }
      continue;
    }
    clearRetention(key.get(), name, leaveRetention);
    return 1;
  }
  VELUN_LOG(kChannelChannel, trace) << "Cannot determine if log " << name << " exists - openkey failed";
  return 0;
}

std::int32_t Core08::Open(SubscriptionErrors& errors) {
  // Positions delivered since the last close are the ones to start from.
  FlushBookmarks(true);
  timeoutCounter_ = 0;
  forcedCheckIndex_ = 0;
  for (Log& log : logs_) CloseSubscription(log);
  logs_.clear();
  if (systemContext_ == nullptr) systemContext_ = api_->createRenderContext(0, nullptr, win::EvtRenderContextSystem);
  if (valuesContext_ == nullptr) {
    const char16_t* paths[] = {u"Event/EventData/Data[@Name='TargetUserName']",
                               u"Event/EventData/Data[@Name='TargetDomainName']",
                               u"Event/EventData/Data[@Name='SubjectUserName']",
                               u"Event/EventData/Data[@Name='SubjectDomainName']"};
    valuesContext_ = api_->createRenderContext(4, paths, win::EvtRenderContextValues);
  }
  logNames_.clear();
  logTypeNames_.clear();
  const auto addLog = [this](const std::string& name, const std::string& typeName, std::int32_t typeBit) {
    Log log;
    log.name = name;
    log.wideName = toWide(name);
    log.typeName = typeName;
    log.wideTypeName = toWide(typeName);
    log.typeBit = typeBit;
    // Signalled from the start: every log is served once on the first pass.
    log.signal.reset(win::CreateEventA(nullptr, win::TRUE, win::TRUE, nullptr));
    if (!log.signal) {
      VELUN_LOG(kChannelChannel, fatal) << "FATAL ERROR: CreateEvent() " << logs_.size() << " failed";
      throw std::runtime_error("");
    }
    log.trail = Trail(log.wideTypeName);
    logNames_.push_back(log.wideName);
    logTypeNames_.push_back(log.wideTypeName);
    logs_.push_back(std::move(log));
  };
  for (const auto& standard : standardLogs()) addLog(standard.name, standard.typeName, standard.typeBit);
  for (const std::string& name : customLogs()) addLog(name, logTypeNameFor(name), LOG_TYPE_CUSTOM);
  logCount_ = static_cast<std::uint32_t>(logs_.size());
  furtherLogCount_ = static_cast<std::uint32_t>(logs_.size() - standardLogs().size());

  SetLogRetention(logNames_);
  ReadTruncateList(truncateList_);
  SetObjectivesLoadResult(LoadObjectives(true));
  if (!BuildMatchList()) return OBJECTIVES_FAILED;

  VELUN_LOG(kChannelChannel, debug) << "Opening event log sources";
  errors = SubscriptionErrors{};
  std::uint32_t lastError = 0;
  for (std::size_t i = 0; i < logs_.size(); ++i) {
    Log& log = logs_[i];
    if (CheckLog(log.wideName, leaveRetention_) == 0) {
      VELUN_LOG(kChannelChannel, trace) << "CheckLogNotExists EventLogSourceName[" << i << "] => '" << log.name << "'";
      // The open status of a main log says only that it is not read; its reason is told here.
      if (i < 3) {
        VELUN_LOG(kChannelChannel, warning) << "Failed to subscribe to '" << log.name << "' events. Error = "
                                            << formatSystemError(win::ERROR_EVT_CHANNEL_NOT_FOUND);
      }
    } else if (!SubscribeLog(log)) {
      lastError = win::GetLastError();
      VELUN_LOG(kChannelChannel, warning) << "Failed to subscribe to '" << log.name
                                          << "' events. Error = " << formatSystemError(lastError);
    }
  }
  if (logs_[0].subscription && logs_[1].subscription && logs_[2].subscription) {
    if (settings_ == nullptr) return 0;
    if (settings_->getDWORD(SECTION_CONFIG, KEY_AUDIT) == 1) {
      SetAdvancedAuditOption();
    } else if (auditOptionChanged_) {
      settings_->setDWORD(SECTION_STATE, KEY_AUDIT_OPT_CHANGED_BY_AGENT, 1);
      if (!settings_->saveKeys({{SECTION_STATE, KEY_AUDIT_OPT_CHANGED_BY_AGENT}})) {
        VELUN_LOG(kChannelChannel, error) << "Cannot save the settings";
      }
    }
    return 0;
  }
  if (!logs_[0].subscription) errors.security = win::ERROR_ACCESS_DENIED;
  if (!logs_[1].subscription) errors.system = win::ERROR_ACCESS_DENIED;
  if (!logs_[2].subscription) errors.application = win::ERROR_ACCESS_DENIED;
  VELUN_LOG(kChannelChannel, fatal) << "FATAL ERROR: Couldn't Subscribe to Core Events! Error = " << lastError;
  return SUBSCRIPTION_FAILED;
}

bool Core08::SubscribeLog(Log& log) {
  VELUN_LOG(kChannelChannel, debug) << "Subscribing to: " << log.name;
  if (log.fromOldest) return subscribeAtOldest(log);
  SavedReadPosition saved = resumePosition(log);
  if (!saved.position.empty() && !saved.position.atStart) {
    log.bookmark = api_->createBookmark(saved.position.text.c_str());
    if (log.bookmark == nullptr) {
      VELUN_LOG(kChannelChannel, warning) << "Failed to create bookmark for " << log.typeName << " Starting from latest event";
      saved = SavedReadPosition{};
    }
  }
  if (saved.position.empty() && !startPosition(log, saved.position)) {
    VELUN_LOG(kChannelChannel, warning) << "Cannot find where the " << log.name << " log ends: it is read from its "
                                        << "next record on, and no reading position is saved for it before one of its "
                                        << "records is delivered. Error = " << formatSystemError(win::GetLastError());
    return subscribeWithNewBookmark(log, win::EvtSubscribeToFutureEvents);
  }
  const ReadPosition& from = saved.position;
  // Until a record is handled, events are offered with the position the subscription starts
  // after: the trail keeps it while a queue holds such an event.
  if (log.resume.empty()) log.resume = from;
  // The trail keeps what a crashed run saved of its misses until the records are read again,
  // also across a reopen here, and saves it on meanwhile. What that run had not said of them
  // is said now, once: only a first subscription reads the saved value.
  const MissedRecords savedMisses = parseMissedRecords(saved.missed);
  SayMissesOfEndedRun(log.typeName, log.name, savedMisses);
  if (saved.readThrough != 0) log.trail->carryMissed(saved.readThrough, savedMisses);
  log.rereadThrough = log.trail->carriedThrough();
  log.missedBefore = log.trail->carriedMissed();
  if (from.atStart) {
    // The log held no record when it was first read: every record it holds came after.
    const auto oldest = probeOldest(log);
    reportLostPosition(log, saved, oldest);
    readFromOldest(log, oldest);
    return subscribeAtOldest(log);
  }
  // Strict: a position whose record is gone must not pass for one that is there.
  log.subscription = api_->subscribe(nullptr, log.signal.get(), log.wideName.c_str(), u"*", log.bookmark, nullptr,
                                     nullptr, win::EvtSubscribeStartAfterBookmark | win::EvtSubscribeStrict);
  if (log.subscription == nullptr) {
    const win::DWORD error = win::GetLastError();
    if (error != win::ERROR_NOT_FOUND) {
      api_->close(log.bookmark);
      log.bookmark = nullptr;
      win::SetLastError(error);
      return false;
    }
    const auto oldest = probeOldest(log);
    reportLostPosition(log, saved, oldest);
    readFromOldest(log, oldest);
    return subscribeAtOldest(log);
  }
  // The record number is there, but it may be another record: a log cleared and written past
  // that number again starts with records newer than the position's record.
  if (from.time != 0) {
    const auto oldest = probeOldest(log);
    if (oldest && oldest->record <= from.record && oldest->time > from.time) {
      reportCleared(log, from);
      CloseSubscription(log);
      readFromOldest(log, oldest);
      return subscribeAtOldest(log);
    }
  }
  log.lastRecord = from.record;
  return true;
}

SavedReadPosition Core08::resumePosition(Log& log) {
  // A restart resumes after the last handled record, a reopen in this process after the last
  // record read, a first subscription after the saved position.
  SavedReadPosition saved;
  saved.position = log.resume;
  if (saved.position.empty()) saved.position = log.trail->readPosition();
  if (saved.position.empty()) saved = ReadSavedPosition(log.typeName);
  if (saved.position.empty()) {
    VELUN_LOG(kChannelChannel, trace) << "\tNo Bookmark Found";
  } else {
    VELUN_LOG(kChannelChannel, trace) << "\tBookmark Found: " << toNarrow(saved.position.text);
  }
  return saved;
}

bool Core08::startPosition(Log& log, ReadPosition& start) {
  const win::EVT_HANDLE newest = api_->query(nullptr, log.wideName.c_str(), u"*",
                                             win::EvtQueryChannelPath | win::EvtQueryReverseDirection);
  if (newest == nullptr) return false;
  win::EVT_HANDLE record = nullptr;
  win::DWORD returned = 0;
  const bool found = api_->next(newest, 1, &record, 100, 0, &returned) && returned == 1;
  const win::DWORD error = found ? win::ERROR_SUCCESS : win::GetLastError();
  api_->close(newest);
  if (!found && error != win::ERROR_NO_MORE_ITEMS) {
    win::SetLastError(error);
    return false;
  }
  // At the newest record the bookmark is the subscription's; before the first one it goes.
  win::EVT_HANDLE bookmark = api_->createBookmark(nullptr);
  std::optional<RecordMark> mark;
  if (found) {
    if (bookmark != nullptr && api_->updateBookmark(bookmark, record)) mark = markOf(record);
    api_->close(record);
  }
  std::u16string text = bookmark != nullptr && (mark || !found) ? renderBookmark(bookmark) : std::u16string();
  if (text.empty() || !found) {
    if (bookmark != nullptr) api_->close(bookmark);
    bookmark = nullptr;
  }
  if (text.empty()) return false;
  start = found ? ReadPosition{std::move(text), mark->record, mark->time} : ReadPosition{std::move(text), 0, 0, true};
  log.bookmark = bookmark;
  log.resume = start;
  log.positionPending = false;
  log.trail->handled(start);
  log.trail->flush(true);
  return true;
}

void Core08::readFromOldest(Log& log, const std::optional<RecordMark>& oldest) {
  log.fromOldest = true;
  // The first record read tells what the log lost after its oldest one of now, should the reader
  // have to wait (full queues) before it reads one.
  log.lastRecord = oldest ? oldest->record - 1 : 0;
  log.lostThrough = 0;
}

bool Core08::subscribeWithNewBookmark(Log& log, win::DWORD origin) {
  if (log.bookmark != nullptr) api_->close(log.bookmark);
  log.bookmark = nullptr;
  log.subscription =
      api_->subscribe(nullptr, log.signal.get(), log.wideName.c_str(), u"*", nullptr, nullptr, nullptr, origin);
  if (log.subscription == nullptr) return false;
  log.bookmark = api_->createBookmark(nullptr);
  return true;
}

std::optional<Core08::RecordMark> Core08::probeOldest(Log& log) {
  const win::UniqueHandle signal(win::CreateEventA(nullptr, win::TRUE, win::FALSE, nullptr));
  if (!signal) return std::nullopt;
  const win::EVT_HANDLE probe = api_->subscribe(nullptr, signal.get(), log.wideName.c_str(), u"*", nullptr, nullptr,
                                                nullptr, win::EvtSubscribeStartAtOldestRecord);
  if (probe == nullptr) return std::nullopt;
  std::optional<RecordMark> oldest;
  win::EVT_HANDLE record = nullptr;
  win::DWORD returned = 0;
  if (api_->next(probe, 1, &record, 100, 0, &returned) && returned == 1) {
    oldest = markOf(record);
    api_->close(record);
  }
  api_->close(probe);
  return oldest;
}

std::optional<Core08::RecordMark> Core08::markOf(win::EVT_HANDLE record) {
  if (renderBuffer_.size() < 64 * sizeof(win::EVT_VARIANT) + 4096) renderBuffer_.resize(64 * sizeof(win::EVT_VARIANT) + 4096);
  win::DWORD used = 0;
  win::DWORD count = 0;
  bool rendered = api_->render(systemContext_, record, win::EvtRenderEventValues,
                               static_cast<win::DWORD>(renderBuffer_.size()), renderBuffer_.data(), &used, &count);
  if (!rendered && win::GetLastError() == win::ERROR_INSUFFICIENT_BUFFER) {
    renderBuffer_.resize((used + sizeof(win::EVT_VARIANT) - 1) / sizeof(win::EVT_VARIANT) * sizeof(win::EVT_VARIANT));
    rendered = api_->render(systemContext_, record, win::EvtRenderEventValues,
                            static_cast<win::DWORD>(renderBuffer_.size()), renderBuffer_.data(), &used, &count);
  }
  if (!rendered || count <= win::EvtSystemTimeCreated || count <= win::EvtSystemEventRecordId) return std::nullopt;
  const auto* values = reinterpret_cast<const win::EVT_VARIANT*>(renderBuffer_.data());
  return RecordMark{values[win::EvtSystemEventRecordId].UInt64Val, values[win::EvtSystemTimeCreated].FileTimeVal};
}

void Core08::reportLostPosition(Log& log, const SavedReadPosition& saved, const std::optional<RecordMark>& oldest) {
  const ReadPosition& from = saved.position;
  if (from.record == 0 && !from.atStart) {
    VELUN_LOG(kChannelChannel, warning) << "The record of the saved reading position of the " << log.name
                                        << " log is gone (the log wrapped past it or was cleared): the records after "
                                        << "it that are gone could not be read (how many is not known); reading on "
                                        << "from the oldest record";
    return;
  }
  if (oldest && oldest->record > from.record) {
    std::uint64_t seen = std::max(from.record, log.lostThrough);
    // A run before this one read records after the position, which queued events held back:
    // only the destinations that had not delivered them by its end may miss them.
    if (saved.readThrough > seen && seen + 1 < oldest->record) {
      const std::uint64_t readTo = std::min(saved.readThrough, oldest->record - 1);
      const std::uint64_t count = readTo - seen;
      const std::string range = std::to_string(seen + 1) + (count > 1 ? "-" + std::to_string(readTo) : std::string());
      VELUN_LOG(kChannelChannel, warning)
          << "Records " << range << " of the " << log.name << " log were read before the agent ended but could not "
          << "be read again (the log wrapped past them since): " << count << " record(s) that "
          << (saved.heldBy.empty() ? std::string("the destinations that had not delivered them then")
                                   : "the destination(s) holding the saved position back then (" + saved.heldBy + ")")
          << " may miss";
      seen = readTo;
      log.lostThrough = readTo;
    }
    reportOverwritten(log, seen, oldest->record);
    return;
  }
  // A log that held no record at its first read and holds none now lost nothing.
  if (!from.atStart) reportCleared(log, from);
}

void Core08::reportCleared(const Log& log, const ReadPosition& from) {
  VELUN_LOG(kChannelChannel, warning) << "The " << log.name << " log was cleared after its reading position (record "
                                      << from.record << "): records written after it before the clear, if any, could "
                                      << "not be read; the new log is read from its start";
}

void Core08::reportOverwritten(Log& log, std::uint64_t seen, std::uint64_t next) {
  if (next <= seen + 1) return;
  // Losses that follow each other while no record is handled are one loss.
  if (log.unsaidFrom != 0 && seen != log.unsaidThrough) sayLoss(log);
  if (log.unsaidFrom == 0) log.unsaidFrom = seen + 1;
  log.unsaidThrough = next - 1;
  log.lostThrough = next - 1;
}

void Core08::sayLoss(Log& log) {
  if (log.unsaidFrom == 0) return;
  const std::uint64_t lost = log.unsaidThrough - log.unsaidFrom + 1;
  const std::string range =
      std::to_string(log.unsaidFrom) + (lost > 1 ? "-" + std::to_string(log.unsaidThrough) : std::string());
  VELUN_LOG(kChannelChannel, warning) << "Records " << range << " of the " << log.name
                                      << " log were overwritten before they were read: " << lost << " record(s) lost";
  log.unsaidFrom = 0;
  log.unsaidThrough = 0;
}

void Core08::CloseSubscription(Log& log) {
  if (log.bookmark != nullptr) api_->close(log.bookmark);
  if (log.subscription != nullptr) api_->close(log.subscription);
  log.bookmark = nullptr;
  log.subscription = nullptr;
}

void Core08::restartSubscription(Log& log, std::uint32_t status) {
  if (status == win::ERROR_NO_MORE_ITEMS) {
    VELUN_LOG(kChannelChannel, debug) << "ERROR: Unable to process events, restarting subscription for " << log.name
                                      << " Status is: " << status;
  } else {
    VELUN_LOG(kChannelChannel, error) << "ERROR: Unable to process events, restarting subscription for " << log.name
                                      << " Status is: " << status;
  }
  // A restart resumes after the last handled record.
  refreshResume(log);
  // Half a second for the queues to drain; a stop does not wait for it.
  const auto until = std::chrono::steady_clock::now() + channelScaled(std::chrono::milliseconds(500));
  while (running.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  CloseSubscription(log);
  log.signal.reset(win::CreateEventA(nullptr, win::TRUE, win::TRUE, nullptr));
  if (CheckLog(log.wideName, leaveRetention_) != 0 && SubscribeLog(log)) {
    log.retryAt.reset();
    log.retryReported = false;
    return;
  }
  // Tried again every retry interval; said once until it works again.
  if (!log.retryReported) {
    VELUN_LOG(kChannelChannel, warning) << "Failed to restart the subscription for '" << log.name
                                        << "': retrying every " << kChannelRetryInterval.count()
                                        << " seconds. Error = " << formatSystemError(win::GetLastError());
    log.retryReported = true;
  }
  log.retryAt = std::chrono::steady_clock::now() + channelScaled(kChannelRetryInterval);
}

void Core08::ProcessEvents(EventBuffer<_msgcache>* usbCache) {
  const auto now = std::chrono::steady_clock::now();
  for (Log& log : logs_) {
    if (log.subscription == nullptr && log.retryAt && *log.retryAt <= now && running.load()) {
      if (CheckLog(log.wideName, leaveRetention_) != 0 && SubscribeLog(log)) {
        VELUN_LOG(kChannelChannel, info) << "The subscription for '" << log.name << "' works again";
        log.retryAt.reset();
        log.retryReported = false;
      } else {
        log.retryAt = now + channelScaled(kChannelRetryInterval);
      }
    }
  }
  // A device notice is not news of any log: it goes out with the next pass, not with the next
  // record of a log (which may be long in coming).
  if (usbCache != nullptr && running.load()) ProcessUsbMessages(*usbCache);
  // The pass's diagnostic lines are for a console or a timed debug log only.
  const bool verbose = isConsoleMode();
  const std::size_t groups = (logs_.size() + win::MAXIMUM_WAIT_OBJECTS - 1) / win::MAXIMUM_WAIT_OBJECTS;
  for (std::size_t group = 0; group < groups && running.load(); ++group) {
    const std::size_t first = group * win::MAXIMUM_WAIT_OBJECTS;
    const std::size_t count = std::min<std::size_t>(win::MAXIMUM_WAIT_OBJECTS, logs_.size() - first);
    std::vector<win::HANDLE> events;
    for (std::size_t i = 0; i < count; ++i) events.push_back(logs_[first + i].signal.get());
    // A time-out of the first group is followed by a 10 ms pause before the next pass; the pause
    // is spent in the wait itself, so an idle agent wakes half as often and a record that comes
    // during the pause is served at once. The pass is no longer than before.
    const bool pauseAfterTimeout = group == 0 && timeoutCounter_ < groups * forcedCheckPasses_;
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(channelScaled(std::chrono::milliseconds(10)));
    const win::DWORD waitMs = group != 0 ? 0 : 10 + (pauseAfterTimeout ? static_cast<win::DWORD>(pause.count()) : 0);
    const win::DWORD result =
        win::WaitForMultipleObjects(static_cast<win::DWORD>(count), events.data(), win::FALSE, waitMs);
    if (verbose) VELUN_LOG(kChannelChannel, trace) << "WaitForMultipleObject returned: " << result;
    if (result == win::WAIT_FAILED) continue;
    if (result == win::WAIT_TIMEOUT) {
      if (verbose) VELUN_LOG(kChannelChannel, trace) << "Timeout hit";
      if (group != 0) continue;
      if (pauseAfterTimeout) {
        ++timeoutCounter_;
        continue;
      }
      timeoutCounter_ = 0;
      bool found = false;
      for (std::size_t tries = 0; tries < standardLogs().size() && !found; ++tries) {
        forcedCheckIndex_ = static_cast<std::uint16_t>((forcedCheckIndex_ + 1) % standardLogs().size());
        found = logs_[forcedCheckIndex_].subscription != nullptr;
      }
      if (verbose) {
        VELUN_LOG(kChannelChannel, debug) << "10 seconds have elapsed. Force checking a log file: " << forcedCheckIndex_;
      }
      if (!found) {
        if (verbose) {
          VELUN_LOG(kChannelChannel, trace) << "Oh dear. I can't seem to find the next open log file. Something quite "
                                               "strange is going on here.";
        }
        continue;
      }
      Log& checked = logs_[forcedCheckIndex_];
      if (verbose) VELUN_LOG(kChannelChannel, trace) << "Checking a log file: EventLogSourceName => '" << checked.name;
      serveLog(checked, usbCache);
      continue;
    }
    if (result >= win::WAIT_OBJECT_0 + count) {
      VELUN_LOG(kChannelChannel, warning) << "Warning: An event occured that I am not programmed to deal with. Continuing";
      continue;
    }
    // The wait names the lowest signalled log; the turn goes to the next signalled one after the
    // log served last, so that a busy log cannot starve those after it.
    std::size_t chosen = result - win::WAIT_OBJECT_0;
    for (std::size_t step = 0; step < count; ++step) {
      const std::size_t candidate = (nextLog_ + step) % count;
      if (win::WaitForSingleObject(events[candidate], 0) == win::WAIT_OBJECT_0) {
        chosen = candidate;
        break;
      }
    }
    nextLog_ = (chosen + 1) % count;
    Log& log = logs_[first + chosen];
    win::ResetEvent(log.signal.get());
    if (log.subscription == nullptr) continue;
    timeoutCounter_ = 0;
    if (verbose) {
      VELUN_LOG(kChannelChannel, trace) << "WAIT_OBJECT " << first + chosen << " Triggered: EventLogSourceName["
                                        << first + chosen << "]: " << log.name;
    }
    serveLog(log, usbCache);
  }
  ClosePublisherCache();
  FlushBookmarks(false);
}

bool Core08::ProcessUsbMessages(EventBuffer<_msgcache>& cache) {
  const std::lock_guard lock(cache);
  while (const std::shared_ptr<_msgcache> front = cache.front()) {
    _msgcache raw(*front);
    raw.readerCounter = ReaderCounter();
    const std::u16string host = toWide(hostAddress);
    const std::size_t length = std::min<std::size_t>(host.size(), 99);
    std::copy_n(host.begin(), length, raw.computerName);
    raw.computerName[length] = u'\0';
    // A notice passes the same checks as a record: the quick check, then the full match.
    std::int32_t criticality[6] = {0, 4, 4, 4, 0, 1};
    if (FastCheckObjective(raw.eventId, raw.eventTypeBit, LOG_TYPE_SYSTEM) &&
        CheckObjectives(raw.eventId, raw.userName, raw.message, raw.sourceName, criticality, false)) {
      std::copy_n(criticality, 6, raw.criticality);
      if (!SendEvent(MakeEvent(*this, raw))) {
        VELUN_LOG(kChannelChannel, warning) << "Could not queue USB event - cache is full";
        return false;
      }
      AdvanceReaderCounter();
    }
    cache.popFront();
  }
  return true;
}

bool Core08::readFill(Log& log, std::uint64_t& held, std::uint64_t& unread, std::uint64_t& newest) {
  if (api_->openLog == nullptr || api_->getLogInfo == nullptr || api_->openChannelConfig == nullptr ||
      api_->getChannelConfigProperty == nullptr) {
    return false;
  }
  const auto property = [this](win::EVT_HANDLE handle, auto get, auto id, std::uint64_t& value) {
    win::EVT_VARIANT variant{};
    win::DWORD used = 0;
    if (!get(handle, id, sizeof variant, &variant, &used) || variant.Type != win::EvtVarTypeUInt64) return false;
    value = variant.UInt64Val;
    return true;
  };
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  std::uint64_t oldest = 0;
  std::uint64_t maxBytes = 0;
  const win::EVT_HANDLE info = api_->openLog(nullptr, log.wideName.c_str(), win::EvtOpenChannelPath);
  if (info == nullptr) return false;
  const auto getLogInfo = [this](win::EVT_HANDLE handle, win::EVT_LOG_PROPERTY_ID id, win::DWORD size,
                                 win::PEVT_VARIANT buffer, win::PDWORD used) {
    return api_->getLogInfo(handle, id, size, buffer, used) != win::FALSE;
  };
  const bool told = property(info, getLogInfo, win::EvtLogFileSize, bytes) &&
                    property(info, getLogInfo, win::EvtLogNumberOfLogRecords, count) &&
                    property(info, getLogInfo, win::EvtLogOldestRecordNumber, oldest);
  api_->close(info);
  if (!told) return false;
  const win::EVT_HANDLE config = api_->openChannelConfig(nullptr, log.wideName.c_str(), 0);
  if (config == nullptr) return false;
  const auto getConfig = [this](win::EVT_HANDLE handle, win::EVT_CHANNEL_CONFIG_PROPERTY_ID id, win::DWORD size,
                                win::PEVT_VARIANT buffer, win::PDWORD used) {
    return api_->getChannelConfigProperty(handle, id, 0, size, buffer, used) != win::FALSE;
  };
  const bool sized = property(config, getConfig, win::EvtChannelLoggingConfigMaxSize, maxBytes);
  api_->close(config);
  if (!sized) return false;
  held = LogFill::recordsHeld(count, bytes, maxBytes);
  newest = count == 0 ? 0 : oldest + count - 1;
  unread = newest > log.lastRecord ? std::min(newest - log.lastRecord, count) : 0;
  return true;
}

void Core08::RefreshHoldingBack() {
  if (serving_ == nullptr) return;
  Log& log = *serving_;
  const auto now = std::chrono::steady_clock::now();
  if (!log.fill.lookDue(now)) {
    // A new turn on the log tells the queues what the last look found.
    offering_.setHoldingBackLoses(log.fill.pressing());
    offering_.setBacklog(log.fill.backlog());
    return;
  }
  std::uint64_t held = 0;
  std::uint64_t unread = 0;
  std::uint64_t newest = 0;
  if (readFill(log, held, unread, newest)) {
    const bool was = log.fill.pressing();
    if (log.fill.look(held, unread, newest, now) != was) {
      VELUN_LOG(kChannelChannel, debug) << log.name << ": " << unread << " records not read of about " << held
                                        << " the log holds: full queues are "
                                        << (was ? "waited for again" : "passed over");
    }
  } else {
    log.fill.lookedAt(now);
  }
  offering_.setHoldingBackLoses(log.fill.pressing());
  offering_.setBacklog(log.fill.backlog());
  if (log.fill.takeRenewal()) offering_.renewHoldingBack();
}

void Core08::BacklogFollows() {
  if (serving_ != nullptr) serving_->fill.backlogFollows();
}

void Core08::serveLog(Log& log, EventBuffer<_msgcache>* usbCache) {
  const bool verbose = isConsoleMode();
  if (verbose) VELUN_LOG(kChannelChannel, debug) << "Processing EventLog: " << log.typeName;
  std::uint32_t total = 0;
  std::vector<win::EVT_HANDLE> batch(kChannelBatch);
  const ServingLog<Log> serving(serving_, log, offering_);
  while (running.load() && log.subscription != nullptr) {
    // The device notices go first; while they cannot be queued, neither can the log's records.
    if (usbCache != nullptr && !ProcessUsbMessages(*usbCache)) break;
    win::DWORD returned = 0;
    std::uint32_t fetchError = 0;
    if (!api_->next(log.subscription, kChannelBatch, batch.data(), 100, 0, &returned)) {
      fetchError = win::GetLastError();
      returned = 0;
      if (fetchError != win::ERROR_NO_MORE_ITEMS && verbose)
        VELUN_LOG(kChannelChannel, trace) << "Error EvtNext: " << formatSystemError(fetchError);
      if (fetchError == win::RPC_S_INVALID_BOUND &&
          api_->next(log.subscription, 1, batch.data(), 100, 0, &returned)) {
        // The records did not fit the request; one at a time works, and the batch is sound.
        fetchError = 0;
        if (verbose) {
          VELUN_LOG(kChannelChannel, trace) << "EvtNext: Array bound error, successful fallback to single event processing";
          VELUN_LOG(kChannelChannel, trace) << "single pending event found";
        }
      } else if (fetchError == win::RPC_S_INVALID_BOUND) {
        fetchError = win::GetLastError();
        returned = 0;
        if (fetchError == win::ERROR_TIMEOUT) {
          VELUN_LOG(kChannelChannel, warning) << "EvtNext failed due to a TIMEOUT ERROR";
        } else if (fetchError == win::RPC_S_INVALID_BOUND) {
          VELUN_LOG(kChannelChannel, warning) << "EvtNext: Array bound error, failed to fallback to one event";
        }
      } else if (fetchError == win::ERROR_TIMEOUT) {
        VELUN_LOG(kChannelChannel, warning) << "EvtNext failed due to a TIMEOUT ERROR";
      }
    } else if (verbose) {
      VELUN_LOG(kChannelChannel, debug) << returned << " pending events found";
    }
    total += returned;
    if (verbose) {
      VELUN_LOG(kChannelChannel, trace) << "Attempting to process " << returned << " Events from stype " << log.typeBit
                                        << ": EventLogSourceName '" << log.name << "'";
    }
    bool handled = true;
    win::DWORD processed = 0;
    if (returned != 0) RefreshHoldingBack();
    {
      // The batch's events reach the destinations together: each is woken once for them.
      const Queue::WakeAfterBatch wakeTogether;
      for (win::DWORD i = 0; i < returned; ++i) {
        if (handled) {
          handled = ProcessRecord(batch[i], log) == RecordResult::Handled;
          if (handled) ++processed;
        }
        api_->close(batch[i]);
      }
    }
    if (verbose) {
      VELUN_LOG(kChannelChannel, trace) << "Processed " << processed << " Events from stype " << log.typeBit
                                        << ": EventLogSourceName '" << log.name << "'";
    }
    if (!handled) {
      endTurnOnRefusal(log);
      break;
    }
    // The fetch error belongs to this batch only: a later sound batch does not restart.
    if (fetchError != 0 && fetchError != win::ERROR_NO_MORE_ITEMS) restartSubscription(log, fetchError);
    if (returned == 0) {
      if (fetchError == win::ERROR_NO_MORE_ITEMS) log.holdBack.caughtUp();
      if (verbose) {
        VELUN_LOG(kChannelChannel, debug) << "Finished processing all events from: '" << log.name << "' : stype "
                                          << log.typeBit << ": moving to next source";
      }
      break;
    }
    if (total > kChannelTurnLimit) {
      if (verbose) {
        VELUN_LOG(kChannelChannel, debug) << "Processed 10000 events from EventLogSourceName '" << log.name
                                          << "' : stype " << log.typeBit << ": moving to next source";
      }
      win::SetEvent(log.signal.get());
      break;
    }
  }
  savePosition(log);
}

void Core08::endTurnOnRefusal(Log& log) {
  // The record is read again from the position before it. The turn ends here: while no queue
  // takes events, the same record comes back pass after pass, and the main loop's timed checks
  // (the settings check that takes a mended destination, the heartbeat) must run between them.
  // The restarted subscription is signalled, so the next pass offers the record again.
  restartSubscription(log, win::ERROR_NO_MORE_ITEMS);
}

void Core08::savePosition(Log& log) {
  refreshResume(log);
  if (!log.positionPending) return;
  log.trail->handled(log.resume);
  log.positionPending = false;
}

void Core08::Close() {
  VELUN_LOG(kChannelChannel, info) << "VELUN Closing";
  for (Log& log : logs_) {
    sayLoss(log);
    savePosition(log);
    CloseSubscription(log);
  }
  FlushBookmarks(true);
  logs_.clear();
  logNames_.clear();
  logTypeNames_.clear();
  if (systemContext_ != nullptr) api_->close(systemContext_);
  if (valuesContext_ != nullptr) api_->close(valuesContext_);
  systemContext_ = nullptr;
  valuesContext_ = nullptr;
  ClearObjectives();
  ClosePublisherCache();
}

bool Core08::isSubscribed(const std::string& logName) const {
  return std::any_of(logs_.begin(), logs_.end(), [&](const Log& log) { return log.name == logName && log.subscription; });
}

std::u16string Core08::resumePoint(const std::string& logName) const {
  for (const Log& log : logs_) {
    if (log.name == logName) return log.resume.text;
  }
  return {};
}

}  // namespace Velun
