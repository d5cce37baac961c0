#include "eventlog/objectives/core.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "eventlog/objectives/advanced_audit_plan.h"
#include "eventlog/objectives/event_log_position.h"
#include "eventlog/objectives/objective_node.h"
#include "eventlog/objectives/position_trail.h"
#include "events/rendering/event.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "platform/common/text_conversion.h"
#include "platform/system.h"
#include "base/logging.h"
#include "base/timing.h"
#include "settings/agent/windows_agent_configuration.h"

namespace {

// How long a record the queues refuse is offered again before the reader leaves it for later,
// while no queue is waited for beside one with room (every destination away).
constexpr std::chrono::milliseconds kCoreRoomWait{2000};

bool isMarkerSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Where the marker first stands in the text: letters compare in upper case and any white space
// stands for any other.
const char* findTruncationMarker(const char* text, const std::string& marker) {
  if (text == nullptr || *text == '\0' || marker.empty()) return nullptr;
  const auto upper = [](unsigned char c) { return std::toupper(c); };
  for (const char* start = text; *start != '\0'; ++start) {
    if (upper(static_cast<unsigned char>(*start)) != upper(static_cast<unsigned char>(marker[0]))) continue;
    std::size_t i = 0;
    for (; i < marker.size(); ++i) {
      const auto a = static_cast<unsigned char>(start[i]);
      const auto b = static_cast<unsigned char>(marker[i]);
      if (a == '\0') break;
      if (upper(a) == upper(b) || (isMarkerSpace(a) && isMarkerSpace(b))) continue;
      break;
    }
    if (i == marker.size()) return start;
  }
  return nullptr;
}

}  // namespace

// The position trails of the logs, made on first use and kept for the reader's life: the events
// of a log may still be queued while the reader closes and opens again.
struct Core::SavedPositions {
  std::mutex mutex;
  std::map<std::u16string, std::shared_ptr<Velun::PositionTrail>, std::less<>> logs;
  Core::DeliveryHolders holders;
  Core::DestinationNames names;
};

