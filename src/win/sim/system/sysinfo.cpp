/*
 * Answers questions about the host's name, version, processor and clock, and converts between
 * calendar dates and FILETIME ticks. Names and version numbers come from the host's configured
 * facts, while page size, processor count, CPU signature and time come from the real machine. The
 * A and W variants share templates that differ only in the text conversion. Facts are read anew on
 * each call, and an exception from reading them becomes an error code or a fallback value, so it
 * does not reach the caller. The date functions rest on one day count from 1970-01-01, shifted to
 * the 1601 start of FILETIME.
 */
#include "win/sysinfo.h"

#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "win/error.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/filetime.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

// The name of one form; nothing when the form is unknown.
std::optional<std::string> computerName(COMPUTER_NAME_FORMAT nameType) {
  switch (nameType) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      return sim::hostFact("ComputerName");
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
      return sim::hostFact("DnsHostName");
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      return sim::hostFact("DnsDomain");
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified: {
      const std::string domain = sim::hostFact("DnsDomain");
      const std::string host = sim::hostFact("DnsHostName");
      // Without a domain the host name stands alone, with no trailing dot.
      return domain.empty() ? host : host + "." + domain;
    }
  }
  return std::nullopt;
}

// Shared by both widths. On input *size is the buffer's capacity in characters including the
// terminator; on success it becomes the length without it, and on ERROR_MORE_DATA the capacity
// needed. For "HOST" a size of 4 fails and becomes 5, and a size of 5 succeeds and becomes 4.
// Callers may pass a null buffer to ask for the size.
template <typename Char>
BOOL putComputerName(COMPUTER_NAME_FORMAT nameType, Char* buffer, LPDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A fault set for the W name also applies to the A call, as both come through here.
  if (const DWORD fault = sim::faultFor("GetComputerNameExW", [] { return std::string(); })) {
    SetLastError(fault);
    return FALSE;
  }
  std::optional<std::string> name;
  try {
    name = computerName(nameType);
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::basic_string<Char> text;
  // The facts are UTF-8, so the narrow form is copied as it is and its length counts bytes; the
  // wide form counts UTF-16 units.
  if constexpr (sizeof(Char) == 1) {
    text = *name;
  } else {
    text = sim::utf8To16(*name);
  }
  if (buffer == nullptr || *size <= text.size()) {
    *size = static_cast<DWORD>(text.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  *size = static_cast<DWORD>(text.size());
  return TRUE;
}

struct Version {
  DWORD major;
  DWORD minor;
  DWORD build;
  DWORD platform;
  std::string servicePack;
  WORD servicePackMajor;
  WORD servicePackMinor;
  WORD suiteMask;
  BYTE productType;
};

// All or nothing: one fact that cannot be read makes the whole version unavailable, so callers
// never see a half-filled one.
std::optional<Version> configuredVersion() {
  try {
    return Version{static_cast<DWORD>(sim::hostFactNumber("MajorVersion")),
                   static_cast<DWORD>(sim::hostFactNumber("MinorVersion")),
                   static_cast<DWORD>(sim::hostFactNumber("BuildNumber")),
                   static_cast<DWORD>(sim::hostFactNumber("PlatformId")),
                   sim::hostFact("CSDVersion"),
                   static_cast<WORD>(sim::hostFactNumber("ServicePackMajor")),
                   static_cast<WORD>(sim::hostFactNumber("ServicePackMinor")),
                   static_cast<WORD>(sim::hostFactNumber("SuiteMask")),
                   static_cast<BYTE>(sim::hostFactNumber("ProductType"))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Fills a version record of either width; the extended records get the service pack numbers,
// suite and product type as well.
template <typename Record>
BOOL versionOf(Record* record) {
  // The caller must set the size field first. It has to match the record type exactly, so a basic
  // size passed with an extended record is refused before anything is written.
  if (record == nullptr || record->dwOSVersionInfoSize != sizeof(Record)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (const DWORD fault = sim::faultFor("GetVersionExW", [] { return std::string(); })) {
    SetLastError(fault);
    return FALSE;
  }
  const auto version = configuredVersion();
  if (!version) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  record->dwMajorVersion = version->major;
  record->dwMinorVersion = version->minor;
  record->dwBuildNumber = version->build;
  record->dwPlatformId = version->platform;
  using Char = std::remove_extent_t<decltype(record->szCSDVersion)>;
  std::basic_string<Char> text;
  if constexpr (sizeof(Char) == 1) {
    text = version->servicePack;
  } else {
    text = sim::utf8To16(version->servicePack);
  }
  // Clearing the whole array first ends the text with a zero, as at most 127 characters are copied
  // after it, and leaves no old characters behind a shorter text.
  std::fill(std::begin(record->szCSDVersion), std::end(record->szCSDVersion), Char{});
  std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 127), record->szCSDVersion);
  // Decided at compile time by whether the record has the field; the basic records lack it, and
  // these assignments would not compile for them.
  if constexpr (requires { record->wSuiteMask; }) {
    record->wServicePackMajor = version->servicePackMajor;
    record->wServicePackMinor = version->servicePackMinor;
    record->wSuiteMask = version->suiteMask;
    record->wProductType = version->productType;
    record->wReserved = 0;
  }
  return TRUE;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so the leap day falls at the end of a year and January and
  // February belong to the year before. 1970-01-01 becomes year 1969, day 306.
  year -= month <= 2;
  // An era is 400 years or 146097 days, after which the calendar repeats. The adjustment makes the
  // division round down for negative years.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // The 153 days of each five-month run from March give the month's start in integer arithmetic:
  // January is month 10, and (153 * 10 + 2) / 5 = 306.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 719468 is the day count of 1970-01-01 from the start of era 0, so that date gives 4 * 146097 +
  // 135080 - 719468 = 0, and 1601-01-01 gives -134774.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

bool isLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; the caller checks this first.
unsigned daysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

}  // namespace

BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT nameType, LPSTR buffer, LPDWORD size) {
  return putComputerName(nameType, buffer, size);
}

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT nameType, LPWSTR buffer, LPDWORD size) {
  return putComputerName(nameType, buffer, size);
}

UINT GetSystemWindowsDirectoryA(LPSTR buffer, UINT size) {
  // The simulated host keeps its system root at the standard place (its %SystemRoot%).
  constexpr char folder[] = "C:\\Windows";
  // Too small a buffer gets nothing written and the result is the size needed with the terminator,
  // 11; success returns the length without it, 10. A caller tells the two apart by comparing the
  // result with its size.
  if (buffer == nullptr || size < sizeof(folder)) return sizeof(folder);
  std::memcpy(buffer, folder, sizeof(folder));
  return sizeof(folder) - 1;
}

DWORD GetVersion() {
  const auto version = configuredVersion();
  if (!version) return 0;
  // Major version in the low byte, minor in the next, build in the high word with its top bit kept
  // clear. Version 10.0 build 17763 (0x4563) gives 0x4563000A.
  return (version->major & 0xFF) | ((version->minor & 0xFF) << 8) | ((version->build & 0x7FFF) << 16);
}

BOOL GetVersionExA(OSVERSIONINFOA* record) { return versionOf(record); }
BOOL GetVersionExA(OSVERSIONINFOEXA* record) { return versionOf(record); }
BOOL GetVersionExW(OSVERSIONINFOW* record) { return versionOf(record); }
BOOL GetVersionExW(OSVERSIONINFOEXW* record) { return versionOf(record); }

// The four version arguments are ignored; the edition is the configured one whatever version the
// caller names.
BOOL GetProductInfo(DWORD, DWORD, DWORD, DWORD, PDWORD returnedProductType) {
  if (returnedProductType == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    *returnedProductType = static_cast<DWORD>(sim::hostFactNumber("Edition"));
  } catch (const std::exception&) {
    *returnedProductType = PRODUCT_UNDEFINED;
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  return TRUE;
}

void GetNativeSystemInfo(LPSYSTEM_INFO info) {
  if (info == nullptr) return;
  *info = SYSTEM_INFO{};
  try {
    info->wProcessorArchitecture = static_cast<WORD>(sim::hostFactNumber("ProcessorArchitecture"));
  } catch (const std::exception&) {
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
  }
  info->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(std::uintptr_t{0x10000});
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(std::uintptr_t{0x7FFFFFFEFFFF});
  // sysconf gives -1 when it cannot tell, so at least one processor is reported.
  const long processors = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  info->dwNumberOfProcessors = static_cast<DWORD>(processors);
  // One bit per processor, so 4 give 0xF. From 64 on the mask is full, because shifting a 64-bit
  // value by 64 is undefined.
  info->dwActiveProcessorMask = processors >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << processors) - 1;
  info->dwProcessorType = 8664;  // PROCESSOR_AMD_X8664
  info->dwAllocationGranularity = 0x10000;
  int registers[4];
  cpuid(registers, 1);
  const auto signature = static_cast<unsigned>(registers[0]);
  // The signature holds the stepping in bits 0 to 3, the model in 4 to 7 and the family in 8 to
  // 11. 0x906EA gives level 6 and revision 0x0E0A, model in the high byte and stepping in the low
  // one.
  info->wProcessorLevel = static_cast<WORD>((signature >> 8) & 0xF);
  info->wProcessorRevision = static_cast<WORD>(((signature >> 4) & 0xF) << 8 | (signature & 0xF));
}

void GetSystemInfo(LPSYSTEM_INFO info) { GetNativeSystemInfo(info); }

// Fills the registers in the order EAX, EBX, ECX, EDX. They start at zero and stay so for a leaf
// the processor does not support, or on another architecture.
void cpuid(int cpuInfo[4], int leaf) {
  unsigned registers[4] = {0, 0, 0, 0};
#if defined(__x86_64__) || defined(__i386__)
  __get_cpuid(static_cast<unsigned>(leaf), &registers[0], &registers[1], &registers[2], &registers[3]);
#else
  (void)leaf;
#endif
  for (int i = 0; i < 4; ++i) cpuInfo[i] = static_cast<int>(registers[i]);
}

int GetSystemMetrics(int index) {
  // Only this one metric is answered; 0 stands for any other index and also for a fact that cannot
  // be read.
  if (index != SM_SERVERR2) return 0;
  try {
    return static_cast<int>(sim::hostFactNumber("ServerR2"));
  } catch (const std::exception&) {
    return 0;
  }
}

void GetSystemTimeAsFileTime(LPFILETIME fileTime) {
  if (fileTime == nullptr) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // FILETIME counts in units of 100 ns, ten million to the second.
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(now);
  *fileTime = sim::toFileTime(sim::kUnixEpochAsFileTime + static_cast<std::uint64_t>(ticks.count()));
}

// A null argument is rejected by FileTimeToSystemTime, which sets the last error; this function
// has no result to report it.
void GetSystemTime(LPSYSTEMTIME systemTime) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  FileTimeToSystemTime(&now, systemTime);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* time, LPFILETIME fileTime) {
  // The order matters: the month is checked before daysInMonth uses it as an index. Years below
  // 1601 would give negative ticks. wDayOfWeek is neither checked nor used.
  if (time == nullptr || fileTime == nullptr || time->wYear < 1601 || time->wYear > 30827 || time->wMonth < 1 ||
      time->wMonth > 12 || time->wDay < 1 || time->wDay > daysInMonth(time->wYear, time->wMonth) || time->wHour > 23 ||
      time->wMinute > 59 || time->wSecond > 59 || time->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // For 1970-01-01 this is 0 - (-134774) = 134774 days, or 11644473600 seconds.
  const std::int64_t days = daysFromCivil(time->wYear, time->wMonth, time->wDay) - daysFromCivil(1601, 1, 1);
  const std::int64_t seconds = days * 86400 + time->wHour * 3600 + time->wMinute * 60 + time->wSecond;
  *fileTime = sim::toFileTime(static_cast<std::uint64_t>(seconds) * 10000000ull + time->wMilliseconds * 10000ull);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME time) {
  // Times with the top bit set are refused, so the tick count always fits a signed 64-bit number.
  if (fileTime == nullptr || time == nullptr || (fileTime->dwHighDateTime & 0x80000000u) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::uint64_t ticks = sim::ticksOf(*fileTime);
  const std::int64_t totalSeconds = static_cast<std::int64_t>(ticks / 10000000ull);
  std::int64_t days = totalSeconds / 86400 + daysFromCivil(1601, 1, 1);
  const std::int64_t secondOfDay = totalSeconds % 86400;
  // Civil date of a day count since 1970-01-01.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365. On the era's last day, 146096, this is (146096
  // - 100 + 4 - 1) / 365 = 399; without the corrections that day would fall into year 400.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // The inverse of the month formula in daysFromCivil, with 0 for March. Day 306 gives index 10,
  // which is January, and day 1.
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  // January and February were counted with the year before, so they get the year added back.
  const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
  time->wYear = static_cast<WORD>(year);
  time->wMonth = static_cast<WORD>(month);
  time->wDay = static_cast<WORD>(day);
  // 1601-01-01 was a Monday.
  time->wDayOfWeek = static_cast<WORD>((totalSeconds / 86400 + 1) % 7);
  time->wHour = static_cast<WORD>(secondOfDay / 3600);
  time->wMinute = static_cast<WORD>(secondOfDay % 3600 / 60);
  time->wSecond = static_cast<WORD>(secondOfDay % 60);
  // Ticks below a millisecond are cut off, not rounded, so converting back may give a slightly
  // earlier time.
  time->wMilliseconds = static_cast<WORD>(ticks / 10000 % 1000);
  return TRUE;
}

}  // namespace win
