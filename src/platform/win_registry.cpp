/*
 * Reads, writes, lists and deletes registry keys and values below one root and path. Some methods
 * start from that stored location and open it themselves; the others work on a key handle the
 * caller already holds, typically one that an open or create method returned. Narrow names go to
 * the code-page calls and wide names to the UTF-16 calls, with shared templates doing the reading
 * and listing for both. System failures come back as false or an empty handle, and a failed text
 * read also clears its output.
 */
#include "platform/win_registry.h"

#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "win/code_page.h"
#include "win/error.h"

namespace Velun {

using namespace win;

namespace {

// Counted in characters with the terminating NUL, so names of up to 254 characters fit.
constexpr DWORD kSubKeyNameBuffer = 255;
constexpr DWORD kNarrowValueNameBuffer = 2048;
constexpr DWORD kWideValueNameBuffer = 255;
// In bytes, 1 MiB. It limits the string reads; readRaw has no such limit.
constexpr DWORD kLargestText = 1048576;
// Paths built while deleting a tree must stay shorter than this.
constexpr std::size_t kDeletePathBuffer = 520;
constexpr DWORD kDeleteChildNameBuffer = 260;

struct RootName {
  HKEY root;
  const char* name;
};

// Searched in both directions, by handle and by name, so an entry added here works for both.
const std::array<RootName, 5>& rootNames() {
  static const std::array<RootName, 5> table{{
      {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
      {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
      {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
      {HKEY_USERS, "HKEY_USERS"},
      {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
  }};
  return table;
}

// Lists names by index until the registry says there are no more; any other answer (a name
// longer than the buffer, a key changed meanwhile) ends the listing as a failure.
template <typename Char, typename EnumFn>
bool listNames(std::vector<std::basic_string<Char>>& names, DWORD bufferSize, EnumFn&& enumAt) {
  names.clear();
  std::vector<Char> buffer(bufferSize);
  for (DWORD index = 0;; ++index) {
    // Set again in each round, because the call replaces the buffer size with the length of the
    // name it found.
    DWORD length = bufferSize;
    const LSTATUS rc = enumAt(index, buffer.data(), &length);
    if (rc == ERROR_NO_MORE_ITEMS) return true;
    if (rc != ERROR_SUCCESS) return false;
    // Copies up to the NUL that the call wrote. If a later index fails, the names gathered so far
    // stay in the list although the result is false.
    names.emplace_back(buffer.data());
  }
}

// Clears the output so that a failed read cannot leave older text behind, and returns false so
// that callers can fail in one statement.
template <typename Text>
bool fail(Text& text) {
  text.clear();
  return false;
}

// The narrow names go to the code-page calls, the wide names to the wide calls.
LSTATUS query(HKEY key, const std::string& name, DWORD* type, void* data, DWORD* size) {
  // Null data asks for the size alone; when size is null too, the call tells just the type or
  // whether the value exists.
  return RegQueryValueExA(key, name.c_str(), nullptr, type, static_cast<LPBYTE>(data), size);
}

LSTATUS query(HKEY key, const std::u16string& name, DWORD* type, void* data, DWORD* size) {
  return RegQueryValueExW(key, name.c_str(), nullptr, type, static_cast<LPBYTE>(data), size);
}

// Bytes as UTF-16 units, an odd last byte dropped.
std::u16string toUnits(const std::string& bytes) {
  // Five bytes give two units.
  std::u16string units(bytes.size() / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), bytes.data(), units.size() * sizeof(char16_t));
  return units;
}

// value is written only after result, type and size have all been checked, so a failed read leaves
// the caller's number as it was.
template <typename Name, typename Number>
bool readNumber(HKEY key, const Name& name, DWORD wantedType, Number& value) {
  DWORD type = REG_NONE;
  Number data = 0;
  DWORD size = sizeof(data);
  // A number of any other size is no number of its type: its bytes would be read as one.
  if (query(key, name, &type, &data, &size) != ERROR_SUCCESS || type != wantedType || size != sizeof(data)) {
    return false;
  }
  value = data;
  return true;
}

// The stored bytes of any value; an empty value reads as no bytes.
template <typename Name>
bool readRaw(HKEY key, const Name& name, std::string& bytes) {
  DWORD size = 0;
  if (query(key, name, nullptr, nullptr, &size) != ERROR_SUCCESS) return false;
  if (size == 0) {
    bytes.clear();
    return true;
  }
  std::string data(size, '\0');
  // The value may change between the two calls: if it has grown, the buffer is too small and the
  // read fails; if it has shrunk, the resize below cuts the rest off.
  if (query(key, name, nullptr, data.data(), &size) != ERROR_SUCCESS || size == 0) return false;
  data.resize(std::min<std::size_t>(size, data.size()));
  bytes = std::move(data);
  return true;
}

// The string reads: the size first (none reads as empty, above the limit as a failure), then the
// data into a zeroed buffer of whole UTF-16 units.
enum class Read { failed, empty, data };

template <typename Name>
Read readText(HKEY key, const Name& name, DWORD& type, std::string& data) {
  DWORD size = 0;
  if (query(key, name, &type, nullptr, &size) != ERROR_SUCCESS) return Read::failed;
  if (size == 0) return Read::empty;
  if (size > kLargestText) return Read::failed;
  // An odd size is rounded up, 5 bytes to 6, so that toUnits does not drop the last byte. The text
  // is not cut to the size of the second read; callers deal with the trailing zeros.
  data.assign(size + size % 2, '\0');
  if (query(key, name, &type, data.data(), &size) != ERROR_SUCCESS) return Read::failed;
  return Read::data;
}

}  // namespace

// The first call measures, the second converts. The length is passed explicitly, so no NUL is
// added and those inside the text survive. Empty text is answered early because the call rejects
// length 0; text too long for an int also gives an empty result.
std::u16string utf8ToWide(const std::string& text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int length = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (needed <= 0) return {};
  std::u16string wide(static_cast<std::size_t>(needed), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), needed);
  return wide;
}

// The reverse of utf8ToWide with the same limits. The last two arguments must be null for UTF-8.
std::string wideToUtf8(const std::u16string& text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int length = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), needed, nullptr, nullptr);
  return narrow;
}

// Opens nothing: each operation opens the key when it needs it. The path is taken as UTF-8 by the
// open methods.
WinRegistry::WinRegistry(HKEY root, std::string path) : root_(root), path_(std::move(path)) {}

std::string WinRegistry::rootKeyName(HKEY root) {
  for (const RootName& r : rootNames()) {
    if (r.root == root) return r.name;
  }
  return "HKEY_LOCAL_MACHINE";
}

// The full name must match exactly. A short form such as "HKCU" is not in the table and gives
// HKEY_LOCAL_MACHINE, like any other unknown name.
HKEY WinRegistry::rootKeyFromName(const std::string& name) {
  for (const RootName& r : rootNames()) {
    if (name == r.name) return r.root;
  }
  return HKEY_LOCAL_MACHINE;
}

// Asks for write rights as well, so opening fails on a key that the account may only read;
// openReadOnly is for that case.
REGSAM WinRegistry::openAccess() const { return KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE | options_; }

// The result is empty on failure, so callers must test it. With create set, the second call also
// makes missing keys along the path.
WinRegistry::KeyHandle WinRegistry::open(bool create) const {
  const std::u16string path = utf8ToWide(path_);
  KeyHandle key;
  if (RegOpenKeyExW(root_, path.c_str(), 0, openAccess(), key.put()) == ERROR_SUCCESS) return key;
  if (create) {
    RegCreateKeyExW(root_, path.c_str(), 0, nullptr, options_, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
  }
  return key;
}

WinRegistry::KeyHandle WinRegistry::openReadOnly() const {
  const std::u16string path = utf8ToWide(path_);
  KeyHandle key;
  RegOpenKeyExW(root_, path.c_str(), 0, KEY_READ | options_, key.put());
  return key;
}

bool WinRegistry::keyExists(const std::string& subKey) const {
  // Existence needs no right to change the key: keys that are read-only to the agent exist too.
  const KeyHandle own = openReadOnly();
  // Without the object's own key, nothing below it can exist either.
  if (!own) return false;
  if (subKey.empty()) return true;
  return subKeyExists(own.get(), subKey);
}

// An existing key counts as success, since the create call opens it. For a subkey, the object's
// own key is created first if it is missing.
bool WinRegistry::createKey(const std::string& subKey) const {
  if (subKey.empty()) {
    const std::u16string path = utf8ToWide(path_);
    KeyHandle key;
    return RegCreateKeyExW(root_, path.c_str(), 0, nullptr, options_, KEY_ALL_ACCESS, nullptr, key.put(), nullptr) ==
           ERROR_SUCCESS;
  }
  const KeyHandle own = open(true);
  return own && createSubKey(own.get(), subKey);
}

// With no subkey named, the object's own key goes with everything below it. Otherwise the own key
// is opened without creating it, and the answer is false when it cannot be opened.
bool WinRegistry::deleteKey(const std::string& subKey) const {
  if (subKey.empty()) return deleteTree(root_, path_);
  const KeyHandle own = open(false);
  return own && deleteTree(own.get(), subKey);
}

// A key that exists but may not be read also answers false.
bool WinRegistry::subKeyExists(HKEY key, const std::string& name) const {
  KeyHandle sub;
  return RegOpenKeyExA(key, name.c_str(), 0, KEY_READ | options_, sub.put()) == ERROR_SUCCESS;
}

bool WinRegistry::valueExists(HKEY key, const std::string& name) const {
  return query(key, name, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// The optional error code lets a caller tell a missing key from one it may not open; the empty
// handle alone does not say.
WinRegistry::KeyHandle WinRegistry::openSubKey(HKEY key, const std::string& name, LSTATUS* error) const {
  KeyHandle sub;
  const LSTATUS rc = RegOpenKeyExA(key, name.c_str(), 0, openAccess(), sub.put());
  if (error != nullptr) *error = rc;
  return sub;
}

WinRegistry::KeyHandle WinRegistry::openSubKeyW(HKEY key, const std::u16string& name) const {
  KeyHandle sub;
  RegOpenKeyExW(key, name.c_str(), 0, openAccess(), sub.put());
  return sub;
}

// Opens the subkey if it is already there; in both cases the handle asks for full access.
WinRegistry::KeyHandle WinRegistry::createSubKey(HKEY key, const std::string& name) const {
  KeyHandle sub;
  RegCreateKeyExA(key, name.c_str(), 0, nullptr, options_, KEY_ALL_ACCESS, nullptr, sub.put(), nullptr);
  return sub;
}

WinRegistry::KeyHandle WinRegistry::createSubKeyW(HKEY key, const std::u16string& name) const {
  KeyHandle sub;
  RegCreateKeyExW(key, name.c_str(), 0, nullptr, options_, KEY_ALL_ACCESS, nullptr, sub.put(), nullptr);
  return sub;
}

bool WinRegistry::getSubKeyNames(HKEY key, std::vector<std::string>& names) const {
  return listNames(names, kSubKeyNameBuffer, [key](DWORD i, char* name, DWORD* length) {
    return RegEnumKeyExA(key, i, name, length, nullptr, nullptr, nullptr, nullptr);
  });
}

bool WinRegistry::getSubKeyNamesW(HKEY key, std::vector<std::u16string>& names) const {
  return listNames(names, kSubKeyNameBuffer, [key](DWORD i, char16_t* name, DWORD* length) {
    return RegEnumKeyExW(key, i, name, length, nullptr, nullptr, nullptr, nullptr);
  });
}

bool WinRegistry::getValueNames(HKEY key, std::vector<std::string>& names) const {
  return listNames(names, kNarrowValueNameBuffer, [key](DWORD i, char* name, DWORD* length) {
    return RegEnumValueA(key, i, name, length, nullptr, nullptr, nullptr, nullptr);
  });
}

bool WinRegistry::getValueNamesW(HKEY key, std::vector<std::u16string>& names) const {
  return listNames(names, kWideValueNameBuffer, [key](DWORD i, char16_t* name, DWORD* length) {
    return RegEnumValueW(key, i, name, length, nullptr, nullptr, nullptr, nullptr);
  });
}

// Accepts REG_SZ alone, unlike getStringW. A value without data reads as empty text and succeeds
// whatever its type is.
bool WinRegistry::getString(HKEY key, const std::string& name, std::string& text) const {
  DWORD type = REG_NONE;
  std::string data;
  const Read read = readText(key, name, type, data);
  if (read == Read::empty) {
    text.clear();
    return true;
  }
  if (read == Read::failed || type != REG_SZ) return fail(text);
  // Cuts at the first NUL: "ab" stored with two NULs gives "ab". Without a NUL, find gives npos
  // and the whole text is kept.
  text = data.substr(0, data.find('\0'));
  return true;
}

bool WinRegistry::getStringW(HKEY key, const std::u16string& name, std::u16string& text) const {
  DWORD type = REG_NONE;
  std::string data;
  const Read read = readText(key, name, type, data);
  if (read == Read::empty) {
    text.clear();
    return true;
  }
  // A REG_EXPAND_SZ text is returned as stored, with its %NAME% parts not replaced.
  if (read == Read::failed || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)) return fail(text);
  std::u16string units = toUnits(data);
  if (type == REG_MULTI_SZ) {
    // The strings, each with its NUL; the list's own end goes. A list stored without its final
    // NULs keeps every character of its last string.
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    // Stored as a, NUL, b, NUL, NUL, the list is cut to a, NUL, b and gets one NUL back. A list of
    // nothing but NULs stays empty.
    if (!units.empty()) units.push_back(u'\0');
    text = std::move(units);
  } else {
    text = units.substr(0, units.find(u'\0'));
  }
  return true;
}

// Looks up the type first, then picks the reader: texts as they are, numbers in decimal, so a
// REG_DWORD of 16 gives "16".
bool WinRegistry::getValueTextW(HKEY key, const std::u16string& name, std::u16string& text) const {
  DWORD type = REG_NONE;
  if (query(key, name, &type, nullptr, nullptr) != ERROR_SUCCESS) return fail(text);
  bool read = false;
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    read = getStringW(key, name, text);
  } else if (type == REG_DWORD) {
    DWORD value = 0;
    read = getDwordW(key, name, value);
    if (read) text = utf8ToWide(std::to_string(value));
  } else if (type == REG_QWORD) {
    read = getQwordTextW(key, name, text);
  }
  if (read) return true;
  // Reached by all other types and by typed reads that failed. A REG_DWORD stored with two bytes,
  // for example, comes back as one UTF-16 unit.
  return getRawW(key, name, text) || fail(text);
}

bool WinRegistry::getDword(HKEY key, const std::string& name, DWORD& value) const {
  return readNumber(key, name, REG_DWORD, value);
}

bool WinRegistry::getDwordW(HKEY key, const std::u16string& name, DWORD& value) const {
  return readNumber(key, name, REG_DWORD, value);
}

bool WinRegistry::getQwordTextW(HKEY key, const std::u16string& name, std::u16string& text) const {
  QWORD value = 0;
  if (!readNumber(key, name, REG_QWORD, value)) return fail(text);
  text = utf8ToWide(std::to_string(value));
  return true;
}

bool WinRegistry::getRaw(HKEY key, const std::string& name, std::string& bytes) const {
  return readRaw(key, name, bytes) || fail(bytes);
}

// Pairs the stored bytes into units without looking at the type; three bytes give one unit.
bool WinRegistry::getRawW(HKEY key, const std::u16string& name, std::u16string& units) const {
  std::string bytes;
  if (!readRaw(key, name, bytes)) return fail(units);
  units = toUnits(bytes);
  return true;
}

bool WinRegistry::setString(HKEY key, const std::string& name, const std::string& text) const {
  // The registry wants the size with the NUL: "abc" is stored as 4 bytes. Text after an embedded
  // NUL is not written.
  const auto size = static_cast<DWORD>(std::strlen(text.c_str()) + 1);
  return RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), size) ==
         ERROR_SUCCESS;
}

