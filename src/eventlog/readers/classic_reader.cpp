/*
 * Reads the classic Windows event logs record by record and hands matching records to the queues
 * as events. Open builds the list of logs, loads the objectives and opens each log at its saved
 * position. ProcessEvents then runs as a repeated pass: it waits for change notices, and readLog
 * fetches records by number and passes each to ProcessRecord, which filters, formats and sends it.
 * A log's position moves on only when its record is done with, so a refused record is read again.
 * Log entries live in logs_, whose index also serves logNames_ and logTypeNames_; Open must come
 * before ProcessEvents, and Close saves the positions.
 */
#include "eventlog/readers/classic_reader.h"

#include "eventlog/objectives/position_trail.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include "eventlog/objectives/event_classification.h"
#include "eventlog/objectives/position_trail.h"
#include "eventlog/readers/log_fill.h"
#include "eventlog/readers/log_registry.h"
#include "eventlog/readers/make_event.h"
#include "eventlog/readers/serving_log.h"
#include "eventlog/readers/windows_agent_event.h"
#include "events/queues/queue_group.h"
#include "platform/common/system_error.h"
#include "platform/common/text_conversion.h"
#include "base/logging.h"
#include "base/timing.h"
#include "service/console_mode.h"
#include "settings/agent/windows_agent_configuration.h"
#include "win/environment.h"
#include "win/error.h"
#include "win/eventlog.h"
#include "win/file.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/synch.h"

