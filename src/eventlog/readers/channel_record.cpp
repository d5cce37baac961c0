// One record of an event channel: its system values, event type, bookmark, details (time,
// computer, account, task and message from the publisher), the objective checks and the
// hand-over; and the reading position it leaves.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/readers/channel_api.h"
#include "eventlog/readers/channel_reader.h"
#include "eventlog/readers/classic_messages.h"
#include "eventlog/objectives/objective_pattern.h"
#include "eventlog/readers/make_event.h"
#include "eventlog/readers/windows_agent_event.h"
#include "platform/common/system_error.h"
#include "platform/common/text_conversion.h"
#include "base/logging.h"
#include "base/timing.h"
#include "service/console_mode.h"
#include "win/error.h"
#include "win/security.h"

namespace Velun {
namespace {

constexpr const char* kRecordChannel = "Main";
constexpr std::uint32_t kRecordInvalidDataLimit = 5;
// A message longer than the raw record's own buffer gets one of its own, up to this many bytes;
// what a publisher's inserts make of a record beyond it is cut.
constexpr std::size_t kRecordLongMessageLimit = 1 << 20;
// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kRecordFileTimeEpoch = 116444736000000000ull;
// The most UTF-16 units the XML buffer keeps after a record (a Security record takes about 2,500).
constexpr std::size_t kRecordKeptXmlUnits = 1 << 18;

// A text into a fixed field, as copyFixedText copies it (cut to fit, never inside a character).
template <std::size_t N>
void recordCopy(char (&to)[N], std::string_view text) {
  const std::string_view kept = cutUtf8(text.substr(0, std::min(text.size(), text.find('\0'))), N - 1);
  std::memcpy(to, kept.data(), kept.size());
  to[kept.size()] = '\0';
}

// Whether the text is ASCII without NULs, most of what publishers write. No early exit, so that
// the compiler checks many units at a time.
bool recordAscii(std::u16string_view text) {
  char16_t high = 0;
  char16_t nuls = 0;
  for (const char16_t unit : text) {
    high |= unit;
    nuls |= static_cast<char16_t>(unit == 0);
  }
  return high < 0x80 && nuls == 0;
}

// The text into a field with room for it and its terminator, when it is ASCII without NULs;
// false (the field then holds what was copied) when it is not. Checked as it is copied, with no
// early exit, so that the compiler does many units at a time.
bool recordCopyIfAscii(char* to, std::u16string_view text) {
  char16_t high = 0;
  char16_t nuls = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    high |= unit;
    nuls |= static_cast<char16_t>(unit == 0);
    to[i] = static_cast<char>(unit);
  }
  to[text.size()] = '\0';
  return high < 0x80 && nuls == 0;
}

// An ASCII text into a fixed field, cut to fit with its terminator.
void recordCopyAscii(char* to, std::size_t size, std::u16string_view text) {
  if (size == 0) return;
  const std::size_t kept = std::min(text.size(), size - 1);
  for (std::size_t i = 0; i < kept; ++i) to[i] = static_cast<char>(text[i]);
  to[kept] = '\0';
}


// "Fri Jan 05 13:45:12 2024": English names whatever the machine's language, written without a
// formatter, since every record has one.
void recordTimeText(const std::tm& tm, char (&text)[26]) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_year < -1900 ||
      tm.tm_year > 9999 - 1900) {
    return;  // keeps the default text
  }
  char* p = text;
  const auto two = [&p](int value) {
    *p++ = static_cast<char>('0' + value / 10 % 10);
    *p++ = static_cast<char>('0' + value % 10);
  };
  std::memcpy(p, kDays + 3 * tm.tm_wday, 3);
  p[3] = ' ';
  std::memcpy(p + 4, kMonths + 3 * tm.tm_mon, 3);
  p[7] = ' ';
  p += 8;
  two(tm.tm_mday);
  *p++ = ' ';
  two(tm.tm_hour);
  *p++ = ':';
  two(tm.tm_min);
  *p++ = ':';
  two(tm.tm_sec);
  *p++ = ' ';
  const int year = tm.tm_year + 1900;
  two(year / 100);
  two(year % 100);
  *p = '\0';
}

