#include "win/sim/eventlog/event_store.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "win/error.h"
#include "win/eventlog.h"
#include "win/evt.h"
#include "win/sim/eventlog/event_read_ahead.h"
#include "win/sim/eventlog/stored_event_pool.h"
#include "win/sim/host/case_fold.h"
#include "win/sim/host/host_db.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/host/text.h"

namespace win::sim {

namespace {

constexpr int kRecordKeyBits = 40;  // a record's key: channel id above, record number below
constexpr std::uint64_t kSystemPartSize = 640;

// The page cache of the connection. A commit of another process empties it at the next read (the
// pages may have changed), so a reader following a log as it is written gives back every page it
// read since the last commit and allocates it again: the allocator hands the freed run back to
// the system and faults it in again. The first 20 pages of a cache are one block SQLite keeps;
// reading needs no more than a few (the path from the root to a leaf), so a cache of 16 pages is
// never allocated page by page. A bulk write wants a large one, so that its transaction's pages
// stay in memory until the commit instead of going to the log twice.
constexpr const char* kReadingCache = "PRAGMA cache_size=16";
constexpr const char* kBulkWriteCache = "PRAGMA cache_size=-32768";

std::int64_t recordKey(std::int64_t channel, std::uint64_t record) {
  return (channel << kRecordKeyBits) | static_cast<std::int64_t>(record);
}

std::string foldedChannelName(std::string_view name) { return utf16To8(foldCase(utf8To16(name))); }

// The Computer of a record: the host's fully qualified DNS name, as Windows writes it.
std::string recordComputerName() {
  std::string name = hostFact("DnsHostName");
  if (const std::string domain = hostFact("DnsDomain"); !domain.empty()) name += "." + domain;
  return name;
}

std::int64_t nowAsFileTime() {
  using namespace std::chrono;
  constexpr std::int64_t kUnixEpochTicks = 116444736000000000;
  return kUnixEpochTicks + duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

void createEventTables(HostDb& db) {
  db.execute(
      "CREATE TABLE evt_channels("
      "  id INTEGER PRIMARY KEY,"
      "  name TEXT NOT NULL,"
      "  folded_name TEXT NOT NULL UNIQUE,"
      "  next_record INTEGER NOT NULL DEFAULT 1,"
      "  oldest_record INTEGER NOT NULL DEFAULT 1,"
      "  records INTEGER NOT NULL DEFAULT 0,"
      "  bytes INTEGER NOT NULL DEFAULT 0,"
      "  clears INTEGER NOT NULL DEFAULT 0);"
      // key: the channel's id times 2^40 plus the record number, so a channel's records are one
      // range of the table's own order.
      "CREATE TABLE evt_records("
      "  key INTEGER PRIMARY KEY,"
      "  provider TEXT NOT NULL,"
      "  provider_guid TEXT NOT NULL,"
      "  source_name TEXT NOT NULL,"
      "  event_id INTEGER NOT NULL,"
      "  qualifiers INTEGER,"
      "  version INTEGER,"
      "  level INTEGER,"
      "  task INTEGER,"
      "  opcode INTEGER,"
      "  keywords INTEGER,"  // the 64 bits as a signed number
      "  time_created INTEGER NOT NULL,"
      "  time_written INTEGER NOT NULL,"
      "  activity TEXT NOT NULL,"
      "  related_activity TEXT NOT NULL,"
      "  process_id INTEGER,"
      "  thread_id INTEGER,"
      "  computer TEXT NOT NULL,"
      "  user_sid TEXT NOT NULL,"
      "  classic_type INTEGER NOT NULL,"
      "  user_data TEXT,"      // the UserData content; NULL for EventData
      "  data BLOB NOT NULL,"  // the values: count, then name and value, each length-prefixed
      "  binary BLOB,"
      "  size INTEGER NOT NULL)");
}

const HostDb::Facility& eventRecordsFacility() {
  static const HostDb::Facility records{kEventRecordsFacility, {&createEventTables}};
  return records;
}

void putValueLength(std::string& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  out.append(reinterpret_cast<const char*>(&v), sizeof(v));
}

// Packs the values into `out`, replacing what it held (its room is kept for the next record).
void packEventValues(const std::vector<EventValue>& values, std::string& out) {
  out.clear();
  putValueLength(out, values.size());
  for (const EventValue& v : values) {
    putValueLength(out, v.name.size());
    out += v.name;
    putValueLength(out, v.value.size());
    out += v.value;
  }
}

// A text of a row into a text of a record, in the room the record already has when it is enough.
void assignRowText(std::string& to, std::string_view from) {
  if (from.size() <= to.capacity()) {
    to.resize(from.size());
    if (!from.empty()) std::memcpy(to.data(), from.data(), from.size());
  } else {
    to.assign(from);
  }
}

// The reverse of packEventValues, into the values a record has (of an earlier record); a blob that
// does not hold what its lengths say ends the list there.
void unpackEventValues(std::span<const std::uint8_t> blob, std::vector<EventValue>& values) {
  std::size_t at = 0;
  const auto length = [&](std::uint32_t& n) {
    if (blob.size() - at < sizeof(n)) return false;
    std::memcpy(&n, blob.data() + at, sizeof(n));
    at += sizeof(n);
    return blob.size() - at >= n;
  };
  const auto text = [&](std::uint32_t n, std::string& to) {
    assignRowText(to, std::string_view(reinterpret_cast<const char*>(blob.data() + at), n));
    at += n;
  };
  std::uint32_t count = 0;
  std::size_t made = 0;
  if (length(count)) {
    count = std::min<std::uint32_t>(count, kMaxEventValues);
    if (values.size() < count) values.resize(count);
    for (; made < count; ++made) {
      std::uint32_t n = 0;
      if (!length(n)) break;
      text(n, values[made].name);
      if (!length(n)) break;
      text(n, values[made].value);
    }
  }
  values.resize(made);
}

template <typename T>
void bindOptionalColumn(Query& q, int index, const std::optional<T>& value) {
  if (value) {
    q.bind(index, static_cast<std::int64_t>(*value));
  } else {
    q.bindNull(index);
  }
}

template <typename T>
std::optional<T> optionalColumnOf(const Query& q, int column) {
  if (q.isNull(column)) return std::nullopt;
  return static_cast<T>(q.integer(column));
}

constexpr const char* kEventColumns =
    "key, provider, provider_guid, source_name, event_id, qualifiers, version, level, task, opcode, keywords, "
    "time_created, activity, related_activity, process_id, thread_id, computer, user_sid, classic_type, user_data, "
    "data, binary, time_written";

// The record of a row, made in the given room (that of a record read before, or new).
std::shared_ptr<const StoredEvent> storedEventOfRow(const Query& q, const std::string& channel,
                                                   std::shared_ptr<StoredEvent> event) {
  EventRecord& r = event->record;
  r.recordId = static_cast<std::uint64_t>(q.integer(0)) & ((std::uint64_t{1} << kRecordKeyBits) - 1);
  assignRowText(r.provider, q.text(1));
  assignRowText(r.providerGuid, q.text(2));
  assignRowText(r.eventSourceName, q.text(3));
  r.eventId = static_cast<std::uint16_t>(q.integer(4));
  r.qualifiers = optionalColumnOf<std::uint16_t>(q, 5);
  r.version = optionalColumnOf<std::uint8_t>(q, 6);
  r.level = optionalColumnOf<std::uint8_t>(q, 7);
  r.task = optionalColumnOf<std::uint16_t>(q, 8);
  r.opcode = optionalColumnOf<std::uint8_t>(q, 9);
  r.keywords = optionalColumnOf<std::uint64_t>(q, 10);
  r.timeCreated = static_cast<std::uint64_t>(q.integer(11));
  assignRowText(r.activityId, q.text(12));
  assignRowText(r.relatedActivityId, q.text(13));
  r.processId = optionalColumnOf<std::uint32_t>(q, 14);
  r.threadId = optionalColumnOf<std::uint32_t>(q, 15);
  assignRowText(r.computer, q.text(16));
  assignRowText(r.userSid, q.text(17));
  r.classicType = static_cast<std::uint16_t>(q.integer(18));
  r.userData = !q.isNull(19);
  assignRowText(r.userDataXml, r.userData ? q.text(19) : std::string_view());
  unpackEventValues(q.blob(20), r.values);
  const auto binary = q.blob(21);
  r.binary.assign(binary.begin(), binary.end());
  assignRowText(r.channel, channel);
  r.timeWritten = static_cast<std::uint64_t>(q.integer(22));
  return event;
}

std::string clearedRecordXml(const std::string& channel) {
  const bool security = foldedChannelName(channel) == "SECURITY";
  std::string x =
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
      "<Provider Name='Microsoft-Windows-Eventlog' Guid='{fc65ddd8-d6ef-4962-83d5-6e5cfe9ce148}'/>";
  x += security ? "<EventID>1102</EventID><Version>0</Version><Level>4</Level><Task>104</Task><Opcode>0</Opcode>"
                  "<Keywords>0x4020000000000000</Keywords>"
                : "<EventID>104</EventID><Version>0</Version><Level>4</Level><Task>104</Task><Opcode>0</Opcode>"
                  "<Keywords>0x8000000000000000</Keywords>";
  x += "<Security UserID='S-1-5-18'/></System><UserData>"
       "<LogFileCleared xmlns='http://manifests.microsoft.com/win/2004/08/windows/eventlog'>";
  if (security) {
    x += "<SubjectUserSid>S-1-5-18</SubjectUserSid><SubjectUserName>SYSTEM</SubjectUserName>"
         "<SubjectDomainName>NT AUTHORITY</SubjectDomainName><SubjectLogonId>0x3e7</SubjectLogonId>";
  } else {
    x += "<SubjectUserName>SYSTEM</SubjectUserName><SubjectDomainName>NT AUTHORITY</SubjectDomainName><Channel>";
    appendEscaped(x, channel);
    x += "</Channel><BackupPath></BackupPath>";
  }
  x += "</LogFileCleared></UserData></Event>";
  return x;
}

}  // namespace

EventStore& EventStore::instance() {
  // Never destroyed, like the database under it.
  static EventStore* const store = [] {
    HostDb& db = HostDb::open("events.db");
    db.require(eventRecordsFacility());
    {
      auto held = db.lock();
      db.execute(kReadingCache);
    }
    return new EventStore(db);
  }();
  return *store;
}

EventStore::EventStore(HostDb& db)
    : db_(db),
      readAhead_(std::make_unique<EventReadAhead>(
          [this](const ChannelState& channel, std::uint64_t after, std::size_t limit) {
            return readNow(channel, after, limit);
          })) {}

std::optional<ChannelState> EventStore::loadChannel(std::string_view foldedName) {
  auto held = db_.lock();
  Query q = db_.query(
      "SELECT id, name, next_record, oldest_record, records, bytes, clears FROM evt_channels WHERE folded_name = ?1");
  if (!q.bind(1, foldedName).step()) return std::nullopt;
  return ChannelState{q.integer(0),
                      std::string(q.text(1)),
                      static_cast<std::uint64_t>(q.integer(2)),
                      static_cast<std::uint64_t>(q.integer(3)),
                      static_cast<std::uint64_t>(q.integer(4)),
                      static_cast<std::uint64_t>(q.integer(5)),
                      static_cast<std::uint64_t>(q.integer(6))};
}

std::optional<ChannelState> EventStore::channelFor(const ChannelConfig& config) {
  const std::string key = foldedChannelName(config.name);
  if (auto state = loadChannel(key)) return state;
  ensureLogFile(config);
  {
    HostDb::WriteTransaction txn(db_, kEventRecordsFacility);
    db_.query("INSERT INTO evt_channels(name, folded_name) VALUES(?1, ?2) ON CONFLICT(folded_name) DO NOTHING")
        .bind(1, config.name)
        .bind(2, key)
        .run();
    txn.commit();
  }
  return loadChannel(key);
}

std::optional<ChannelState> EventStore::channel(std::string_view name) {
  const auto config = findChannel(name);
  if (!config) return std::nullopt;
  return channelFor(*config);
}

std::vector<ChannelState> EventStore::channels() {
  std::vector<ChannelState> list;
  auto held = db_.lock();
  Query q = db_.query("SELECT id, name, next_record, oldest_record, records, bytes, clears FROM evt_channels ORDER BY id");
  while (q.step()) {
    list.push_back({q.integer(0), std::string(q.text(1)), static_cast<std::uint64_t>(q.integer(2)),
                    static_cast<std::uint64_t>(q.integer(3)), static_cast<std::uint64_t>(q.integer(4)),
                    static_cast<std::uint64_t>(q.integer(5)), static_cast<std::uint64_t>(q.integer(6))});
  }
  return list;
}

DWORD EventStore::makeRoom(ChannelState& state, const ChannelConfig& config, std::int64_t now) {
  constexpr std::int64_t kTicksPerSecond = 10000000;
  while (state.bytes > config.maxSize && state.count > 1) {
    if (config.retention == ChannelConfig::kKeepAll) return ERROR_LOG_FILE_FULL;
    const std::int64_t keepAfter = now - static_cast<std::int64_t>(config.retention) * kTicksPerSecond;
    std::uint64_t last = 0;
    {
      Query q = db_.query("SELECT key, size, time_created FROM evt_records WHERE key >= ?1 AND key < ?2 ORDER BY key LIMIT 256");
      q.bind(1, recordKey(state.id, state.oldest)).bind(2, recordKey(state.id, state.next - 1));
      while (state.bytes > config.maxSize && q.step()) {
        if (config.retention != 0 && q.integer(2) > keepAfter) break;
        last = static_cast<std::uint64_t>(q.integer(0)) & ((std::uint64_t{1} << kRecordKeyBits) - 1);
        state.bytes -= static_cast<std::uint64_t>(q.integer(1));
        --state.count;
      }
    }
    if (last == 0) return ERROR_LOG_FILE_FULL;  // the oldest records are still under retention
    db_.query("DELETE FROM evt_records WHERE key >= ?1 AND key <= ?2")
        .bind(1, recordKey(state.id, state.oldest))
        .bind(2, recordKey(state.id, last))
        .run();
    state.oldest = last + 1;
  }
  return ERROR_SUCCESS;
}

DWORD EventStore::write(std::string_view channelName, std::span<EventRecord> records) {
  const auto config = findChannel(channelName);
  if (!config) return ERROR_EVT_CHANNEL_NOT_FOUND;
  if (!channelFor(*config)) return ERROR_EVT_CHANNEL_NOT_FOUND;
  const std::string computer = recordComputerName();
  const std::int64_t now = nowAsFileTime();

  HostDb::WriteTransaction txn(db_, kEventRecordsFacility);
  auto state = loadChannel(foldedChannelName(config->name));
  if (!state) return ERROR_EVT_CHANNEL_NOT_FOUND;
  Query q = db_.query(
      "INSERT INTO evt_records(key, provider, provider_guid, source_name, event_id, qualifiers, version, level, "
      "task, opcode, keywords, time_created, time_written, activity, related_activity, process_id, thread_id, "
      "computer, user_sid, classic_type, user_data, data, binary, size) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
      "?23, ?24)");
  std::string values;  // one buffer for the packed values of every record
  for (EventRecord& r : records) {
    r.recordId = state->next++;
    r.timeWritten = static_cast<std::uint64_t>(now);
    r.channel = state->name;
    if (r.timeCreated == 0) r.timeCreated = static_cast<std::uint64_t>(now);
    if (r.computer.empty()) r.computer = computer;
    packEventValues(r.values, values);
    // What the record takes in the log: its values, data and the System part of its XML.
    const std::uint64_t size = values.size() + r.userDataXml.size() + r.binary.size() + kSystemPartSize;
    q.reset();
    q.bind(1, recordKey(state->id, r.recordId))
        .bind(2, r.provider)
        .bind(3, r.providerGuid)
        .bind(4, r.eventSourceName)
        .bind(5, static_cast<std::int64_t>(r.eventId));
    bindOptionalColumn(q, 6, r.qualifiers);
    bindOptionalColumn(q, 7, r.version);
    bindOptionalColumn(q, 8, r.level);
    bindOptionalColumn(q, 9, r.task);
    bindOptionalColumn(q, 10, r.opcode);
    bindOptionalColumn(q, 11, r.keywords);
    q.bind(12, static_cast<std::int64_t>(r.timeCreated))
        .bind(13, now)
        .bind(14, r.activityId)
        .bind(15, r.relatedActivityId);
    bindOptionalColumn(q, 16, r.processId);
    bindOptionalColumn(q, 17, r.threadId);
    q.bind(18, r.computer).bind(19, r.userSid).bind(20, static_cast<std::int64_t>(classicTypeOf(r)));
    if (r.userData) {
      q.bind(21, r.userDataXml);
    } else {
      q.bindNull(21);
    }
    q.bindBlob(22, {reinterpret_cast<const std::uint8_t*>(values.data()), values.size()});
    if (r.binary.empty()) {
      q.bindNull(23);
    } else {
      q.bindBlob(23, r.binary);
    }
    q.bind(24, static_cast<std::int64_t>(size)).run();
    ++state->count;
    state->bytes += size;
  }
  if (state->count == records.size()) state->oldest = records.empty() ? state->next : records.front().recordId;
  if (const DWORD full = makeRoom(*state, *config, now); full != ERROR_SUCCESS) return full;
  db_.query("UPDATE evt_channels SET next_record = ?2, oldest_record = ?3, records = ?4, bytes = ?5 WHERE id = ?1")
      .bind(1, state->id)
      .bind(2, static_cast<std::int64_t>(state->next))
      .bind(3, static_cast<std::int64_t>(state->oldest))
      .bind(4, static_cast<std::int64_t>(state->count))
      .bind(5, static_cast<std::int64_t>(state->bytes))
      .run();
  txn.commit();
  return ERROR_SUCCESS;
}

std::vector<std::shared_ptr<const StoredEvent>> EventStore::read(const ChannelState& channel, std::uint64_t after,
                                                                 std::size_t limit) {
  auto records = readAhead_->take(channel, after, limit);
  if (!records || !stillHeld(channel, *records)) records = readNow(channel, after, limit);
  readAhead_->afterRead(channel, after, limit, records->size(), records->empty() ? after : records->back()->record.recordId);
  return std::move(*records);
}

void EventStore::afterCommit() { readAhead_->afterCommit(); }

bool EventStore::stillHeld(const ChannelState& channel, const std::vector<std::shared_ptr<const StoredEvent>>& records) {
  if (records.empty() || records.front()->record.recordId < channel.oldest) return false;
  // Records never change once written: the same write time under the first and the last number
  // means the same records (a reset of the host numbers new ones from 1 again).
  auto held = db_.lock();
  Query q = db_.query("SELECT time_written FROM evt_records WHERE key = ?1");
  for (const auto* record : {&records.front()->record, &records.back()->record}) {
    if (!q.reset().bind(1, recordKey(channel.id, record->recordId)).step() ||
        static_cast<std::uint64_t>(q.integer(0)) != record->timeWritten) {
      return false;
    }
  }
  return true;
}

std::vector<std::shared_ptr<const StoredEvent>> EventStore::readNow(const ChannelState& channel, std::uint64_t after,
                                                                    std::size_t limit) {
  std::vector<std::shared_ptr<const StoredEvent>> events;
  auto held = db_.lock();
  Query q = db_.query(std::string("SELECT ") + kEventColumns +
                      " FROM evt_records WHERE key > ?1 AND key < ?2 ORDER BY key LIMIT ?3");
  q.bind(1, recordKey(channel.id, after))
      .bind(2, recordKey(channel.id + 1, 0))
      .bind(3, static_cast<std::int64_t>(limit));
  // Room for a whole batch at once (what is not filled goes back); more only for a larger one.
  constexpr std::size_t kRoomAtOnce = 256;
  std::vector<std::shared_ptr<StoredEvent>> room = StoredEventPool::instance().take(std::min(limit, kRoomAtOnce));
  while (q.step()) {
    if (events.size() == room.size()) {
      auto more = StoredEventPool::instance().take(1);
      room.push_back(std::move(more.front()));
    }
    events.push_back(storedEventOfRow(q, channel.name, std::move(room[events.size()])));
  }
  return events;
}

std::shared_ptr<const StoredEvent> EventStore::find(const ChannelState& channel, std::uint64_t record) {
  auto held = db_.lock();
  Query q = db_.query(std::string("SELECT ") + kEventColumns + " FROM evt_records WHERE key = ?1");
  if (!q.bind(1, recordKey(channel.id, record)).step()) return nullptr;
  return storedEventOfRow(q, channel.name, std::move(StoredEventPool::instance().take(1).front()));
}

bool EventStore::holds(const ChannelState& channel, std::uint64_t record) {
  auto held = db_.lock();
  Query q = db_.query("SELECT 1 FROM evt_records WHERE key = ?1");
  return q.bind(1, recordKey(channel.id, record)).step();
}

DWORD EventStore::clear(std::string_view channelName) {
  const auto config = findChannel(channelName);
  if (!config) return ERROR_EVT_CHANNEL_NOT_FOUND;
  const auto state = channelFor(*config);
  if (!state) return ERROR_EVT_CHANNEL_NOT_FOUND;
  {
    HostDb::WriteTransaction txn(db_, kEventRecordsFacility);
    db_.query("DELETE FROM evt_records WHERE key > ?1 AND key < ?2")
        .bind(1, recordKey(state->id, 0))
        .bind(2, recordKey(state->id + 1, 0))
        .run();
    db_.query(
           "UPDATE evt_channels SET next_record = 1, oldest_record = 1, records = 0, bytes = 0, clears = clears + 1 "
           "WHERE id = ?1")
        .bind(1, state->id)
        .run();
    txn.commit();
  }
  // What Windows writes after a clear: into Security for Security, into System for any other log.
  const bool security = foldedChannelName(config->name) == "SECURITY";
  const std::string xml = clearedRecordXml(config->name);
  EventXmlReader reader(xml);
  EventRecord record;
  reader.next(record);
  return write(security ? "Security" : "System", std::span<EventRecord>(&record, 1));
}

namespace {

// The chunks of a bulk write on their way from the thread that parses the text to the one that
// writes them: at most two wait, so the text is parsed while the chunk before it is written.
// Written chunks come back to the parser, which reads the next records into them: their strings
// keep their room, so records are neither allocated by one thread nor freed by the other.
class XmlChunks {
 public:
  using Chunk = std::vector<EventRecord>;