namespace Velun {
namespace {

constexpr const char* kReaderChannel = "Main";
// Starting size of the shared read buffer; readLog enlarges it when a record asks for more, and it
// keeps the larger size for the records and logs after it.
constexpr std::size_t kReaderInitialBuffer = 16384;
// A record never exceeds this; a larger size asked for is a damaged log, not a record.
constexpr std::size_t kReaderMaxBuffer = 1u << 20;
// The first try plus 20 more: with a 5 second pause after each failure but the last, OpenLog gives
// up on a log after about 100 seconds of waiting.
constexpr int kReaderOpenAttempts = 21;
// Read failures of these kinds are retried at the same record, pass after pass, this many times.
constexpr std::uint32_t kReaderRetryLimit = 100;

// The decimal record number of a stored position; nothing for any other text.
std::optional<std::uint32_t> readerParsePosition(const std::string& text) {
  // Ten digits are the most a 32-bit number has, so the length check also keeps std::stoull below
  // from throwing for a number out of range.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long long value = std::stoull(text);
  // Zero stands for "no position" in this reader and is refused. "4294967295" is still accepted,
  // while "4294967296" has ten digits too but does not fit and yields nothing.
  if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// One log and its reading state. An entry stays in logs_ while its log is closed, so that the log
// can be opened again later and go on where it was.
struct Core03::Log {
  std::string name;
  std::string typeName;
  std::int32_t typeBit = LOG_TYPE_CUSTOM;
  // Null while the log is closed; the other methods test this to see whether the log can be read.
  // It is a plain handle, so CloseLog has to run before the entry is dropped.
  win::HANDLE handle = nullptr;
  // Manual-reset event which Windows sets when the log changes. It outlives a closed handle,
  // because ProcessEvents waits on the event of every entry, open or not.
  win::UniqueHandle changeEvent;
  // Oldest record number at the last look. Numbers only rise while a log fills and wraps, so a
  // smaller one now means that the log was cleared and its numbering began again.
  std::uint32_t lastOldest = 0;
  std::uint32_t position = 0;  // the next record to read
  bool restart = false;        // the next pass starts at the oldest record
  // The log's reading position on its way to the status key (kept by the reader base).
  std::shared_ptr<PositionTrail> trail;
  // How close the log is to overwriting records not read yet (see RefreshHoldingBack).
  LogFill fill;
  // Its waits for full queues, counted apart from the other logs' (see Offering::readFrom).
  HoldBackAccount::Source holdBack;
};

// The order is part of the contract: Open puts these entries first in logs_, requires the first
// three to open and reports their errors by index, and the forced check in ProcessEvents walks the
// same indexes.
const std::vector<Core03::StandardLog>& Core03::standardLogs() {
  static const std::vector<StandardLog> logs = {
      {"Security", "LOG_TYPE_SECURITY", LOG_TYPE_SECURITY},
      {"System", "LOG_TYPE_SYSTEM", LOG_TYPE_SYSTEM},
      {"Application", "LOG_TYPE_APPLICATION", LOG_TYPE_APPLICATION},
      {"Directory Service", "LOG_TYPE_DS", LOG_TYPE_DS},
      {"DNS Server", "LOG_TYPE_DNS", LOG_TYPE_DNS},
      {"File Replication Service", "LOG_TYPE_FRS", LOG_TYPE_FRS},
  };
  return logs;
}

Core03::Core03(WindowsAgentConfiguration* settings, EventCallback callback) : Core(settings, std::move(callback)) {
  UseClassification(classicEventClassification());
  VELUN_LOG(kReaderChannel, info) << "VELUN is Running (03 Core)";
  if (!CheckPermissions()) {
    VELUN_LOG("Service", fatal) << "Insufficent Permissions to run correctly";
    throw std::runtime_error("");
  }
}

// Only closes the handles. Positions are saved by Close, which also empties logs_, so after a
// Close there is nothing left to do here.
Core03::~Core03() {
  for (Log& log : logs_) CloseLog(log);
}

std::vector<std::string> Core03::furtherLogs() {
  // One exclusion list for counting and naming: the standard logs, and "DFS Replication", which
  // this reader does not read. Names compare whole: a log called "App" is a further log.
  static const char* const excluded[] = {"Security",   "System",          "Application", "Directory Service",
                                         "DNS Server", "DFS Replication", "File Replication Service"};
  std::vector<std::string> names;
  // When the subkeys cannot be listed the result is an empty list, and the reader goes on with the
  // standard logs alone.
  for (std::string& name : registrySubkeys(kEventLogServiceKey, "Service").value_or(std::vector<std::string>())) {
    if (std::any_of(std::begin(excluded), std::end(excluded), [&](const char* s) { return sameLogName(name, s); })) {
      continue;
    }
    VELUN_LOG(kReaderChannel, debug) << "Third party Event Log found, processing new log [" << name << "]";
    names.push_back(std::move(name));
  }
  return names;
}

std::string Core03::furtherLogTypeName(const std::string& name) { return logTypeNameFor(name); }

// Returns 1 when the log is registered and its file exists, else 0. It is more than a query: on
// success it also passes the log's open key to clearRetention, which is why the key is opened with
// the right to set values.
std::uint32_t Core03::CheckLog(const std::u16string& logName, std::uint32_t leaveRetention) {
  const std::string name = toNarrow(logName);
  const std::string path = std::string(kEventLogServiceKey) + "\\" + name;
  win::UniqueHkey key;
  if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ | win::KEY_SET_VALUE, key.put()) !=
      win::ERROR_SUCCESS) {
    // The open failed, so key is made to let go of whatever it holds instead of closing it as a
    // key.
    key.release();
    VELUN_LOG(kReaderChannel, debug) << "Cannot determine if log exists - openkey failed" << name;
    return 0;
  }
  char file[1024] = {};
  // One byte is held back because a registry text need not end with a terminator; the zeroed last
  // byte of the buffer then ends it.
  win::DWORD size = sizeof file - 1;
  if (win::RegQueryValueExA(key.get(), "File", nullptr, nullptr, reinterpret_cast<win::LPBYTE>(file), &size) !=
      win::ERROR_SUCCESS) {
    VELUN_LOG(kReaderChannel, debug) << "Cannot determine if log exists - queryvalueex failed:" << name;
    return 0;
  }
  char expanded[1025] = {};
  const win::DWORD length = win::ExpandEnvironmentStringsA(file, expanded, sizeof expanded);
  // The returned length counts the terminator, and a value above the buffer size means that the
  // text did not fit. Both that and a failure are treated as a missing log.
  if (length == 0 || length > sizeof expanded || expanded[0] == '\0') {
    VELUN_LOG(kReaderChannel, debug) << "String just wont expand in checklogexists. Log probably doesnt exist: " << name;
    return 0;
  }
  // A log whose file is gone cannot be read: it is left closed until the next open finds it.
  if (win::GetFileAttributesA(expanded) == win::INVALID_FILE_ATTRIBUTES) return 0;
  clearRetention(key.get(), name, leaveRetention);
  return 1;
}

// Rebuilds everything from scratch, so it can be called again after an earlier open. Returns 0
// when the first three logs are open, OBJECTIVES_FAILED before any log is opened, or
// SUBSCRIPTION_FAILED. Throws when a change event cannot be created.
std::int32_t Core03::Open(SubscriptionErrors& errors) {
  // Positions delivered since the last close are the ones to start from.
  FlushBookmarks(true);
  timeoutCounter_ = 0;
  forcedCheckIndex_ = 0;
  readErrors_ = 0;
  // The handles are closed before the entries go, since Log does not close its own handle.
  for (Log& log : logs_) CloseLog(log);
  logs_.clear();
  for (const auto& standard : standardLogs()) {
    Log log;
    log.name = standard.name;
    log.typeName = standard.typeName;
    log.typeBit = standard.typeBit;
    logs_.push_back(std::move(log));
  }
  for (const std::string& name : furtherLogs()) {
    Log log;
    log.name = name;
    log.typeName = furtherLogTypeName(name);
    logs_.push_back(std::move(log));
  }
  furtherLogCount_ = static_cast<std::uint32_t>(logs_.size() - standardLogs().size());
  logCount_ = static_cast<std::uint32_t>(logs_.size());
  logNames_.clear();
  logTypeNames_.clear();
  // Runs once logs_ is complete, so the names are added in the same order and one index fits all
  // three lists. OpenLog needs both the event and the trail made here.
  for (std::size_t i = 0; i < logs_.size(); ++i) {
    logs_[i].changeEvent.reset(win::CreateEventA(nullptr, win::TRUE, win::FALSE, nullptr));
    if (!logs_[i].changeEvent) {
      VELUN_LOG(kReaderChannel, fatal) << "FATAL ERROR: CreateEvent() " << i << " failed";
      throw std::runtime_error("");
    }
    logNames_.push_back(toWide(logs_[i].name));
    logTypeNames_.push_back(toWide(logs_[i].typeName));
    logs_[i].trail = Trail(logTypeNames_.back());
  }
  if (settings_ != nullptr) {
    const std::string delimiter = settings_->getString("Config", "Delimiter");
    messageOptions_.delimiter = delimiter.empty() ? '\0' : delimiter.front();
    messageOptions_.clearTabs = settings_->getDWORD("Config", "ClearTabs") == 1;
  }

  SetLogRetention(logNames_);
  ReadTruncateList(truncateList_);
  SetObjectivesLoadResult(LoadObjectives(false));
  if (!BuildMatchList()) return OBJECTIVES_FAILED;

  VELUN_LOG(kReaderChannel, trace) << "Opening event log sources";
  errors = SubscriptionErrors{};
  win::DWORD lastError = 0;
  for (std::size_t i = 0; i < logs_.size(); ++i) {
    // A log that is not there is skipped without an error code. For a further log that is the end
    // of it; for one of the first three the null handle makes the open fail below.
    if (CheckLog(logNames_[i], leaveRetention_) == 0) continue;
    if (OpenLog(logs_[i])) continue;
    lastError = win::GetLastError();
    VELUN_LOG(kReaderChannel, warning) << "Failed to subscribe to '" << logs_[i].name
                                       << "' events. Error = " << formatSystemError(lastError);
    if (lastError == 0) continue;
    if (i == 0) errors.security = lastError;
    if (i == 1) errors.system = lastError;
    if (i == 2) errors.application = lastError;
  }
  // Only Security, System and Application are required. Any other log may stay closed without
  // failing the open.
  if (logs_[0].handle != nullptr && logs_[1].handle != nullptr && logs_[2].handle != nullptr) return 0;
  VELUN_LOG(kReaderChannel, fatal) << "FATAL ERROR: Couldn't Subscribe to Core Events! Error = " << lastError;
  return SUBSCRIPTION_FAILED;
}

// Sleeps in slices of at most 20 milliseconds and looks at running between them, so that a stop
// does not have to wait for the whole delay.
void Core03::pause(std::chrono::milliseconds delay) const {
  const auto end = std::chrono::steady_clock::now() + timing::scaled(delay);
  while (running.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20),
                                                                               end - std::chrono::steady_clock::now()));
  }
}