// A file time (100-nanosecond intervals since 1601) as an instant, also before 1970; nothing for
// the values Windows itself cannot convert (the top bit set).
std::optional<timing::TimePoint> recordInstant(std::uint64_t fileTime) {
  if (fileTime > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  const std::int64_t ticks = static_cast<std::int64_t>(fileTime) - static_cast<std::int64_t>(kRecordFileTimeEpoch);
  // Floored, so that an instant before 1970 does not move a microsecond later.
  const std::int64_t micros = ticks / 10 - (ticks % 10 < 0 ? 1 : 0);
  return timing::TimePoint(std::chrono::microseconds(micros));
}

std::u16string_view recordString(const win::EVT_VARIANT& value) {
  if ((value.Type & win::EVT_VARIANT_TYPE_MASK) != win::EvtVarTypeString || value.StringVal == nullptr) return {};
  return value.StringVal;
}

bool recordPresent(const win::EVT_VARIANT& value) { return value.Type != win::EvtVarTypeNull; }

// A text of the publisher through EvtFormatMessage, in the caller's buffer (kept from record to
// record, so that one call does for nearly every text and it grows only for a longer one); nothing
// when the publisher has none.
std::optional<std::u16string_view> recordFormat(const Core08::Api& api, win::EVT_HANDLE publisher,
                                                win::EVT_HANDLE record, win::DWORD flags, std::u16string& buffer) {
  if (buffer.empty()) buffer.resize(1024);
  for (;;) {
    win::DWORD used = 0;
    if (!api.formatMessage(publisher, record, 0, 0, nullptr, flags, static_cast<win::DWORD>(buffer.size()),
                           buffer.data(), &used)) {
      const win::DWORD error = win::GetLastError();
      if (error == win::ERROR_INSUFFICIENT_BUFFER && used > buffer.size()) {
        buffer.resize(used);
        continue;
      }
      // A text with an insert the record lacks still comes back, the insert as it stands.
      if (error != win::ERROR_EVT_UNRESOLVED_VALUE_INSERT) return std::nullopt;
    }
    const std::u16string_view text(buffer.data(), std::min<std::size_t>(used, buffer.size()));
    return text.substr(0, std::min(text.size(), text.find(u'\0')));
  }
}

}  // namespace

bool Core08::Api::load() {
  VELUN_LOG(kRecordChannel, trace) << "Loading Required Libraries";
  library = win::LoadLibraryA("wevtapi.dll");
  if (library == nullptr) {
    VELUN_LOG(kRecordChannel, fatal) << "Failed to load windows event library (wevtapi.dll): "
                                     << formatSystemError(win::GetLastError());
    return false;
  }
  VELUN_LOG(kRecordChannel, trace) << "Loading Required Symbols";
  bool complete = true;
  const auto resolve = [&](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(win::GetProcAddress(library, name));
    if (entry == nullptr) {
      VELUN_LOG(kRecordChannel, error) << "Cannot find " << name << " in wevtapi.dll";
      complete = false;
    }
  };
  resolve(close, "EvtClose");
  resolve(formatMessage, "EvtFormatMessage");
  resolve(updateBookmark, "EvtUpdateBookmark");
  resolve(openPublisherMetadata, "EvtOpenPublisherMetadata");
  resolve(render, "EvtRender");
  resolve(next, "EvtNext");
  resolve(subscribe, "EvtSubscribe");
  resolve(query, "EvtQuery");
  resolve(createBookmark, "EvtCreateBookmark");
  resolve(createRenderContext, "EvtCreateRenderContext");
  const auto resolveQuietly = [&](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(win::GetProcAddress(library, name));
  };
  resolveQuietly(openLog, "EvtOpenLog");
  resolveQuietly(getLogInfo, "EvtGetLogInfo");
  resolveQuietly(openChannelConfig, "EvtOpenChannelConfig");
  resolveQuietly(getChannelConfigProperty, "EvtGetChannelConfigProperty");
  if (!complete) VELUN_LOG("Service", fatal) << "Failed to load require symbols";
  return complete;
}

