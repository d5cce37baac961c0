// The narrow registry calls: names and string data in the process code page (UTF-8 on the
// simulated host), converted to UTF-16 for the wide calls and back. Lengths that the narrow calls
// report are counted in the code page's bytes.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/registry.h"
#include "win/sim/registry/registry_calls.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

// A null name stays null (the default value, or "no subkey").
class WideName {
 public:
  explicit WideName(LPCSTR text) {
    // Only a null pointer leaves the text unset; an empty string becomes an empty wide string and
    // stays distinct from null.
    if (text != nullptr) text_ = sim::utf8To16(text);
  }
  // The pointer is valid only while this object lives. A temporary in a call's argument list is
  // enough, since it lasts until that call has returned.
  LPCWSTR get() const { return text_ ? text_->c_str() : nullptr; }

 private:
  std::optional<std::u16string> text_;
};

// Takes the length from size and not from a terminator, so the nulls inside REG_MULTI_SZ data are
// converted along with the text. The three bytes of "ab" with its terminator become three UTF-16
// units, or six bytes.
std::vector<BYTE> wideData(const BYTE* data, DWORD size) {
  const std::u16string wide = sim::utf8To16(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<BYTE> bytes(wide.size() * sizeof(char16_t));
  if (!bytes.empty()) std::memcpy(bytes.data(), wide.data(), bytes.size());
  return bytes;
}

}  // namespace

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  return RegOpenKeyExW(hKey, WideName(lpSubKey).get(), ulOptions, samDesired, phkResult);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition) {
  (void)lpClass;  // classes are not kept
  return RegCreateKeyExW(hKey, WideName(lpSubKey).get(), Reserved, nullptr, dwOptions, samDesired, lpSecurityAttributes,
                         phkResult, lpdwDisposition);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  // Goes to the shared template and not to RegQueryValueExW, because the size check must use the
  // converted text. A caller with a 3-byte buffer can read "ab" with its terminator, although six
  // bytes are stored.
  return sim::registry::queryValue<char>(hKey, WideName(lpValueName).get(), lpReserved, lpType, lpData, lpcbData);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  const WideName name(lpValueName);
  // Null data skips the conversion and goes on unchanged, so that RegSetValueExW can accept it
  // with size 0 or refuse it otherwise.
  if (sim::registry::isTextType(dwType) && lpData != nullptr) {
    const std::vector<BYTE> wide = wideData(lpData, cbData);
    // The size passed on is that of the converted bytes, since cbData counts the narrow text.
    return RegSetValueExW(hKey, name.get(), Reserved, dwType, wide.data(), static_cast<DWORD>(wide.size()));
  }
  return RegSetValueExW(hKey, name.get(), Reserved, dwType, lpData, cbData);
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  // The char pointers select the narrow version of the template, so lpcchName counts UTF-8 bytes:
  // a name of one "é" needs room for 3, terminator included.
  return sim::registry::enumKey(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime);
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  // Name and string data are both converted, each checked against its own length after conversion.
  return sim::registry::enumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}

LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
  // The maximum lengths are measured on converted text, so they fit buffers for the narrow
  // enumeration and not for the wide one.
  return sim::registry::queryInfo(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen,
                                  lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor,
                                  lpftLastWriteTime);
}

// Only the name needs converting, so the wide call does the rest, including rights and faults; the
// other narrow deletions work the same way.
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) { return RegDeleteValueW(hKey, WideName(lpValueName).get()); }

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) { return RegDeleteKeyW(hKey, WideName(lpSubKey).get()); }

LSTATUS RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, DWORD Reserved) {
  return RegDeleteKeyExW(hKey, WideName(lpSubKey).get(), samDesired, Reserved);
}

// A null subkey must arrive as null, since it asks for the handle's own key to be emptied.
LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) { return RegDeleteTreeW(hKey, WideName(lpSubKey).get()); }

}  // namespace win
