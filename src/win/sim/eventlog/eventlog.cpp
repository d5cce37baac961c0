// The classic event-log calls over the host's event records.
#include "win/eventlog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/sim/host/call_failure.h"
#include "win/sim/eventlog/event_channels.h"
#include "win/sim/eventlog/event_store.h"
#include "win/sim/eventlog/event_watch.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/handle_object.h"
#include "win/sim/system/module_table.h"
#include "win/sim/security/sid.h"
#include "win/sim/sync/sync_object.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

using sim::ChannelState;
using sim::EventRecord;
using sim::EventStore;

// Serves the classic event-log calls: opening a log, reading its records as EVENTLOGRECORD bytes,
// asking for its oldest number, count or fullness, waiting for changes, and registering a source
// to write records through. Handles come in two kinds, ClassicLog for reading and EventSource for
// reporting, and a call refuses the kind it does not serve. The A and W forms reduce their text to
// std::string and share one helper. A ClassicLog remembers its channel's id and clear count from
// the open; reading and counting fetch the state afresh and fail once those differ.
constexpr std::uint64_t kClassicTicksPerSecond = 10000000;
// The record clock's reading at the start of Unix time, subtracted by classicSeconds before it
// divides.
constexpr std::uint64_t kClassicUnixEpochTicks = 116444736000000000ull;

// A log opened with OpenEventLog: the channel and its clear count at the open, the position of
// sequential reads, and the change notices asked for.
struct ClassicLog : HandleObject {
  ~ClassicLog() override {
    // The registrations belong to this handle, so they go with it and do not stay behind in
    // EventWatch.
    for (const std::uint64_t watch : watches) sim::EventWatch::instance().remove(watch);
  }
  // Guards position and watches, as several threads may use one handle. The channel is set before
  // the handle is registered and not written afterwards, so its name is read without the lock.
  std::mutex mutex;
  // Only the name, id and clear count are used after the open. The counts and record numbers in it
  // go stale, which is why classicStateOf returns a fresh state.
  ChannelState channel;
  std::uint64_t position = 0;  // the next record a sequential read gives; 0 before the first
  // The ids EventWatch gave, one for each successful NotifyChangeEventLog.
  std::vector<std::uint64_t> watches;
};

// An event source registered with RegisterEventSource.
struct EventSource : HandleObject {
  // Becomes the provider of the records written through this handle.
  std::string name;
  // Looked up once at registration, so later reports through the handle go to the same log.
  std::string log;
};

// Drops the fraction: the epoch plus 25000000 ticks gives 2. Times at or before the epoch, an
// unset 0 among them, give 0 instead of wrapping round in the unsigned subtraction.
std::uint32_t classicSeconds(std::uint64_t ticks) {
  return ticks <= kClassicUnixEpochTicks ? 0 : static_cast<std::uint32_t>((ticks - kClassicUnixEpochTicks) / kClassicTicksPerSecond);
}