std::int32_t Core08::eventTypeBit(std::uint8_t level, bool hasLevel, std::uint64_t keywords, const char*& text) {
  constexpr std::uint64_t auditFailure = 1ull << 52;
  constexpr std::uint64_t auditSuccess = 1ull << 53;
  if (hasLevel) {
    switch (level) {
      case 1:
      case 32: text = "Critical"; return EVENT_TYPE_CRITICAL;
      case 2: text = "Error"; return EVENT_TYPE_ERROR;
      case 3: text = "Warning"; return EVENT_TYPE_WARNING;
      case 4: text = "Information"; return EVENT_TYPE_INFORMATION;
      case 5:
      case 64: text = "Verbose"; return EVENT_TYPE_VERBOSE;
      case 6:
      case 128: text = "ActivityTracing"; return EVENT_TYPE_ACTIVITY_TRACING;
      default: break;
    }
  }
  if ((keywords & auditFailure) != 0 || (hasLevel && level == 8)) {
    text = "Failure Audit";
    return EVENT_TYPE_FAILURE_AUDIT;
  }
  if ((keywords & auditSuccess) != 0 || (hasLevel && level == 16)) {
    text = "Success Audit";
    return EVENT_TYPE_SUCCESS_AUDIT;
  }
  text = "Information";
  return EVENT_TYPE_INFORMATION;
}

