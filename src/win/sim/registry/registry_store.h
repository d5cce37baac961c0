// win/sim/registry/: the simulated registry: its store, seed keys and the wide and narrow registry
// calls. It may use host/ and the event-log seed of eventlog/.
//
// The simulated registry's keys and values: kept in the host database (tables reg_keys and
// reg_values), read through a per-process cache that is dropped whenever another process has
// changed the registry (the facility's generation number) and kept up to date by this process's
// own writes. Knows nothing of handles, access rights or buffers: registry.cpp adds those.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "win/types.h"

namespace win::sim {

class HostDb;

namespace registry {

using KeyId = std::int64_t;

struct Value {
  std::u16string name;
  std::u16string folded;
  DWORD type = 0;
  std::vector<BYTE> data;
  std::int64_t lastWrite = 0;  // FILETIME ticks
};

struct Key {
  KeyId id = 0;
  KeyId parent = 0;  // 0 for the two top keys HKEY_LOCAL_MACHINE and HKEY_USERS
  std::u16string name;
  std::string path;  // the full path, UTF-8: "HKEY_LOCAL_MACHINE\SOFTWARE\..."
  bool ownProtected = false;
  bool isProtected = false;                  // this key or one above it is read-only to the agent
  std::int64_t ownLastWrite = 0;             // FILETIME ticks of the last change of subkeys or deletion of a value
  std::optional<std::vector<Value>> values;  // in the order they were first set; loaded on demand
  std::optional<std::vector<std::u16string>> subkeys;  // in name order; loaded on demand
  std::unordered_map<std::u16string, KeyId> children;  // folded name -> id, 0 when known missing
};

// The facility's name in the host database.
extern const char* const kFacility;

// Writes a value (binds: key, name, folded name, type, data, last write), keeping the place and
// the first spelling of a value written again.
extern const char* const kUpsertValue;

// Splits a key path at "\" into its names. A trailing "\" is allowed; a leading one or an empty
// name in the middle gives ERROR_BAD_PATHNAME, a name longer than 255 characters
// ERROR_INVALID_PARAMETER.
DWORD splitPath(std::u16string_view path, std::vector<std::u16string>& names);

std::int64_t fileTimeNow();

class Store {
 public:
  static Store& instance();

  // Every operation holds this lock throughout and calls refresh() first.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
  void refresh();

  // The top key of that name ("HKEY_LOCAL_MACHINE" or "HKEY_USERS").
  KeyId top(std::u16string_view name);
  // The key, or nullptr when it no longer exists.
  Key* key(KeyId id);
  // The key reached from base through the names, or 0 when one of them is missing.
  KeyId find(KeyId base, std::span<const std::u16string> names);

  const std::vector<Value>& values(Key& key);
  const Value* findValue(Key& key, std::u16string_view name);
  const std::vector<std::u16string>& subkeys(Key& key);
  // The last time the key or one of its values changed.
  std::int64_t lastWrite(Key& key);

  struct Created {
    KeyId id = 0;
    bool created = false;
  };
  // Creates what is missing of the path below base. With enforce, nothing may be created below a
  // protected key (ERROR_ACCESS_DENIED).
  DWORD create(KeyId base, std::span<const std::u16string> names, bool enforce, Created& out);
  DWORD setValue(KeyId id, std::u16string_view name, DWORD type, std::span<const BYTE> data);
  DWORD deleteValue(KeyId id, std::u16string_view name);
  // Deletes a key without subkeys (ERROR_ACCESS_DENIED while it has some, or for a top key).
  DWORD deleteKey(KeyId id, bool enforce);
  // Deletes everything below the key, and with includeSelf the key itself.
  DWORD deleteTree(KeyId id, bool includeSelf, bool enforce);
  DWORD setProtected(KeyId id, bool on);

 private:
  explicit Store(HostDb& db);
  Key* load(KeyId id);
  void clear();
  // After this process committed a change: keeps the cache when nobody else wrote meanwhile.
  bool keepCacheAfter(std::uint64_t generation);
  void clearAfter(std::uint64_t generation);
  void touch(KeyId id, std::int64_t now);

  HostDb& db_;
  std::mutex mutex_;
  std::uint64_t seen_ = 0;
  std::unordered_map<KeyId, Key> keys_;
  std::unordered_map<std::u16string, KeyId> tops_;
};

}  // namespace registry
}  // namespace win::sim
