// The wide registry calls over the simulated registry: handles, access rights, buffer
// conventions, error codes and injected faults. Keys and values themselves are the store's.
#include "win/registry.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "win/error.h"
#include "win/sim/eventlog/event_channels.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/host_control.h"
#include "win/sim/registry/registry_calls.h"
#include "win/sim/registry/registry_sim.h"
#include "win/sim/registry/registry_store.h"
#include "win/sim/host/text.h"

namespace win {

using sim::faultFor;
using sim::registry::Key;
using sim::registry::KeyId;
using sim::registry::Store;
using sim::registry::Value;

namespace {

// Carries out registry calls on the simulated store and turns handles, buffers and failures into
// Windows results. A call checks its arguments, then goes through onKey (work on the handle's own
// key) or onPath (work on a path below it); both take the store's lock through guarded and turn
// the handle into a key with resolve. Opening and creating end in openHandle, which records key id
// and rights in the process-wide handle table, where resolve finds them on later calls. Protection
// is checked both when a handle is given out and when it is used for writing, and host control
// lifts it.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// A predefined key and where it lives: HKEY_CURRENT_USER, HKEY_CLASSES_ROOT and
// HKEY_CURRENT_CONFIG stand for keys below the two top keys.
struct Root {
  // The handle values are compared directly, so a predefined key needs no entry in the open-handle
  // table and is never closed.
  HKEY handle;
  std::string_view name;
  std::string_view shortName;
  std::u16string_view top;
  std::u16string_view below;
};

// Aliases are resolved through this table at each use: HKEY_CURRENT_USER, for example, becomes the
// top key HKEY_USERS and then .DEFAULT below it.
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

const Root* findRoot(HKEY handle) {
  for (const Root& r : roots()) {
    if (r.handle == handle) return &r;
  }
  return nullptr;
}

// Keeps the key's id and not a pointer, so a handle may outlive its key; resolve then reports
// ERROR_KEY_DELETED. The access bits are already normalized by openHandle and do not change
// afterwards.
struct OpenKey {
  KeyId id = 0;
  REGSAM access = 0;
};

// The handles this process has open. Guarded by the store's lock.
class OpenKeys {
 public:
  HKEY add(OpenKey key) {
    // The counter only moves forward, so a closed handle's number is not given to a later key. The
    // first handle is 0x10008, the next 0x10010.
    next_ += 8;
    open_.emplace(next_, key);
    return reinterpret_cast<HKEY>(next_);
  }
  const OpenKey* find(HKEY handle) const {
    auto it = open_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == open_.end() ? nullptr : &it->second;
  }
  bool remove(HKEY handle) { return open_.erase(reinterpret_cast<std::uintptr_t>(handle)) > 0; }