Core08::RecordResult Core08::ProcessRecord(win::EVT_HANDLE record, Log& log) {
  _msgcache raw;
  win::DWORD used = 0;
  win::DWORD count = 0;
  // Rendered straight into the buffer kept from the last record: one call unless it must grow.
  if (renderBuffer_.empty()) renderBuffer_.resize(64 * sizeof(win::EVT_VARIANT) + 4096);
  if (!api_->render(systemContext_, record, win::EvtRenderEventValues, static_cast<win::DWORD>(renderBuffer_.size()),
                    renderBuffer_.data(), &used, &count)) {
    const win::DWORD error = win::GetLastError();
    if (error == win::ERROR_INVALID_DATA) {
      VELUN_LOG(kRecordChannel, warning) << "Attempted to process invalid event data.";
      if (invalidDataCount_ < kRecordInvalidDataLimit) {
        ++invalidDataCount_;
        return RecordResult::Handled;
      }
      VELUN_LOG(kRecordChannel, error) << "Encountered a consecutive number of events with invalid data.";
      invalidDataCount_ = 0;
      return RecordResult::Failed;
    }
    if (error != win::ERROR_INSUFFICIENT_BUFFER) {
      VELUN_LOG(kRecordChannel, error) << "Couldn't Render Event!. Error = " << error;
      return RecordResult::Failed;
    }
    // Whole variants, so that the values are read aligned.
    renderBuffer_.resize((used + sizeof(win::EVT_VARIANT) - 1) / sizeof(win::EVT_VARIANT) * sizeof(win::EVT_VARIANT));
    if (!api_->render(systemContext_, record, win::EvtRenderEventValues, static_cast<win::DWORD>(renderBuffer_.size()),
                      renderBuffer_.data(), &used, &count)) {
      VELUN_LOG(kRecordChannel, error) << "Couldn't Render Event[2]!. Error = " << win::GetLastError();
      return RecordResult::Failed;
    }
  }
  invalidDataCount_ = 0;
  if (count < win::EvtSystemPropertyIdEND) {
    VELUN_LOG(kRecordChannel, error) << "Couldn't Render Event!. Error = " << win::ERROR_INVALID_DATA;
    return RecordResult::Failed;
  }
  const auto* values = reinterpret_cast<const win::EVT_VARIANT*>(renderBuffer_.data());
  // The record's diagnostic lines are for a console or a timed debug log only.
  const bool verbose = isConsoleMode();

  raw.eventId = values[win::EvtSystemEventID].UInt16Val;
  const std::uint64_t recordId = values[win::EvtSystemEventRecordId].UInt64Val;
  const std::uint64_t createdAt = values[win::EvtSystemTimeCreated].FileTimeVal;
  noteRecordNumber(log, recordId);
  if (verbose) {
    VELUN_LOG(kRecordChannel, debug) << "Processing event #" << values[win::EvtSystemEventRecordId].UInt64Val;
    VELUN_LOG(kRecordChannel, trace) << "Grabbing pValues[EvtSystemEventID].UInt16Val : '" << raw.eventId << "'";
  }
  const std::u16string_view channel = recordString(values[win::EvtSystemChannel]);
  if (channel.empty()) {
    VELUN_LOG(kRecordChannel, trace) << "Found nullptr : pValues[EvtSystemChannel].StringVal : '"
                                     << "' : using triggered EventLogSourceName '" << log.name << "'";
  } else if (verbose) {
    VELUN_LOG(kRecordChannel, trace) << "Grabbing pValues[EvtSystemChannel].StringVal : '" << toNarrow(channel) << "'";
  }
  const std::u16string_view logName = channel.empty() ? std::u16string_view(log.wideName) : channel;
  const std::size_t nameLength = std::min<std::size_t>(logName.size(), 255);
  std::copy_n(logName.begin(), nameLength, raw.logName);
  raw.logName[nameLength] = u'\0';

  const std::u16string_view provider = recordString(values[win::EvtSystemProviderName]);
  if (!provider.empty() && recordAscii(provider)) {
    recordCopyAscii(raw.sourceName, sizeof raw.sourceName, provider);
  } else if (std::string source = toNarrow(provider); source.empty()) {
    // A provider without a name that converts is named by its units, so that the record still
    // says where it came from (nothing for a provider without any name).
    VELUN_LOG(kRecordChannel, error) << "ERROR: getting CurrentEvent->SourceName : "
                                     << "EvtSystemProviderName converted to empty string : Using Hex data";
    char hex[8];
    for (const char16_t unit : provider) {
      std::snprintf(hex, sizeof hex, "%x ", static_cast<unsigned>(unit));
      source += hex;
    }
    recordCopy(raw.sourceName, source);
    VELUN_LOG(kRecordChannel, trace) << "CurrentEvent->SourceName : [" << raw.sourceName << "]";
  } else {
    recordCopy(raw.sourceName, source);
  }

  const char* typeText = "Information";
  const auto& level = values[win::EvtSystemLevel];
  raw.eventTypeBit = eventTypeBit(level.ByteVal, recordPresent(level), values[win::EvtSystemKeywords].UInt64Val, typeText);
  raw.keywords = values[win::EvtSystemKeywords].UInt64Val;
  recordCopy(raw.eventTypeText, typeText);

  if (verbose) {
    VELUN_LOG(kRecordChannel, trace) << "Checking Event against audit policies: CurrentEvent->SourceName ["
                                     << raw.sourceName << "] : CurrentEvent->ShortEventID [" << raw.eventId << "]";
  }
  // Every record handled, wanted or not, moves the bookmark. Its text is rendered only where it is
  // needed: for an event, and before a record that may become one (so that a refused record is
  // read again from the position before it); records the quick check leaves cost no rendering.
  if (!FastCheckObjective(raw.eventId, raw.eventTypeBit, log.typeBit)) {
    if (api_->updateBookmark(log.bookmark, record)) {
      log.resumeStale = true;
      handledRecord(log, recordId, createdAt);
    } else {
      VELUN_LOG(kRecordChannel, error) << "Error rendering bookmark: " << win::GetLastError();
    }
    return RecordResult::Handled;
  }
  refreshResume(log);
  ReadPosition after;
  if (api_->updateBookmark(log.bookmark, record)) {
    after.text = renderBookmark(log.bookmark);
    after.record = recordId;
    after.time = createdAt;
  } else {
    VELUN_LOG(kRecordChannel, error) << "Error rendering bookmark: " << win::GetLastError();
  }

  if (verbose) VELUN_LOG(kRecordChannel, trace) << "FastCheckObjective Passed, detailing event";
  std::optional<timing::TimePoint> created;
  FillRecordDetails(raw, record, values, created);
  std::int32_t criticality[6] = {0, 4, 4, 4, 0, 1};
  if (CheckObjectives(raw.eventId, raw.userName, raw.message, raw.sourceName, criticality, false)) {
    std::copy_n(criticality, 6, raw.criticality);
    raw.eventLogCounter = log.counter;
    raw.readerCounter = ReaderCounter();
    if (verbose) VELUN_LOG(kRecordChannel, debug) << "Event Matched an audit policy, passing to queues";
    auto event = MakeEvent(*this, raw, created);
    // A record without a bookmark text carries no position: none is better than a wrong one.
    if (!after.empty()) event->setWideNames(log.wideTypeName, after.text);
    if (enableEventXml_) event->setEventXml(RenderEventXml(record));
    event->setRecordNumber(recordId);
    passOverMissedBefore(log, *event, recordId);
    // Until every queue that takes it has it, the saved position stays before this record. The
    // position before it moves into the trail when `after` is to replace it.
    const std::uint64_t key = log.trail->offer(event, after.empty() ? log.resume : std::move(log.resume));
    event->setTrail(log.trail, key);
    if (!SendEvent(event) && !SendEventAgain(event)) {
      // Refused: the record is read again from the position before it.
      if (ReadPosition before = log.trail->withdraw(key); !after.empty()) log.resume = std::move(before);
      if (queueRefusals_.refused()) SayRefusal(kRecordChannel, "Unable to queue event");
      return RecordResult::Failed;
    }
    if (const std::uint64_t refused = queueRefusals_.taken()) {
      VELUN_LOG(kRecordChannel, info) << "The queues take events again, after refusing a record " << refused
                                      << " time(s)";
    }
    log.trail->confirm(key, recordId);
    log.counter = log.counter + 1 == 0xFFFFFFFFu ? 1 : log.counter + 1;
    AdvanceReaderCounter();
  }
  handledRecord(log, recordId, createdAt);
  if (!after.empty()) {
    // Stored at the end of the log's turn (serveLog), not record by record.
    log.resume = std::move(after);
    log.positionPending = true;
  }
  return RecordResult::Handled;
}