namespace {

// Every reader alive, for a destination's misses being said (Core::MissesTaken). Never
// destroyed: queues may outlive static objects.
struct CoreReaders {
  std::mutex mutex;
  std::vector<const Core*> readers;
};

CoreReaders& coreReaders() {
  static auto* readers = new CoreReaders;
  return *readers;
}

// The companion of a log's position value: the number and creation time of the record the
// position lies after, "<record> <time>", 0 for what is not known; " start" for the position
// before the log's first record; and, while queued events hold the position back, " read <n>"
// with the last record handled, followed by " held <destinations>". Log-type names all begin
// with "LOG_TYPE_", so no log's own value can bear this name.
std::string corePositionRecordName(const std::string& logTypeName) { return "RECORD_" + logTypeName; }
// The records after the position that destinations missed (PositionTrail), while it is held back.
std::string corePositionMissedName(const std::string& logTypeName) { return "MISSED_" + logTypeName; }

constexpr std::string_view kCorePositionStart = " start";
constexpr std::string_view kCorePositionRead = " read ";
constexpr std::string_view kCorePositionHeld = " held ";
// A longer list of destinations in a stored companion is not taken: it is for one log line.
constexpr std::size_t kCorePositionHeldLimit = 4096;

std::string corePositionCompanion(const Velun::ReadPosition& position, std::uint64_t readThrough,
                                  const std::string& heldBy) {
  std::string text = std::to_string(position.record) + " " + std::to_string(position.time);
  if (position.atStart) text += kCorePositionStart;
  if (readThrough != 0) {
    text += kCorePositionRead;
    text += std::to_string(readThrough);
    if (!heldBy.empty()) {
      text += kCorePositionHeld;
      text += heldBy;
    }
  }
  return text;
}

// Reads a companion into the saved position; anything it does not recognise (an older agent
// wrote none, someone edited it) leaves what it would tell unknown.
void corePositionParse(const std::string& companion, Velun::SavedReadPosition& saved) {
  unsigned long long record = 0;
  unsigned long long time = 0;
  int used = 0;
  if (std::sscanf(companion.c_str(), "%llu %llu%n", &record, &time, &used) != 2) return;
  std::string_view rest = std::string_view(companion).substr(static_cast<std::size_t>(used));
  const bool atStart = rest.starts_with(kCorePositionStart);
  if (atStart) rest.remove_prefix(kCorePositionStart.size());
  if (record != 0) {
    saved.position.record = record;
    saved.position.time = time;
  } else if (atStart) {
    saved.position.atStart = true;
  } else {
    return;
  }
  if (!rest.starts_with(kCorePositionRead)) return;
  rest.remove_prefix(kCorePositionRead.size());
  unsigned long long readThrough = 0;
  int readUsed = 0;
  const std::string tail(rest);
  if (std::sscanf(tail.c_str(), "%llu%n", &readThrough, &readUsed) != 1) return;
  saved.readThrough = readThrough;
  rest.remove_prefix(static_cast<std::size_t>(readUsed));
  if (rest.starts_with(kCorePositionHeld) && rest.size() - kCorePositionHeld.size() <= kCorePositionHeldLimit) {
    saved.heldBy = std::string(rest.substr(kCorePositionHeld.size()));
  }
}

// What one log's writer stored last, so that a value is written only when it changes (while a
// position is held back, only the companion moves).
struct CorePositionStored {
  std::u16string text;
  std::string companion;
  std::string missed;
};

void corePositionWrite(Velun::WindowsAgentConfiguration* settings, const std::string& name, CorePositionStored& stored,
                       const Velun::ReadPosition& position, std::uint64_t readThrough, const std::string& heldBy,
                       const std::string& missed) {
  bool written = settings != nullptr;
  if (written && position.text != stored.text) {
    written = settings->setStatusString(name, Velun::toNarrow(position.text));
    if (written) stored.text = position.text;
  }
  // A position that tells nothing more than its text (the classic reader's) needs no companion,
  // unless one stored before must not outlive it.
  const bool known = position.record != 0 || position.atStart || readThrough != 0;
  if (written && (known || !stored.companion.empty())) {
    const std::string companion = corePositionCompanion(position, readThrough, heldBy);
    if (companion != stored.companion) {
      written = settings->setStatusString(corePositionRecordName(name), companion);
      if (written) stored.companion = companion;
    }
  }
  // Written when it changes, emptied once nothing holds the position back; never written by a
  // run whose trail missed nothing.
  if (written && missed != stored.missed) {
    written = settings->setStatusString(corePositionMissedName(name), missed);
    if (written) stored.missed = missed;
  }
  if (!written) VELUN_LOG("Main", error) << "Cannot write log Bookmark : Velun will lose log status on restart";
}

}  // namespace

Core::Core(Velun::WindowsAgentConfiguration* settings, Velun::EventCallback callback)
    : settings_(settings),
      callback_(std::move(callback)),
      advancedPlan_(std::make_unique<Velun::AdvancedAuditPlan>()),
      positions_(std::make_unique<SavedPositions>()) {
  if (settings_ != nullptr) leaveRetention_ = settings_->getDWORD(Velun::SECTION_CONFIG, Velun::KEY_LEAVE_RETENTION);
  CoreReaders& readers = coreReaders();
  const std::lock_guard lock(readers.mutex);
  readers.readers.push_back(this);
  Velun::Queue::setMissesTakenHook(&Core::MissesTaken);
}

Core::~Core() {
  {
    // Gone from the list, no destination's misses reach the trails' writer, which is this
    // reader's.
    CoreReaders& readers = coreReaders();
    const std::lock_guard lock(readers.mutex);
    std::erase(readers.readers, this);
  }
  FlushBookmarks(true);
}

void Core::MissesTaken(Velun::Queue& queue) {
  CoreReaders& readers = coreReaders();
  const std::lock_guard lock(readers.mutex);
  for (const Core* reader : readers.readers) {
    for (const auto& trail : reader->Trails()) trail->missesTaken(queue);
  }
}

bool Core::SendEvent(const std::shared_ptr<Velun::Event>& event) {
  const std::shared_ptr<Velun::Event> held = event;
  if (!callback_) throw std::bad_function_call();
  const boost::logic::tribool taken = callback_(held, offering_);
  return static_cast<bool>(taken) || boost::logic::indeterminate(taken);
}

