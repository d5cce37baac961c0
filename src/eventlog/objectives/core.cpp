#include "eventlog/objectives/core.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "eventlog/objectives/advanced_audit_plan.h"
#include "eventlog/objectives/event_log_position.h"
#include "eventlog/objectives/objective_node.h"
#include "eventlog/objectives/position_trail.h"
#include "events/event.h"
#include "platform/common/text_conversion.h"
#include "platform/system.h"
#include "base/logging.h"
#include "base/timing.h"
#include "settings/agent/windows_agent_configuration.h"

namespace {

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
};

namespace {

// The companion of a log's position value: the number and creation time of the record the
// position lies after, "<record> <time>". Log-type names all begin with "LOG_TYPE_", so no
// log's own value can bear this name.
std::string corePositionRecordName(const std::string& logTypeName) { return "RECORD_" + logTypeName; }

void corePositionWrite(Velun::WindowsAgentConfiguration* settings, const std::string& name,
                       const Velun::ReadPosition& position) {
  bool written = settings != nullptr && settings->setStatusString(name, Velun::toNarrow(position.text));
  if (written && position.record != 0) {
    written = settings->setStatusString(corePositionRecordName(name),
                                        std::to_string(position.record) + " " + std::to_string(position.time));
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
}

Core::~Core() { FlushBookmarks(true); }

bool Core::SendEvent(const std::shared_ptr<Velun::Event>& event) {
  const std::shared_ptr<Velun::Event> held = event;
  if (!callback_) throw std::bad_function_call();
  const boost::logic::tribool taken = callback_(held);
  return static_cast<bool>(taken) || boost::logic::indeterminate(taken);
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
    trail = std::make_shared<Velun::PositionTrail>(
        [settings = settings_, name = Velun::toNarrow(logTypeName)](const Velun::ReadPosition& position) {
          corePositionWrite(settings, name, position);
        });
  }
  return trail;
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

Velun::ReadPosition Core::ReadSavedPosition(const std::string& logTypeName) const {
  Velun::ReadPosition position;
  position.text = Velun::toWide(ReadBookmark(logTypeName));
  if (settings_ == nullptr || position.text.empty()) return position;
  // Only a companion that names a record is used; anything else (an older agent wrote none,
  // someone edited it) leaves the record unknown.
  unsigned long long record = 0;
  unsigned long long time = 0;
  const std::string companion = settings_->getStatusString(corePositionRecordName(logTypeName));
  if (std::sscanf(companion.c_str(), "%llu %llu", &record, &time) == 2 && record != 0) {
    position.record = record;
    position.time = time;
  }
  return position;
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