void Core08::passOverMissedBefore(Log& log, Velun::Event& event, std::uint64_t recordId) {
  if (log.missedBefore.empty()) return;
  if (recordId > log.rereadThrough || recordId == 0) {
    // Past what the run before had read: nothing more to pass over.
    if (recordId > log.rereadThrough) log.missedBefore.clear();
    return;
  }
  auto names = queuesThatMissed(log.missedBefore, recordId);
  if (!names.empty()) event.setMissedBefore(std::make_shared<const std::vector<std::string>>(std::move(names)));
}

std::u16string Core08::renderBookmark(win::EVT_HANDLE bookmark) {
  std::u16string& buffer = bookmarkBuffer_;
  if (buffer.empty()) buffer.resize(512);
  win::DWORD size = 0;
  win::DWORD properties = 0;
  const auto bufferBytes = [&buffer] { return static_cast<win::DWORD>(buffer.size() * sizeof(char16_t)); };
  if (!api_->render(nullptr, bookmark, win::EvtRenderBookmark, bufferBytes(), buffer.data(), &size, &properties)) {
    if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) return {};
    buffer.resize(size / sizeof(char16_t) + 1);
    if (!api_->render(nullptr, bookmark, win::EvtRenderBookmark, bufferBytes(), buffer.data(), &size, &properties)) {
      return {};
    }
  }
  const std::u16string_view text(buffer.data(), std::min<std::size_t>(size / sizeof(char16_t), buffer.size()));
  return std::u16string(text.substr(0, std::min(text.size(), text.find(u'\0'))));
}

void Core08::refreshResume(Log& log) {
  if (!log.resumeStale || log.bookmark == nullptr) return;
  std::u16string text = renderBookmark(log.bookmark);
  if (text.empty()) return;  // kept stale: tried again before the next use
  log.resume = ReadPosition{std::move(text), log.lastRecord, log.lastTime};
  log.resumeStale = false;
  log.positionPending = true;
}

void Core08::handledRecord(Log& log, std::uint64_t recordId, std::uint64_t createdAt) {
  sayLoss(log);
  log.lastRecord = recordId;
  log.lastTime = createdAt;
  // The bookmark names a record of the log as it is now: a restart resumes after it.
  log.fromOldest = false;
}

void Core08::noteRecordNumber(Log& log, std::uint64_t recordId) {
  if (log.lastRecord == 0 || recordId == 0) return;
  if (recordId <= log.lastRecord) {
    sayLoss(log);
    VELUN_LOG(kRecordChannel, warning) << "The " << log.name << " log was cleared while it was read, after record "
                                       << log.lastRecord << ": records written after it before the clear, if any, "
                                       << "could not be read";
    // The new numbering starts here; a restart before a record of it is handled reads the new
    // log from its start rather than looking for the old position in it.
    log.lastRecord = 0;
    log.lostThrough = 0;
    log.fromOldest = true;
    return;
  }
  const std::uint64_t seen = std::max(log.lastRecord, log.lostThrough);
  if (recordId > seen + 1) reportOverwritten(log, seen, recordId);
}

