// Access control lists, their entries and the security descriptors of objects: the ACL and
// descriptor calls of securitybaseapi and the named-object calls of aclapi.
#pragma once

#include "win/access_rights.h"
#include "win/security.h"
#include "win/types.h"

namespace win {

// --- Access control lists -------------------------------------------------------------------

// The header of an access control list; AceCount entries follow it, each beginning with an
// ACE_HEADER whose AceSize leads to the next.
struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;

inline constexpr DWORD ACL_REVISION = 2;
inline constexpr DWORD ACL_REVISION_DS = 4;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
using PACE_HEADER = ACE_HEADER*;

inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0x0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 0x1;
inline constexpr BYTE SYSTEM_AUDIT_ACE_TYPE = 0x2;
inline constexpr BYTE SYSTEM_ALARM_ACE_TYPE = 0x3;

// Inheritance flags, and the outcome flags of audit entries.
inline constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
inline constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
inline constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
inline constexpr BYTE INHERIT_ONLY_ACE = 0x08;
inline constexpr BYTE INHERITED_ACE = 0x10;
inline constexpr BYTE VALID_INHERIT_FLAGS = 0x1F;
inline constexpr BYTE SUCCESSFUL_ACCESS_ACE_FLAG = 0x40;
inline constexpr BYTE FAILED_ACCESS_ACE_FLAG = 0x80;

// The entry layouts of the four basic types: the header, the mask, and the SID from SidStart on.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};
struct ACCESS_DENIED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};
struct SYSTEM_AUDIT_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};

enum ACL_INFORMATION_CLASS : int {
  AclRevisionInformation = 1,
  AclSizeInformation,
};

struct ACL_REVISION_INFORMATION {
  DWORD AclRevision;
};

struct ACL_SIZE_INFORMATION {
  DWORD AceCount;
  DWORD AclBytesInUse;
  DWORD AclBytesFree;
};

// An empty list of the given size (at least sizeof(ACL), at most 65535 bytes, a multiple of
// four) and revision (ACL_REVISION or ACL_REVISION_DS): ERROR_INSUFFICIENT_BUFFER when too small,
// ERROR_INVALID_PARAMETER otherwise.
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
// Whether the header and every entry are well formed and within AclSize.
BOOL IsValidAcl(PACL acl);
BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS informationClass);
// The entry at the index, pointing into the list: ERROR_INVALID_PARAMETER beyond the last.
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);
// Removes the entry at the index; the later entries move down.
BOOL DeleteAce(PACL acl, DWORD index);
// Inserts the entries of the list (of the given byte length) before the index (MAXDWORD:
// at the end). ERROR_INSUFFICIENT_BUFFER when they do not fit, ERROR_INVALID_PARAMETER for
// entries that are not well formed.
inline constexpr DWORD MAXDWORD = 0xFFFFFFFF;
BOOL AddAce(PACL acl, DWORD revision, DWORD startingIndex, LPVOID aceList, DWORD aceListLength);
// Appends an entry of the type for the SID. ERROR_ALLOTTED_SPACE_EXCEEDED when it does not fit,
// ERROR_INVALID_SID for an invalid SID, ERROR_REVISION_MISMATCH for a revision that does not
// match the list's, ERROR_INVALID_FLAGS for flags outside VALID_INHERIT_FLAGS.
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD aceFlags, ACCESS_MASK mask, PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);
BOOL AddAuditAccessAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid, BOOL auditSuccess, BOOL auditFailure);
BOOL AddAuditAccessAceEx(PACL acl, DWORD revision, DWORD aceFlags, ACCESS_MASK mask, PSID sid, BOOL auditSuccess,
                         BOOL auditFailure);

// --- Security descriptors -------------------------------------------------------------------

using SECURITY_DESCRIPTOR_CONTROL = WORD;
inline constexpr WORD SE_OWNER_DEFAULTED = 0x0001;
inline constexpr WORD SE_GROUP_DEFAULTED = 0x0002;
inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_DACL_DEFAULTED = 0x0008;
inline constexpr WORD SE_SACL_PRESENT = 0x0010;
inline constexpr WORD SE_SACL_DEFAULTED = 0x0020;
inline constexpr WORD SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr WORD SE_SACL_AUTO_INHERITED = 0x0800;
inline constexpr WORD SE_DACL_PROTECTED = 0x1000;
inline constexpr WORD SE_SACL_PROTECTED = 0x2000;
inline constexpr WORD SE_SELF_RELATIVE = 0x8000;

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;

