// The audit categories and subcategories Windows documents: their GUIDs, English display names,
// and the settings a fresh Windows Server 2022 has.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/guid.h"
#include "win/sim/host/guid_text.h"

namespace win::sim {

struct AuditCategoryInfo {
  int index;  // the classic category (POLICY_AUDIT_EVENT_TYPE)
  const char* name;
  GUID guid;
};

struct AuditSubcategoryInfo {
  int category;
  const char* name;
  GUID guid;
  ULONG defaultSetting;  // POLICY_AUDIT_EVENT_SUCCESS | POLICY_AUDIT_EVENT_FAILURE bits
};

// In the order of POLICY_AUDIT_EVENT_TYPE.
const std::vector<AuditCategoryInfo>& auditCategories();
// Grouped by category, in the order Windows lists them.
const std::vector<AuditSubcategoryInfo>& auditSubcategories();

// Positions in the tables; nothing for an unknown GUID or name. Names compare without regard to
// case.
std::optional<std::size_t> auditCategoryByGuid(const GUID& guid);
std::optional<std::size_t> auditSubcategoryByGuid(const GUID& guid);
std::optional<std::size_t> auditSubcategoryByName(std::string_view name);

}  // namespace win::sim
