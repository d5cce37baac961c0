// Locating the controllers of the machine's domain and reading the machine's role in it
// (dsgetdc, dsrole). The locator's answers are freed with NetApiBufferFree, the role's with
// DsRoleFreeMemory. A machine in a workgroup finds no controller (ERROR_NO_SUCH_DOMAIN).
#pragma once

#include "win/types.h"

namespace win {

inline constexpr DWORD ERROR_NO_SUCH_DOMAIN = 1355;
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

// DsGetDcNameW flags.
inline constexpr ULONG DS_FORCE_REDISCOVERY = 0x00000001;
inline constexpr ULONG DS_RETURN_DNS_NAME = 0x40000000;
inline constexpr ULONG DS_RETURN_FLAT_NAME = 0x80000000;

// DomainControllerAddressType.
inline constexpr ULONG DS_INET_ADDRESS = 1;
inline constexpr ULONG DS_NETBIOS_ADDRESS = 2;

// Flags of the controller found.
inline constexpr ULONG DS_PDC_FLAG = 0x00000001;
inline constexpr ULONG DS_DS_FLAG = 0x00000010;
inline constexpr ULONG DS_WRITABLE_FLAG = 0x00000100;
inline constexpr ULONG DS_DNS_CONTROLLER_FLAG = 0x20000000;
inline constexpr ULONG DS_DNS_DOMAIN_FLAG = 0x40000000;

struct DOMAIN_CONTROLLER_INFOW {
  LPWSTR DomainControllerName;     // "\\dc1.corp.example.test"
  LPWSTR DomainControllerAddress;  // "\\192.0.2.10"
  ULONG DomainControllerAddressType;
  GUID DomainGuid;
  LPWSTR DomainName;
  LPWSTR DnsForestName;
  ULONG Flags;
  LPWSTR DcSiteName;
  LPWSTR ClientSiteName;
};
using PDOMAIN_CONTROLLER_INFOW = DOMAIN_CONTROLLER_INFOW*;

struct SOCKET_ADDRESS {
  void* lpSockaddr;
  int iSockaddrLength;
};
using LPSOCKET_ADDRESS = SOCKET_ADDRESS*;

// A controller of the domain (the primary one first); ERROR_NO_SUCH_DOMAIN when there is none.
DWORD DsGetDcNameW(LPCWSTR ComputerName, LPCWSTR DomainName, GUID* DomainGuid, LPCWSTR SiteName, ULONG Flags,
                   PDOMAIN_CONTROLLER_INFOW* DomainControllerInfo);
// An enumeration of the controllers of the domain of that DNS (or flat) name; the context is
// closed with DsGetDcCloseW.
DWORD DsGetDcOpenW(LPCWSTR DnsName, ULONG OptionFlags, LPCWSTR SiteName, GUID* DomainGuid, LPCWSTR DnsForestName,
                   ULONG DcFlags, HANDLE* RetGetDcContext);
// The next controller's addresses and DNS host name (each freed with NetApiBufferFree);
// ERROR_NO_MORE_ITEMS after the last.
DWORD DsGetDcNextW(HANDLE GetDcContextHandle, ULONG* SockAddressCount, LPSOCKET_ADDRESS* SockAddresses,
                   LPWSTR* DnsHostName);
void DsGetDcCloseW(HANDLE GetDcContextHandle);

enum DSROLE_MACHINE_ROLE {
  DsRole_RoleStandaloneWorkstation = 0,
  DsRole_RoleMemberWorkstation = 1,
  DsRole_RoleStandaloneServer = 2,
  DsRole_RoleMemberServer = 3,
  DsRole_RoleBackupDomainController = 4,
  DsRole_RolePrimaryDomainController = 5,
};

enum DSROLE_PRIMARY_DOMAIN_INFO_LEVEL {
  DsRolePrimaryDomainInfoBasic = 1,
  DsRoleUpgradeStatus = 2,
  DsRoleOperationState = 3,
};

inline constexpr ULONG DSROLE_PRIMARY_DS_RUNNING = 0x00000001;
inline constexpr ULONG DSROLE_PRIMARY_DOMAIN_GUID_PRESENT = 0x01000000;

struct DSROLE_PRIMARY_DOMAIN_INFO_BASIC {
  DSROLE_MACHINE_ROLE MachineRole;
  ULONG Flags;
  LPWSTR DomainNameFlat;    // the domain's, or the workgroup's, name
  LPWSTR DomainNameDns;     // null in a workgroup
  LPWSTR DomainForestName;  // null in a workgroup
  GUID DomainGuid;
};

// The machine's role and domain (basic level only; ERROR_INVALID_PARAMETER for another level).
DWORD DsRoleGetPrimaryDomainInformation(LPCWSTR lpServer, DSROLE_PRIMARY_DOMAIN_INFO_LEVEL InfoLevel, PBYTE* Buffer);
void DsRoleFreeMemory(PVOID Buffer);

}  // namespace win
