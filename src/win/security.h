// Security identifiers, access tokens, privileges and account look-up: securitybaseapi, sddl and
// winbase's account calls. Access lists and the security of objects are in win/acl.h.
#pragma once

#include "win/access_rights.h"
#include "win/types.h"

namespace win {

// --- Security identifiers -------------------------------------------------------------------

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

// The binary form of a SID: revision 1, the count of sub-authorities, the 48-bit identifier
// authority (big-endian) and the sub-authorities. The array really holds SubAuthorityCount
// entries; a SID is handled through PSID and its length (GetLengthSid).
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};
using PSID = void*;

inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NULL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 0}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_LOCAL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 2}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_CREATOR_SID_AUTHORITY = {{0, 0, 0, 0, 0, 3}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};

inline constexpr DWORD SECURITY_NULL_RID = 0;
inline constexpr DWORD SECURITY_WORLD_RID = 0;
inline constexpr DWORD SECURITY_NETWORK_RID = 2;
inline constexpr DWORD SECURITY_INTERACTIVE_RID = 4;
inline constexpr DWORD SECURITY_SERVICE_RID = 6;
inline constexpr DWORD SECURITY_ANONYMOUS_LOGON_RID = 7;
inline constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;
inline constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
inline constexpr DWORD SECURITY_LOCAL_SERVICE_RID = 19;
inline constexpr DWORD SECURITY_NETWORK_SERVICE_RID = 20;
inline constexpr DWORD SECURITY_NT_NON_UNIQUE = 21;
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
inline constexpr DWORD DOMAIN_USER_RID_ADMIN = 500;
inline constexpr DWORD DOMAIN_USER_RID_GUEST = 501;
inline constexpr DWORD DOMAIN_GROUP_RID_USERS = 513;
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
inline constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
inline constexpr DWORD DOMAIN_ALIAS_RID_GUESTS = 546;

enum SID_NAME_USE : int {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer,
  SidTypeLabel,
};
using PSID_NAME_USE = SID_NAME_USE*;

// A SID of the authority with up to eight sub-authorities (the rest ignored), released with
// FreeSid. ERROR_INVALID_PARAMETER for a count above 8 or no authority.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount, DWORD subAuthority0,
                              DWORD subAuthority1, DWORD subAuthority2, DWORD subAuthority3, DWORD subAuthority4,
                              DWORD subAuthority5, DWORD subAuthority6, DWORD subAuthority7, PSID* sid);
// Releases a SID of AllocateAndInitializeSid; null on success.
PVOID FreeSid(PSID sid);
// 8 + 4 per sub-authority.
DWORD GetSidLengthRequired(BYTE subAuthorityCount);
BOOL InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount);

BOOL IsValidSid(PSID sid);
// The length in bytes of a valid SID (8 + 4 per sub-authority); 0 for an invalid one.
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID sid1, PSID sid2);
// Copies the SID into a buffer of the given length; ERROR_INSUFFICIENT_BUFFER when too short.
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);
// Pointers into the SID itself; as on Windows nothing is checked beyond a null SID (callers
// check IsValidSid and the count first).
PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid);
BYTE* GetSidSubAuthorityCount(PSID sid);
DWORD* GetSidSubAuthority(PSID sid, DWORD index);

// The text form "S-1-5-32-544"; the text is released with LocalFree.
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text);
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
// The SID of a text form; the SID is released with LocalFree. ERROR_INVALID_SID for a text
// that is no SID.
BOOL ConvertStringSidToSidA(LPCSTR text, PSID* sid);
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);

// --- Access tokens and privileges -----------------------------------------------------------

inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040;
inline constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
inline constexpr DWORD TOKEN_ADJUST_SESSIONID = 0x0100;
inline constexpr DWORD TOKEN_READ = STANDARD_RIGHTS_READ | TOKEN_QUERY;
inline constexpr DWORD TOKEN_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x01FF;

enum TOKEN_INFORMATION_CLASS : int {
  TokenUser = 1,
  TokenGroups,
  TokenPrivileges,
  TokenOwner,
  TokenPrimaryGroup,
};

// A locally unique identifier; privileges are named by one.
struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
using PLUID = LUID*;

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};

inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;
inline constexpr DWORD SE_PRIVILEGE_USED_FOR_ACCESS = 0x80000000;

// The array really holds PrivilegeCount entries.
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};

