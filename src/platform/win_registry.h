// One registry key (a predefined root and a path under it) with the key and value operations the
// agent performs on it. The object holds no handle: operations that open a key hand back an
// owning handle (empty when the registry call failed); operations on an open key take the
// caller's handle and leave it open. No operation throws; failures are false, empty handles or
// empty texts.
#pragma once

#include <string>
#include <vector>

#include "win/registry.h"

namespace Velun {

// UTF-8 and UTF-16 through the system's code-page conversion; invalid input follows its rule
// (replacement characters); empty gives empty.
std::u16string utf8ToWide(const std::string& text);
std::string wideToUtf8(const std::u16string& text);

class WinRegistry {
 public:
  using KeyHandle = win::UniqueHkey;

  WinRegistry(win::HKEY root, std::string path);
  virtual ~WinRegistry() = default;

  std::string getPath() const { return path_; }
  win::HKEY getRoot() const { return root_; }

  // The predefined roots by their full names, compared exactly (case matters); an unknown handle
  // is named, and an unknown name gives, HKEY_LOCAL_MACHINE.
  static std::string rootKeyName(win::HKEY root);
  static win::HKEY rootKeyFromName(const std::string& name);

  // Opens the own key for reading and writing; with create, creates it (and its parents) when it
  // cannot be opened.
  KeyHandle open(bool create = false) const;
  // Opens the own key for reading only, which keys the agent may not change (policies, the
  // system's version key) allow.
  KeyHandle openReadOnly() const;

  // Whether the own key (empty name) or its subkey of that name exists and can be read.
  bool keyExists(const std::string& subKey = {}) const;
  // Creates the subkey under the own key, or with an empty name the own path; true also when it existed.
  bool createKey(const std::string& subKey = {}) const;
  // Deletes the subkey (or with an empty name the own key) with everything below it; true also
  // when it was already gone.
  bool deleteKey(const std::string& subKey = {}) const;

  // Operations on an open key.
  bool subKeyExists(win::HKEY key, const std::string& name) const;
  bool valueExists(win::HKEY key, const std::string& name) const;
  KeyHandle openSubKey(win::HKEY key, const std::string& name, win::LSTATUS* error = nullptr) const;
  KeyHandle openSubKeyW(win::HKEY key, const std::u16string& name) const;
  KeyHandle createSubKey(win::HKEY key, const std::string& name) const;
  KeyHandle createSubKeyW(win::HKEY key, const std::u16string& name) const;

  // Empty the list, then append the names in registry order; true when the listing ended normally.
  bool getSubKeyNames(win::HKEY key, std::vector<std::string>& names) const;
  bool getSubKeyNamesW(win::HKEY key, std::vector<std::u16string>& names) const;
  bool getValueNames(win::HKEY key, std::vector<std::string>& names) const;
  bool getValueNamesW(win::HKEY key, std::vector<std::u16string>& names) const;

  // A REG_SZ value of at most 1 MiB as text, up to its first NUL.
  bool getString(win::HKEY key, const std::string& name, std::string& text) const;
  // A REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ value as UTF-16 text (a multi-string keeps its NULs).
  bool getStringW(win::HKEY key, const std::u16string& name, std::u16string& text) const;
  // Any value as text: strings as they are, numbers in decimal, anything else as its raw bytes.
  bool getValueTextW(win::HKEY key, const std::u16string& name, std::u16string& text) const;
  bool getDword(win::HKEY key, const std::string& name, win::DWORD& value) const;
  bool getDwordW(win::HKEY key, const std::u16string& name, win::DWORD& value) const;
  bool getQwordTextW(win::HKEY key, const std::u16string& name, std::u16string& text) const;
  // The stored bytes of a value of any type (narrow: one character per byte; wide: two bytes per unit).
  bool getRaw(win::HKEY key, const std::string& name, std::string& bytes) const;
  bool getRawW(win::HKEY key, const std::u16string& name, std::u16string& units) const;

  bool setString(win::HKEY key, const std::string& name, const std::string& text) const;
  bool setDword(win::HKEY key, const std::string& name, win::DWORD value) const;
  bool setDwordW(win::HKEY key, const std::u16string& name, win::DWORD value) const;
  bool deleteValue(win::HKEY key, const std::string& name) const;

  // Deletes the subkey path under parent with everything below it; true when it is gone.
  bool deleteTree(win::HKEY parent, const std::string& subPath) const;

 private:
  win::REGSAM openAccess() const;
  bool deleteTreeStep(win::HKEY parent, std::string& path) const;

  win::HKEY root_;
  std::string path_;
  win::DWORD options_ = 0;
};

}  // namespace Velun
