// Which audit setting makes Windows write an event: the event-ID groups of each reader (the
// classic event log before Windows 6 numbers its security events differently from the event
// channels), and the named event-ID lists ("Logon_Logoff", "File_Events", ...) that an objective
// may give instead of IDs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Velun {

// An objective's event ID for "any event".
inline constexpr std::int32_t ANY_EVENT_ID = -99;

// The classic audit categories, in the order of the Local Security Authority's audit event types.
enum AuditCategoryIndex : std::size_t {
  AUDIT_SYSTEM = 0,
  AUDIT_LOGON,
  AUDIT_OBJECT_ACCESS,
  AUDIT_PRIVILEGE_USE,
  AUDIT_DETAILED_TRACKING,
  AUDIT_POLICY_CHANGE,
  AUDIT_ACCOUNT_MANAGEMENT,
  AUDIT_DIRECTORY_SERVICE_ACCESS,
  AUDIT_ACCOUNT_LOGON,
  AUDIT_CATEGORY_COUNT
};

// The groups an event ID can belong to, in the order of the reader base's predicates.
enum EventGroup : std::size_t {
  GROUP_PRIVILEGE_USE = 0,
  GROUP_DETAILED_TRACKING,
  GROUP_SYSTEM,
  GROUP_LOGON,
  GROUP_ACCOUNT_LOGON,
  GROUP_ACCOUNT_MANAGEMENT,
  GROUP_OBJECT_ACCESS,
  GROUP_FILTERING,
  GROUP_POLICY_CHANGE,
  GROUP_DIRECTORY_SERVICE_ACCESS,
  GROUP_USB,
  GROUP_OTHER_OBJECT_ACCESS,
  EVENT_GROUP_COUNT
};

// The ten objective category names, in the order the stored objectives are shown by.
inline constexpr std::size_t OBJECTIVE_CATEGORY_COUNT = 10;
extern const std::array<const char*, OBJECTIVE_CATEGORY_COUNT> OBJECTIVE_CATEGORY_NAMES;

// One named event-ID list.
struct ObjectiveCategory {
  std::string name;
  std::vector<std::int32_t> ids;
  std::string idText;  // the IDs joined by "," in list order
};

struct EventIdRange {
  std::int32_t first;
  std::int32_t last;
};

class EventClassification {
 public:
  EventClassification(std::array<std::vector<EventIdRange>, EVENT_GROUP_COUNT> groups,
                      std::vector<ObjectiveCategory> categories);

  // Every group holds ANY_EVENT_ID as well.
  bool inGroup(EventGroup group, std::int32_t eventId) const;

  // The categories in the order a reader's table lists them.
  const std::vector<ObjectiveCategory>& categories() const { return categories_; }
  // By exact name (letter case included); null when this reader has no such list.
  const ObjectiveCategory* category(const std::string& name) const;
  // The ID text of the category in slot `slot` of OBJECTIVE_CATEGORY_NAMES; empty when none.
  const std::string& categoryIdText(std::size_t slot) const;

 private:
  std::array<std::vector<EventIdRange>, EVENT_GROUP_COUNT> groups_;
  std::vector<ObjectiveCategory> categories_;
};

// The classic event log's IDs (reader before Windows 6) and the event channels' IDs.
const EventClassification& classicEventClassification();
const EventClassification& channelEventClassification();

// The category whose audit setting an event of the group needs; AUDIT_CATEGORY_COUNT for the
// groups no classic category produces by itself (object access, filtering, USB, other object
// access).
AuditCategoryIndex auditCategoryOfGroup(EventGroup group);

// The category's name in the policy's log lines ("System", "Logon", "ObjectAccess", ...).
const char* auditCategoryName(std::size_t category);

}  // namespace Velun