bool Core::SendEventAgain(const std::shared_ptr<Velun::Event>& event) {
  const auto until = std::chrono::steady_clock::now() + Velun::timing::scaled(kCoreRoomWait);
  for (;;) {
    const std::uint64_t seen = Velun::Queue::roomSignals();
    // The log fills while the reader waits: once waiting would cost records, the queues hear so.
    RefreshHoldingBack();
    if (SendEvent(event)) return true;
    // A full queue waited for beside one with room holds the reader for as long as it is: until
    // its destination takes events again, stalls, or holding back costs records.
    const auto now = std::chrono::steady_clock::now();
    const bool heldBack = offering_.waited();
    if (!running.load()) return false;
    if (now >= until && !heldBack) {
      // A backlog is only what no destination could take: while a full queue is still waited
      // for (a slow destination that paces the reader while another is away), what is left
      // unread comes while the agent runs, and the time bound holds for it.
      if (!offering_.held()) BacklogFollows();
      return false;
    }
    const auto left = heldBack ? Velun::Queue::kRoomRecheck
                               : std::min<std::chrono::steady_clock::duration>(until - now, Velun::Queue::kRoomRecheck);
    Velun::Queue::waitForRoom(seen, std::chrono::duration_cast<std::chrono::microseconds>(left), running);
  }
}

void Core::SayRefusal(const char* channel, const char* cacheFull) const {
  if (destinationsPresent_ && !destinationsPresent_()) {
    VELUN_LOG(channel, info) << "No destination takes events now (none is configured, or each one is left out of this "
                             << "run): the records are read again once one does";
    return;
  }
  VELUN_LOG(channel, warning) << cacheFull << " - cache is full: the records are read again once a queue takes events";
}

void Core::AdvanceReaderCounter() {
  // 0 and 4294967295 are never stamped: collectors read them as "no counter".
  readerCounter_ = readerCounter_ >= 4294967294u ? 1 : readerCounter_ + 1;
}

const std::string& Core::CategoryIdText(std::size_t slot) const {
  static const std::string none;
  return classification_ == nullptr ? none : classification_->categoryIdText(slot);
}

// ---- Reading positions ---------------------------------------------------------------------------

void Core::SaveBookmark(const std::shared_ptr<Velun::Event>& event) {
  auto* position = dynamic_cast<Velun::EventLogPosition*>(event.get());
  if (position == nullptr) return;
  // A destination that still owes its delivery holds the position back.
  if (event->pendingDeliveries() != 0) return;
  std::shared_ptr<Velun::PositionTrail> trail;
  std::uint64_t key = 0;
  if (position->takeTrail(trail, key)) {
    position->clearWideNames();
    trail->settle(key);
    return;
  }
  // An event that no reader of this process queued carries only its own position.
  std::u16string name;
  std::u16string text;
  if (!position->takeWideNames(name, text)) return;
  Trail(name)->handled(Velun::ReadPosition{std::move(text)});
}

std::shared_ptr<Velun::PositionTrail> Core::Trail(const std::u16string& logTypeName) {
  const std::lock_guard lock(positions_->mutex);
  auto& trail = positions_->logs[logTypeName];
  if (!trail) {
    // The trail's writes come only through this reader, so the positions outlive every one.
    trail = std::make_shared<Velun::PositionTrail>(
        [settings = settings_, positions = positions_.get(), name = Velun::toNarrow(logTypeName),
         stored = CorePositionStored{}](const Velun::ReadPosition& position, std::uint64_t readThrough,
                                        const Velun::Event* heldBy, const std::string& missed) mutable {
          std::string holders;
          if (heldBy != nullptr) {
            const std::lock_guard lock(positions->mutex);
            if (positions->holders) holders = positions->holders(*heldBy);
          }
          corePositionWrite(settings, name, stored, position, readThrough, holders, missed);
        });
  }
  return trail;
}

void Core::SetDeliveryHolders(DeliveryHolders holders) {
  const std::lock_guard lock(positions_->mutex);
  positions_->holders = std::move(holders);
}

