// The advanced audit policy: the audit subcategories of ntsecapi, grouped under the nine classic
// categories, each with its own success and failure switches. Blocks the calls return are
// released with AuditFree. The calls answer BOOLEAN (TRUE on success) and set the last error.
#pragma once

#include "win/guid.h"
#include "win/lsa.h"
#include "win/types.h"

namespace win {

// One subcategory's setting: AuditingInformation holds POLICY_AUDIT_EVENT_SUCCESS and
// POLICY_AUDIT_EVENT_FAILURE (0: nothing audited).
struct AUDIT_POLICY_INFORMATION {
  GUID AuditSubCategoryGuid;
  ULONG AuditingInformation;
  GUID AuditCategoryGuid;
};
using PAUDIT_POLICY_INFORMATION = AUDIT_POLICY_INFORMATION*;
using PCAUDIT_POLICY_INFORMATION = const AUDIT_POLICY_INFORMATION*;

// The nine categories, in the order of POLICY_AUDIT_EVENT_TYPE.
BOOLEAN AuditEnumerateCategories(GUID** categories, ULONG* count);
// The subcategories of one category (retrieveAll FALSE) or of all of them (TRUE, category
// ignored), in the order Windows lists them. ERROR_INVALID_PARAMETER for an unknown category.
BOOLEAN AuditEnumerateSubCategories(const GUID* category, BOOLEAN retrieveAll, GUID** subCategories, ULONG* count);
// Display names ("Object Access", "File System"), released with AuditFree. ERROR_INVALID_PARAMETER
// for an unknown GUID.
BOOLEAN AuditLookupCategoryNameW(const GUID* category, LPWSTR* name);
BOOLEAN AuditLookupCategoryNameA(const GUID* category, LPSTR* name);
BOOLEAN AuditLookupSubCategoryNameW(const GUID* subCategory, LPWSTR* name);
BOOLEAN AuditLookupSubCategoryNameA(const GUID* subCategory, LPSTR* name);
BOOLEAN AuditLookupCategoryGuidFromCategoryId(POLICY_AUDIT_EVENT_TYPE categoryId, GUID* category);
BOOLEAN AuditLookupCategoryIdFromCategoryGuid(const GUID* category, POLICY_AUDIT_EVENT_TYPE* categoryId);

// The settings of the subcategories, in the order asked for, in one block. Needs an
// administrator or SeSecurityPrivilege enabled (ERROR_ACCESS_DENIED otherwise);
// ERROR_INVALID_PARAMETER for an unknown subcategory or a count of 0.
BOOLEAN AuditQuerySystemPolicy(const GUID* subCategories, ULONG policyCount, PAUDIT_POLICY_INFORMATION* policy);
// Sets the subcategories: POLICY_AUDIT_EVENT_UNCHANGED leaves one alone, POLICY_AUDIT_EVENT_NONE
// switches it off, SUCCESS and FAILURE set it to exactly those. Needs SeSecurityPrivilege enabled
// (ERROR_PRIVILEGE_NOT_HELD); ERROR_INVALID_PARAMETER for an unknown subcategory or other bits,
// and then nothing is changed.
BOOLEAN AuditSetSystemPolicy(PCAUDIT_POLICY_INFORMATION policy, ULONG policyCount);

void AuditFree(PVOID buffer);

}  // namespace win