// Opens the log, binds its change event and sets the position to read from. It can block for a
// long time while the reader runs. Whenever it returns false it has not touched log.position,
// which reopenLog relies on.
bool Core03::OpenLog(Log& log) {
  VELUN_LOG(kReaderChannel, debug) << "Log: Subscribing to: " << log.name;
  // Retries wait between attempts only while the reader runs: a stop ends them at once.
  for (int attempt = 1; log.handle == nullptr; ++attempt) {
    log.handle = win::OpenEventLogA(nullptr, log.name.c_str());
    if (log.handle != nullptr) break;
    const win::DWORD error = win::GetLastError();
    if (attempt >= kReaderOpenAttempts || !running.load()) {
      if (attempt >= kReaderOpenAttempts) {
        VELUN_LOG(kReaderChannel, trace) << " -> wont reopen after 20 attempts. Bailing out.";
      }
      VELUN_LOG(kReaderChannel, debug) << "Log: Failed opening: " << log.name;
      // Logging may have changed the thread's last error since the failed call; Open reads it
      // after this method returns, so it is put back.
      win::SetLastError(error);
      return false;
    }
    VELUN_LOG(kReaderChannel, trace) << " -> Could not re-open event log.. - sleeping for 5 seconds (Error code was "
                                     << error;
    pause(std::chrono::seconds(5));
  }
  // Without this binding no change would be noticed, so it is tried again without a limit until it
  // works or the reader is stopped.
  while (!win::NotifyChangeEventLog(log.handle, log.changeEvent.get())) {
    if (!running.load()) {
      CloseLog(log);
      return false;
    }
    VELUN_LOG(kReaderChannel, trace) << " -> Could not re-bind to event log.. sleeping for 5 seconds";
    pause(std::chrono::seconds(5));
  }
  win::DWORD oldest = 0;
  win::DWORD count = 0;
  win::GetOldestEventLogRecord(log.handle, &oldest);
  win::GetNumberOfEventLogRecords(log.handle, &count);
  log.lastOldest = oldest;
  // The number the next record written will get. With oldest 101 and 50 records, the log holds 101
  // to 150 and current is 151. A saved 151 means nothing new, a saved 200 falls back to 101
  // because the log was cleared, and a saved 80 moves to 101 with 21 records missed.
  const std::uint32_t current = oldest + count;
  VELUN_LOG(kReaderChannel, trace) << " -> CurrentID: " << current << " Records: " << count << " Oldest ID:" << oldest;
  // Reopened in this process, the log goes on after what was read; else after the saved position.
  const ReadPosition read = log.trail->readPosition();
  // The trail's position wins over the stored one because it can be further on: the status key is
  // written only now and then.
  const auto saved = readerParsePosition(read.empty() ? ReadBookmark(log.typeName) : toNarrow(read.text));
  if (saved) {
    VELUN_LOG(kReaderChannel, trace) << " -> Bookmark found, name: " << log.typeName << ", ID: " << *saved;
    log.position = *saved;
    if (current < log.position) {
      VELUN_LOG(kReaderChannel, trace) << " -> Bookmark is Newer than current ID, log has wrapped. Resetting to oldest ID";
      VELUN_LOG("Service", warning) << "The " << log.name << " log was cleared after its reading position (record "
                                    << log.position - 1 << "): records written after it before the clear, if any, "
                                    << "could not be read; the new log is read from its start";
      log.position = oldest;
    }
    if (log.position < oldest) {
      VELUN_LOG(kReaderChannel, trace) << " -> Bookmark is older than the oldest record, reseting to oldest ID: " << oldest
                                       << ", Events Missed: " << (oldest - log.position);
      VELUN_LOG("Service", warning) << "Records of " << log.name << " were overwritten before they were read: "
                                    << (oldest - log.position) << " missed; reading on from record " << oldest;
      log.position = oldest;
    }
    VELUN_LOG(kReaderChannel, trace) << " -> Bookmark updated, ID: " << log.position
                                     << " Behind(events): " << (current - log.position);
  } else {
    VELUN_LOG(kReaderChannel, trace) << "-> No Bookmark starting logging from newest id: " << current;
    // Without a usable saved position the records already in the log are not read; only those
    // written from now on are.
    log.position = current;
  }
  VELUN_LOG(kReaderChannel, debug) << "Log: Successfully opened: " << log.name;
  return true;
}