// The absolute form, whose parts are pointers the caller owns. The self-relative form (flag
// SE_SELF_RELATIVE) is one block: the same first four bytes, then four 32-bit offsets from the
// block's start (owner, group, SACL, DACL; 0 for none) and the parts after them.
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
using PSECURITY_DESCRIPTOR = void*;
inline constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);
// The bytes a self-relative copy of the descriptor takes.
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL* control,
                                  LPDWORD revision);
// The parts of either form; the pointers point into the descriptor or where it points.
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, LPBOOL defaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID* group, LPBOOL defaulted);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl, LPBOOL defaulted);
BOOL GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* sacl, LPBOOL defaulted);
// Setting parts needs the absolute form (ERROR_INVALID_SECURITY_DESCR for a self-relative one);
// the descriptor keeps the caller's pointers.
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted);
BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID group, BOOL defaulted);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted);
BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL sacl, BOOL defaulted);

// --- Security of named objects --------------------------------------------------------------

enum SE_OBJECT_TYPE : int {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT,
  SE_SERVICE,
  SE_PRINTER,
  SE_REGISTRY_KEY,
  SE_LMSHARE,
  SE_KERNEL_OBJECT,
};

using SECURITY_INFORMATION = DWORD;
inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x00000008;
inline constexpr SECURITY_INFORMATION UNPROTECTED_SACL_SECURITY_INFORMATION = 0x10000000;
inline constexpr SECURITY_INFORMATION UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
inline constexpr SECURITY_INFORMATION PROTECTED_SACL_SECURITY_INFORMATION = 0x40000000;
inline constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

// The security facts of a file or folder (SE_FILE_OBJECT, a path through the drive map) or a
// registry key (SE_REGISTRY_KEY, "MACHINE\SOFTWARE\...", "USERS\...", "CURRENT_USER\...",
// "CLASSES_ROOT\..." or "CONFIG\..."). Returns a Win32 error code: ERROR_FILE_NOT_FOUND for a
// missing object, ERROR_PRIVILEGE_NOT_HELD when the SACL is asked for while SeSecurityPrivilege
// is not enabled in the process's token. The descriptor comes back in self-relative form, to be
// released with LocalFree; the part pointers point into it (a SACL or DACL pointer is null when
// the object has none). At least one of the part pointers or the descriptor pointer is needed.
//
// What the host keeps: the owner, group, DACL and SACL set on the object. An object that was
// never given them has the owner of its Linux user (root owns as BUILTIN\Administrators, any
// other user as the machine account with relative identifier 1000 + uid), the machine's "None"
// group, a DACL giving SYSTEM and Administrators full control and Users read access, and no SACL.
// Entries that Windows would inherit from a parent folder or key are not derived.
DWORD GetNamedSecurityInfoA(LPCSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                            PSECURITY_DESCRIPTOR* securityDescriptor);
DWORD GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                            PSECURITY_DESCRIPTOR* securityDescriptor);

// Replaces the parts named in securityInfo (a null SACL or DACL removes it). Writing the SACL
// needs SeSecurityPrivilege enabled (ERROR_PRIVILEGE_NOT_HELD); the owner, group and DACL need
// the process's account to own the object or be an administrator (ERROR_ACCESS_DENIED), as do
// keys that are read-only to the agent. ERROR_INVALID_ACL for a list that is not well formed,
// ERROR_INVALID_SID for an invalid owner or group.
DWORD SetNamedSecurityInfoA(LPSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID owner, PSID group, PACL dacl, PACL sacl);
DWORD SetNamedSecurityInfoW(LPWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID owner, PSID group, PACL dacl, PACL sacl);

// The same for an open file handle (SE_FILE_OBJECT) or registry key handle (SE_REGISTRY_KEY,
// the handle passed as HANDLE).
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID* owner,
                      PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor);
DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID owner,
                      PSID group, PACL dacl, PACL sacl);

}  // namespace win
