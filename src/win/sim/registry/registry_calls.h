// The calls that hand out names and data, for both widths: Char is char16_t for the wide calls
// and char for the narrow ones, which get names and string data in the code page. Each checks
// the faults of the wide call it stands for, once, so a narrow call counts as one call of its
// wide sister.
#pragma once

#include <span>

#include "win/registry.h"

namespace win::sim::registry {

template <typename Char>
LSTATUS queryValue(HKEY hKey, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
template <typename Char>
LSTATUS enumKey(HKEY hKey, DWORD index, Char* name, LPDWORD length, LPDWORD reserved, Char* cls, LPDWORD clsLength,
                PFILETIME lastWrite);
template <typename Char>
LSTATUS enumValue(HKEY hKey, DWORD index, Char* name, LPDWORD length, LPDWORD reserved, LPDWORD type, LPBYTE data,
                  LPDWORD size);
template <typename Char>
LSTATUS queryInfo(HKEY hKey, Char* cls, LPDWORD clsLength, LPDWORD reserved, LPDWORD subKeys, LPDWORD maxSubKeyLength,
                  LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                  LPDWORD securityDescriptorLength, PFILETIME lastWrite);

bool isTextType(DWORD type);

// The RegQueryValueEx convention for handing out data: with a buffer too small, ERROR_MORE_DATA
// and the size needed; without a buffer, only the size.
LSTATUS giveData(std::span<const BYTE> data, LPBYTE buffer, LPDWORD size);

}  // namespace win::sim::registry