  // False once the writer has stopped taking chunks.
  bool put(Chunk chunk) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || chunks_.size() < kWaiting; });
    if (stopped_) return false;
    chunks_.push_back(std::move(chunk));
    changed_.notify_all();
    return true;
  }
  // The parser is done (`badXml`: why the text ended early; empty when it did not).
  void finish(std::string badXml, std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    finished_ = true;
    badXml_ = std::move(badXml);
    failure_ = std::move(failure);
    changed_.notify_all();
  }
  // The next chunk in order; nothing once the parser is done and every chunk was taken.
  std::optional<Chunk> take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return finished_ || !chunks_.empty(); });
    if (chunks_.empty()) return std::nullopt;
    Chunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    changed_.notify_all();
    return chunk;
  }
  // A written chunk, for the parser to read into again.
  void giveBack(Chunk chunk) {
    std::lock_guard lock(mutex_);
    if (written_.size() < kWaiting + 1) written_.push_back(std::move(chunk));
  }
  // A chunk given back, or an empty one.
  Chunk reuse() {
    std::lock_guard lock(mutex_);
    if (written_.empty()) return {};
    Chunk chunk = std::move(written_.back());
    written_.pop_back();
    return chunk;
  }
  // The writer takes no more: the parser stops at its next chunk.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    chunks_.clear();
    changed_.notify_all();
  }
  const std::string& badXml() const { return badXml_; }
  const std::exception_ptr& failure() const { return failure_; }

 private:
  static constexpr std::size_t kWaiting = 2;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> chunks_;
  std::vector<Chunk> written_;
  bool finished_ = false;
  bool stopped_ = false;
  std::string badXml_;
  std::exception_ptr failure_;
};