void Core::SetDestinationNames(DestinationNames names) {
  const std::lock_guard lock(positions_->mutex);
  positions_->names = std::move(names);
}

void Core::SayMissesOfEndedRun(const std::string& logTypeName, const std::string& logName,
                               const std::vector<Velun::QueueMisses>& missed) {
  if (std::none_of(missed.begin(), missed.end(), [](const Velun::QueueMisses& entry) { return entry.unsaid != 0; })) {
    return;
  }
  // Saved again without their counts before they are said, as a run writes its misses before its
  // WARNING: a reopen, a stop or a crash before the log's position is written again (a quiet log)
  // finds them said. The records stay listed until they are read again.
  if (settings_ != nullptr) {
    std::vector<Velun::QueueMisses> said = missed;
    for (auto& entry : said) entry.unsaid = 0;
    if (!settings_->setStatusString(corePositionMissedName(logTypeName), Velun::missedRecordsText(said))) {
      VELUN_LOG("Main", error) << "Cannot write log Bookmark : Velun will lose log status on restart";
    }
  }
  for (const auto& entry : missed) {
    if (entry.unsaid == 0) continue;
    std::string destination;
    {
      const std::lock_guard lock(positions_->mutex);
      if (positions_->names) destination = positions_->names(entry.queue);
    }
    if (destination.empty()) destination = "of queue " + entry.queue + " (not configured now)";
    VELUN_LOG("DM", warning) << "Destination " << destination << " missed " << entry.unsaid << " event(s) of the "
                             << logName << " log in the agent's run that ended without a stop: its queue was full"
                             << " when they came";
  }
}

std::vector<std::shared_ptr<Velun::PositionTrail>> Core::Trails() const {
  const std::lock_guard lock(positions_->mutex);
  std::vector<std::shared_ptr<Velun::PositionTrail>> trails;
  trails.reserve(positions_->logs.size());
  for (const auto& entry : positions_->logs) trails.push_back(entry.second);
  return trails;
}

void Core::FlushBookmarks(bool all) {
  for (const auto& trail : Trails()) trail->flush(all);
}

void Core::KeepReadPositions() {
  for (const auto& trail : Trails()) trail->keepReadPosition();
}

std::string Core::ReadBookmark(const std::string& logTypeName) const {
  return settings_ == nullptr ? std::string() : settings_->getStatusString(logTypeName);
}

Velun::SavedReadPosition Core::ReadSavedPosition(const std::string& logTypeName) const {
  Velun::SavedReadPosition saved;
  saved.position.text = Velun::toWide(ReadBookmark(logTypeName));
  if (settings_ == nullptr || saved.position.text.empty()) return saved;
  corePositionParse(settings_->getStatusString(corePositionRecordName(logTypeName)), saved);
  // Also without a read-through: it may count misses not said yet, though nothing held the
  // position back.
  saved.missed = settings_->getStatusString(corePositionMissedName(logTypeName));
  return saved;
}

// ---- Event classification ----------------------------------------------------------------------

bool Core::inGroup(Velun::EventGroup group, std::int32_t eventId) const {
  if (eventId == Velun::ANY_EVENT_ID) return true;
  return classification_ != nullptr && classification_->inGroup(group, eventId);
}

bool Core::IsPrivilegeUseEvent(std::int32_t id) const { return inGroup(Velun::GROUP_PRIVILEGE_USE, id); }
bool Core::IsDetailedTrackingEvent(std::int32_t id) const { return inGroup(Velun::GROUP_DETAILED_TRACKING, id); }
bool Core::IsSystemEvent(std::int32_t id) const { return inGroup(Velun::GROUP_SYSTEM, id); }
bool Core::IsLogonEvent(std::int32_t id) const { return inGroup(Velun::GROUP_LOGON, id); }
bool Core::IsAccountLogonEvent(std::int32_t id) const { return inGroup(Velun::GROUP_ACCOUNT_LOGON, id); }
bool Core::IsAccountManagementEvent(std::int32_t id) const { return inGroup(Velun::GROUP_ACCOUNT_MANAGEMENT, id); }
bool Core::IsObjectAccessEvent(std::int32_t id) const { return inGroup(Velun::GROUP_OBJECT_ACCESS, id); }
bool Core::IsFilteringEvent(std::int32_t id) const { return inGroup(Velun::GROUP_FILTERING, id); }
bool Core::IsPolicyChangeEvent(std::int32_t id) const { return inGroup(Velun::GROUP_POLICY_CHANGE, id); }
bool Core::IsDirectoryServiceAccessEvent(std::int32_t id) const {
  return inGroup(Velun::GROUP_DIRECTORY_SERVICE_ACCESS, id);
}
bool Core::IsUSBEvent(std::int32_t id) const { return inGroup(Velun::GROUP_USB, id); }
bool Core::IsOtherObjectAccessEvent(std::int32_t id) const { return inGroup(Velun::GROUP_OTHER_OBJECT_ACCESS, id); }