void Core03::CloseLog(Log& log) {
  if (log.handle != nullptr) win::CloseEventLog(log.handle);
  log.handle = nullptr;
}

// Opens the log again with a fresh change event and keeps the position in memory, which may be
// ahead of the one OpenLog finds in the trail or the status key. To read from the oldest record
// instead, a caller sets log.restart, which readLog applies on its next pass.
void Core03::reopenLog(Log& log) {
  CloseLog(log);
  log.changeEvent.reset(win::CreateEventA(nullptr, win::TRUE, win::FALSE, nullptr));
  const std::uint32_t position = log.position;
  if (OpenLog(log)) log.position = position;
}

void Core03::savePosition(Log& log) {
  // Zero means the log has not been opened yet, and saving it would replace a good stored
  // position.
  if (log.position == 0) return;
  log.trail->handled(ReadPosition{toWide(std::to_string(log.position))});
}

void Core03::ProcessEvents(EventBuffer<_msgcache>* /*usbCache*/) {
  if (logs_.empty()) return;
  // One wait covers at most 64 handles: the logs are waited on in groups, the first group for
  // the pass's wait and the others polled.
  for (std::size_t group = 0; group * win::MAXIMUM_WAIT_OBJECTS < logs_.size() && running.load(); ++group) {
    // For example, the log at index 70 is in group 1: first is 64, and the wait reports it as
    // result 6, so first + result leads back to 70.
    const std::size_t first = group * win::MAXIMUM_WAIT_OBJECTS;
    const std::size_t count = std::min<std::size_t>(win::MAXIMUM_WAIT_OBJECTS, logs_.size() - first);
    std::vector<win::HANDLE> events;
    for (std::size_t i = 0; i < count; ++i) events.push_back(logs_[first + i].changeEvent.get());
    const auto wait = group == 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(timing::scaled(std::chrono::seconds(5)))
                                 : std::chrono::milliseconds(0);
    const win::DWORD result = win::WaitForMultipleObjects(static_cast<win::DWORD>(count), events.data(), win::FALSE,
                                                          static_cast<win::DWORD>(wait.count()));
    if (result == win::WAIT_FAILED) {
      pause(std::chrono::seconds(2));
      return;
    }
    if (result < win::WAIT_OBJECT_0 + count) {
      Log& log = logs_[first + result - win::WAIT_OBJECT_0];
      // Reset before reading, not after: a record written during the read sets the event again and
      // is picked up by the next pass, where a later reset would wipe out that notice.
      win::ResetEvent(log.changeEvent.get());
      timeoutCounter_ = 0;
      if (log.handle == nullptr) {
        // A log closed after a failure is tried again when it signals or is checked.
        reopenLog(log);
        if (log.handle == nullptr) continue;
      }
      readLog(log);
      savePosition(log);
      continue;
    }
    if (result != win::WAIT_TIMEOUT) {
      VELUN_LOG(kReaderChannel, error) << "Warning: An event occured that I am not programmed to deal with. Continuing";
      continue;
    }
    if (group != 0) continue;
    // Four quiet waits of the first group are only counted and the fifth goes on to the forced
    // check. A signal from any log sets the count back to zero.
    if (timeoutCounter_ < 4) {
      ++timeoutCounter_;
      continue;
    }
    timeoutCounter_ = 0;
    // A forced check of the next open standard log covers a missed notice; a log closed after a
    // failure is opened again on its turn.
    Log* checked = nullptr;
    for (std::size_t tries = 0; tries < standardLogs().size() && checked == nullptr; ++tries) {
      // Moves on before looking, so each check begins with the log after the last one checked:
      // index 1 first after an open, and 0 again after the last standard log. The loop tries each
      // standard log at most once.
      forcedCheckIndex_ = static_cast<std::uint16_t>((forcedCheckIndex_ + 1) % standardLogs().size());
      Log& candidate = logs_[forcedCheckIndex_];
      if (candidate.handle == nullptr && CheckLog(logNames_[forcedCheckIndex_], leaveRetention_) != 0) {
        reopenLog(candidate);
      }
      if (candidate.handle != nullptr) checked = &candidate;
    }
    VELUN_LOG(kReaderChannel, debug) << "20 seconds have elapsed. Checking a log file: " << forcedCheckIndex_;
    if (checked == nullptr) {
      VELUN_LOG(kReaderChannel, error) << "Oh dear. I can't seem to find the next open log file. Something quite "
                                          "strange is going on here.";
      continue;
    }
    readLog(*checked);
    savePosition(*checked);
  }
  FlushBookmarks(false);
}