// Parses the text into chunks of the given size until its end, a fault in it or a stopped writer.
void parseXmlChunks(std::string_view text, std::size_t chunk, XmlChunks& chunks) {
  std::string badXml;
  std::exception_ptr failure;
  bool taken = true;
  try {
    EventXmlReader reader(text);
    XmlChunks::Chunk records = chunks.reuse();
    std::size_t used = 0;  // records read into the chunk; it may hold more from its last use
    for (;;) {
      if (used == records.size()) records.emplace_back();
      bool more = false;
      try {
        more = reader.next(records[used]);
      } catch (const EventXmlError& e) {
        badXml = e.what();  // what was read before the fault is still written
      }
      if (more) ++used;
      if ((!more || used == chunk) && used > 0) {
        records.resize(used);
        taken = chunks.put(std::move(records));
        records = chunks.reuse();
        used = 0;
      }
      if (!more || !taken) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  chunks.finish(std::move(badXml), std::move(failure));
}

// The large page cache of a bulk write while it lives, the reading one again after.
class BulkWriteCache {
 public:
  explicit BulkWriteCache(HostDb& db) : db_(db) { set(kBulkWriteCache); }
  BulkWriteCache(const BulkWriteCache&) = delete;
  BulkWriteCache& operator=(const BulkWriteCache&) = delete;
  ~BulkWriteCache() {
    try {
      set(kReadingCache);
    } catch (...) {
      // Setting a cache size does not touch the file; a failure would only leave the large one.
    }
  }

 private:
  void set(const char* pragma) {
    auto held = db_.lock();
    db_.execute(pragma);
  }
  HostDb& db_;
};

}  // namespace

EventStore::XmlWrite EventStore::writeXml(std::string_view channelName, std::string_view text, std::size_t chunk) {
  XmlWrite result;
  XmlChunks chunks;
  // Parsing the text costs about as much as writing it: the two go on side by side.
  // A chunk size of 0 writes the whole text in one transaction.
  const std::size_t size = chunk == 0 ? std::numeric_limits<std::size_t>::max() : chunk;
  BulkWriteCache cache(db_);
  std::thread parser([&] { parseXmlChunks(text, size, chunks); });
  try {
    while (auto records = chunks.take()) {
      result.error = write(channelName, *records);
      if (result.error != ERROR_SUCCESS) {
        chunks.stop();
        break;
      }
      if (result.first == 0) result.first = records->front().recordId;
      result.last = records->back().recordId;
      result.written += records->size();
      chunks.giveBack(std::move(*records));
    }
  } catch (...) {
    // The parser is let go before the failure goes on to the caller.
    chunks.stop();
    parser.join();
    throw;
  }
  parser.join();
  if (chunks.failure()) std::rethrow_exception(chunks.failure());
  // A write that failed ended the text there: a fault further on was never reached.
  if (result.error == ERROR_SUCCESS) result.badXml = chunks.badXml();
  checkpoint();
  return result;
}

void EventStore::checkpoint() { db_.checkpointSoon(); }

}  // namespace win::sim