bool Core::MapEventToAuditCategories(std::int32_t eventId, std::int32_t bits) {
  using namespace Velun;
  if (IsPrivilegeUseEvent(eventId)) SetAuditCategory(AUDIT_PRIVILEGE_USE, bits);
  if (IsDetailedTrackingEvent(eventId)) SetAuditCategory(AUDIT_DETAILED_TRACKING, bits);
  if (IsSystemEvent(eventId)) SetAuditCategory(AUDIT_SYSTEM, bits);
  if (IsLogonEvent(eventId)) SetAuditCategory(AUDIT_LOGON, bits);
  if (IsAccountLogonEvent(eventId)) SetAuditCategory(AUDIT_ACCOUNT_LOGON, bits);
  if (IsAccountManagementEvent(eventId)) SetAuditCategory(AUDIT_ACCOUNT_MANAGEMENT, bits);
  if (IsPolicyChangeEvent(eventId)) SetAuditCategory(AUDIT_POLICY_CHANGE, bits);
  if (IsDirectoryServiceAccessEvent(eventId)) SetAuditCategory(AUDIT_DIRECTORY_SERVICE_ACCESS, bits);
  return true;
}

int Core::SetAuditCategory(std::size_t category, std::int32_t bits) {
  if (category < categoryFlags_.size()) categoryFlags_[category] |= static_cast<std::uint32_t>(bits);
  return 0;
}

bool Core::SetAuditCategoriesForEvent(std::int32_t eventId, std::int32_t bits) {
  MapEventToAuditCategories(eventId, bits);
  if (IsObjectAccessEvent(eventId)) SetAuditCategory(Velun::AUDIT_OBJECT_ACCESS, bits);
  return true;
}

void Core::ResetAuditCategories() { categoryFlags_.fill(0); }

// ---- Permissions and events --------------------------------------------------------------------

bool Core::CheckPermissions() {
  VELUN_LOG("Service", debug) << "Checking for required permissions";
  VELUN_LOG("Service", debug) << "Running as: " << Velun::System::instance().getCurrentUserName();
  VELUN_LOG("Service", debug) << "Checking event log permissions";
  for (const char16_t* log : {u"Application", u"System", u"Security"}) {
    if (CheckLog(log, leaveRetention_) == 0) return false;
  }
  return true;
}

void Core::PrepareMessage(_msgcache& record) const {
  char* const message = record.message;
  if (message == nullptr || record.messageSize == 0) return;
  message[record.messageSize - 1] = '\0';
  // Every byte written back, tab or not, so that the compiler blanks many bytes at a time.
  const std::size_t length = std::strlen(message);
  for (std::size_t i = 0; i < length; ++i) message[i] = message[i] == '\t' ? ' ' : message[i];
  for (const std::string& marker : truncateList_) {
    char* const found = const_cast<char*>(findTruncationMarker(message, marker));
    if (found == nullptr) continue;
    const std::size_t cut = std::strlen(found);
    char note[256];
    std::snprintf(note, sizeof(note), "<truncated %zu bytes>", cut);
    *found = '\0';
    const std::size_t used = static_cast<std::size_t>(found - message);
    const std::size_t room = record.messageSize - 1 - used;
    const std::size_t length = std::min(std::strlen(note), room);
    std::memcpy(found, note, length);
    found[length] = '\0';
  }
}