bool Core08::FillRecordDetails(_msgcache& raw, win::EVT_HANDLE record, const win::EVT_VARIANT* values,
                         std::optional<timing::TimePoint>& created) {
  std::copy_n(u"unknown", 8, raw.computerName);
  recordCopy(raw.timeText, "not yet");
  recordCopy(raw.userName, "N/A");
  recordCopy(raw.sidTypeText, "N/A");
  recordCopy(raw.categoryText, "None");
  raw.message = raw.messageBuffer;
  raw.messageSize = _msgcache::MESSAGE_SIZE;
  raw.message[0] = '\0';

  const auto& time = values[win::EvtSystemTimeCreated];
  if (recordPresent(time)) {
    if (const auto instant = recordInstant(time.FileTimeVal)) {
      const std::time_t seconds = static_cast<std::time_t>(
          std::chrono::floor<std::chrono::seconds>(instant->time_since_epoch()).count());
      std::tm tm{};
      if (useUTC ? gmtime_r(&seconds, &tm) != nullptr : localtime_r(&seconds, &tm) != nullptr) {
        created = instant;
        recordTimeText(tm, raw.timeText);
      }
    }
  }
  const std::u16string_view computer = recordString(values[win::EvtSystemComputer]);
  const std::size_t computerLength = std::min<std::size_t>(computer.size(), 99);
  std::copy_n(computer.begin(), computerLength, raw.computerName);
  if (!computer.empty()) raw.computerName[computerLength] = u'\0';

  const auto& user = values[win::EvtSystemUserID];
  if ((user.Type & win::EVT_VARIANT_TYPE_MASK) == win::EvtVarTypeSid && user.SidVal != nullptr) {
    if (win::IsValidSid(user.SidVal)) {
      const std::string_view sid(static_cast<const char*>(user.SidVal), win::GetLengthSid(user.SidVal));
      const auto& account = accounts_.lookup(sid);
      if (account.found && !account.name.empty()) {
        recordCopy(raw.userName, account.domain.empty() ? account.name : account.domain + "\\" + account.name);
      }
    } else {
      VELUN_LOG(kRecordChannel, error) << "GetEventUserName: IsValidSid returned FALSE! Not much I can do with an "
                                          "invalid SID, Event will have N/A for Username";
      VELUN_LOG(kRecordChannel, trace) << "Failed to resolve user for event, using N/A";
    }
  } else if (!RenderEventUser(raw, record)) {
    VELUN_LOG(kRecordChannel, trace) << "Failed to lookup User From SysetmEvent, using N/A";
  }

  // The name in the room of the last record's, which is nearly always the same publisher's.
  thread_local std::u16string provider;
  provider.assign(recordString(values[win::EvtSystemProviderName]));
  const win::EVT_HANDLE metadata = publisher(provider);
  if (metadata == nullptr) {
    VELUN_LOG(kRecordChannel, warning) << "Task and Event metadata cannot be found: EvtSystemProviderName ["
                                       << toNarrow(provider) << "] : EventID[" << raw.eventId
                                       << "] : GetLastError : " << win::GetLastError();
    return false;
  }
  if (recordPresent(values[win::EvtSystemTask]) && values[win::EvtSystemTask].UInt16Val != 0) {
    if (const std::string& task = taskName(metadata, record, values[win::EvtSystemTask].UInt16Val); !task.empty()) {
      recordCopy(raw.categoryText, task);
    }
  }
  return FormatEventMessage(raw, metadata, record, provider);
}

const std::string& Core08::taskName(win::EVT_HANDLE metadata, win::EVT_HANDLE record, std::uint16_t task) {
  // A task's name is the publisher's, the same for each of its records with that task: asked of
  // the publisher once per pass, like the publisher itself.
  const auto [name, added] = taskNames_.try_emplace({metadata, task});
  if (added) {
    if (const auto text = recordFormat(*api_, metadata, record, win::EvtFormatMessageTask, formatBuffer_)) {
      name->second = toNarrow(*text);
    }
  }
  return name->second;
}