// Strings are passed with size() + 1 so that their closing NUL is stored too. A size of 0 adds
// nothing, so empty data needs no test of its own.
void appendBytes(std::vector<BYTE>& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const BYTE*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

// Fills with zeros to the next multiple of 4: 101 bytes become 104, and 104 stay as they are.
void padToDword(std::vector<BYTE>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// One record in the EVENTLOGRECORD layout of ReadEventLogA.
std::vector<BYTE> classicRecord(const EventRecord& r) {
  // Room for the header comes first, so that out.size() is at once the offset of whatever is
  // appended next. The header is filled in on the side and copied over these zeros at the end,
  // when its offsets and length are known.
  std::vector<BYTE> out(sizeof(EVENTLOGRECORD), 0);
  EVENTLOGRECORD header{};
  header.Reserved = ELF_LOG_SIGNATURE;
  header.RecordNumber = static_cast<DWORD>(r.recordId);
  header.TimeGenerated = classicSeconds(r.timeCreated);
  // A written time of 0 means none was recorded, and the creation time stands in for it.
  header.TimeWritten = classicSeconds(r.timeWritten != 0 ? r.timeWritten : r.timeCreated);
  // The qualifiers fill the high word and the event id the low word: 0xC000 and 7 give 0xC0000007.
  // This undoes the split made in reportClassicEvent.
  header.EventID = static_cast<DWORD>(r.qualifiers.value_or(0)) << 16 | r.eventId;
  header.EventType = sim::classicTypeOf(r);
  // The field is a WORD, so values past 65535 are left out; the loop below takes its bound from
  // the field, which keeps the count and the strings in step.
  header.NumStrings = static_cast<WORD>(std::min<std::size_t>(r.values.size(), 0xFFFF));
  header.EventCategory = r.task.value_or(0);
  // The two names have no offset fields: readers find them directly behind the header, source
  // first, so nothing may be put before them.
  appendBytes(out, r.provider.c_str(), r.provider.size() + 1);
  appendBytes(out, r.computer.c_str(), r.computer.size() + 1);
  padToDword(out);
  // Set even when no SID follows; the length left at 0 is what tells a reader there is none.
  header.UserSidOffset = static_cast<DWORD>(out.size());
  // A SID text that cannot be parsed leaves the record without a SID and does not fail the read.
  if (const auto sid = r.userSid.empty() ? std::nullopt : sim::sidFromText(r.userSid)) {
    appendBytes(out, sid->data(), sid->size());
    header.UserSidLength = static_cast<DWORD>(sid->size());
  }
  header.StringOffset = static_cast<DWORD>(out.size());
  for (std::size_t i = 0; i < header.NumStrings; ++i) appendBytes(out, r.values[i].value.c_str(), r.values[i].value.size() + 1);
  header.DataOffset = static_cast<DWORD>(out.size());
  header.DataLength = static_cast<DWORD>(r.binary.size());
  appendBytes(out, r.binary.data(), r.binary.size());
  padToDword(out);
  // The length stands in the header and again in the last DWORD, from which a reader can step
  // backwards. It counts that DWORD too: 101 bytes of content are padded to 104 and give a Length
  // of 108.
  header.Length = static_cast<DWORD>(out.size() + sizeof(DWORD));
  appendBytes(out, &header.Length, sizeof(DWORD));
  std::memcpy(out.data(), &header, sizeof(header));
  return out;
}

// The channel's state now, and whether it was cleared since the handle was opened.
std::optional<ChannelState> classicStateOf(ClassicLog& log, DWORD& error) {
  auto now = EventStore::instance().channel(log.channel.name);
  // A missing channel, another id under the same name and a changed clear count all mean that the
  // record numbers this handle remembers no longer apply, so the three share one error.
  if (!now || now->id != log.channel.id || now->clears != log.channel.clears) {
    error = ERROR_EVENTLOG_FILE_CHANGED;
    return std::nullopt;
  }
  return now;
}

// Both OpenEventLog forms arrive here, a null pointer already turned into an empty string, and
// both ask faultFor under the W name. Only the local machine is served, so any server name is
// refused.
HANDLE openClassicLog(const std::string& server, const std::string& name) {
  if (!server.empty()) return sim::noHandleWith(ERROR_NOT_SUPPORTED);
  if (const DWORD fault = sim::faultFor("OpenEventLogW", [&] { return name; })) return sim::noHandleWith(fault);
  if (name.empty()) return sim::noHandleWith(ERROR_INVALID_PARAMETER);
  // A name that is no log opens the Application log, as Windows does.
  auto channel = EventStore::instance().channel(name);
  if (!channel) channel = EventStore::instance().channel("Application");
  // Reached only when neither the named channel nor the Application channel exists.
  if (!channel) return sim::noHandleWith(ERROR_FILE_NOT_FOUND);
  auto log = std::make_shared<ClassicLog>();
  // After the fallback this is the Application channel's state, so later calls follow that log and
  // not the name asked for.
  log->channel = *channel;
  return sim::registerHandle(std::move(log));
}

// One fact of an open log's channel as it stands now: its oldest record or its record count.
BOOL classicLogFact(HANDLE eventLog, const char* call, PDWORD out, std::uint64_t ChannelState::*fact) {
  const auto log = sim::handleAs<ClassicLog>(eventLog);
  if (log == nullptr) return sim::refusedWith(ERROR_INVALID_HANDLE);
  if (out == nullptr) return sim::refusedWith(ERROR_INVALID_PARAMETER);
  if (const DWORD fault = sim::faultFor(call, [&] { return log->channel.name; })) return sim::refusedWith(fault);
  std::lock_guard lock(log->mutex);
  DWORD error = ERROR_SUCCESS;
  const auto state = classicStateOf(*log, error);
  // The caller's value is written only after this check, so a failed call leaves it as it was.
  if (!state) return sim::refusedWith(error);
  *out = static_cast<DWORD>((*state).*fact);
  return TRUE;
}

// Makes a null name and an empty one the same case for the callers.
std::string classicNarrow(LPCWSTR text) { return text == nullptr ? std::string() : sim::utf16To8(text); }

// An unknown source name is not refused here; the handle takes whatever log logOfSource gives for
// it. The checks stand before publishProgramTable, so a refused call publishes nothing.
HANDLE registerClassicSource(const std::string& server, const std::string& name) {
  if (!server.empty()) return sim::noHandleWith(ERROR_NOT_SUPPORTED);
  if (const DWORD fault = sim::faultFor("RegisterEventSourceW", [&] { return name; })) return sim::noHandleWith(fault);
  if (name.empty()) return sim::noHandleWith(ERROR_INVALID_PARAMETER);
  // Readers in other processes find the program's messages once it writes records.
  sim::modules::publishProgramTable();
  auto source = std::make_shared<EventSource>();
  source->name = name;
  source->log = sim::logOfSource(name);
  return sim::registerHandle(std::move(source));
}

// Builds one EventRecord from the classic arguments and writes it to the source's log. Each check
// returns before the write, so a refused report adds no record.
BOOL reportClassicEvent(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid, std::vector<std::string> strings,
            DWORD dataSize, LPVOID rawData) {
  const auto source = sim::handleAs<EventSource>(eventLog);
  if (source == nullptr) return sim::refusedWith(ERROR_INVALID_HANDLE);
  if (const DWORD fault = sim::faultFor("ReportEventW", [&] { return source->name; })) return sim::refusedWith(fault);
  if (dataSize > 0 && rawData == nullptr) return sim::refusedWith(ERROR_INVALID_PARAMETER);
  EventRecord r;
  r.provider = source->name;
  // The low word is the event id and the high word the qualifiers: 0xC0000007 gives 7 and 0xC000.
  r.eventId = static_cast<std::uint16_t>(eventId & 0xFFFF);
  r.qualifiers = static_cast<std::uint16_t>(eventId >> 16);
  r.version = 0;
  r.task = category;
  r.opcode = 0;
  // Kept beside the level derived from it below, because the level alone cannot give the type
  // back: both audit types have level 0.
  r.classicType = type;
  std::uint64_t keywords = 0x0080000000000000ull;  // the classic event log's records
  // The two audit types are told apart by their keyword bit. Information and any unknown type end
  // in the default as level 4, so no type is refused.
  switch (type) {
    case EVENTLOG_ERROR_TYPE: r.level = 2; break;
    case EVENTLOG_WARNING_TYPE: r.level = 3; break;
    case EVENTLOG_AUDIT_SUCCESS:
      r.level = 0;
      // Added to the classic bit, not put in its place: a success audit ends with
      // 0x00A0000000000000. keywordNamesText tests these same bits.
      keywords |= 0x0020000000000000ull;
      break;
    case EVENTLOG_AUDIT_FAILURE:
      r.level = 0;
      keywords |= 0x0010000000000000ull;
      break;
    default: r.level = 4;
  }
  r.keywords = keywords;
  r.processId = static_cast<std::uint32_t>(::getpid());
  r.threadId = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  if (userSid != nullptr) {
    // The SID is raw memory from the caller, so its form is checked before sidText reads it.
    if (!sim::isValidSidBytes(userSid)) return sim::refusedWith(ERROR_INVALID_SID);
    r.userSid = sim::sidText(userSid);
  }
  // Classic strings have no names and are known by position: the first one is what insert 1 of the
  // message refers to.
  for (std::string& s : strings) r.values.push_back({std::string(), std::move(s)});
  if (dataSize > 0) r.binary.assign(static_cast<const BYTE*>(rawData), static_cast<const BYTE*>(rawData) + dataSize);
  if (const DWORD error = EventStore::instance().write(source->log, std::span<EventRecord>(&r, 1)); error != 0) {
    return sim::refusedWith(error);
  }
  return TRUE;
}

}  // namespace

// The bytes go on without a code-page conversion, while the W form converts UTF-16 to UTF-8; the
// two agree for ASCII names.
HANDLE OpenEventLogA(LPCSTR serverName, LPCSTR sourceName) {
  return openClassicLog(serverName != nullptr ? serverName : "", sourceName != nullptr ? sourceName : "");
}

HANDLE OpenEventLogW(LPCWSTR serverName, LPCWSTR sourceName) { return openClassicLog(classicNarrow(serverName), classicNarrow(sourceName)); }

// The kind is tested before the release, so an event source's handle is refused here and stays
// open.
BOOL CloseEventLog(HANDLE eventLog) {
  if (sim::handleAs<ClassicLog>(eventLog) == nullptr || !sim::releaseHandle(eventLog)) {
    return sim::refusedWith(ERROR_INVALID_HANDLE);
  }
  return TRUE;
}

// Copies as many whole records as fit, end to end. The position moves only on success, and after a
// seek read too, so a sequential read can go on from there.
BOOL ReadEventLogA(HANDLE eventLog, DWORD readFlags, DWORD recordOffset, LPVOID buffer, DWORD bytesToRead,
                   DWORD* bytesRead, DWORD* minBytesNeeded) {
  const auto log = sim::handleAs<ClassicLog>(eventLog);
  if (log == nullptr) return sim::refusedWith(ERROR_INVALID_HANDLE);
  const DWORD how = readFlags & (EVENTLOG_SEQUENTIAL_READ | EVENTLOG_SEEK_READ);
  const DWORD way = readFlags & (EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ);
  // Needs exactly one way of reading and one direction: with both bits of a pair set, the masked
  // value equals neither constant. Any other flag is refused as well.
  if ((how != EVENTLOG_SEQUENTIAL_READ && how != EVENTLOG_SEEK_READ) ||
      (way != EVENTLOG_FORWARDS_READ && way != EVENTLOG_BACKWARDS_READ) || (readFlags & ~(how | way)) != 0 ||
      buffer == nullptr || bytesRead == nullptr || minBytesNeeded == nullptr) {
    return sim::refusedWith(ERROR_INVALID_PARAMETER);
  }
  *bytesRead = 0;
  *minBytesNeeded = 0;
  // Held to the end, so two sequential reads at once do not both start at the same record.
  std::lock_guard lock(log->mutex);
  if (const DWORD fault = sim::faultFor("ReadEventLogA", [&] { return log->channel.name; })) return sim::refusedWith(fault);
  DWORD error = ERROR_SUCCESS;
  const auto state = classicStateOf(*log, error);
  if (!state) return sim::refusedWith(error);
  const bool forwards = way == EVENTLOG_FORWARDS_READ;
  const std::uint64_t newest = state->next - 1;
  std::uint64_t at = 0;
  if (how == EVENTLOG_SEEK_READ) {
    // With records 5 to 9, offset 4 is a bad parameter and offset 10 is the end of the log.
    if (recordOffset == 0 || recordOffset < state->oldest) return sim::refusedWith(ERROR_INVALID_PARAMETER);
    if (recordOffset > newest) return sim::refusedWith(ERROR_HANDLE_EOF);
    at = recordOffset;
  } else {
    at = log->position != 0 ? log->position : (forwards ? state->oldest : newest);
    // Records may have been dropped since the last read: a forward reader at 3 goes on at 5 when 5
    // is now the oldest.
    if (forwards && at < state->oldest) at = state->oldest;
  }
  // A forward reader that has caught up stands at newest + 1 and ends here. Its position is kept,
  // so it finds records written later.
  if (state->count == 0 || at < state->oldest || at > newest) return sim::refusedWith(ERROR_HANDLE_EOF);

  auto* out = static_cast<BYTE*>(buffer);
  DWORD used = 0;
  while (at >= state->oldest && at <= newest) {
    std::vector<std::shared_ptr<const sim::StoredEvent>> batch;
    if (forwards) {
      // at is the first record wanted, and read is passed the number before it. Up to 64 records
      // come at a time.
      batch = EventStore::instance().read(*state, at - 1, 64);
    } else if (auto one = EventStore::instance().find(*state, at)) {
      // Backwards, records are fetched singly by their exact number, and a number without a record
      // ends the read.
      batch.push_back(std::move(one));
    }
    if (batch.empty()) break;
    bool full = false;
    for (const auto& event : batch) {
      const std::vector<BYTE> bytes = classicRecord(event->record);
      if (used + bytes.size() > bytesToRead) {
        // Only a first record that does not fit is an error, and the caller learns the size it
        // needs. Otherwise the call ends with what it has: records of 100 bytes and a buffer of
        // 250 give two records, and the third comes first next time.
        if (used == 0) {
          *minBytesNeeded = static_cast<DWORD>(bytes.size());
          return sim::refusedWith(ERROR_INSUFFICIENT_BUFFER);
        }
        full = true;
        break;
      }
      std::memcpy(out + used, bytes.data(), bytes.size());
      used += static_cast<DWORD>(bytes.size());
      // Follows the number of the record given, not a count, so a forward read passes over gaps.
      at = forwards ? event->record.recordId + 1 : event->record.recordId - 1;
    }
    if (full) break;
  }
  // The state was taken before the records were fetched, so the store may have had none left to
  // give.
  if (used == 0) return sim::refusedWith(ERROR_HANDLE_EOF);
  *bytesRead = used;
  log->position = at;
  return TRUE;
}

BOOL GetOldestEventLogRecord(HANDLE eventLog, PDWORD oldestRecord) {
  return classicLogFact(eventLog, "GetOldestEventLogRecord", oldestRecord, &ChannelState::oldest);
}

BOOL GetNumberOfEventLogRecords(HANDLE eventLog, PDWORD numberOfRecords) {
  return classicLogFact(eventLog, "GetNumberOfEventLogRecords", numberOfRecords, &ChannelState::count);
}

// The size is reported before the buffer is judged, so a call with a null buffer fails but tells
// the caller how much room to bring.
BOOL GetEventLogInformation(HANDLE eventLog, DWORD infoLevel, LPVOID buffer, DWORD bufferSize, LPDWORD bytesNeeded) {
  const auto log = sim::handleAs<ClassicLog>(eventLog);
  if (log == nullptr) return sim::refusedWith(ERROR_INVALID_HANDLE);
  if (bytesNeeded == nullptr) return sim::refusedWith(ERROR_INVALID_PARAMETER);
  if (infoLevel != EVENTLOG_FULL_INFO) return sim::refusedWith(ERROR_INVALID_LEVEL);
  if (const DWORD fault = sim::faultFor("GetEventLogInformation", [&] { return log->channel.name; })) {
    return sim::refusedWith(fault);
  }
  *bytesNeeded = sizeof(EVENTLOG_FULL_INFORMATION);
  if (buffer == nullptr || bufferSize < sizeof(EVENTLOG_FULL_INFORMATION)) {
    return sim::refusedWith(ERROR_INSUFFICIENT_BUFFER);
  }
  std::lock_guard lock(log->mutex);
  DWORD error = ERROR_SUCCESS;
  const auto state = classicStateOf(*log, error);
  if (!state) return sim::refusedWith(error);
  const auto config = sim::findChannel(log->channel.name);
  // Without a configuration the limit is 0, and a log whose records take any room counts as full.
  const std::uint64_t maxSize = config ? config->maxSize : 0;
  // Another record of the size its records take now would not fit.
  EVENTLOG_FULL_INFORMATION full{};
  // Ten records taking 1000 bytes average 100, so the log is full at any limit below 1100. The
  // count is tested first to keep an empty log from dividing by zero.
  full.dwFull = state->count != 0 && state->bytes + state->bytes / state->count > maxSize ? 1 : 0;
  std::memcpy(buffer, &full, sizeof full);
  return TRUE;
}

BOOL NotifyChangeEventLog(HANDLE eventLog, HANDLE event) {
  const auto log = sim::handleAs<ClassicLog>(eventLog);
  const auto signal = sim::handleAs<sim::sync::SyncHandle>(event);
  if (log == nullptr || signal == nullptr || signal->object->state().kind != sim::sync::Kind::Event) {
    return sim::refusedWith(ERROR_INVALID_HANDLE);
  }
  if (const DWORD fault = sim::faultFor("NotifyChangeEventLog", [&] { return log->channel.name; })) {
    return sim::refusedWith(fault);
  }
  // Only the channel's existence matters here: unlike the reading calls, this one accepts a log
  // cleared since the open and watches from its present state.
  const auto now = EventStore::instance().channel(log->channel.name);
  if (!now) return sim::refusedWith(ERROR_EVENTLOG_FILE_CHANGED);
  std::lock_guard lock(log->mutex);
  log->watches.push_back(sim::EventWatch::instance().add(now->id, now->next, now->clears, signal->object));
  return TRUE;
}

HANDLE RegisterEventSourceA(LPCSTR serverName, LPCSTR sourceName) {
  return registerClassicSource(serverName != nullptr ? serverName : "", sourceName != nullptr ? sourceName : "");
}

HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName) {
  return registerClassicSource(classicNarrow(serverName), classicNarrow(sourceName));
}