 private:
  std::unordered_map<std::uintptr_t, OpenKey> open_;
  std::uintptr_t next_ = 0x10000;
};

// The table is allocated once and not destroyed, so a handle can still be looked up or closed
// while other static objects are being torn down.
OpenKeys& openKeys() {
  static OpenKeys* const keys = new OpenKeys();
  return *keys;
}

// Null and the empty string give the same empty view, so a null value name addresses the default
// value. The view borrows the caller's text and copies nothing.
std::u16string_view view(LPCWSTR text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text, sim::wideLength(text));
}

// False while sim::isHostControl() holds, which lets the host side change protected keys through
// these same calls.
bool enforced() { return !sim::isHostControl(); }

// The key and the rights a handle stands for.
struct Target {
  Key* key = nullptr;
  REGSAM access = 0;
};

// Predefined handles are tried first and carry KEY_ALL_ACCESS; other handles must be in the table
// and carry the rights fixed at opening. The three failures differ: an alias whose target is
// missing gives ERROR_FILE_NOT_FOUND, an unknown handle ERROR_INVALID_HANDLE, and a known handle
// whose key is gone ERROR_KEY_DELETED. Call it under the store's lock, which also guards the
// handle table.
DWORD resolve(Store& store, HKEY handle, Target& out) {
  KeyId id = 0;
  if (const Root* root = findRoot(handle)) {
    id = store.top(root->top);
    std::vector<std::u16string> names;
    sim::registry::splitPath(root->below, names);
    if (id != 0) id = store.find(id, names);
    if (id == 0) return ERROR_FILE_NOT_FOUND;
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
  // The generic, maximum and view bits are removed first, so the stored rights hold only concrete
  // bits that onKey can compare. GENERIC_READ together with a view flag, for example, ends as
  // plain KEY_READ.
  REGSAM access =
      sam & ~(KEY_WOW64_RES | MAXIMUM_ALLOWED | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (sam & GENERIC_READ) access |= KEY_READ;
  if (sam & GENERIC_WRITE) access |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) access |= KEY_EXECUTE;
  if (sam & GENERIC_ALL) access |= KEY_ALL_ACCESS;
  // On a protected key this yields only KEY_READ, so openHandle grants a read-only handle where an
  // explicit request for KEY_ALL_ACCESS is refused.
  if (sam & MAXIMUM_ALLOWED) access |= (isProtected && enforced()) ? KEY_READ : KEY_ALL_ACCESS;
  return access;
}

// Builds the path that faults are matched against. Trailing backslashes are cut, so "Software" and
// "Software\" below the same key give the same path; an empty sub gives the key's own path.
std::string joinPath(const Key& key, std::u16string_view sub) {
  while (!sub.empty() && sub.back() == u'\\') sub.remove_suffix(1);
  return sub.empty() ? key.path : key.path + '\\' + sim::utf16To8(sub);
}

// Runs one registry call under the store's lock; no exception leaves the layer.
template <typename Fn>
LSTATUS guarded(Fn&& fn) noexcept {
  // The lock is held until fn has returned, so keys and values that fn refers to are used only
  // under it. Since the function is noexcept, both handlers are needed to turn exceptions from the
  // store or the work into error codes.
  try {
    Store& store = Store::instance();
    auto lock = store.lock();
    store.refresh();
    return fn(store);
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return ERROR_REGISTRY_IO_FAILED;
  }
}

// One call on the key a handle stands for: the rights it needs (writing also needs a key that is
// not protected), then the faults set for the call, then the work.
template <typename Fn>
LSTATUS onKey(HKEY handle, REGSAM needed, std::string_view call, Fn&& work) {
  // The order decides which error a caller sees: a bad handle, then missing rights, then
  // protection, then an injected fault. A fault is therefore not consulted for a call that would
  // have been refused anyway.
  return guarded([&](Store& store) -> LSTATUS {
    Target t;
    if (const DWORD rc = resolve(store, handle, t)) return rc;
    // All the needed bits must be present, not just one of them; a handle opened with KEY_READ
    // fails here for KEY_SET_VALUE.
    if ((t.access & needed) != needed) return ERROR_ACCESS_DENIED;
    // openHandle has refused write rights on protected keys already, but a predefined handle never
    // went through it, and a key can become protected while a handle with write rights is open.
    if ((needed & kWriteRights) != 0 && enforced() && t.key->isProtected) return ERROR_ACCESS_DENIED;
    if (const DWORD rc = faultFor(call, [&] { return t.key->path; })) return rc;
    return work(store, *t.key);
  });
}

// One call on a key path below a handle's key; the faults are those set for the path.
template <typename Fn>
LSTATUS onPath(HKEY handle, LPCWSTR subKey, std::string_view call, Fn&& work) {
  // The split names live outside the lambda because the work receives only a span over them. A
  // path that cannot be split is refused before the handle is even looked at.
  std::vector<std::u16string> names;
  if (const DWORD rc = sim::registry::splitPath(view(subKey), names)) return rc;
  return guarded([&](Store& store) -> LSTATUS {
    Target base;
    if (const DWORD rc = resolve(store, handle, base)) return rc;
    // Faults are checked before the path is looked up, so one can be set for a key that does not
    // exist. Rights are left to the work, which gets the base handle's access in Target.
    if (const DWORD rc = faultFor(call, [&] { return joinPath(*base.key, view(subKey)); })) return rc;
    return work(store, base, std::span<const std::u16string>(names));
  });
}

// Hands out a handle to the key with the rights asked for, which a protected key does not give
// for writing.
LSTATUS openHandle(Store& store, KeyId id, REGSAM sam, PHKEY result) {
  // The id is looked up again because only the key itself tells whether it is protected. The
  // result is written on success alone; both callers have set it to null beforehand.
  const Key* key = store.key(id);
  if (key == nullptr) return ERROR_KEY_DELETED;
  const REGSAM access = normalizeAccess(sam, key->isProtected);
  if (enforced() && key->isProtected && (access & kWriteRights) != 0) return ERROR_ACCESS_DENIED;
  *result = openKeys().add(OpenKey{id, access});
  return ERROR_SUCCESS;
}

// Splits the 64-bit tick count into halves: 0x100000002 becomes low part 2 and high part 1. The
// cast to unsigned keeps the shift free of sign bits.
FILETIME fileTime(std::int64_t ticks) {
  const auto t = static_cast<std::uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// The bytes are copied into a u16string because a byte span need not be aligned for char16_t. Five
// stored bytes give two UTF-16 units, and the fifth is left out.
std::vector<BYTE> narrowData(std::span<const BYTE> data) {
  std::u16string wide(data.size() / sizeof(char16_t), u'\0');
  if (!wide.empty()) std::memcpy(wide.data(), data.data(), wide.size() * sizeof(char16_t));
  const std::string narrow = sim::utf16To8(wide);
  return std::vector<BYTE>(narrow.begin(), narrow.end());
}

// A name as the wide calls (UTF-16) or the narrow calls (code page) hand it out.
std::u16string_view nameFor(std::u16string_view name, const char16_t*) { return name; }
// The pointer parameter only selects the overload by character type and is not read, so queryInfo
// may pass null. This overload returns a new string, while the wide one returns a view of the
// stored name.
std::string nameFor(std::u16string_view name, const char*) { return sim::utf16To8(name); }

// A value's data as the wide calls or the narrow calls hand it out: the narrow calls give string
// data in the code page; an odd last byte of stored UTF-16 is no character and is dropped.
template <typename Char>
LSTATUS giveValueData(const Value& v, LPBYTE buffer, LPDWORD size) {
  if constexpr (std::is_same_v<Char, char>) {
    // Converting before giveData means the size it checks and reports is that of the narrow text.
    // The temporary vector lives until giveData has copied from it.
    if (sim::registry::isTextType(v.type)) return sim::registry::giveData(narrowData(v.data), buffer, size);
  }
  return sim::registry::giveData(v.data, buffer, size);
}

// The RegEnumKeyEx convention for names: ERROR_MORE_DATA when the name and its terminator do not
// fit the length given; the length without the terminator on success.
template <typename Char>
LSTATUS giveName(std::u16string_view name, Char* buffer, LPDWORD length) {
  const auto text = nameFor(name, buffer);
  // The length counts characters including the terminator on the way in and excluding it on the
  // way out: "Lsa" needs at least 4 and comes back as 3. When the name does not fit, neither the
  // buffer nor the length is changed.
  if (text.size() + 1 > *length) return ERROR_MORE_DATA;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  *length = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// Reports an empty class, since classes are not kept. The terminator is written only if the
// caller's length leaves room for it; the length becomes 0 either way.
template <typename Char>
void giveNoClass(Char* cls, LPDWORD length) {
  if (cls != nullptr && length != nullptr && *length > 0) cls[0] = 0;
  if (length != nullptr) *length = 0;
}

// Lets queryInfo treat its numeric outputs as optional, since a null pointer is skipped.
void give(LPDWORD out, DWORD value) {
  if (out != nullptr) *out = value;
}

}  // namespace

namespace sim::registry {

// A buffer requires a non-null size, which the callers check beforehand. With 6 bytes of data and
// a size of 4, nothing is copied, the size becomes 6 and ERROR_MORE_DATA is returned. Without a
// buffer the call succeeds and reports the 6, and with both pointers null it merely succeeds.
LSTATUS giveData(std::span<const BYTE> data, LPBYTE buffer, LPDWORD size) {
  const auto needed = static_cast<DWORD>(data.size());
  if (buffer != nullptr) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  }
  if (size != nullptr) *size = needed;
  return ERROR_SUCCESS;
}

// Decides which data the narrow calls convert, in both directions. Other types, such as REG_DWORD
// and REG_BINARY, pass through byte for byte.
bool isTextType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

template <typename Char>
LSTATUS queryValue(HKEY hKey, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  // Data without a size is refused here because giveData reads the size whenever it has a buffer.
  if (reserved != nullptr || (data != nullptr && size == nullptr)) return ERROR_INVALID_PARAMETER;
  return onKey(hKey, KEY_QUERY_VALUE, "RegQueryValueExW", [&](Store& store, Key& key) -> LSTATUS {
    const Value* v = store.findValue(key, view(name));
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    // Set before the data is handed out, so the caller learns the type even when the buffer turns
    // out too small.
    if (type != nullptr) *type = v->type;
    return giveValueData<Char>(*v, data, size);
  });
}

template <typename Char>
LSTATUS enumKey(HKEY hKey, DWORD index, Char* name, LPDWORD length, LPDWORD reserved, Char* cls, LPDWORD clsLength,
                PFILETIME lastWrite) {
  if (name == nullptr || length == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
  return onKey(hKey, KEY_ENUMERATE_SUB_KEYS, "RegEnumKeyExW", [&](Store& store, Key& key) -> LSTATUS {
    const std::vector<std::u16string>& names = store.subkeys(key);
    // Callers count the index up from 0 until this error ends the enumeration; an empty key gives
    // it at once.
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    // Copied so that the name does not depend on the store's list during the lookups that follow.
    const std::u16string subkey = names[index];
    if (const LSTATUS rc = giveName(subkey, name, length)) return rc;
    giveNoClass(cls, clsLength);
    if (lastWrite != nullptr) {
      // The time reported is the subkey's and not that of the key being enumerated, so the child
      // is looked up by its single name. If it cannot be found, the time is 0.
      Key* child = store.key(store.find(key.id, std::span(&subkey, 1)));
      *lastWrite = fileTime(child != nullptr ? store.lastWrite(*child) : 0);
    }
    return ERROR_SUCCESS;
  });
}

template <typename Char>
LSTATUS enumValue(HKEY hKey, DWORD index, Char* name, LPDWORD length, LPDWORD reserved, LPDWORD type, LPBYTE data,
                  LPDWORD size) {
  // The name buffer and its length are required, while type and data are optional. As in
  // queryValue, a data buffer must come with its size.
  if (name == nullptr || length == nullptr || reserved != nullptr || (data != nullptr && size == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  return onKey(hKey, KEY_QUERY_VALUE, "RegEnumValueW", [&](Store& store, Key& key) -> LSTATUS {
    const std::vector<Value>& values = store.values(key);
    if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = values[index];
    // The name goes first, and a name that does not fit ends the call before type and data are
    // touched. If only the data does not fit, name and length are already written, so a retry must
    // set the length to the buffer's capacity again.
    if (const LSTATUS rc = giveName(v.name, name, length)) return rc;
    if (type != nullptr) *type = v.type;
    return giveValueData<Char>(v, data, size);
  });
}

template <typename Char>
LSTATUS queryInfo(HKEY hKey, Char* cls, LPDWORD clsLength, LPDWORD reserved, LPDWORD subKeys, LPDWORD maxSubKeyLength,
                  LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                  LPDWORD securityDescriptorLength, PFILETIME lastWrite) {
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  // Measures a name as the chosen width would hand it out. "é" counts 1 for the wide call and 2
  // for the narrow one, whose text is UTF-8. Terminators are not counted, so a caller must add one
  // when sizing a name buffer.
  auto length = [](std::u16string_view name) {
    return static_cast<DWORD>(nameFor(name, static_cast<Char*>(nullptr)).size());
  };
  return onKey(hKey, KEY_QUERY_VALUE, "RegQueryInfoKeyW", [&](Store& store, Key& key) -> LSTATUS {
    DWORD maxSubKey = 0;
    for (const std::u16string& name : store.subkeys(key)) maxSubKey = std::max(maxSubKey, length(name));
    DWORD maxName = 0;
    DWORD maxData = 0;
    for (const Value& v : store.values(key)) {
      maxName = std::max(maxName, length(v.name));
      DWORD size = 0;
      // With no buffer this only reports the size, after conversion for narrow text, so the
      // maximum is large enough for a later read at the same width.
      giveValueData<Char>(v, nullptr, &size);
      maxData = std::max(maxData, size);
    }
    giveNoClass(cls, clsLength);
    give(subKeys, static_cast<DWORD>(store.subkeys(key).size()));
    give(maxSubKeyLength, maxSubKey);
    give(maxClassLength, 0);
    give(values, static_cast<DWORD>(store.values(key).size()));
    give(maxValueNameLength, maxName);
    give(maxValueLength, maxData);
    give(securityDescriptorLength, 0);
    if (lastWrite != nullptr) *lastWrite = fileTime(store.lastWrite(key));
    return ERROR_SUCCESS;
  });
}

// The templates are defined only in this source file, so the narrow calls need these
// instantiations to link. The wide versions are instantiated by the calls below.
template LSTATUS queryValue<char>(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
template LSTATUS enumKey<char>(HKEY, DWORD, char*, LPDWORD, LPDWORD, char*, LPDWORD, PFILETIME);
template LSTATUS enumValue<char>(HKEY, DWORD, char*, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
template LSTATUS queryInfo<char>(HKEY, char*, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD,
                                 LPDWORD, PFILETIME);

}  // namespace sim::registry

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  (void)ulOptions;
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  return onPath(hKey, lpSubKey, "RegOpenKeyExW", [&](Store& store, const Target& base, auto names) -> LSTATUS {
    // No particular right on the base handle is needed to open below it; the rights asked for are
    // judged against the key that is opened.
    const KeyId id = store.find(base.key->id, names);
    if (id == 0) return ERROR_FILE_NOT_FOUND;
    return openHandle(store, id, samDesired, phkResult);
  });
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition) {
  // Classes, volatility and security attributes are accepted and not kept.
  (void)lpClass;
  (void)dwOptions;
  (void)lpSecurityAttributes;
  if (phkResult == nullptr || lpSubKey == nullptr || Reserved != 0) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  return onPath(hKey, lpSubKey, "RegCreateKeyExW", [&](Store& store, const Target& base, auto names) -> LSTATUS {
    KeyId id = store.find(base.key->id, names);
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    if (id == 0) {
      // Only real creation needs this right. If the path already exists, a base handle without
      // KEY_CREATE_SUB_KEY still opens it.
      if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
      Store::Created created;
      if (const DWORD rc = store.create(base.key->id, names, enforced(), created)) return rc;
      id = created.id;
      if (created.created) disposition = REG_CREATED_NEW_KEY;
    }
    // The new or existing key goes through the same access check as an open. The disposition is
    // written only after the handle has been given out.
    if (const LSTATUS rc = openHandle(store, id, samDesired, phkResult)) return rc;
    if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  // The width is named explicitly because no argument has the Char type; the enumeration and info
  // calls let the compiler deduce it from their name or class pointer.
  return sim::registry::queryValue<char16_t>(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  const std::u16string_view name = view(lpValueName);
  // Null data is accepted only with size 0, which stores an empty value. The name limit is counted
  // in UTF-16 units.
  if (Reserved != 0 || (lpData == nullptr && cbData != 0) || name.size() > REG_MAX_VALUE_NAME_LENGTH) {
    return ERROR_INVALID_PARAMETER;
  }
  // Filled in under the lock and used after its release. It stays empty if the write fails or
  // logFileWritten names no file.
  std::string logFile;
  const LSTATUS rc = onKey(hKey, KEY_SET_VALUE, "RegSetValueExW", [&](Store& store, Key& key) -> LSTATUS {
    const DWORD written =
        store.setValue(key.id, name, dwType, std::span<const BYTE>(lpData, lpData == nullptr ? 0 : cbData));
    if (written == ERROR_SUCCESS) logFile = sim::logFileWritten(store, key, name);
    return written;
  });
  if (logFile.empty()) return rc;
  // Outside the store's lock: expanding the path reads the environment. The value stands written
  // whatever happens to the file; a log left without one fails a reader's check, as on Windows.
  try {
    sim::touchLogFile(logFile);
  } catch (const std::exception&) {
  }
  return rc;
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  return sim::registry::enumKey(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime);
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return sim::registry::enumValue(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
  return sim::registry::queryInfo(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen,
                                  lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor,
                                  lpftLastWriteTime);
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  // Needs the same right as writing a value, so onKey also refuses it on a protected key.
  return onKey(hKey, KEY_SET_VALUE, "RegDeleteValueW",
               [&](Store& store, Key& key) -> LSTATUS { return store.deleteValue(key.id, view(lpValueName)); });
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved) {
  (void)samDesired;  // one 64-bit view
  if (lpSubKey == nullptr || Reserved != 0) return ERROR_INVALID_PARAMETER;
  return onPath(hKey, lpSubKey, "RegDeleteKeyExW", [&](Store& store, const Target& base, auto names) -> LSTATUS {
    const KeyId id = store.find(base.key->id, names);
    if (id == 0) return ERROR_FILE_NOT_FOUND;
    // The store receives the enforcement flag and returns the result of the deletion itself.
    return store.deleteKey(id, enforced());
  });
}

// Shares the path of the Ex call, including its faults: one set for "RegDeleteKeyExW" applies here
// too.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return RegDeleteKeyExW(hKey, lpSubKey, 0, 0); }

// Has two cases. Without a subkey the handle's own key is emptied and stays, hence the false
// passed to deleteTree; with a subkey that key is looked up and removed together with its
// contents.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  return onPath(hKey, lpSubKey, "RegDeleteTreeW", [&](Store& store, const Target& base, auto names) -> LSTATUS {
    if (names.empty()) {
      // Emptying the key itself works on the handle's own rights.
      const REGSAM needed = DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;
      if ((base.access & needed) != needed) return ERROR_ACCESS_DENIED;
      return store.deleteTree(base.key->id, false, enforced());
    }
    const KeyId id = store.find(base.key->id, names);
    if (id == 0) return ERROR_FILE_NOT_FOUND;
    return store.deleteTree(id, true, enforced());
  });
}

LSTATUS RegCloseKey(HKEY hKey) {
  // Closing a predefined key succeeds without effect, so it can be used again afterwards.
  if (findRoot(hKey) != nullptr) return ERROR_SUCCESS;
  // The key is not resolved, so a handle whose key was deleted can still be closed. Closing the
  // same handle twice gives ERROR_INVALID_HANDLE the second time.
  return guarded([&](Store&) -> LSTATUS { return openKeys().remove(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; });
}

LSTATUS RegFlushKey(HKEY hKey) {
  // Every change is committed when its call returns; there is nothing left to write.
  return guarded([&](Store& store) -> LSTATUS {
    Target t;
    // The call still reports whether the handle is good and its key still exists.
    return resolve(store, hKey, t);
  });
}

namespace sim {

// Accepts long and short root names in either case: "hklm\Software\" gives HKEY_LOCAL_MACHINE and
// "Software". The subkey keeps its spelling and is not checked for existence; an unknown root
// gives nullopt.
std::optional<RegistryPath> parseRegistryPath(std::string_view path) {
  const std::size_t split = path.find('\\');
  const std::string_view rootName = path.substr(0, split);
  auto same = [](std::string_view a, std::string_view b) {
    // toupper is defined only for values of unsigned char, so bytes above 127 must be cast first.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
  };
  for (const Root& r : roots()) {
    if (same(rootName, r.name) || same(rootName, r.shortName)) {
      // Without a backslash split is npos, and npos + 1 wraps to 0, which would return the root
      // name itself as the subkey.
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

// Replaces an alias by its real place, so that two spellings of one key compare alike:
// HKEY_CURRENT_USER with "Software" becomes "HKEY_USERS\.DEFAULT\Software". A root that is not
// predefined gives an empty string.
std::string canonicalRegistryPath(const RegistryPath& path) {
  const Root* r = findRoot(path.root);
  if (r == nullptr) return {};
  std::string out = utf16To8(r->top);
  if (!r->below.empty()) out += '\\' + utf16To8(r->below);
  if (!path.subKey.empty()) out += '\\' + path.subKey;
  return out;
}

// An empty result stands for failure of whatever kind, be it a bad handle, a deleted key or an
// exception caught in guarded.
std::string registryKeyPath(HKEY key) {
  std::string path;
  guarded([&](Store& store) -> LSTATUS {
    Target t;
    if (resolve(store, key, t) == ERROR_SUCCESS) path = t.key->path;
    return ERROR_SUCCESS;
  });
  return path;
}

LSTATUS protectRegistryKey(HKEY key, bool on) {
  return guarded([&](Store& store) -> LSTATUS {
    Target t;
    if (const DWORD rc = resolve(store, key, t)) return rc;
    return store.setProtected(t.key->id, on);
  });
}

// own is the flag set on this key, while effective is the one that openHandle and onKey act on.
// Neither output is written when the handle does not resolve.
LSTATUS registryKeyProtection(HKEY key, bool& own, bool& effective) {
  return guarded([&](Store& store) -> LSTATUS {
    Target t;
    if (const DWORD rc = resolve(store, key, t)) return rc;
    own = t.key->ownProtected;
    effective = t.key->isProtected;
    return ERROR_SUCCESS;
  });
}

LSTATUS registryKeyIdentity(HKEY key, std::int64_t& id, bool& readOnly) {
  return guarded([&](Store& store) -> LSTATUS {
    Target t;
    if (const DWORD rc = resolve(store, key, t)) return rc;
    id = t.key->id;
    // Describes what the current caller may do: a protected key is not read-only under host
    // control. The id, in contrast, is the same for different handles to one key.
    readOnly = t.key->isProtected && enforced();
    return ERROR_SUCCESS;
  });
}

}  // namespace sim

}  // namespace win
