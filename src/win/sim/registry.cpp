// The wide registry calls over the simulated registry: handles, access rights, buffer
// conventions, error codes and injected faults. Keys and values themselves are the store's.
#include "win/registry.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <new>
#include <unordered_map>

#include "win/error.h"
#include "win/sim/faults.h"
#include "win/sim/host_control.h"
#include "win/sim/registry_calls.h"
#include "win/sim/registry_sim.h"
#include "win/sim/registry_store.h"
#include "win/sim/text.h"

namespace win {

using sim::registry::Key;
using sim::registry::KeyId;
using sim::registry::Store;
using sim::registry::Value;
using sim::faultFor;

namespace {

// Spelled out bit by bit instead of using KEY_WRITE, because KEY_WRITE shares the READ_CONTROL bit
// with KEY_READ: testing against it would make openHandle refuse plain readers of a protected key.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// A predefined key and where it lives: HKEY_CURRENT_USER, HKEY_CLASSES_ROOT and
// HKEY_CURRENT_CONFIG stand for keys below the two top keys.
struct Root {
  HKEY handle;
  std::string_view name;
  std::string_view shortName;
  // The key sits at top\below in the store. An empty below means the predefined key is itself one
  // of the top keys.
  std::u16string_view top;
  std::u16string_view below;
};

// Built on first use and constant afterwards, so the pointers findRoot returns into it stay valid.
const std::array<Root, 5>& roots() {
  static const std::array<Root, 5> table{{
      {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", "HKCR", u"HKEY_LOCAL_MACHINE", u"SOFTWARE\\Classes"},
      {HKEY_CURRENT_USER, "HKEY_CURRENT_USER", "HKCU", u"HKEY_USERS", u".DEFAULT"},
      {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "HKLM", u"HKEY_LOCAL_MACHINE", u""},
      {HKEY_USERS, "HKEY_USERS", "HKU", u"HKEY_USERS", u""},
      {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG", "HKCC", u"HKEY_LOCAL_MACHINE",
       u"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"},
  }};
  return table;
}

// Null means the handle is not a predefined one. resolve then looks it up among the open handles,
// and RegCloseKey goes on to remove it.
const Root* findRoot(HKEY handle) {
  for (const Root& r : roots()) {
    if (r.handle == handle) return &r;
  }
  return nullptr;
}

// Holds the key's id and not a pointer, so a key deleted while a handle is open is noticed at the
// next resolve. The rights are fixed when the handle is opened; protecting the key later does not
// change them.
struct OpenKey {
  KeyId id = 0;
  REGSAM access = 0;
};

// The handles this process has open. Guarded by the store's lock.
class OpenKeys {
 public:
  HKEY add(OpenKey key) {
    // The first handle is 0x10008, the next 0x10010. The counter only moves forward, so a closed
    // handle does not soon come back as another key's handle and its late use is reported as
    // invalid.
    next_ += 8;
    open_.emplace(next_, key);
    return reinterpret_cast<HKEY>(next_);
  }
  // The pointer is good until that handle is removed; adding others does not move the entry.
  // resolve copies what it needs while the lock is held.
  const OpenKey* find(HKEY handle) const {
    auto it = open_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == open_.end() ? nullptr : &it->second;
  }
  bool remove(HKEY handle) { return open_.erase(reinterpret_cast<std::uintptr_t>(handle)) > 0; }

 private:
  std::unordered_map<std::uintptr_t, OpenKey> open_;
  std::uintptr_t next_ = 0x10000;
};

OpenKeys& openKeys() {
  // Allocated once and not destroyed, so registry calls made while static objects are being torn
  // down still find the table.
  static OpenKeys* const keys = new OpenKeys();
  return *keys;
}

// Null becomes the empty text, so a null value name and "" ask for the same value, and a null
// subkey is treated like an empty path. The view borrows the caller's buffer and must not outlive
// the call.
std::u16string_view view(LPCWSTR text) { return text == nullptr ? std::u16string_view() : std::u16string_view(text, sim::wideLength(text)); }

// Whether key protection binds the current caller. Host control is exempt, which lets it open
// protected keys for writing and change their values.
bool enforced() { return !sim::isHostControl(); }

// The key and the rights a handle stands for.
struct Target {
  // Points into the store, so it may be used only inside the guarded call that resolved it, while
  // the lock is held.
  Key* key = nullptr;
  REGSAM access = 0;
};

// Turns a handle into a key and its rights; call it with the store's lock held. A predefined
// handle is walked from its top key: HKEY_CURRENT_USER starts at HKEY_USERS and descends to
// .DEFAULT. A missing predefined key gives ERROR_FILE_NOT_FOUND, an unknown handle
// ERROR_INVALID_HANDLE, and a handle whose key is gone ERROR_KEY_DELETED.
DWORD resolve(Store& store, HKEY handle, Target& out) {
  KeyId id = 0;
  if (const Root* root = findRoot(handle)) {
    id = store.top(root->top);
    std::vector<std::u16string> names;
    sim::registry::splitPath(root->below, names);
    // For a root with an empty below this relies on find returning the starting key when there are
    // no names to follow.
    if (id != 0) id = store.find(id, names);
    if (id == 0) return ERROR_FILE_NOT_FOUND;
    // Predefined handles never pass through openHandle, so they carry full rights even where the
    // key is protected. Calls that change values therefore have to test isProtected themselves.
    out.access = KEY_ALL_ACCESS;
  } else {
    const OpenKey* open = openKeys().find(handle);
    if (open == nullptr) return ERROR_INVALID_HANDLE;
    id = open->id;
    out.access = open->access;
  }
  out.key = store.key(id);
  return out.key == nullptr ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

// Generic rights mapped to key rights; what the view flags ask is the one view there is.
REGSAM normalizeAccess(REGSAM sam, bool isProtected) {
  // The generic, view and MAXIMUM_ALLOWED bits are removed first and then replaced by specific
  // ones, so later tests need to look at key rights alone. GENERIC_READ | KEY_SET_VALUE, for
  // example, becomes KEY_READ | KEY_SET_VALUE, 0x2001B.
  REGSAM access = sam & ~(KEY_WOW64_RES | MAXIMUM_ALLOWED | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (sam & GENERIC_READ) access |= KEY_READ;
  if (sam & GENERIC_WRITE) access |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) access |= KEY_EXECUTE;
  if (sam & GENERIC_ALL) access |= KEY_ALL_ACCESS;
  // On a protected key the most an ordinary caller can have is KEY_READ. Granting KEY_ALL_ACCESS
  // here would make openHandle refuse the request instead of opening the key for reading.
  if (sam & MAXIMUM_ALLOWED) access |= (isProtected && enforced()) ? KEY_READ : KEY_ALL_ACCESS;
  return access;
}

// Builds the path text that faults are matched against; the lookup itself uses the split names.
// Trailing backslashes are dropped, so "Run\" and "Run" meet the same fault, and an empty subkey
// gives the key's own path.
std::string joinPath(const Key& key, std::u16string_view sub) {
  while (!sub.empty() && sub.back() == u'\\') sub.remove_suffix(1);
  return sub.empty() ? key.path : key.path + '\\' + sim::utf16To8(sub);
}

// Runs one registry call under the store's lock; no exception leaves the layer.
template <typename Fn>
LSTATUS guarded(Fn&& fn) noexcept {
  try {
    Store& store = Store::instance();
    auto lock = store.lock();
    // Runs under the lock and before fn, so the key and value pointers fn takes are obtained after
    // the refresh and used before the lock is released.
    store.refresh();
    return fn(store);
  } catch (const std::bad_alloc&) {
    // Also reached when copying a name or data into the caller's string or vector inside fn runs
    // out of memory.
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return ERROR_REGISTRY_IO_FAILED;
  }
}

// Hands out a handle to the key with the rights asked for, which a protected key does not give
// for writing.
LSTATUS openHandle(Store& store, KeyId id, REGSAM sam, PHKEY result) {
  const Key* key = store.key(id);
  if (key == nullptr) return ERROR_KEY_DELETED;
  const REGSAM access = normalizeAccess(sam, key->isProtected);
  // The request is refused as a whole, not trimmed to its reading part. It is tested on the mapped
  // rights, so GENERIC_WRITE is caught as well, and before a handle is added, so a refusal leaves
  // nothing to close.
  if (enforced() && key->isProtected && (access & kWriteRights) != 0) return ERROR_ACCESS_DENIED;
  *result = openKeys().add(OpenKey{id, access});
  return ERROR_SUCCESS;
}

// The buffer must have room for name.size() + 1 characters; callers check this first.
void copyName(std::u16string_view name, LPWSTR buffer) {
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = 0;
}

}  // namespace

namespace sim::registry {

// The size convention shared by the value calls. Without a buffer it reports the size and
// succeeds. With 6 bytes of data and *size at 4 it copies nothing, sets *size to 6 and returns
// ERROR_MORE_DATA. Otherwise it copies and sets *size to the bytes written. A buffer must come
// with a size pointer, which is read unchecked.
LSTATUS giveData(std::span<const BYTE> data, LPBYTE buffer, LPDWORD size) {
  const auto needed = static_cast<DWORD>(data.size());
  if (buffer != nullptr) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  }
  if (size != nullptr) *size = needed;
  return ERROR_SUCCESS;
}

bool isTextType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Copies the value out, so the caller can convert it after the lock is released. On failure type
// and data keep their old contents.
LSTATUS queryValue(HKEY hKey, LPCWSTR name, DWORD* type, std::vector<BYTE>& data) {
  return guarded([&](Store& store) -> LSTATUS {
    Target t;
    if (const DWORD rc = resolve(store, hKey, t)) return rc;
    if ((t.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    // Faults come after the handle and rights checks: the fault needs the resolved key's path, and
    // an invalid handle or missing right keeps its own error. The fault is filed under the wide
    // call's name, so one setting covers both ways in.
    if (const DWORD rc = faultFor("RegQueryValueExW", [&] { return t.key->path; })) return rc;
    const Value* v = store.findValue(*t.key, view(name));
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    if (type != nullptr) *type = v->type;
    data = v->data;
    return ERROR_SUCCESS;
  });
}

LSTATUS enumKey(HKEY hKey, DWORD index, std::u16string& name, PFILETIME lastWrite) {
  return guarded([&](Store& store) -> LSTATUS {
    Target t;
    if (const DWORD rc = resolve(store, hKey, t)) return rc;
    if ((t.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
    if (const DWORD rc = faultFor("RegEnumKeyExW", [&] { return t.key->path; })) return rc;
    const std::vector<std::u16string>& names = store.subkeys(*t.key);
    // Callers count the index up from 0 until this answer ends the walk. An empty key gives it at
    // once.
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    name = names[index];
    if (lastWrite != nullptr) {
      const KeyId parent = t.key->id;
      // The name is passed as a single path element below the parent. If no child is found the
      // time is reported as 0.
      const Key* child = store.key(store.find(parent, std::span(&name, 1)));
      const auto ticks = static_cast<std::uint64_t>(child != nullptr ? child->lastWrite : 0);
      *lastWrite = FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    }
    return ERROR_SUCCESS;
  });
}

// A null data pointer skips copying the value's bytes, for callers that want just the name or
// type.
LSTATUS enumValue(HKEY hKey, DWORD index, std::u16string& name, DWORD* type, std::vector<BYTE>* data) {
  return guarded([&](Store& store) -> LSTATUS {
    Target t;
    if (const DWORD rc = resolve(store, hKey, t)) return rc;
    if ((t.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (const DWORD rc = faultFor("RegEnumValueW", [&] { return t.key->path; })) return rc;
    const std::vector<Value>& values = store.values(*t.key);
    if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = values[index];
    name = v.name;
    if (type != nullptr) *type = v.type;
    if (data != nullptr) *data = v.data;
    return ERROR_SUCCESS;
  });
}

std::vector<BYTE> narrowData(std::span<const BYTE> data) {
  // Rounds down to whole UTF-16 units, so an odd last byte is dropped: 5 bytes give 2 units. The
  // bytes are copied because a byte buffer need not be aligned for char16_t.
  std::u16string wide(data.size() / sizeof(char16_t), u'\0');
  if (!wide.empty()) std::memcpy(wide.data(), data.data(), wide.size() * sizeof(char16_t));
  const std::string narrow = utf16To8(wide);
  return std::vector<BYTE>(narrow.begin(), narrow.end());
}

// Gathers counts and maxima in one locked pass. narrow selects the unit of the name lengths: "é"
// counts as 1 in UTF-16 units but 2 in UTF-8 bytes. Lengths leave out the terminator, so a caller
// sizing a name buffer must add one.
LSTATUS keyInfo(HKEY hKey, bool narrow, KeyInfo& info) {
  auto nameLength = [narrow](std::u16string_view name) {
    return static_cast<DWORD>(narrow ? utf16To8(name).size() : name.size());
  };
  return guarded([&](Store& store) -> LSTATUS {
    Target t;
    if (const DWORD rc = resolve(store, hKey, t)) return rc;
    if ((t.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (const DWORD rc = faultFor("RegQueryInfoKeyW", [&] { return t.key->path; })) return rc;
    info = KeyInfo{};
    for (const std::u16string& name : store.subkeys(*t.key)) {
      ++info.subKeys;
      info.maxSubKeyName = std::max(info.maxSubKeyName, nameLength(name));
    }
    for (const Value& v : store.values(*t.key)) {
      ++info.values;
      info.maxValueName = std::max(info.maxValueName, nameLength(v.name));
      // Text is measured as it would be after conversion. Other types are not converted, so their
      // stored size stands.
      const std::size_t size = (narrow && isTextType(v.type)) ? narrowData(v.data).size() : v.data.size();
      info.maxValueData = std::max(info.maxValueData, static_cast<DWORD>(size));
    }
    info.lastWrite = t.key->lastWrite;
    return ERROR_SUCCESS;
  });
}

// Null outputs are skipped, so callers ask for just what they need. Class and security descriptor
// sizes are reported as 0.
void giveKeyInfo(const KeyInfo& info, LPDWORD lpcchClass, LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen,
                 LPDWORD lpcbMaxClassLen, LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                 LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  auto give = [](LPDWORD out, DWORD value) {
    if (out != nullptr) *out = value;
  };
  give(lpcchClass, 0);
  give(lpcSubKeys, info.subKeys);
  give(lpcbMaxSubKeyLen, info.maxSubKeyName);
  give(lpcbMaxClassLen, 0);
  give(lpcValues, info.values);
  give(lpcbMaxValueNameLen, info.maxValueName);
  give(lpcbMaxValueLen, info.maxValueData);
  give(lpcbSecurityDescriptor, 0);
  if (lpftLastWriteTime != nullptr) {
    const auto ticks = static_cast<std::uint64_t>(info.lastWrite);
    *lpftLastWriteTime = FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  }
}

}  // namespace sim::registry

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  (void)ulOptions;
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::vector<std::u16string> names;
  // The path is split before the lock is taken, so a malformed path is reported ahead of a bad
  // handle. The result handle is already null by then, and stays null on later failures.
  if (const DWORD rc = sim::registry::splitPath(view(lpSubKey), names)) return rc;
  return guarded([&](Store& store) -> LSTATUS {
    Target base;
    if (const DWORD rc = resolve(store, hKey, base)) return rc;
    if (const DWORD rc = faultFor("RegOpenKeyExW", [&] { return joinPath(*base.key, view(lpSubKey)); })) return rc;
    // The base handle's rights are not consulted; the rights asked for are judged against the key
    // being opened, in openHandle.
    const KeyId id = store.find(base.key->id, names);
    if (id == 0) return ERROR_FILE_NOT_FOUND;
    return openHandle(store, id, samDesired, phkResult);
  });
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
  (void)lpClass;
  (void)dwOptions;
  (void)lpSecurityAttributes;
  if (phkResult == nullptr || lpSubKey == nullptr || Reserved != 0) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::vector<std::u16string> names;
  if (const DWORD rc = sim::registry::splitPath(view(lpSubKey), names)) return rc;
  return guarded([&](Store& store) -> LSTATUS {
    Target base;
    if (const DWORD rc = resolve(store, hKey, base)) return rc;
    if (const DWORD rc = faultFor("RegCreateKeyExW", [&] { return joinPath(*base.key, view(lpSubKey)); })) return rc;
    KeyId id = store.find(base.key->id, names);
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    if (id == 0) {
      // The right to create is needed only when the key is missing. An existing key can be opened
      // through a base handle that lacks it.
      if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
      Store::Created created;
      if (const DWORD rc = store.create(base.key->id, names, enforced(), created)) return rc;
      id = created.id;
      if (created.created) disposition = REG_CREATED_NEW_KEY;
    }
    if (const LSTATUS rc = openHandle(store, id, samDesired, phkResult)) return rc;
    // Written after the handle has been granted, so a refused open leaves the caller's variable
    // untouched.
    if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  // A buffer without a size is invalid, but both may be null: the call then tests that the value
  // exists and can report its type.
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
  return guarded([&](Store& store) -> LSTATUS {
    Target t;
    if (const DWORD rc = resolve(store, hKey, t)) return rc;
    if ((t.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (const DWORD rc = faultFor("RegQueryValueExW", [&] { return t.key->path; })) return rc;
    const Value* v = store.findValue(*t.key, view(lpValueName));
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    // Set before the data is handed over, so the type is known even when the result is
    // ERROR_MORE_DATA.
    if (lpType != nullptr) *lpType = v->type;
    return sim::registry::giveData(v->data, lpData, lpcbData);
  });
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  const std::u16string_view name = view(lpValueName);
  // Null data is accepted with a count of 0 and stores an empty value. The name limit is counted
  // in UTF-16 units.
  if (Reserved != 0 || (lpData == nullptr && cbData != 0) || name.size() > REG_MAX_VALUE_NAME_LENGTH) {
    return ERROR_INVALID_PARAMETER;
  }
  return guarded([&](Store& store) -> LSTATUS {
    Target t;
    if (const DWORD rc = resolve(store, hKey, t)) return rc;
    // Protection is tested again here because the handle may predate it or be a predefined one;
    // neither case was stopped in openHandle.
    if ((t.access & KEY_SET_VALUE) == 0 || (enforced() && t.key->isProtected)) return ERROR_ACCESS_DENIED;
    if (const DWORD rc = faultFor("RegSetValueExW", [&] { return t.key->path; })) return rc;
    return store.setValue(t.key->id, name, dwType, std::span<const BYTE>(lpData, lpData == nullptr ? 0 : cbData));
  });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
  std::u16string name;
  if (const LSTATUS rc = sim::registry::enumKey(hKey, dwIndex, name, lpftLastWriteTime)) return rc;
  // The terminator needs room too: a 3-character name requires *lpcchName of at least 4, yet 3 is
  // returned. When the buffer is too small *lpcchName is left as it was, though the write time has
  // already been filled in.
  if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
  copyName(name, lpName);
  *lpcchName = static_cast<DWORD>(name.size());
  if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
  if (lpcchClass != nullptr) *lpcchClass = 0;
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
      (lpData != nullptr && lpcbData == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::u16string name;
  std::vector<BYTE> data;
  // Without a size pointer there can be no buffer either, so the bytes are not fetched and
  // giveData at the end simply succeeds.
  const bool wantData = lpcbData != nullptr;
  if (const LSTATUS rc = sim::registry::enumValue(hKey, dwIndex, name, lpType, wantData ? &data : nullptr)) return rc;
  if (name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
  copyName(name, lpValueName);
  *lpcchValueName = static_cast<DWORD>(name.size());
  // The name and type are already delivered at this point, so ERROR_MORE_DATA from here concerns
  // the data alone and *lpcbData holds the size needed.
  return sim::registry::giveData(data, lpData, lpcbData);
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
  if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
  sim::registry::KeyInfo info;
  if (const LSTATUS rc = sim::registry::keyInfo(hKey, false, info)) return rc;
  // Must come before giveKeyInfo, which sets *lpcchClass to 0; afterwards this test would fail and
  // the class buffer would stay unterminated.
  if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
  sim::registry::giveKeyInfo(info, lpcchClass, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen, lpcValues,
                             lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor, lpftLastWriteTime);
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return guarded([&](Store& store) -> LSTATUS {
    Target t;
    if (const DWORD rc = resolve(store, hKey, t)) return rc;
    if ((t.access & KEY_SET_VALUE) == 0 || (enforced() && t.key->isProtected)) return ERROR_ACCESS_DENIED;
    if (const DWORD rc = faultFor("RegDeleteValueW", [&] { return t.key->path; })) return rc;
    return store.deleteValue(t.key->id, view(lpValueName));
  });
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved) {
  (void)samDesired;
  if (lpSubKey == nullptr || Reserved != 0) return ERROR_INVALID_PARAMETER;
  std::vector<std::u16string> names;
  if (const DWORD rc = sim::registry::splitPath(view(lpSubKey), names)) return rc;
  return guarded([&](Store& store) -> LSTATUS {
    Target base;
    if (const DWORD rc = resolve(store, hKey, base)) return rc;
    if (const DWORD rc = faultFor("RegDeleteKeyExW", [&] { return joinPath(*base.key, view(lpSubKey)); })) return rc;
    const KeyId id = store.find(base.key->id, names);
    if (id == 0) return ERROR_FILE_NOT_FOUND;
    // The store decides whether the key may go; it is told whether protection binds this caller.
    return store.deleteKey(id, enforced());
  });
}

// Goes through the extended call, so faults set for RegDeleteKeyExW apply here too.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return RegDeleteKeyExW(hKey, lpSubKey, 0, 0); }

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  std::vector<std::u16string> names;
  if (const DWORD rc = sim::registry::splitPath(view(lpSubKey), names)) return rc;
  return guarded([&](Store& store) -> LSTATUS {
    Target base;
    if (const DWORD rc = resolve(store, hKey, base)) return rc;
    if (const DWORD rc = faultFor("RegDeleteTreeW", [&] { return joinPath(*base.key, view(lpSubKey)); })) return rc;
    // A null or empty subkey means the handle's own key: its contents are deleted and the key
    // stays. A named subkey, handled further down, is removed together with its contents.
    if (names.empty()) {
      // Emptying the key itself works on the handle's own rights.
      const REGSAM needed = DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;
      // All three rights must be present. A KEY_READ handle can enumerate and query but lacks
      // DELETE, so it is refused.
      if ((base.access & needed) != needed) return ERROR_ACCESS_DENIED;
      return store.deleteTree(base.key->id, false, enforced());
    }
    const KeyId id = store.find(base.key->id, names);
    if (id == 0) return ERROR_FILE_NOT_FOUND;
    return store.deleteTree(id, true, enforced());
  });
}

LSTATUS RegCloseKey(HKEY hKey) {
  // Predefined handles are not in the table, so closing one succeeds and it stays usable.
  if (findRoot(hKey) != nullptr) return ERROR_SUCCESS;
  // The key is not resolved, so a handle to a deleted key can still be closed. Closing the same
  // handle twice gives ERROR_INVALID_HANDLE the second time.
  return guarded([&](Store&) -> LSTATUS { return openKeys().remove(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; });
}

LSTATUS RegFlushKey(HKEY hKey) {
  // Every change is committed when its call returns; there is nothing left to write.
  return guarded([&](Store& store) -> LSTATUS {
    Target t;
    return resolve(store, hKey, t);
  });
}

namespace sim {

// Accepts the long or short root name in any case and trims backslashes around the rest:
// "hklm\Software\" gives HKEY_LOCAL_MACHINE and "Software". A root name alone gives an empty
// subkey, and an unknown root gives no result.
std::optional<RegistryPath> parseRegistryPath(std::string_view path) {
  const std::size_t split = path.find('\\');
  const std::string_view rootName = path.substr(0, split);
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             // toupper is undefined for negative values, so the characters are made unsigned
             // first.
             return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
  };
  for (const Root& r : roots()) {
    if (same(rootName, r.name) || same(rootName, r.shortName)) {
      std::string_view rest = split == std::string_view::npos ? std::string_view() : path.substr(split + 1);
      while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
      while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
      return RegistryPath{r.handle, std::string(rest)};
    }
  }
  return std::nullopt;
}

std::string registryRootName(HKEY root) {
  const Root* r = findRoot(root);
  return r == nullptr ? std::string() : std::string(r->name);
}

// Replaces the root by its real place, so aliases compare equal: HKCU\Software becomes
// HKEY_USERS\.DEFAULT\Software. The subkey's letter case is kept. An unknown root gives an empty
// string.
std::string canonicalRegistryPath(const RegistryPath& path) {
  const Root* r = findRoot(path.root);
  if (r == nullptr) return {};
  std::string out = utf16To8(r->top);
  if (!r->below.empty()) out += '\\' + utf16To8(r->below);
  if (!path.subKey.empty()) out += '\\' + path.subKey;
  return out;
}

// Any failure, including an exception caught by guarded, shows as an empty path and not as an
// error code.
std::string registryKeyPath(HKEY key) {
  std::string path;
  guarded([&](Store& store) -> LSTATUS {
    Target t;
    if (resolve(store, key, t) == ERROR_SUCCESS) path = t.key->path;
    return ERROR_SUCCESS;
  });
  return path;
}

// The handle serves just to name the key, so its rights are not tested. Handles already open keep
// theirs.
LSTATUS protectRegistryKey(HKEY key, bool on) {
  return guarded([&](Store& store) -> LSTATUS {
    Target t;
    if (const DWORD rc = resolve(store, key, t)) return rc;
    return store.setProtected(t.key->id, on);
  });
}

// own is the flag kept for the key itself; effective is the one the access checks here go by. Both
// are left unset when the handle does not resolve.
LSTATUS registryKeyProtection(HKEY key, bool& own, bool& effective) {
  return guarded([&](Store& store) -> LSTATUS {
    Target t;
    if (const DWORD rc = resolve(store, key, t)) return rc;
    own = t.key->ownProtected;
    effective = t.key->isProtected;
    return ERROR_SUCCESS;
  });
}

}  // namespace sim

}  // namespace win
