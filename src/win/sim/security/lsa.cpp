// The Local Security Authority's policy object: the classic audit policy.
#include "win/lsa.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "win/error.h"
#include "win/memory.h"
#include "win/sim/security/audit_store.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/handle_object.h"
#include "win/sim/host/host_control.h"
#include "win/sim/security/token.h"

namespace win {

namespace {

struct PolicyObject : HandleObject {
  ACCESS_MASK access = 0;
};

constexpr std::size_t kLsaCategories = 9;

// What an account that is not an administrator may open the policy for.
constexpr ACCESS_MASK kLsaEveryoneRights = POLICY_VIEW_LOCAL_INFORMATION | POLICY_LOOKUP_NAMES | READ_CONTROL;

struct StatusName {
  NTSTATUS status;
  DWORD error;
};

constexpr StatusName kStatusErrors[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_PRIVILEGE_NOT_HELD, ERROR_PRIVILEGE_NOT_HELD},
    {STATUS_UNSUCCESSFUL, ERROR_INVALID_FUNCTION},
};

// An injected fault names a Win32 code (or, with the high bit, an NTSTATUS itself).
NTSTATUS lsaFaultStatus(std::string_view call) {
  const DWORD fault = sim::faultFor(call, [] { return std::string(); });
  if (fault == 0) return STATUS_SUCCESS;
  if ((fault & 0x80000000u) != 0) return static_cast<NTSTATUS>(fault);
  for (const StatusName& s : kStatusErrors) {
    if (s.error == fault && s.status != STATUS_INVALID_INFO_CLASS) return s.status;
  }
  return STATUS_UNSUCCESSFUL;
}

auto policyOf(LSA_HANDLE handle) { return sim::handleAs<PolicyObject>(static_cast<HANDLE>(handle)); }

}  // namespace

NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING /*systemName*/, PLSA_OBJECT_ATTRIBUTES /*objectAttributes*/,
                       ACCESS_MASK desiredAccess, PLSA_HANDLE policyHandle) {
  if (policyHandle == nullptr) return STATUS_INVALID_PARAMETER;
  if (const NTSTATUS fault = lsaFaultStatus("LsaOpenPolicy")) return fault;
  const bool administrator = sim::isHostControl() || sim::processIsAdministrator();
  ACCESS_MASK access = desiredAccess;
  if ((access & MAXIMUM_ALLOWED) != 0) access = administrator ? POLICY_ALL_ACCESS : kLsaEveryoneRights;
  if ((access & GENERIC_ALL) != 0) access |= POLICY_ALL_ACCESS;
  if (!administrator && (access & ~kLsaEveryoneRights) != 0) return STATUS_ACCESS_DENIED;
  auto object = std::make_unique<PolicyObject>();
  object->access = access;
  *policyHandle = sim::registerHandle(std::move(object));
  return STATUS_SUCCESS;
}

NTSTATUS LsaClose(LSA_HANDLE handle) {
  if (policyOf(handle) == nullptr) return STATUS_INVALID_HANDLE;
  sim::releaseHandle(static_cast<HANDLE>(handle));
  return STATUS_SUCCESS;
}

NTSTATUS LsaQueryInformationPolicy(LSA_HANDLE policyHandle, POLICY_INFORMATION_CLASS informationClass,
                                   PVOID* buffer) {
  const auto policy = policyOf(policyHandle);
  if (policy == nullptr) return STATUS_INVALID_HANDLE;
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  if (informationClass != PolicyAuditEventsInformation) return STATUS_INVALID_INFO_CLASS;
  if ((policy->access & POLICY_VIEW_AUDIT_INFORMATION) == 0) return STATUS_ACCESS_DENIED;
  if (const NTSTATUS fault = lsaFaultStatus("LsaQueryInformationPolicy")) return fault;
  sim::ClassicAuditPolicy current;
  try {
    current = sim::classicAuditPolicy();
  } catch (const std::exception&) {
    return STATUS_UNSUCCESSFUL;
  }
  // One block: the record, then the options it points to.
  const std::size_t size = sizeof(POLICY_AUDIT_EVENTS_INFO) + kLsaCategories * sizeof(ULONG);
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, size));
  if (block == nullptr) return STATUS_NO_MEMORY;
  auto* info = reinterpret_cast<POLICY_AUDIT_EVENTS_INFO*>(block);
  auto* options = reinterpret_cast<ULONG*>(block + sizeof(POLICY_AUDIT_EVENTS_INFO));
  std::memcpy(options, current.options.data(), kLsaCategories * sizeof(ULONG));
  info->AuditingMode = current.auditingMode ? 1 : 0;
  info->EventAuditingOptions = options;
  info->MaximumAuditEventCount = kLsaCategories;
  *buffer = block;
  return STATUS_SUCCESS;
}

NTSTATUS LsaSetInformationPolicy(LSA_HANDLE policyHandle, POLICY_INFORMATION_CLASS informationClass, PVOID buffer) {
  const auto policy = policyOf(policyHandle);
  if (policy == nullptr) return STATUS_INVALID_HANDLE;
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  if (informationClass != PolicyAuditEventsInformation) return STATUS_INVALID_INFO_CLASS;
  if ((policy->access & POLICY_SET_AUDIT_REQUIREMENTS) == 0) return STATUS_ACCESS_DENIED;
  const auto* info = static_cast<const POLICY_AUDIT_EVENTS_INFO*>(buffer);
  if (info->MaximumAuditEventCount > kLsaCategories || (info->MaximumAuditEventCount > 0 && info->EventAuditingOptions == nullptr))
    return STATUS_INVALID_PARAMETER;
  std::array<ULONG, kLsaCategories> requested{};
  for (ULONG i = 0; i < info->MaximumAuditEventCount; ++i) {
    if (info->EventAuditingOptions[i] > (POLICY_AUDIT_EVENT_SUCCESS | POLICY_AUDIT_EVENT_FAILURE | POLICY_AUDIT_EVENT_NONE))
      return STATUS_INVALID_PARAMETER;
    requested[i] = info->EventAuditingOptions[i];
  }
  if (const NTSTATUS fault = lsaFaultStatus("LsaSetInformationPolicy")) return fault;
  try {
    sim::writeClassicAuditPolicy(info->AuditingMode != 0, requested, !sim::subcategorySettingsOverride());
  } catch (const std::exception&) {
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS LsaFreeMemory(PVOID buffer) {
  LocalFree(buffer);
  return STATUS_SUCCESS;
}

ULONG LsaNtStatusToWinError(NTSTATUS status) {
  for (const StatusName& s : kStatusErrors) {
    if (s.status == status) return s.error;
  }
  return ERROR_MR_MID_NOT_FOUND;
}

}  // namespace win