inline constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
inline constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
inline constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
inline constexpr DWORD SE_GROUP_OWNER = 0x00000008;

// TokenUser's answer: the SID it points to lies in the same buffer, after the structure.
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

// TokenGroups' answer: GroupCount entries, their SIDs in the same buffer.
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};

// The privilege names (SE_*_NAME) of the calls the agent makes.
inline constexpr const char* SE_SECURITY_NAME = "SeSecurityPrivilege";
inline constexpr const char* SE_AUDIT_NAME = "SeAuditPrivilege";
inline constexpr const char* SE_BACKUP_NAME = "SeBackupPrivilege";
inline constexpr const char* SE_RESTORE_NAME = "SeRestorePrivilege";
inline constexpr const char* SE_TAKE_OWNERSHIP_NAME = "SeTakeOwnershipPrivilege";
inline constexpr const char* SE_CHANGE_NOTIFY_NAME = "SeChangeNotifyPrivilege";

// The access token of a process; only the calling process (GetCurrentProcess) can be opened.
// Close the token with CloseHandle. Every token of the process shares one set of enabled
// privileges, as the tokens Windows opens for one process do.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);

// One class of facts about a token. With a buffer that is too small (or none) FALSE with
// ERROR_INSUFFICIENT_BUFFER and *returnLength the size needed. The simulated host answers
// TokenUser, TokenOwner, TokenGroups and TokenPrivileges; other classes give
// ERROR_INVALID_PARAMETER. The token needs TOKEN_QUERY, else ERROR_ACCESS_DENIED.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information, DWORD length,
                         PDWORD returnLength);

// The identifier of a privilege by name, without regard to case (system name: null for the
// local computer). ERROR_NO_SUCH_PRIVILEGE for a name the system does not know.
BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, PLUID luid);
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
// The name of a privilege; sizes in characters as LookupAccountSid counts them.
BOOL LookupPrivilegeNameA(LPCSTR systemName, PLUID luid, LPSTR name, LPDWORD nameSize);

// Enables or disables privileges of the token (needs TOKEN_ADJUST_PRIVILEGES). As on Windows it
// succeeds also when the account does not hold some of the privileges: the last error is then
// ERROR_NOT_ALL_ASSIGNED (1300) and only the held ones changed; otherwise ERROR_SUCCESS. The
// previous state, when asked for, holds the privileges that changed.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, PDWORD returnLength);

// Whether the group is enabled in the token (null: the calling process's token).
BOOL CheckTokenMembership(HANDLE token, PSID sidToCheck, LPBOOL isMember);

// The shell's test: whether the process's account belongs to the local Administrators group.
BOOL IsUserAnAdmin();

// --- Accounts -------------------------------------------------------------------------------

// The account name and domain of a SID (system name: null for the local computer). The sizes
// are in characters; when a buffer is too small (or null) the call fails with
// ERROR_INSUFFICIENT_BUFFER and sets both sizes to what is needed including the NUL. On success
// the sizes hold the lengths written without the NUL. ERROR_NONE_MAPPED for an unknown SID.
// Accounts of the simulated host: the well-known and built-in accounts ("NT AUTHORITY\SYSTEM",
// "BUILTIN\Administrators", ...), the machine's own accounts (the computer name as domain) and
// the Linux users, which appear as machine accounts with relative identifier 1000 + uid.
BOOL LookupAccountSidA(LPCSTR systemName, PSID sid, LPSTR name, LPDWORD nameSize, LPSTR domain, LPDWORD domainSize,
                       PSID_NAME_USE use);
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameSize, LPWSTR domain, LPDWORD domainSize,
                       PSID_NAME_USE use);

// The SID and domain of an account name: "name", "DOMAIN\name" or a domain name alone,
// compared without regard to case. The SID size is in bytes, the domain size in characters;
// when either buffer is too small (or null) the call fails with ERROR_INSUFFICIENT_BUFFER and
// sets both sizes to what is needed (the domain's including its NUL). On success the domain
// size holds the length written without the NUL. ERROR_NONE_MAPPED for an unknown name.
BOOL LookupAccountNameA(LPCSTR systemName, LPCSTR accountName, PSID sid, LPDWORD sidSize, LPSTR domain,
                        LPDWORD domainSize, PSID_NAME_USE use);
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize, LPWSTR domain,
                        LPDWORD domainSize, PSID_NAME_USE use);

}  // namespace win
