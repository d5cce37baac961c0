// Security identifiers, access tokens, account look-up and object owners: securitybaseapi,
// sddl, winbase's account calls and aclapi.
#pragma once

#include "win/access_rights.h"
#include "win/types.h"

namespace win {

// --- Security identifiers -------------------------------------------------------------------

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};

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

BOOL IsValidSid(PSID sid);
// The length in bytes of a valid SID (8 + 4 per sub-authority); 0 for an invalid one.
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID sid1, PSID sid2);
// Copies the SID into a buffer of the given length; ERROR_INSUFFICIENT_BUFFER when too short.
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);

// The text form "S-1-5-32-544"; the text is released with LocalFree.
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text);
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
// The SID of a text form; the SID is released with LocalFree. ERROR_INVALID_SID for a text
// that is no SID.
BOOL ConvertStringSidToSidA(LPCSTR text, PSID* sid);
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);

// --- Access tokens --------------------------------------------------------------------------

inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_READ = STANDARD_RIGHTS_READ | TOKEN_QUERY;

enum TOKEN_INFORMATION_CLASS : int {
  TokenUser = 1,
  TokenGroups,
  TokenPrivileges,
  TokenOwner,
  TokenPrimaryGroup,
};

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};

// TokenUser's answer: the SID it points to lies in the same buffer, after the structure.
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

// The access token of a process; only the calling process (GetCurrentProcess) can be opened.
// Close the token with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);

// One class of facts about a token. With a buffer that is too small (or none) FALSE with
// ERROR_INSUFFICIENT_BUFFER and *returnLength the size needed. The simulated host answers
// TokenUser and TokenOwner; other classes give ERROR_INVALID_PARAMETER. The token needs
// TOKEN_QUERY, else ERROR_ACCESS_DENIED.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information, DWORD length,
                         PDWORD returnLength);

// --- Accounts -------------------------------------------------------------------------------

// The account name and domain of a SID (system name: null for the local computer). The sizes
// are in characters; when a buffer is too small (or null) the call fails with
// ERROR_INSUFFICIENT_BUFFER and sets both sizes to what is needed including the NUL. On success
// the sizes hold the lengths written without the NUL. ERROR_NONE_MAPPED for an unknown SID.
// Accounts of the simulated host: the well-known and built-in accounts ("NT AUTHORITY\SYSTEM",
// "BUILTIN\Administrators", ...), the machine's own accounts (the computer name as domain) and
// the Linux users, which appear as machine accounts (see the owner of a file below).
BOOL LookupAccountSidA(LPCSTR systemName, PSID sid, LPSTR name, LPDWORD nameSize, LPSTR domain, LPDWORD domainSize,
                       PSID_NAME_USE use);
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameSize, LPWSTR domain, LPDWORD domainSize,
                       PSID_NAME_USE use);

// --- Security descriptors of objects --------------------------------------------------------

enum SE_OBJECT_TYPE : int {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT,
  SE_SERVICE,
  SE_PRINTER,
  SE_REGISTRY_KEY,
};

using SECURITY_INFORMATION = DWORD;
inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x00000008;

struct ACL;
using PACL = ACL*;
using PSECURITY_DESCRIPTOR = void*;

inline constexpr WORD SE_SELF_RELATIVE = 0x8000;
inline constexpr WORD SE_OWNER_DEFAULTED = 0x0001;

// The security facts of an open object (here: a file handle from CreateFile). Returns a Win32
// error code. The descriptor comes back in self-relative form, to be released with LocalFree;
// the owner and group pointers point into it. The owner of a file is derived from the owning
// Linux user: root owns as BUILTIN\Administrators, any other user as the machine account of the
// same name, whose relative identifier is 1000 plus the user id (a user id without a name
// appears as "uid" and the number). The group is the machine's "None" group. The simulated
// host keeps no access lists yet: asking for the DACL or SACL gives ERROR_NOT_SUPPORTED.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID* owner,
                      PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor);

}  // namespace win
