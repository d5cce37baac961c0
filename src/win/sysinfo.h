// System facts: computer names, version and product, processor and system information, system
// metrics and the system time (sysinfoapi, winbase, winuser). The simulated host takes them from
// its configured host facts ("velun-host host set"); by default it is a 64-bit Windows Server
// 2022 Standard, NT 10.0 build 20348, named after the Linux host.
#pragma once

#include "win/types.h"

namespace win {

// --- Computer names -------------------------------------------------------------------------

enum COMPUTER_NAME_FORMAT : int {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname,
  ComputerNameDnsDomain,
  ComputerNameDnsFullyQualified,
  ComputerNamePhysicalNetBIOS,
  ComputerNamePhysicalDnsHostname,
  ComputerNamePhysicalDnsDomain,
  ComputerNamePhysicalDnsFullyQualified,
};

// One form of the computer's name. *size holds the buffer's size in characters; on success it
// becomes the length written without the NUL. When the buffer is too small (or null) the call
// fails with ERROR_MORE_DATA and *size becomes the size needed including the NUL.
BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT nameType, LPSTR buffer, LPDWORD size);
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT nameType, LPWSTR buffer, LPDWORD size);

// --- System folders -------------------------------------------------------------------------

// The system's Windows folder ("C:\Windows"), shared by every user of the machine. Returns the
// length written without the NUL; when the buffer (size in characters) is too small, the size
// needed with the NUL and nothing written.
UINT GetSystemWindowsDirectoryA(LPSTR buffer, UINT size);

// --- Version --------------------------------------------------------------------------------

inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;

inline constexpr WORD VER_SUITE_SMALLBUSINESS = 0x0001;
inline constexpr WORD VER_SUITE_ENTERPRISE = 0x0002;
inline constexpr WORD VER_SUITE_BACKOFFICE = 0x0004;
inline constexpr WORD VER_SUITE_TERMINAL = 0x0010;
inline constexpr WORD VER_SUITE_SMALLBUSINESS_RESTRICTED = 0x0020;
inline constexpr WORD VER_SUITE_EMBEDDEDNT = 0x0040;
inline constexpr WORD VER_SUITE_DATACENTER = 0x0080;
inline constexpr WORD VER_SUITE_SINGLEUSERTS = 0x0100;
inline constexpr WORD VER_SUITE_PERSONAL = 0x0200;
inline constexpr WORD VER_SUITE_BLADE = 0x0400;
inline constexpr WORD VER_SUITE_STORAGE_SERVER = 0x2000;
inline constexpr WORD VER_SUITE_COMPUTE_SERVER = 0x4000;
inline constexpr WORD VER_SUITE_WH_SERVER = 0x8000;

// The version records; the narrow (A) and wide (W) forms differ only in the service pack text.
template <typename Char>
struct OsVersionInfo {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  Char szCSDVersion[128];
};

template <typename Char>
struct OsVersionInfoEx : OsVersionInfo<Char> {
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

using OSVERSIONINFOA = OsVersionInfo<CHAR>;
using OSVERSIONINFOW = OsVersionInfo<WCHAR>;
using OSVERSIONINFOEXA = OsVersionInfoEx<CHAR>;
using OSVERSIONINFOEXW = OsVersionInfoEx<WCHAR>;

// The version in one word: major in the low byte, minor in the next, the build in the high word.
DWORD GetVersion();

// Fills the record; dwOSVersionInfoSize must hold the size of the structure passed, else FALSE
// with ERROR_INSUFFICIENT_BUFFER. The extended records add service pack, suite and product type.
BOOL GetVersionExA(OSVERSIONINFOA* versionInformation);
BOOL GetVersionExA(OSVERSIONINFOEXA* versionInformation);
BOOL GetVersionExW(OSVERSIONINFOW* versionInformation);
BOOL GetVersionExW(OSVERSIONINFOEXW* versionInformation);

// Product types of GetProductInfo.
inline constexpr DWORD PRODUCT_UNDEFINED = 0x00000000;
inline constexpr DWORD PRODUCT_ULTIMATE = 0x00000001;
inline constexpr DWORD PRODUCT_HOME_BASIC = 0x00000002;
inline constexpr DWORD PRODUCT_HOME_PREMIUM = 0x00000003;
inline constexpr DWORD PRODUCT_ENTERPRISE = 0x00000004;
inline constexpr DWORD PRODUCT_BUSINESS = 0x00000006;
inline constexpr DWORD PRODUCT_STANDARD_SERVER = 0x00000007;
inline constexpr DWORD PRODUCT_DATACENTER_SERVER = 0x00000008;
inline constexpr DWORD PRODUCT_SMALLBUSINESS_SERVER = 0x00000009;
inline constexpr DWORD PRODUCT_ENTERPRISE_SERVER = 0x0000000A;
inline constexpr DWORD PRODUCT_STARTER = 0x0000000B;
inline constexpr DWORD PRODUCT_DATACENTER_SERVER_CORE = 0x0000000C;
inline constexpr DWORD PRODUCT_STANDARD_SERVER_CORE = 0x0000000D;
inline constexpr DWORD PRODUCT_ENTERPRISE_SERVER_CORE = 0x0000000E;
inline constexpr DWORD PRODUCT_ENTERPRISE_SERVER_IA64 = 0x0000000F;
inline constexpr DWORD PRODUCT_WEB_SERVER = 0x00000011;
inline constexpr DWORD PRODUCT_CLUSTER_SERVER = 0x00000012;
inline constexpr DWORD PRODUCT_SMALLBUSINESS_SERVER_PREMIUM = 0x00000019;
inline constexpr DWORD PRODUCT_PROFESSIONAL = 0x00000030;

// The product type (edition) of the running system. The simulated host answers its configured
// edition whatever version is asked about. FALSE with ERROR_INVALID_PARAMETER for a null output.
BOOL GetProductInfo(DWORD osMajorVersion, DWORD osMinorVersion, DWORD spMajorVersion, DWORD spMinorVersion,
                    PDWORD returnedProductType);

// --- Processor and system information -------------------------------------------------------

inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
inline constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;

// The machine's facts; GetSystemInfo answers as seen by the calling program (the same here,
// a 64-bit program on a 64-bit system).
void GetNativeSystemInfo(LPSYSTEM_INFO systemInfo);
void GetSystemInfo(LPSYSTEM_INFO systemInfo);

// The processor identification instruction: cpuInfo receives EAX, EBX, ECX and EDX of the leaf
// (all zero on a processor without it). Leaf 1's EAX is the processor signature (stepping,
// model, family).
void cpuid(int cpuInfo[4], int leaf);

// --- System metrics -------------------------------------------------------------------------

inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_CMONITORS = 80;
inline constexpr int SM_SERVERR2 = 89;

// One metric; the simulated host has no screen, so only SM_SERVERR2 (the build number of Windows
// Server 2003 R2, 0 on any other system) is non-zero when configured.
int GetSystemMetrics(int index);

// --- Time -----------------------------------------------------------------------------------

// The current UTC time.
void GetSystemTime(LPSYSTEMTIME systemTime);
void GetSystemTimeAsFileTime(LPFILETIME systemTimeAsFileTime);

// Conversions between the two forms (UTC both). FALSE with ERROR_INVALID_PARAMETER for a date
// outside 1601 to 30827 or a field out of range.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);

}  // namespace win
