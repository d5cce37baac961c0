// The narrow registry calls: names and string data in the process code page (UTF-8 on the
// simulated host), converted to UTF-16 and handed to the wide calls, and back. Lengths that the
// narrow calls report are counted in the code page's bytes.
#include <cstring>
#include <optional>

#include "win/error.h"
#include "win/registry.h"
#include "win/sim/registry_calls.h"
#include "win/sim/text.h"

namespace win {

using sim::registry::giveData;
using sim::registry::isTextType;
using sim::registry::narrowData;

namespace {

// A null name stays null (the default value, or "no subkey").
class WideName {
 public:
  // An empty string is not null: it gives an empty wide name, while null leaves text_ unset and
  // get() returns null.
  explicit WideName(LPCSTR text) {
    if (text != nullptr) text_ = sim::utf8To16(text);
  }
  // The pointer belongs to this object. In a call such as RegOpenKeyExW(hKey, WideName(x).get(),
  // ...) the temporary lives until the call has returned, so the pointer is good for that long and
  // no longer.
  LPCWSTR get() const { return text_ ? text_->c_str() : nullptr; }

 private:
  std::optional<std::u16string> text_;
};

// Converts exactly size bytes, embedded and final zeros included, as the length comes from the
// caller and not from a terminator: "ab" with its zero is 3 bytes and becomes 6.
std::vector<BYTE> wideData(const BYTE* data, DWORD size) {
  const std::u16string wide = sim::utf8To16(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<BYTE> bytes(wide.size() * sizeof(char16_t));
  if (!bytes.empty()) std::memcpy(bytes.data(), wide.data(), bytes.size());
  return bytes;
}

// The RegEnumKeyEx convention for names, in bytes of the code page.
LSTATUS giveName(std::u16string_view name, LPSTR buffer, LPDWORD length) {
  const std::string narrow = sim::utf16To8(name);
  // On input *length counts room for the terminator, on output it leaves it out. A name of one "é"
  // is 2 bytes in UTF-8, so it needs a length of 3 and reports 2. When the buffer is too small,
  // neither it nor *length is changed.
  if (narrow.size() + 1 > *length) return ERROR_MORE_DATA;
  std::memcpy(buffer, narrow.c_str(), narrow.size() + 1);
  *length = static_cast<DWORD>(narrow.size());
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  return RegOpenKeyExW(hKey, WideName(lpSubKey).get(), ulOptions, samDesired, phkResult);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition) {
  (void)lpClass;  // classes are not kept
  return RegCreateKeyExW(hKey, WideName(lpSubKey).get(), Reserved, nullptr, dwOptions, samDesired,
                         lpSecurityAttributes, phkResult, lpdwDisposition);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  // A buffer without a size cannot be filled safely, so it is refused before the value is looked
  // up.
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  // ERROR_SUCCESS is 0, so any other result enters the branch and is returned as it is.
  if (const LSTATUS rc = sim::registry::queryValue(hKey, WideName(lpValueName).get(), &type, data)) return rc;
  // Set before the data is handed out, so the caller learns the type even when giveData returns
  // ERROR_MORE_DATA.
  if (lpType != nullptr) *lpType = type;
  // Text is converted before its size is compared or reported, so the caller sees narrow bytes:
  // "abc" with its terminator is 8 bytes stored and 4 here.
  return giveData(isTextType(type) ? narrowData(data) : data, lpData, lpcbData);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  const WideName name(lpValueName);
  // Only text is converted; other types pass byte for byte. Null data also goes on unchanged,
  // leaving the wide call to judge it together with cbData.
  if (isTextType(dwType) && lpData != nullptr) {
    const std::vector<BYTE> wide = wideData(lpData, cbData);
    return RegSetValueExW(hKey, name.get(), Reserved, dwType, wide.data(), static_cast<DWORD>(wide.size()));
  }
  return RegSetValueExW(hKey, name.get(), Reserved, dwType, lpData, cbData);
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
  std::u16string name;
  if (const LSTATUS rc = sim::registry::enumKey(hKey, dwIndex, name, lpftLastWriteTime)) return rc;
  // A name that does not fit returns here, before the class outputs are touched.
  if (const LSTATUS rc = giveName(name, lpName, lpcchName)) return rc;
  // Classes are not kept, so the caller gets an empty string, provided there is room for its
  // terminator. This reads *lpcchClass and so must come before the next line sets it to 0.
  if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
  if (lpcchClass != nullptr) *lpcchClass = 0;
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
      (lpData != nullptr && lpcbData == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  // Without a size pointer no data is wanted, and the check above ensures that lpData is null too;
  // enumValue is then given no vector to fill.
  const bool wantData = lpcbData != nullptr;
  if (const LSTATUS rc = sim::registry::enumValue(hKey, dwIndex, name, &type, wantData ? &data : nullptr)) return rc;
  // Name and type are handed out before the data, so with a data buffer that is too small the
  // caller still receives both.
  if (const LSTATUS rc = giveName(name, lpValueName, lpcchValueName)) return rc;
  if (lpType != nullptr) *lpType = type;
  return giveData(isTextType(type) ? narrowData(data) : data, lpData, lpcbData);
}

LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
  if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
  sim::registry::KeyInfo info;
  // Passing true asks for the longest lengths in code-page bytes, the unit in which a narrow
  // caller sizes its buffers.
  if (const LSTATUS rc = sim::registry::keyInfo(hKey, true, info)) return rc;
  // Must run before giveKeyInfo, which receives the same lpcchClass pointer, because the caller's
  // original count decides whether there is room for the terminator.
  if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
  sim::registry::giveKeyInfo(info, lpcchClass, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen, lpcValues,
                             lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor, lpftLastWriteTime);
  return ERROR_SUCCESS;
}

// This call and the deletes below convert only the name and return the wide call's result
// unchanged; a null name arrives there as null.
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) { return RegDeleteValueW(hKey, WideName(lpValueName).get()); }

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) { return RegDeleteKeyW(hKey, WideName(lpSubKey).get()); }

LSTATUS RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, DWORD Reserved) {
  return RegDeleteKeyExW(hKey, WideName(lpSubKey).get(), samDesired, Reserved);
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) { return RegDeleteTreeW(hKey, WideName(lpSubKey).get()); }

}  // namespace win
