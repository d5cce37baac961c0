// Network management: the machine's users, local groups and account policy, and the name of the
// domain's primary controller (lmaccess, lmapibuf, lmerr).
//
// Every buffer a call returns is one block, freed with NetApiBufferFree. A server name of null,
// empty text or this computer's own name (with or without the leading "\\") is the local
// machine; any other is NERR_InvalidComputer. A simulated host whose product type is a domain
// controller (host fact ProductType 2) is its domain's primary controller; any other is in no
// domain. A host given a domain (velun-host domain) has that domain's first controller as its
// primary one, and every controller of the domain answers for the host's accounts, with the last
// logon times that controller keeps.
#pragma once

#include "win/types.h"

namespace win {

using NET_API_STATUS = DWORD;
using PDWORD_PTR = DWORD_PTR*;

inline constexpr NET_API_STATUS NERR_Success = 0;
inline constexpr NET_API_STATUS NERR_BufTooSmall = 2123;
inline constexpr NET_API_STATUS NERR_GroupNotFound = 2220;
inline constexpr NET_API_STATUS NERR_UserNotFound = 2221;
inline constexpr NET_API_STATUS NERR_InvalidComputer = 2351;
inline constexpr NET_API_STATUS NERR_DCNotFound = 2453;

inline constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFF;
// An account that never expires; a password that never ages out.
inline constexpr DWORD TIMEQ_FOREVER = 0xFFFFFFFF;

// Account flags (usri*_flags).
inline constexpr DWORD UF_SCRIPT = 0x1;
inline constexpr DWORD UF_ACCOUNTDISABLE = 0x2;
inline constexpr DWORD UF_LOCKOUT = 0x10;
inline constexpr DWORD UF_PASSWD_NOTREQD = 0x20;
inline constexpr DWORD UF_PASSWD_CANT_CHANGE = 0x40;
inline constexpr DWORD UF_ENCRYPTED_TEXT_PASSWORD_ALLOWED = 0x80;
inline constexpr DWORD UF_TEMP_DUPLICATE_ACCOUNT = 0x100;
inline constexpr DWORD UF_NORMAL_ACCOUNT = 0x200;
inline constexpr DWORD UF_INTERDOMAIN_TRUST_ACCOUNT = 0x800;
inline constexpr DWORD UF_WORKSTATION_TRUST_ACCOUNT = 0x1000;
inline constexpr DWORD UF_SERVER_TRUST_ACCOUNT = 0x2000;
inline constexpr DWORD UF_DONT_EXPIRE_PASSWD = 0x10000;
inline constexpr DWORD UF_SMARTCARD_REQUIRED = 0x40000;
inline constexpr DWORD UF_TRUSTED_FOR_DELEGATION = 0x80000;
inline constexpr DWORD UF_NOT_DELEGATED = 0x100000;
inline constexpr DWORD UF_USE_DES_KEY_ONLY = 0x200000;
inline constexpr DWORD UF_DONT_REQUIRE_PREAUTH = 0x400000;
inline constexpr DWORD UF_PASSWORD_EXPIRED = 0x800000;
inline constexpr DWORD UF_TRUSTED_TO_AUTHENTICATE_FOR_DELEGATION = 0x1000000;

// NetQueryDisplayInformation level 1.
struct NET_DISPLAY_USER {
  LPWSTR usri1_name;
  LPWSTR usri1_comment;
  DWORD usri1_flags;
  LPWSTR usri1_full_name;
  DWORD usri1_user_id;
  DWORD usri1_next_index;
};

// NetQueryDisplayInformation level 3.
struct NET_DISPLAY_GROUP {
  LPWSTR grpi3_name;
  LPWSTR grpi3_comment;
  DWORD grpi3_group_id;
  DWORD grpi3_attributes;
  DWORD grpi3_next_index;
};

// NetGroupGetUsers level 0.
struct GROUP_USERS_INFO_0 {
  LPWSTR grui0_name;
};

// NetUserGetInfo level 2. Times are seconds (ages) or seconds since 1970 (logon, expiry).
struct USER_INFO_2 {
  LPWSTR usri2_name;
  LPWSTR usri2_password;
  DWORD usri2_password_age;
  DWORD usri2_priv;
  LPWSTR usri2_home_dir;
  LPWSTR usri2_comment;
  DWORD usri2_flags;
  LPWSTR usri2_script_path;
  DWORD usri2_auth_flags;
  LPWSTR usri2_full_name;
  LPWSTR usri2_usr_comment;
  LPWSTR usri2_parms;
  LPWSTR usri2_workstations;
  DWORD usri2_last_logon;
  DWORD usri2_last_logoff;
  DWORD usri2_acct_expires;
  DWORD usri2_max_storage;
  DWORD usri2_units_per_week;
  PBYTE usri2_logon_hours;
  DWORD usri2_bad_pw_count;
  DWORD usri2_num_logons;
  LPWSTR usri2_logon_server;
  DWORD usri2_country_code;
  DWORD usri2_code_page;
};

// NetUserModalsGet level 0.
struct USER_MODALS_INFO_0 {
  DWORD usrmod0_min_passwd_len;
  DWORD usrmod0_max_passwd_age;
  DWORD usrmod0_min_passwd_age;
  DWORD usrmod0_force_logoff;
  DWORD usrmod0_password_hist_len;
};

// NetLocalGroupEnum level 1.
struct LOCALGROUP_INFO_1 {
  LPWSTR lgrpi1_name;
  LPWSTR lgrpi1_comment;
};

// NetLocalGroupGetMembers level 3: "DOMAIN\name".
struct LOCALGROUP_MEMBERS_INFO_3 {
  LPWSTR lgrmi3_domainandname;
};

// The machine's user accounts (level 1) or global groups (level 3) from the index on;
// ERROR_MORE_DATA while more follow the entries returned, the last entry's next index being where
// to go on.
NET_API_STATUS NetQueryDisplayInformation(LPCWSTR ServerName, DWORD Level, DWORD Index, DWORD EntriesRequested,
                                          DWORD PreferredMaximumLength, LPDWORD ReturnedEntryCount,
                                          PVOID* SortedBuffer);
// One user's details (level 2 only); NERR_UserNotFound for an unknown name.
NET_API_STATUS NetUserGetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE* bufptr);
// The account policy (level 0 only).
NET_API_STATUS NetUserModalsGet(LPCWSTR servername, DWORD level, LPBYTE* bufptr);
// The local groups (level 1 only), continued from *resumehandle; ERROR_MORE_DATA while more follow.
NET_API_STATUS NetLocalGroupEnum(LPCWSTR servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                                 LPDWORD entriesread, LPDWORD totalentries, PDWORD_PTR resumehandle);
// A local group's members (level 3 only); ERROR_NO_SUCH_ALIAS for an unknown group.
NET_API_STATUS NetLocalGroupGetMembers(LPCWSTR servername, LPCWSTR localgroupname, DWORD level, LPBYTE* bufptr,
                                       DWORD prefmaxlen, LPDWORD entriesread, LPDWORD totalentries,
                                       PDWORD_PTR resumehandle);
// The members of a global group (level 0 only); NERR_GroupNotFound for an unknown group.
NET_API_STATUS NetGroupGetUsers(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                                LPDWORD entriesread, LPDWORD totalentries, PDWORD_PTR ResumeHandle);
// The primary domain controller's name ("\\NAME"); NERR_DCNotFound on a machine outside a domain.
NET_API_STATUS NetGetDCName(LPCWSTR ServerName, LPCWSTR DomainName, LPBYTE* Buffer);
NET_API_STATUS NetApiBufferFree(LPVOID Buffer);

}  // namespace win