// One pass over the records present when it starts; later ones are left for the next notice. On an
// early return log.position is the record to go on with, unless log.restart asks for the oldest.
void Core03::readLog(Log& log) {
  win::DWORD oldest = 0;
  win::DWORD count = 0;
  if (!win::GetOldestEventLogRecord(log.handle, &oldest) || !win::GetNumberOfEventLogRecords(log.handle, &count)) {
    VELUN_LOG(kReaderChannel, debug) << "Failed getting details about the event log, resubscribing";
    // Set before the reopen, because after such a failure the next pass is to begin at the oldest
    // record and not at the kept position.
    log.restart = true;
    reopenLog(log);
    return;
  }
  // Must come before newest is worked out: with oldest and count both 0 the unsigned subtraction
  // would wrap to the largest number.
  if (count == 0) {
    VELUN_LOG(kReaderChannel, debug) << "No events in the current file. Popping back out to the main loop.";
    return;
  }
  const std::uint32_t newest = oldest + count - 1;
  // The pass's diagnostic lines are for a console or a timed debug log only.
  const bool verbose = isConsoleMode();
  if (verbose) VELUN_LOG(kReaderChannel, debug) << "OLDEST: " << oldest << " Number: " << count << " Newest: " << newest;
  // For example, the last known oldest was 5000 and is now 1: the log was cleared, the old
  // position means nothing in the new numbering, and reading starts at 1.
  if (oldest < log.lastOldest) {
    VELUN_LOG(kReaderChannel, info) << "Oldest Event log is less than the last known value. Log must have recycled. Prev was "
                                    << log.lastOldest << " current is " << oldest << ". Reopening log file from the start.";
    log.restart = true;
    log.lastOldest = oldest;
  }
  if (oldest > log.position) {
    // Records behind the position were overwritten: read on from the oldest one still there.
    VELUN_LOG("Service", warning) << "Records of " << log.name << " were overwritten before they were read: "
                               << (oldest - log.position) << " missed; reading on from record " << oldest;
    log.position = oldest;
  }
  log.lastOldest = oldest;
  const std::uint32_t start = log.restart ? oldest : log.position;
  log.restart = false;
  if (start > newest) {
    if (verbose && newest != 0) VELUN_LOG(kReaderChannel, debug) << "Event Log counter is still " << newest;
    return;
  }
  log.position = start;

  if (buffer_.size() < kReaderInitialBuffer) buffer_.resize(kReaderInitialBuffer);
  // RefreshHoldingBack and BacklogFollows take no log as a parameter; they work on the one
  // serving_ points to and do nothing when it is null.
  const ServingLog<Log> serving(serving_, log, offering_);
  std::uint32_t reads = 0;
  for (std::uint32_t cur = start; cur <= newest && running.load();) {
    // True for the first read of the pass and then after every 100 reads. A repeat with a larger
    // buffer counts as a read too.
    if (reads % 100 == 0) RefreshHoldingBack();
    if (++reads % 101 == 0) {
      if (verbose) VELUN_LOG(kReaderChannel, debug) << "Saving position for log: " << (&log - logs_.data());
      savePosition(log);  // spaced by the reader base
    }
    win::DWORD bytesRead = 0;
    win::DWORD needed = 0;
    // Seeks each record by its number. The call may fill the buffer with several records, but the
    // loop moves on by one number and reads again, so position and record stay in step.
    if (!win::ReadEventLogA(log.handle, win::EVENTLOG_SEEK_READ | win::EVENTLOG_FORWARDS_READ, cur, buffer_.data(),
                            static_cast<win::DWORD>(buffer_.size()), &bytesRead, &needed)) {
      const win::DWORD error = win::GetLastError();
      // Asking for more than the buffer already has is a condition for the repeat; otherwise the
      // same call could fail the same way forever.
      if (error == win::ERROR_INSUFFICIENT_BUFFER && needed > buffer_.size() && needed <= kReaderMaxBuffer) {
        buffer_.resize(needed);  // the same record again, with room for it
        continue;
      }
      if (error == win::ERROR_EVENTLOG_FILE_CORRUPT) {
        VELUN_LOG(kReaderChannel, error) << log.name << " has been corrupted!! Closing the log and retrying it later";
        queueCorruptionWarning(log);
        // The position is kept. The null handle makes ProcessEvents open the log again when it is
        // next signalled or its turn for a forced check comes.
        CloseLog(log);
        return;
      }
      if (error == win::ERROR_EVENTLOG_FILE_CHANGED) {
        VELUN_LOG("Service", debug) << log.name << " has been cleared. Reopening eventlog file.";
        log.restart = true;
        reopenLog(log);
        // Has to follow reopenLog, which replaces the event. Setting the new one makes the next
        // wait return at once, so the cleared log is read without waiting for another record.
        win::SetEvent(log.changeEvent.get());
        return;
      }
      if (error == win::ERROR_INVALID_PARAMETER || error == win::ERROR_HANDLE_EOF || error == win::RPC_S_UNKNOWN_IF) {
        // Retried at the same record next pass.
        if (++readErrors_ > kReaderRetryLimit) {
          readErrors_ = 0;
          VELUN_LOG("Service", info) << "Record " << cur << " of " << log.name << " cannot be read; reading on after it";
          log.position = cur + 1;
        }
        return;
      }
      // Any other failure (a record larger than any record can be among them): this record is
      // lost, the ones after it are read on a reopened log.
      VELUN_LOG(kReaderChannel, warning) << "Record " << cur << " of " << log.name
                                         << " cannot be read: " << formatSystemError(error) << ". Continuing after it.";
      // Moved on before the reopen, since reopenLog carries the current position over.
      log.position = cur + 1;
      reopenLog(log);
      return;
    }
    readErrors_ = 0;
    const auto record = ClassicRecord::parse(std::span(buffer_).first(std::min<std::size_t>(bytesRead, buffer_.size())));
    if (record && verbose) {
      const win::EVENTLOGRECORD& h = record->header();
      VELUN_LOG(kReaderChannel, debug) << "PELR Len:" << h.Length << " RecordNum: " << h.RecordNumber << " TimeGen:"
                                       << h.TimeGenerated << " TimeWr: " << h.TimeWritten << " EventID: " << h.EventID
                                       << " Actual ID:" << (h.EventID & 0xFFFF) << " EventType: " << h.EventType
                                       << " NumStrings: " << h.NumStrings << " EventCat: " << h.EventCategory
                                       << " StringOff:" << h.StringOffset << " UserSidLen:" << h.UserSidLength
                                       << " UserSidOff: " << h.UserSidOffset << " DataLen: " << h.DataLength
                                       << " DataOff: " << h.DataOffset;
    }
    // Data that does not parse as a record is stepped over, since a second read would bring the
    // same bytes.
    if (record) {
      _msgcache raw;
      const std::u16string name = toWide(log.name);
      const std::size_t length = std::min<std::size_t>(name.size(), 255);
      std::copy_n(name.begin(), length, raw.logName);
      raw.logName[length] = u'\0';
      // Only the low 16 bits are the event's code; the upper ones hold severity and facility.
      // 0xC0001B58 becomes 0x1B58, which is 7000. The record's header keeps the full id, which the
      // message lookup needs.
      raw.eventId = static_cast<std::int32_t>(record->header().EventID & 0xFFFF);
      const std::size_t index = static_cast<std::size_t>(&log - logs_.data());
      if (!ProcessRecord(raw, *record, index)) {
        // Refused: the pass ends here and the record is read again.
        return;
      }
    }
    // Position and loop counter move together, so a return from inside the loop leaves the
    // position at the record not yet done.
    log.position = ++cur;
  }
  // Every record there was at the pass's start is read.
  if (running.load()) log.holdBack.caughtUp();
}

