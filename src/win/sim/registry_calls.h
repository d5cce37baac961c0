// The work of the wide registry calls in a form the narrow calls can convert: whole names and
// whole data instead of caller buffers. Each checks the faults of the wide call it stands for,
// once, so a narrow call counts as one call of its wide sister.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "win/registry.h"
#include "win/sim/registry_store.h"

namespace win::sim::registry {

LSTATUS queryValue(HKEY key, LPCWSTR name, DWORD* type, std::vector<BYTE>& data);
LSTATUS enumKey(HKEY key, DWORD index, std::u16string& name, PFILETIME lastWrite);
LSTATUS enumValue(HKEY key, DWORD index, std::u16string& name, DWORD* type, std::vector<BYTE>* data);

// A key's counts and longest lengths: names in characters (narrow: code-page bytes) without the
// terminator, data in bytes as the wide or the narrow calls give it.
struct KeyInfo {
  DWORD subKeys = 0;
  DWORD maxSubKeyName = 0;
  DWORD values = 0;
  DWORD maxValueName = 0;
  DWORD maxValueData = 0;
  std::int64_t lastWrite = 0;
};
LSTATUS keyInfo(HKEY key, bool narrow, KeyInfo& info);
// The RegQueryInfoKey convention for handing out what keyInfo found (classes are not kept).
void giveKeyInfo(const KeyInfo& info, LPDWORD lpcchClass, LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen,
                 LPDWORD lpcbMaxClassLen, LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                 LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);

// String data stored as UTF-16 in the code page; an odd last byte is no character and is dropped.
std::vector<BYTE> narrowData(std::span<const BYTE> data);

bool isTextType(DWORD type);

// The RegQueryValueEx convention for handing out data: with a buffer too small, ERROR_MORE_DATA
// and the size needed; without a buffer, only the size.
LSTATUS giveData(std::span<const BYTE> data, LPBYTE buffer, LPDWORD size);

}  // namespace win::sim::registry
