// What the agent wants of every advanced-audit subcategory during one objective load. Each open
// starts from "nothing audited", the objectives and access policies add what they need, and the
// commit writes every subcategory whose setting differs, success and failure together, once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "win/guid.h"
#include "win/types.h"

namespace Velun {

class AdvancedAuditPlan {
 public:
  struct Entry {
    win::GUID guid{};
    std::string name;          // UTF-8 display name
    std::size_t category = 0;  // index of the classic category it belongs to
    win::ULONG wanted = 0;     // POLICY_AUDIT_EVENT_SUCCESS and FAILURE bits
  };

  // True while a load manages the subcategories (the catalogue was read).
  bool active = false;
  std::vector<Entry> entries;
};

}  // namespace Velun