// Tells the queues whether waiting for them would lose records of the log being read. The log is
// asked only when a look is due; otherwise the last findings are passed on again.
void Core03::RefreshHoldingBack() {
  if (serving_ == nullptr) return;
  Log& log = *serving_;
  const auto now = std::chrono::steady_clock::now();
  if (!log.fill.lookDue(now)) {
    // A new turn on the log tells the queues what the last look found.
    offering_.setHoldingBackLoses(log.fill.pressing());
    offering_.setBacklog(log.fill.backlog());
    return;
  }
  // The classic interface tells whether the log is full: then what it holds is its records now.
  win::DWORD oldest = 0;
  win::DWORD count = 0;
  win::EVENTLOG_FULL_INFORMATION full{};
  win::DWORD needed = 0;
  if (win::GetOldestEventLogRecord(log.handle, &oldest) && win::GetNumberOfEventLogRecords(log.handle, &count) &&
      win::GetEventLogInformation(log.handle, win::EVENTLOG_FULL_INFO, &full, sizeof full, &needed)) {
    // Added in 64 bits so that the sum cannot wrap. With oldest 101, count 50 and position 120,
    // end is 151 and 31 records are unread. A position of 50 would give 101, capped at the 50 the
    // log holds, and a position past the end gives 0.
    const std::uint64_t end = static_cast<std::uint64_t>(oldest) + count;
    const std::uint64_t unread = end > log.position ? std::min<std::uint64_t>(end - log.position, count) : 0;
    const bool was = log.fill.pressing();
    // A count is passed only for a full log, as just then it shows how many records fit; otherwise
    // 0 is passed. The log line is written only when the answer changes.
    if (log.fill.look(full.dwFull != 0 ? count : 0, unread, end == 0 ? 0 : end - 1, now) != was) {
      VELUN_LOG(kReaderChannel, debug) << log.name << ": " << unread << " records not read of the " << count
                                       << " the log holds: full queues are " << (was ? "waited for again" : "passed over");
    }
  } else {
    log.fill.lookedAt(now);
  }
  offering_.setHoldingBackLoses(log.fill.pressing());
  offering_.setBacklog(log.fill.backlog());
  if (log.fill.takeRenewal()) offering_.renewHoldingBack();
}