// The counterpart of CloseEventLog: a handle from OpenEventLog is refused here.
BOOL DeregisterEventSource(HANDLE eventLog) {
  if (sim::handleAs<EventSource>(eventLog) == nullptr || !sim::releaseHandle(eventLog)) {
    return sim::refusedWith(ERROR_INVALID_HANDLE);
  }
  return TRUE;
}

BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid, WORD numStrings,
                  DWORD dataSize, LPCSTR* strings, LPVOID rawData) {
  if (numStrings > 256 || (numStrings > 0 && strings == nullptr)) return sim::refusedWith(ERROR_INVALID_PARAMETER);
  std::vector<std::string> texts;
  // A null entry becomes an empty string, so the strings after it keep their insert numbers.
  for (WORD i = 0; i < numStrings; ++i) texts.emplace_back(strings[i] != nullptr ? strings[i] : "");
  return reportClassicEvent(eventLog, type, category, eventId, userSid, std::move(texts), dataSize, rawData);
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData) {
  if (numStrings > 256 || (numStrings > 0 && strings == nullptr)) return sim::refusedWith(ERROR_INVALID_PARAMETER);
  std::vector<std::string> texts;
  // The record keeps UTF-8; classicNarrow converts to it and gives an empty string for a null
  // entry.
  for (WORD i = 0; i < numStrings; ++i) texts.push_back(classicNarrow(strings[i]));
  return reportClassicEvent(eventLog, type, category, eventId, userSid, std::move(texts), dataSize, rawData);
}

}  // namespace win
