// The IP helper's adapter list: iphlpapi (GetAdaptersInfo and its records).
#pragma once

#include <ctime>

#include "win/types.h"

namespace win {

inline constexpr DWORD MAX_ADAPTER_DESCRIPTION_LENGTH = 128;
inline constexpr DWORD MAX_ADAPTER_NAME_LENGTH = 256;
inline constexpr DWORD MAX_ADAPTER_ADDRESS_LENGTH = 8;

// Interface types (IANA ifType numbers) that GetAdaptersInfo reports.
inline constexpr UINT MIB_IF_TYPE_OTHER = 1;
inline constexpr UINT MIB_IF_TYPE_ETHERNET = 6;
inline constexpr UINT MIB_IF_TYPE_PPP = 23;
inline constexpr UINT MIB_IF_TYPE_LOOPBACK = 24;
inline constexpr UINT IF_TYPE_IEEE80211 = 71;
inline constexpr UINT IF_TYPE_TUNNEL = 131;

inline constexpr DWORD ERROR_NO_DATA = 232;

// A dotted-decimal IPv4 address or mask text, NUL-terminated.
struct IP_ADDRESS_STRING {
  char String[4 * 4];
};
using IP_MASK_STRING = IP_ADDRESS_STRING;

// One entry of a linked list of addresses; an adapter without an IPv4 address has one entry
// holding "0.0.0.0".
struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_MASK_STRING IpMask;
  DWORD Context;
};
using PIP_ADDR_STRING = IP_ADDR_STRING*;

// One adapter; the adapters form a linked list through Next, in the system's order.
struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  PIP_ADDR_STRING CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  BOOL HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  std::time_t LeaseObtained;
  std::time_t LeaseExpires;
};
using PIP_ADAPTER_INFO = IP_ADAPTER_INFO*;

// Fills the buffer with the adapter list (loopback adapters are not listed). When *size is
// smaller than the list needs, returns ERROR_BUFFER_OVERFLOW and sets *size to the size needed;
// the list may change between two calls, so callers grow the buffer until it fits. Returns
// ERROR_NO_DATA when the host has no adapter and ERROR_INVALID_PARAMETER for a null size.
ULONG GetAdaptersInfo(PIP_ADAPTER_INFO adapterInfo, ULONG* size);

}  // namespace win