void Core03::BacklogFollows() {
  if (serving_ != nullptr) serving_->fill.backlogFollows();
}

// Returns true when the record is done with, whether it was sent or filtered out, and false when
// it must be read again. The caller moves the position on only for true.
bool Core03::ProcessRecord(_msgcache& raw, const ClassicRecord& record, std::size_t logIndex) {
  if (ObjectivesLoadResult() == 0) return false;
  const Log& log = logs_.at(logIndex);
  raw.eventTypeBit = classicEventTypeBit(record.header().EventType);
  // A cheap test on id, type and log, placed before DetailRecord so that no message is formatted
  // for records that no objective can match.
  if (!FastCheckObjective(raw.eventId, raw.eventTypeBit, log.typeBit)) return true;
  // The service sets the UTC flag after the open: it is read where the time is written.
  messageOptions_.useUTC = useUTC;
  DetailRecord(raw, record, log.name, messageOptions_, accounts_, &messageLineEnds_);
  std::int32_t criticality[6] = {0, 4, 4, 4, 0, 1};
  // The second, full test needs the user name and message that DetailRecord has just filled in.
  // The array holds starting values which CheckObjectives can change before they are copied into
  // raw.
  if (!CheckObjectives(raw.eventId, raw.userName, raw.message, log.name.c_str(), criticality, true)) return true;
  std::copy_n(criticality, 6, raw.criticality);
  raw.readerCounter = ReaderCounter();
  const auto created = record.header().TimeGenerated != 0
                           ? std::optional(timing::TimePoint(std::chrono::seconds(record.header().TimeGenerated)))
                           : std::nullopt;
  const auto event = MakeEvent(*this, raw, created, messageLineEnds_);
  // The position after this record: the number of the next one to read.
  event->setWideNames(toWide(log.typeName), toWide(std::to_string(record.header().RecordNumber + 1)));
  // Until every queue that takes it has it, the saved position stays at this record.
  const std::uint64_t key = log.trail->offer(event, ReadPosition{toWide(std::to_string(record.header().RecordNumber))});
  event->setTrail(log.trail, key);
  if (!SendEvent(event) && !SendEventAgain(event)) {
    // No queue took the event, so its entry must go: the record will be read and offered anew, and
    // a leftover entry would hold the saved position back.
    log.trail->withdraw(key);
    if (queueRefusals_.refused()) SayRefusal(kReaderChannel, "Failed to queue event");
    return false;
  }
  if (const std::uint64_t refused = queueRefusals_.taken()) {
    VELUN_LOG(kReaderChannel, info) << "The queues take events again, after refusing a record " << refused << " time(s)";
  }
  log.trail->confirm(key);
  AdvanceReaderCounter();
  return true;
}

