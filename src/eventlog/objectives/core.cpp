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

// The positions of the logs on their way to the status key. One lock orders the writes, so an
// older position never overwrites a newer one.
struct Core::SavedPositions {
  struct Log {
    std::u16string text;  // the latest position stored
    bool waiting = false;  // stored but not written yet
    bool written = false;
    std::chrono::steady_clock::time_point lastWrite{};
  };
  std::mutex mutex;
  std::map<std::u16string, Log, std::less<>> logs;
};

namespace {

constexpr std::chrono::milliseconds kCorePositionSpacing(250);

void corePositionWrite(Velun::WindowsAgentConfiguration* settings, std::u16string_view name, std::u16string_view text) {
  if (settings == nullptr || !settings->setStatusString(Velun::toNarrow(name), Velun::toNarrow(text)))
    VELUN_LOG("Main", error) << "Cannot write log Bookmark : Velun will lose log status on restart";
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
  // A destination that still owes its delivery holds the position back: a restart must read the
  // record again rather than skip it.
  if (event->pendingDeliveries() != 0) return;
  std::u16string name;
  std::u16string text;
  if (!position->takeWideNames(name, text)) return;
  StorePosition(name, text);
}

void Core::StorePosition(const std::u16string& logTypeName, const std::u16string& text) {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(positions_->mutex);
  SavedPositions::Log& log = positions_->logs[logTypeName];
  log.text = text;
  log.waiting = true;
  if (log.written && now - log.lastWrite < Velun::timing::scaled(kCorePositionSpacing)) return;
  log.waiting = false;
  log.written = true;
  log.lastWrite = now;
  corePositionWrite(settings_, logTypeName, log.text);
}

void Core::FlushBookmarks(bool all) {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(positions_->mutex);
  for (auto& [name, log] : positions_->logs) {
    if (!log.waiting || (!all && now - log.lastWrite < Velun::timing::scaled(kCorePositionSpacing))) continue;
    log.waiting = false;
    log.lastWrite = now;
    corePositionWrite(settings_, name, log.text);
  }
}

std::string Core::ReadBookmark(const std::string& logTypeName) const {
  return settings_ == nullptr ? std::string() : settings_->getStatusString(logTypeName);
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
