// The advanced audit policy calls over the host's audit policy and its catalogue of categories
// and subcategories.
#include <cstring>
#include <string>
#include <vector>

#include "win/audit_policy.h"
#include "win/error.h"
#include "win/memory.h"
#include "win/sim/security/audit_catalog.h"
#include "win/sim/host/guid_text.h"
#include "win/sim/security/audit_store.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/host_control.h"
#include "win/sim/host/text.h"
#include "win/sim/security/token.h"

namespace win {

namespace {

constexpr DWORD kAuditSecurityPrivilege = 8;  // SeSecurityPrivilege
constexpr ULONG kAuditOutcomeBits = POLICY_AUDIT_EVENT_SUCCESS | POLICY_AUDIT_EVENT_FAILURE;

BOOLEAN auditFailed(DWORD error) {
  SetLastError(error);
  return FALSE;
}

DWORD auditFault(std::string_view call, const GUID* guid = nullptr) {
  return sim::faultFor(call, [guid] { return guid == nullptr ? std::string() : sim::guidText(*guid); });
}

template <typename T>
T* auditBlock(std::size_t count) {
  return static_cast<T*>(LocalAlloc(LPTR, count * sizeof(T)));
}

BOOLEAN giveGuids(const std::vector<GUID>& guids, GUID** out, ULONG* count) {
  GUID* block = auditBlock<GUID>(guids.empty() ? 1 : guids.size());
  if (block == nullptr) return FALSE;
  if (!guids.empty()) std::memcpy(block, guids.data(), guids.size() * sizeof(GUID));
  *out = block;
  *count = static_cast<ULONG>(guids.size());
  return TRUE;
}

template <typename Char>
BOOLEAN giveAuditName(const char* name, Char** out) {
  std::basic_string<Char> text;
  if constexpr (sizeof(Char) == 1) {
    text = name;
  } else {
    text = sim::utf8To16(name);
  }
  Char* block = auditBlock<Char>(text.size() + 1);
  if (block == nullptr) return FALSE;
  std::copy(text.begin(), text.end(), block);
  *out = block;
  return TRUE;
}

template <typename Char>
BOOLEAN lookupCategoryName(const GUID* category, Char** name) {
  if (category == nullptr || name == nullptr) return auditFailed(ERROR_INVALID_PARAMETER);
  if (const DWORD f = auditFault("AuditLookupCategoryNameW", category)) return auditFailed(f);
  const auto index = sim::auditCategoryByGuid(*category);
  if (!index) return auditFailed(ERROR_INVALID_PARAMETER);
  return giveAuditName(sim::auditCategories()[*index].name, name);
}

template <typename Char>
BOOLEAN lookupSubcategoryName(const GUID* subCategory, Char** name) {
  if (subCategory == nullptr || name == nullptr) return auditFailed(ERROR_INVALID_PARAMETER);
  if (const DWORD f = auditFault("AuditLookupSubCategoryNameW", subCategory)) return auditFailed(f);
  const auto index = sim::auditSubcategoryByGuid(*subCategory);
  if (!index) return auditFailed(ERROR_INVALID_PARAMETER);
  return giveAuditName(sim::auditSubcategories()[*index].name, name);
}

}  // namespace

BOOLEAN AuditEnumerateCategories(GUID** categories, ULONG* count) {
  if (categories == nullptr || count == nullptr) return auditFailed(ERROR_INVALID_PARAMETER);
  if (const DWORD f = auditFault("AuditEnumerateCategories")) return auditFailed(f);
  std::vector<GUID> guids;
  for (const sim::AuditCategoryInfo& c : sim::auditCategories()) guids.push_back(c.guid);
  return giveGuids(guids, categories, count);
}

BOOLEAN AuditEnumerateSubCategories(const GUID* category, BOOLEAN retrieveAll, GUID** subCategories, ULONG* count) {
  if (subCategories == nullptr || count == nullptr || (!retrieveAll && category == nullptr))
    return auditFailed(ERROR_INVALID_PARAMETER);
  if (const DWORD f = auditFault("AuditEnumerateSubCategories", retrieveAll ? nullptr : category)) return auditFailed(f);
  int wanted = -1;
  if (!retrieveAll) {
    const auto index = sim::auditCategoryByGuid(*category);
    if (!index) return auditFailed(ERROR_INVALID_PARAMETER);
    wanted = sim::auditCategories()[*index].index;
  }
  std::vector<GUID> guids;
  for (const sim::AuditSubcategoryInfo& s : sim::auditSubcategories()) {
    if (retrieveAll || s.category == wanted) guids.push_back(s.guid);
  }
  return giveGuids(guids, subCategories, count);
}

BOOLEAN AuditLookupCategoryNameW(const GUID* category, LPWSTR* name) { return lookupCategoryName(category, name); }
BOOLEAN AuditLookupCategoryNameA(const GUID* category, LPSTR* name) { return lookupCategoryName(category, name); }
BOOLEAN AuditLookupSubCategoryNameW(const GUID* subCategory, LPWSTR* name) { return lookupSubcategoryName(subCategory, name); }
BOOLEAN AuditLookupSubCategoryNameA(const GUID* subCategory, LPSTR* name) { return lookupSubcategoryName(subCategory, name); }

BOOLEAN AuditLookupCategoryGuidFromCategoryId(POLICY_AUDIT_EVENT_TYPE categoryId, GUID* category) {
  if (category == nullptr) return auditFailed(ERROR_INVALID_PARAMETER);
  if (const DWORD f = auditFault("AuditLookupCategoryGuidFromCategoryId")) return auditFailed(f);
  const auto& table = sim::auditCategories();
  if (categoryId < 0 || static_cast<std::size_t>(categoryId) >= table.size()) return auditFailed(ERROR_INVALID_PARAMETER);
  *category = table[static_cast<std::size_t>(categoryId)].guid;
  return TRUE;
}

BOOLEAN AuditLookupCategoryIdFromCategoryGuid(const GUID* category, POLICY_AUDIT_EVENT_TYPE* categoryId) {
  if (category == nullptr || categoryId == nullptr) return auditFailed(ERROR_INVALID_PARAMETER);
  const auto index = sim::auditCategoryByGuid(*category);
  if (!index) return auditFailed(ERROR_INVALID_PARAMETER);
  *categoryId = static_cast<POLICY_AUDIT_EVENT_TYPE>(sim::auditCategories()[*index].index);
  return TRUE;
}

BOOLEAN AuditQuerySystemPolicy(const GUID* subCategories, ULONG policyCount, PAUDIT_POLICY_INFORMATION* policy) {
  if (subCategories == nullptr || policyCount == 0 || policy == nullptr) return auditFailed(ERROR_INVALID_PARAMETER);
  if (const DWORD f = auditFault("AuditQuerySystemPolicy", policyCount == 1 ? subCategories : nullptr)) return auditFailed(f);
  if (!sim::isHostControl() && !sim::processIsAdministrator() && !sim::privilegeEnabled(kAuditSecurityPrivilege))
    return auditFailed(ERROR_ACCESS_DENIED);
  std::vector<std::size_t> indexes;
  for (ULONG i = 0; i < policyCount; ++i) {
    const auto index = sim::auditSubcategoryByGuid(subCategories[i]);
    if (!index) return auditFailed(ERROR_INVALID_PARAMETER);
    indexes.push_back(*index);
  }
  std::vector<ULONG> settings;
  try {
    settings = sim::subcategorySettings(indexes);
  } catch (const std::exception&) {
    return auditFailed(ERROR_INVALID_FUNCTION);
  }
  auto* block = auditBlock<AUDIT_POLICY_INFORMATION>(policyCount);
  if (block == nullptr) return FALSE;
  for (ULONG i = 0; i < policyCount; ++i) {
    const sim::AuditSubcategoryInfo& info = sim::auditSubcategories()[indexes[i]];
    block[i].AuditSubCategoryGuid = info.guid;
    block[i].AuditingInformation = settings[i];
    block[i].AuditCategoryGuid = sim::auditCategories()[static_cast<std::size_t>(info.category)].guid;
  }
  *policy = block;
  return TRUE;
}

BOOLEAN AuditSetSystemPolicy(PCAUDIT_POLICY_INFORMATION policy, ULONG policyCount) {
  if (policy == nullptr || policyCount == 0) return auditFailed(ERROR_INVALID_PARAMETER);
  if (const DWORD f = auditFault("AuditSetSystemPolicy", policyCount == 1 ? &policy[0].AuditSubCategoryGuid : nullptr))
    return auditFailed(f);
  if (!sim::isHostControl() && !sim::privilegeEnabled(kAuditSecurityPrivilege)) return auditFailed(ERROR_PRIVILEGE_NOT_HELD);
  std::vector<std::pair<std::size_t, ULONG>> settings;
  for (ULONG i = 0; i < policyCount; ++i) {
    const auto index = sim::auditSubcategoryByGuid(policy[i].AuditSubCategoryGuid);
    const ULONG value = policy[i].AuditingInformation;
    if (!index || (value & ~(kAuditOutcomeBits | POLICY_AUDIT_EVENT_NONE)) != 0) return auditFailed(ERROR_INVALID_PARAMETER);
    if (value == POLICY_AUDIT_EVENT_UNCHANGED) continue;
    settings.emplace_back(*index, value & kAuditOutcomeBits);
  }
  try {
    sim::writeSubcategorySettings(settings);
  } catch (const std::exception&) {
    return auditFailed(ERROR_INVALID_FUNCTION);
  }
  return TRUE;
}

void AuditFree(PVOID buffer) { LocalFree(buffer); }

}  // namespace win