// Sends a warning event made up by the agent. It has no trail, as no record position depends on
// it, and it is tried once only; the reader counter advances only if it was taken.
void Core03::queueCorruptionWarning(const Log& log) {
  _msgcache raw;
  raw.criticality[0] = 4;
  // The warning comes from the agent, not from a record: it names the agent's host.
  const std::u16string host = toWide(hostAddress);
  const std::size_t hostLength = std::min<std::size_t>(host.size(), 99);
  std::copy_n(host.begin(), hostLength, raw.computerName);
  raw.computerName[hostLength] = u'\0';
  std::string text = log.name.substr(0, 99) + " has been corrupted!! Sending warning message and going to sleep";
  copyFixedText(raw.dataString, 100, text.c_str());
  VELUN_LOG("Service", warning) << raw.dataString;
  raw.readerCounter = ReaderCounter();
  if (SendEvent(MakeEvent(*this, raw))) AdvanceReaderCounter();
}

// The order matters: positions are handed to the trails first, then flushed to the store while the
// entries still exist, and only then are the lists emptied. ProcessEvents does nothing after this
// until the next Open.
void Core03::Close() {
  VELUN_LOG(kReaderChannel, info) << "VELUN Closing";
  for (Log& log : logs_) {
    savePosition(log);
    CloseLog(log);
  }
  FlushBookmarks(true);
  logs_.clear();
  logNames_.clear();
  logTypeNames_.clear();
  ClearObjectives();
}

// The number of the next record to read, or nothing when no log has exactly this name. It is 0 for
// a listed log that has not been opened yet.
std::optional<std::uint32_t> Core03::position(const std::string& logName) const {
  for (const Log& log : logs_) {
    if (log.name == logName) return log.position;
  }
  return std::nullopt;
}

// False both for an unknown name and for a listed log that is closed at the moment, for instance
// after a corruption.
bool Core03::isOpen(const std::string& logName) const {
  return std::any_of(logs_.begin(), logs_.end(), [&](const Log& log) { return log.name == logName && log.handle; });
}

}  // namespace Velun
