/*
 * Builds two fixed tables of Windows event IDs, one per reader, and answers lookups on them. Each
 * table holds ranges per event group, which inGroup tests, and named lists expanded to single IDs
 * with their joined text, which category and categoryIdText find by name or by slot. Both tables
 * are made on the first call of their accessor and handed out as const references, so callers
 * share one copy. The free functions at the end turn a group into its classic audit category and a
 * category into its log name.
 */
#include "eventlog/objectives/event_classification.h"

#include <utility>

namespace Velun {

// A slot number is an index into this array, so its order is fixed apart from the order in which
// the reader tables list their categories. The spelling has to equal the names in those tables,
// since a slot is resolved by comparing names.
const std::array<const char*, OBJECTIVE_CATEGORY_COUNT> OBJECTIVE_CATEGORY_NAMES = {
    "Logon_Logoff",     "Reboot_Events",  "Security_Policy_Events", "User_Group_Management_Events",
    "User_Right_Events", "Process_Events", "File_Events",            "Filtering_Events",
    "USB_Audit_Events", "Other_Object_Access_Events"};

namespace {

// A category from its ranges, in the order written.
ObjectiveCategory classificationCategory(const char* name, std::initializer_list<EventIdRange> ranges) {
  ObjectiveCategory category;
  category.name = name;
  // IDs are neither sorted nor deduplicated: ranges {1102, 1102}, {104, 104} give "1102,104", and
  // overlapping ranges would list an ID twice.
  for (const EventIdRange& range : ranges) {
    // Both ends are included, so {516, 517} yields 516 and 517 and a single ID is written with
    // equal ends.
    for (std::int32_t id = range.first; id <= range.last; ++id) {
      if (!category.idText.empty()) category.idText += ',';
      category.idText += std::to_string(id);
      category.ids.push_back(id);
    }
  }
  return category;
}

// Holds the USB group of the channel table; the same ranges are written out again in that table's
// USB_Audit_Events. Change both together, or the group test and the named list will disagree.
const std::vector<EventIdRange> kChannelUsbIds = {{1003, 1004}, {1006, 1006}, {1008, 1008}, {2000, 2001},
                                                  {2003, 2006}, {2010, 2010}, {2100, 2102}, {2105, 2106},
                                                  {2900, 2901}, {4230, 4231}, {7036, 7036}};

}  // namespace

EventClassification::EventClassification(std::array<std::vector<EventIdRange>, EVENT_GROUP_COUNT> groups,
                                         std::vector<ObjectiveCategory> categories)
    : groups_(std::move(groups)), categories_(std::move(categories)) {}

bool EventClassification::inGroup(EventGroup group, std::int32_t eventId) const {
  // Answered before the ranges are looked at, so even a group with no ranges, such as the classic
  // table's last one, holds it.
  if (eventId == ANY_EVENT_ID) return true;
  // The group is an unchecked index, so EVENT_GROUP_COUNT must not be passed. An ID may belong to
  // several groups: classic 565 is in object access and in directory service access.
  for (const EventIdRange& range : groups_[group]) {
    if (eventId >= range.first && eventId <= range.last) return true;
  }
  return false;
}

// The pointer leads into this object's own vector and stays valid as long as the object does.
const ObjectiveCategory* EventClassification::category(const std::string& name) const {
  for (const ObjectiveCategory& entry : categories_) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

const std::string& EventClassification::categoryIdText(std::size_t slot) const {
  // A static empty string lets the function return a reference on the paths that find nothing.
  static const std::string none;
  if (slot >= OBJECTIVE_CATEGORY_NAMES.size()) return none;
  const ObjectiveCategory* entry = category(OBJECTIVE_CATEGORY_NAMES[slot]);
  // The classic table has no Other_Object_Access_Events, so slot 9 gives the empty text there.
  return entry == nullptr ? none : entry->idText;
}

const EventClassification& classicEventClassification() {
  // The group ranges are matched to EventGroup by position alone. A new group needs its row at the
  // same place in both tables; a row left out would shift the later ones and leave the last group
  // empty.
  static const EventClassification classification(
      {{
          {{576, 578}},                          // privilege use
          {{592, 595}, {848, 861}},              // detailed tracking
          {{512, 518}},                          // system
          {{528, 547}, {682, 683}},              // logon
          {{672, 678}, {680, 683}},              // account logon
          {{624, 671}},                          // account management
          {{560, 567}},                          // object access
          {{5152, 5159}, {5447, 5447}},          // filtering
          {{608, 620}, {768, 768}},              // policy change
          {{565, 565}},                          // directory service access
          {{134, 135}},                          // USB
          {},                                    // other object access: only "any event"
      }},
      {
          classificationCategory("Logon_Logoff", {{528, 547}, {551, 552}, {672, 678}, {680, 683}}),
          classificationCategory("File_Events", {{560, 567}, {594, 595}}),
          classificationCategory("Process_Events", {{592, 595}}),
          classificationCategory("User_Right_Events", {{576, 578}, {608, 609}}),
          classificationCategory("User_Group_Management_Events", {{624, 671}}),
          classificationCategory("Security_Policy_Events", {{516, 517}, {608, 618}, {620, 620}, {643, 643}}),
          classificationCategory("Reboot_Events", {{512, 513}}),
          classificationCategory("Filtering_Events", {{848, 861}}),
          classificationCategory("USB_Audit_Events", {{134, 135}}),
      });
  return classification;
}

const EventClassification& channelEventClassification() {
  // Ranges overlap on purpose of the lookup, which tests one group at a time: 4691 counts as
  // detailed tracking and as other object access.
  static const EventClassification classification(
      {{
          {{4604, 4605}, {4672, 4674}},              // privilege use
          {{4688, 4691}},                            // detailed tracking
          {{104, 104}, {1102, 1102}, {4608, 4614}},  // system
          {{4624, 4643}, {4777, 4778}},              // logon
          {{4768, 4774}, {4776, 4779}},              // account logon
          {{4720, 4767}},                            // account management
          {{4656, 4663}, {4670, 4670}},              // object access
          {{5152, 5159}, {5447, 5447}},              // filtering
          {{4704, 4716}, {4864, 4864}},              // policy change
          {{4661, 4661}},                            // directory service access
          kChannelUsbIds,                            // USB
          {{4671, 4671}, {4691, 4691}, {4698, 4702}, {5148, 5149}, {5888, 5890}},  // other object access
      }},
      {
          classificationCategory("Logon_Logoff", {{4624, 4643}, {4647, 4648}, {4768, 4774}, {4776, 4779}, {4800, 4803}}),
          classificationCategory("File_Events", {{4656, 4663}, {4670, 4670}, {4690, 4691}}),
          classificationCategory("Process_Events", {{4688, 4691}}),
          classificationCategory("User_Right_Events", {{4672, 4674}, {4704, 4705}}),
          classificationCategory("User_Group_Management_Events", {{4720, 4767}}),
          classificationCategory("Security_Policy_Events",
                                 {{4612, 4613}, {4704, 4714}, {4716, 4716}, {4719, 4719}, {4739, 4739}, {1102, 1102},
                                  {104, 104}}),
          classificationCategory("Reboot_Events", {{4608, 4609}}),
          classificationCategory("Filtering_Events", {{5152, 5159}, {5447, 5447}}),
          classificationCategory("USB_Audit_Events", {{1003, 1004}, {1006, 1006}, {1008, 1008}, {2000, 2001},
                                                      {2003, 2006}, {2010, 2010}, {2100, 2102}, {2105, 2106},
                                                      {2900, 2901}, {4230, 4231}, {7036, 7036}}),
          classificationCategory("Other_Object_Access_Events",
                                 {{4671, 4671}, {4691, 4691}, {5148, 5149}, {4698, 4702}, {5888, 5890}}),
      });
  return classification;
}

// The two enums are ordered differently (privilege use is group 0 but category 3), so a group must
// be mapped here and not cast.
AuditCategoryIndex auditCategoryOfGroup(EventGroup group) {
  switch (group) {
    case GROUP_PRIVILEGE_USE: return AUDIT_PRIVILEGE_USE;
    case GROUP_DETAILED_TRACKING: return AUDIT_DETAILED_TRACKING;
    case GROUP_SYSTEM: return AUDIT_SYSTEM;
    case GROUP_LOGON: return AUDIT_LOGON;
    case GROUP_ACCOUNT_LOGON: return AUDIT_ACCOUNT_LOGON;
    case GROUP_ACCOUNT_MANAGEMENT: return AUDIT_ACCOUNT_MANAGEMENT;
    case GROUP_POLICY_CHANGE: return AUDIT_POLICY_CHANGE;
    case GROUP_DIRECTORY_SERVICE_ACCESS: return AUDIT_DIRECTORY_SERVICE_ACCESS;
    // This value is one past the last category, so callers have to test for it before using the
    // result as an index.
    default: return AUDIT_CATEGORY_COUNT;
  }
}

const char* auditCategoryName(std::size_t category) {
  // Listed in AuditCategoryIndex order, because the category is the index.
  static const char* const names[] = {"System",       "Logon",          "ObjectAccess",
                                      "PrivilegeUse", "DetailedTracking", "PolicyChange",
                                      "AccountManagement", "DirectoryServiceAccess", "AccountLogon"};
  // The bound also covers AUDIT_CATEGORY_COUNT, so the "no category" result of
  // auditCategoryOfGroup prints as "Unknown".
  return category < AUDIT_CATEGORY_COUNT ? names[category] : "Unknown";
}

}  // namespace Velun