bool Core08::FormatEventMessage(_msgcache& raw, win::EVT_HANDLE metadata, win::EVT_HANDLE record,
                               const std::u16string& provider) {
  std::u16string& buffer = formatBuffer_;
  if (buffer.empty()) buffer.resize(1024);
  const auto bufferUnits = [&buffer] { return static_cast<win::DWORD>(buffer.size()); };
  win::DWORD used = 0;
  bool formatted = api_->formatMessage(metadata, record, 0, 0, nullptr, win::EvtFormatMessageEvent, bufferUnits(),
                                       buffer.data(), &used);
  bool retried = false;
  if (!formatted && win::GetLastError() == win::ERROR_INSUFFICIENT_BUFFER && used > buffer.size()) {
    buffer.resize(used);
    retried = true;
    formatted = api_->formatMessage(metadata, record, 0, 0, nullptr, win::EvtFormatMessageEvent, bufferUnits(),
                                    buffer.data(), &used);
  }
  if (!formatted) {
    const win::DWORD error = win::GetLastError();
    if (error == win::ERROR_EVT_UNRESOLVED_VALUE_INSERT) {
      // The text still comes back, the insert the record lacks as it stands: it is kept.
      VELUN_LOG(kRecordChannel, warning) << "EvtFormatMessageEvent Error 2: unresolved value insert";
    } else if (error == win::ERROR_EVT_MESSAGE_LOCALE_NOT_FOUND || error == win::ERROR_MUI_FILE_NOT_FOUND) {
      const std::string name = toNarrow(provider);
      VELUN_LOG(kRecordChannel, debug) << "Cannot read event metadata - locale resource not found: " << "Provider ["
                                       << name << "], " << "EventID [" << raw.eventId << "], " << "EventType ["
                                       << toNarrow(raw.logName) << "], " << "ErrorID " << error << "."
                                       << " Contact the provider " << name
                                       << " for appropriate MultiLanguage User Interface (MUI)";
      VELUN_LOG(kRecordChannel, warning) << "EvtFormatMessageEvent Error 2: " << error;
      return false;
    } else if (retried && error == win::ERROR_INSUFFICIENT_BUFFER) {
      VELUN_LOG(kRecordChannel, warning) << "EvtFormatMessageEvent Error 2: buffer looks ok";
      return true;
    } else if (retried) {
      VELUN_LOG(kRecordChannel, warning) << "EvtFormatMessageEvent Error 2: " << error;
      return false;
    } else {
      VELUN_LOG(kRecordChannel, debug) << "EvtFormatMessageEvent Error code: " << error;
      return false;
    }
  }
  // The count takes in the terminator; a text ends at its first NUL all the same.
  std::u16string_view text(buffer.data(), std::min<std::size_t>(used, buffer.size()));
  if (!text.empty() && text.back() == u'\0') text.remove_suffix(1);
  // An ASCII text that fits the record's own buffer, nearly every one, is checked as it is
  // copied: one pass over it.
  if (text.size() < raw.messageSize) {
    if (recordCopyIfAscii(raw.message, text)) {
      if (text.empty()) VELUN_LOG(kRecordChannel, warning) << "EvtFormatMessageEvent Error 3: " << win::GetLastError();
      return true;
    }
    // Not ASCII: what was copied goes, and the text is converted below.
    std::memset(raw.message, 0, text.size() + 1);
  }
  const bool ascii = recordAscii(text);
  if (!ascii) text = text.substr(0, std::min(text.size(), text.find(u'\0')));
  if (text.empty()) {
    VELUN_LOG(kRecordChannel, warning) << "EvtFormatMessageEvent Error 3: " << win::GetLastError();
    return true;
  }
  // A message beyond the record's own buffer is taken whole into one of the reader's, kept from
  // record to record.
  const auto useLongMessage = [&](std::size_t needed) {
    if (needed <= _msgcache::MESSAGE_SIZE) return;
    longMessage_.resize(std::min(needed, kRecordLongMessageLimit));
    raw.message = longMessage_.data();
    raw.messageSize = static_cast<std::uint32_t>(longMessage_.size());
  };
  if (ascii) {
    useLongMessage(text.size() + 1);
    recordCopyAscii(raw.message, raw.messageSize, text);
    return true;
  }
  const std::string narrow = toNarrow(text);
  useLongMessage(narrow.size() + 1);
  copyFixedText(raw.message, raw.messageSize, narrow.c_str());
  return true;
}

