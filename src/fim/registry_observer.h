// The walk of the registry below one key for the registry integrity scans: the key's values, then
// (when asked) its subkeys depth first, filtered by key path and value name, each value handed to
// a recorder with its type and its data as text.
//
// Keys are opened for reading only, and the starting key is never created: a missing starting
// key is reported as such. Name and data buffers are sized from the key's own information and
// grow when the registry answers ERROR_MORE_DATA (a value may change while it is read).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/regex_fwd.hpp>

#include "platform/win_registry.h"

namespace Velun {

// One value as the walk hands it over.
struct RegistryValue {
  // The value type as the scans code it: 1 REG_DWORD, 2 REG_SZ, 3 REG_QWORD, 4 REG_BINARY,
  // 5 REG_MULTI_SZ, 6 REG_EXPAND_SZ, 0 any other type.
  std::uint32_t type = 0;
  // Root key name, "\", the key path with a trailing "\" (none for the root key itself), name.
  std::u16string path;
  // How many code units at the end of `path` are the value's name. A name may hold "\" (a key's
  // name cannot), so the path alone does not tell a value of this key from one of a subkey.
  std::size_t nameLength = 0;
  // The data as text (WinRegistry::getValueTextW): strings as stored, REG_DWORD and REG_QWORD in
  // decimal, the bytes of any other value as UTF-16 units.
  std::u16string data;
  // The last byte of a value whose bytes are its text and whose byte count is odd: the text has
  // no unit for it.
  std::optional<unsigned char> oddByte;

  std::u16string_view name() const { return std::u16string_view(path).substr(path.size() - nameLength); }
};

// The scans' code of a registry type number.
std::uint32_t registryTypeCode(win::DWORD registryType);

class RegistryPathRecorder {
 public:
  virtual ~RegistryPathRecorder();
  // False stops the walk.
  virtual bool record(const RegistryValue& value) = 0;
};

// Which subkeys are walked and which values recorded: whole-text matches, case-sensitive, of
// UTF-8 text. An empty exclusions text excludes nothing.
class RegistryFilter {
 public:
  // boost::regex_error when a pattern does not compile.
  RegistryFilter(const std::string& keyPattern, const std::string& inclusions, const std::string& exclusions);
  ~RegistryFilter();
  // The key path below the root key.
  bool acceptKey(const std::string& relativePath) const;
  bool acceptValue(const std::string& name) const;

 private:
  std::unique_ptr<boost::regex> key_;
  std::unique_ptr<boost::regex> inclusions_;
  std::unique_ptr<boost::regex> exclusions_;
};

class WinRegistryObserver : public WinRegistry {
 public:
  enum class Result { COMPLETE, STOPPED, START_KEY_UNAVAILABLE, FAILED };

  WinRegistryObserver(win::HKEY rootKey, std::string keyPath, std::shared_ptr<RegistryFilter> filter, bool recursive);
  ~WinRegistryObserver() override;

  // Walks from the starting key. COMPLETE when every value was seen; STOPPED when the running
  // flag was cleared or the recorder refused; START_KEY_UNAVAILABLE when the starting key could
  // not be opened; FAILED when a key could not be read to its end (`error` then names the key
  // and the Windows error).
  Result scan(RegistryPathRecorder& recorder, std::string& error);

  void setRunning(bool running) { running_.store(running); }
  bool isRunning() const { return running_.load(); }
  const std::string& getKeyPath() const { return keyPath_; }

 private:
  Result walk(win::HKEY key, const std::u16string& base, const std::string& relative, RegistryPathRecorder& recorder,
              std::string& error);

  std::atomic<bool> running_{true};
  bool recursive_;
  std::string keyPath_;
  std::shared_ptr<RegistryFilter> filter_;
};

}  // namespace Velun