bool WinRegistry::setDword(HKEY key, const std::string& name, DWORD value) const {
  return RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) ==
         ERROR_SUCCESS;
}

bool WinRegistry::setDwordW(HKEY key, const std::u16string& name, DWORD value) const {
  return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) ==
         ERROR_SUCCESS;
}

// A value that is not there gives false, whereas deleteTree treats a missing key as deleted.
bool WinRegistry::deleteValue(HKEY key, const std::string& name) const {
  return RegDeleteValueA(key, name.c_str()) == ERROR_SUCCESS;
}

bool WinRegistry::deleteTree(HKEY parent, const std::string& subPath) const {
  // An empty path would name the parent itself: everything below a root would go.
  if (subPath.empty() || subPath.size() >= kDeletePathBuffer) return false;
  // A copy, because the recursion lengthens and shortens the path in place.
  std::string path = subPath;
  return deleteTreeStep(parent, path);
}

// The delete call refuses a key that has subkeys, so the step tries it, removes the children, and
// tries again. For A with the child B the path grows to A\B, which is deleted, and is then cut
// back to A. All levels share the one string, and each names its key from the same parent.
bool WinRegistry::deleteTreeStep(HKEY parent, std::string& path) const {
  if (RegDeleteKeyExA(parent, path.c_str(), options_, 0) == ERROR_SUCCESS) return true;
  KeyHandle key;
  const LSTATUS rc = RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ | options_, key.put());
  // A key that is already gone counts as deleted; other errors, such as a denied access, are
  // failures.
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND;
  // Taken before the separator is added, so the final delete gets the path as it came in.
  const std::size_t ownLength = path.size();
  if (path.back() != '\\') path += '\\';
  const std::size_t childStart = path.size();
  std::array<char, kDeleteChildNameBuffer> name{};
  for (;;) {
    DWORD length = kDeleteChildNameBuffer;
    // The index stays 0 because deleting a child moves the next one to the front. This needs the
    // loop to stop at a child that cannot be deleted; otherwise it would meet the same child
    // forever.
    if (RegEnumKeyExA(key.get(), 0, name.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (childStart + length >= kDeletePathBuffer) break;
    // Drops the previous child's name before the next one is appended.
    path.resize(childStart);
    path.append(name.data(), length);
    if (!deleteTreeStep(parent, path)) break;
  }
  path.resize(ownLength);
  // Closed before the delete, because a key with open handles is merely marked and disappears when
  // the last one closes.
  key.reset();
  // The loop's exits need no result of their own: if a child is left, this call fails and the
  // failure passes up through every level. Children already removed stay removed.
  return RegDeleteKeyExA(parent, path.c_str(), options_, 0) == ERROR_SUCCESS;
}

}  // namespace Velun
