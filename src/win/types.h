// win/: the Windows platform layer: the Windows calls the agent makes, one facility per header,
// with Windows' names, error codes and limits. It may use base/ only; sim/ holds its one
// implementation, which nothing outside win/ includes.
//
// The Windows base types, with the sizes and meanings Windows documents. Our own definitions: no
// Windows or MinGW header is used.
#pragma once

#include <cstdint>
#include <string>

namespace win {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using QWORD = std::uint64_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using ULONGLONG = std::uint64_t;
using BOOL = int;
using UINT = unsigned int;
using WCHAR = char16_t;
using CHAR = char;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using PVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;
using HRESULT = std::int32_t;
using LSTATUS = LONG;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using PDWORD = DWORD*;
using PBYTE = BYTE*;
using LPBOOL = BOOL*;
using std::u16string;

// A point in time as 100-nanosecond intervals since 1601-01-01 UTC, split into two halves.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
inline constexpr DWORD MAX_PATH = 260;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// A calendar date and time; the system calls fill it in UTC.
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

// A globally unique identifier, with the fields in the order and widths Windows gives them.
struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
using LPGUID = GUID*;

// What a Create call is told about the new object's security: a descriptor (not kept by the
// simulated host) and whether the handle is inherited by processes the caller starts.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Opaque handle types. Each facility defines what stands behind its own handles.
struct HandleObject;
using HANDLE = HandleObject*;
struct ModuleObject;
using HMODULE = ModuleObject*;
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

}  // namespace win