bool Core08::RenderEventUser(_msgcache& raw, win::EVT_HANDLE record) {
  win::DWORD used = 0;
  win::DWORD count = 0;
  std::vector<win::EVT_VARIANT>& buffer = userBuffer_;
  if (buffer.empty()) buffer.resize(64);
  const auto bufferBytes = [&buffer] { return static_cast<win::DWORD>(buffer.size() * sizeof(win::EVT_VARIANT)); };
  if (!api_->render(valuesContext_, record, win::EvtRenderEventValues, bufferBytes(), buffer.data(), &used, &count)) {
    if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) {
      VELUN_LOG(kRecordChannel, error) << "Couldn't Render User!. Error = " << win::GetLastError();
      return false;
    }
    buffer.resize((used + sizeof(win::EVT_VARIANT) - 1) / sizeof(win::EVT_VARIANT));
    if (!api_->render(valuesContext_, record, win::EvtRenderEventValues, bufferBytes(), buffer.data(), &used, &count)) {
      VELUN_LOG(kRecordChannel, error) << "Couldn't Render Event[2]!. Error = " << win::GetLastError();
      return false;
    }
  }
  if (count < 4) {
    VELUN_LOG(kRecordChannel, error) << "Couldn't Render Event[2]!. Error = " << win::ERROR_INVALID_DATA;
    return false;
  }
  for (const std::size_t at : {std::size_t{0}, std::size_t{2}}) {
    const std::u16string_view name = recordString(buffer[at]);
    if (name.empty()) continue;
    const std::u16string_view domain = recordString(buffer[at + 1]);
    if (domain.size() + name.size() + 1 < sizeof raw.userName && recordAscii(domain) && recordAscii(name)) {
      // ASCII names, the usual, go straight into the field.
      char* to = raw.userName;
      if (!domain.empty()) {
        recordCopyAscii(to, domain.size() + 1, domain);
        to += domain.size();
        *to++ = '\\';
      }
      recordCopyAscii(to, name.size() + 1, name);
    } else {
      recordCopy(raw.userName, domain.empty() ? toNarrow(name) : toNarrow(domain) + "\\" + toNarrow(name));
    }
    break;
  }
  return true;
}

std::string Core08::RenderEventXml(win::EVT_HANDLE record) {
  win::DWORD used = 0;
  win::DWORD count = 0;
  if (api_->render(nullptr, record, win::EvtRenderEventXml, 0, nullptr, &used, &count)) return {};
  if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) {
    VELUN_LOG(kRecordChannel, error) << "Couldn't Render Event XML. Error = " << win::GetLastError();
    return {};
  }
  // Into the buffer kept from record to record, grown when a record needs more.
  const std::size_t units = used / sizeof(char16_t) + 1;
  if (xmlBuffer_.size() < units) xmlBuffer_.resize(units);
  if (!api_->render(nullptr, record, win::EvtRenderEventXml, used, xmlBuffer_.data(), &used, &count)) {
    VELUN_LOG(kRecordChannel, error) << "Couldn't Render Event XM. Error = " << win::GetLastError();
    return {};
  }
  // What was rendered, as the size used says, without its terminator: no text is searched for it.
  std::u16string_view rendered(xmlBuffer_.data(), std::min<std::size_t>(used / sizeof(char16_t), xmlBuffer_.size()));
  while (!rendered.empty() && rendered.back() == u'\0') rendered.remove_suffix(1);
  std::string text = toNarrow(rendered);
  // An exceptional record does not keep its buffer.
  if (xmlBuffer_.size() > kRecordKeptXmlUnits) std::u16string().swap(xmlBuffer_);
  if (isConsoleMode()) VELUN_LOG(kRecordChannel, debug) << text;
  return text;
}

win::EVT_HANDLE Core08::publisher(const std::u16string& name) {
  // Nearly every record is of the publisher of the record before it: that one is compared
  // first, as bytes.
  if (lastPublisher_ != publishers_.end() && lastPublisher_->first.size() == name.size() &&
      std::memcmp(lastPublisher_->first.data(), name.data(), name.size() * sizeof(char16_t)) == 0) {
    return lastPublisher_->second;
  }
  // Kept for the pass, a publisher without metadata too: it is asked once per pass.
  lastPublisher_ = publishers_.find(name);
  if (lastPublisher_ == publishers_.end()) {
    const win::EVT_HANDLE handle = api_->openPublisherMetadata(nullptr, name.c_str(), nullptr, 0, 0);
    lastPublisher_ = publishers_.emplace(name, handle).first;
  }
  return lastPublisher_->second;
}

void Core08::ClosePublisherCache() {
  for (const auto& [name, handle] : publishers_) {
    if (handle != nullptr) api_->close(handle);
  }
  publishers_.clear();
  lastPublisher_ = publishers_.end();
  taskNames_.clear();
}

}  // namespace Velun
