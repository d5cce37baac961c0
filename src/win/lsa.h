// The Local Security Authority's policy object: the classic audit policy of ntsecapi.
//
// The calls answer NTSTATUS values (0 success; LsaNtStatusToWinError gives the Win32 code).
#pragma once

#include "win/access_rights.h"
#include "win/types.h"

namespace win {

using NTSTATUS = LONG;
using BOOLEAN = BYTE;
using LSA_HANDLE = void*;
using PLSA_HANDLE = LSA_HANDLE*;

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = static_cast<NTSTATUS>(0xC0000061);

struct LSA_UNICODE_STRING {
  WORD Length;         // bytes, without a terminator
  WORD MaximumLength;  // bytes
  LPWSTR Buffer;
};
using PLSA_UNICODE_STRING = LSA_UNICODE_STRING*;

// Reserved by Windows: LsaOpenPolicy wants it zeroed.
struct LSA_OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PLSA_UNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using PLSA_OBJECT_ATTRIBUTES = LSA_OBJECT_ATTRIBUTES*;

// Access rights of the policy object.
inline constexpr ACCESS_MASK POLICY_VIEW_LOCAL_INFORMATION = 0x00000001;
inline constexpr ACCESS_MASK POLICY_VIEW_AUDIT_INFORMATION = 0x00000002;
inline constexpr ACCESS_MASK POLICY_GET_PRIVATE_INFORMATION = 0x00000004;
inline constexpr ACCESS_MASK POLICY_TRUST_ADMIN = 0x00000008;
inline constexpr ACCESS_MASK POLICY_CREATE_ACCOUNT = 0x00000010;
inline constexpr ACCESS_MASK POLICY_CREATE_SECRET = 0x00000020;
inline constexpr ACCESS_MASK POLICY_CREATE_PRIVILEGE = 0x00000040;
inline constexpr ACCESS_MASK POLICY_SET_DEFAULT_QUOTA_LIMITS = 0x00000080;
inline constexpr ACCESS_MASK POLICY_SET_AUDIT_REQUIREMENTS = 0x00000100;
inline constexpr ACCESS_MASK POLICY_AUDIT_LOG_ADMIN = 0x00000200;
inline constexpr ACCESS_MASK POLICY_SERVER_ADMIN = 0x00000400;
inline constexpr ACCESS_MASK POLICY_LOOKUP_NAMES = 0x00000800;
inline constexpr ACCESS_MASK POLICY_NOTIFICATION = 0x00001000;
inline constexpr ACCESS_MASK POLICY_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x00000FFF;

enum POLICY_INFORMATION_CLASS : int {
  PolicyAuditLogInformation = 1,
  PolicyAuditEventsInformation,
  PolicyPrimaryDomainInformation,
  PolicyPdAccountInformation,
  PolicyAccountDomainInformation,
};

// The classic audit categories: the index of each in the options array.
enum POLICY_AUDIT_EVENT_TYPE : int {
  AuditCategorySystem = 0,
  AuditCategoryLogon,
  AuditCategoryObjectAccess,
  AuditCategoryPrivilegeUse,
  AuditCategoryDetailedTracking,
  AuditCategoryPolicyChange,
  AuditCategoryAccountManagement,
  AuditCategoryDirectoryServiceAccess,
  AuditCategoryAccountLogon,
};

using POLICY_AUDIT_EVENT_OPTIONS = ULONG;
using PPOLICY_AUDIT_EVENT_OPTIONS = POLICY_AUDIT_EVENT_OPTIONS*;
inline constexpr ULONG POLICY_AUDIT_EVENT_UNCHANGED = 0x00000000;
inline constexpr ULONG POLICY_AUDIT_EVENT_SUCCESS = 0x00000001;
inline constexpr ULONG POLICY_AUDIT_EVENT_FAILURE = 0x00000002;
inline constexpr ULONG POLICY_AUDIT_EVENT_NONE = 0x00000004;

// PolicyAuditEventsInformation: the auditing mode and one option per category.
struct POLICY_AUDIT_EVENTS_INFO {
  BOOLEAN AuditingMode;
  PPOLICY_AUDIT_EVENT_OPTIONS EventAuditingOptions;
  ULONG MaximumAuditEventCount;
};
using PPOLICY_AUDIT_EVENTS_INFO = POLICY_AUDIT_EVENTS_INFO*;

// Opens the local machine's policy (system name: null). STATUS_ACCESS_DENIED when a right that
// changes the policy is asked for by an account that is not an administrator.
NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING systemName, PLSA_OBJECT_ATTRIBUTES objectAttributes,
                       ACCESS_MASK desiredAccess, PLSA_HANDLE policyHandle);
NTSTATUS LsaClose(LSA_HANDLE handle);

// PolicyAuditEventsInformation (needs POLICY_VIEW_AUDIT_INFORMATION): a block released with
// LsaFreeMemory, holding the record and its nine options. Other classes give
// STATUS_INVALID_INFO_CLASS on the simulated host.
NTSTATUS LsaQueryInformationPolicy(LSA_HANDLE policyHandle, POLICY_INFORMATION_CLASS informationClass, PVOID* buffer);

// Writes PolicyAuditEventsInformation (needs POLICY_SET_AUDIT_REQUIREMENTS): the auditing mode,
// and for each category the option given, which is added to the category's current options.
// POLICY_AUDIT_EVENT_UNCHANGED leaves the category alone; POLICY_AUDIT_EVENT_NONE alone switches
// it off; POLICY_AUDIT_EVENT_NONE together with SUCCESS or FAILURE replaces the options by those
// given. Unless the registry value "SCENoApplyLegacyAuditPolicy" under
// SYSTEM\CurrentControlSet\Control\Lsa is 1, the resulting options of a changed category apply to
// each of its advanced-audit subcategories too. STATUS_INVALID_PARAMETER for more than nine
// categories or an option above 7.
NTSTATUS LsaSetInformationPolicy(LSA_HANDLE policyHandle, POLICY_INFORMATION_CLASS informationClass, PVOID buffer);

NTSTATUS LsaFreeMemory(PVOID buffer);
ULONG LsaNtStatusToWinError(NTSTATUS status);

}  // namespace win
