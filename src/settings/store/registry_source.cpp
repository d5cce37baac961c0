#include "settings/store/registry_source.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <limits>
#include <mutex>
#include <optional>

#include <boost/property_tree/ptree.hpp>

#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "platform/common/key_index.h"
#include "base/logging.h"
#include "settings/store/schema_key_table.h"
#include "win/error.h"

namespace Velun {

namespace pt = boost::property_tree;
using KeyHandle = WinRegistry::KeyHandle;

namespace {

constexpr win::DWORD LARGEST_TEXT = 1048576;
constexpr std::size_t FIRST_READ_BUFFER = 512;

// The registry matches names without regard to case.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Takes the first name that matches out of the list.
void takeOut(std::vector<std::string>& names, const std::string& name) {
  const auto found = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return sameName(n, name); });
  if (found != names.end()) names.erase(found);
}

// Names the settings can address: "." separates section and key, and the unnamed default value
// has no key.
bool representable(const std::string& name) { return !name.empty() && name.find('.') == std::string::npos; }

struct StoredValue {
  win::DWORD type = win::REG_NONE;
  std::string data;
};

// Type and data of a value in one query where they fit the first buffer.
win::LSTATUS queryValue(win::HKEY key, const std::string& name, StoredValue& value) {
  value.data.resize(FIRST_READ_BUFFER);
  win::DWORD size = static_cast<win::DWORD>(value.data.size());
  win::LSTATUS rc = RegQueryValueExA(key, name.c_str(), nullptr, &value.type, reinterpret_cast<win::BYTE*>(value.data.data()),
                                &size);
  if (rc == win::ERROR_MORE_DATA) {
    value.data.resize(size);
    rc = RegQueryValueExA(key, name.c_str(), nullptr, &value.type, reinterpret_cast<win::BYTE*>(value.data.data()), &size);
  }
  if (rc != win::ERROR_SUCCESS) return rc;
  value.data.resize(std::min<std::size_t>(size, value.data.size()));
  return win::ERROR_SUCCESS;
}

// A win::REG_DWORD of any size but four bytes is no number: it cannot be read as a setting.
bool readableValue(const StoredValue& value) { return value.type != win::REG_DWORD || value.data.size() == sizeof(win::DWORD); }

// A text of one string: a REG_SZ, or a REG_EXPAND_SZ, which deployment tools and policy editors
// write where a REG_SZ is meant (the agent expands nothing in either).
bool oneStringType(win::DWORD type) { return type == win::REG_SZ || type == win::REG_EXPAND_SZ; }

// A win::REG_DWORD as its decimal text, a string up to its first NUL (its terminator is no part
// of its text), a win::REG_MULTI_SZ without the NULs that end its list, anything else as its bytes.
std::string valueText(const StoredValue& value) {
  if (value.type == win::REG_DWORD && value.data.size() == sizeof(win::DWORD)) {
    win::DWORD number = 0;
    std::memcpy(&number, value.data.data(), sizeof number);
    return std::to_string(number);
  }
  if (oneStringType(value.type) && value.data.size() <= LARGEST_TEXT) return value.data.substr(0, value.data.find('\0'));
  if (value.type == win::REG_MULTI_SZ) {
    const auto last = value.data.find_last_not_of('\0');
    return last == std::string::npos ? std::string() : value.data.substr(0, last + 1);
  }
  return value.data;
}

std::optional<win::DWORD> parseDigits(std::string_view digits) {
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number > std::numeric_limits<win::DWORD>::max()) return std::nullopt;
  return static_cast<win::DWORD>(number);
}

// "0" or digits without a leading zero, within 32 bits: the form a number reads back as.
std::optional<win::DWORD> canonicalNumber(const std::string& text) {
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return parseDigits(text);
}

// Digits with white space around them allowed, within 32 bits.
std::optional<win::DWORD> looseNumber(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return parseDigits(std::string_view(text).substr(first, last - first + 1));
}

KeyHandle openForReading(win::HKEY parent, const std::string& name) {
  KeyHandle key;
  win::RegOpenKeyExA(parent, name.c_str(), 0, win::KEY_READ, key.put());
  return key;
}

using Spelling = std::function<std::string(const std::string& section, const std::string& key)>;

// The values of one subkey into the section of the tree, under the schema's spelling of their
// names (the registry ignores case, the settings do not); values that cannot be read are listed.
using FoldedNames = std::set<std::pair<std::string, std::string>>;
using ForeignTypes = std::map<std::pair<std::string, std::string>, win::DWORD>;

// The type of a value that is neither one text nor a number: a setting that takes it takes its
// bytes (a multi-string's strings with the NULs between them), one that checks it names its type.
bool foreignType(const StoredValue& value) {
  return value.type != win::REG_DWORD && !(oneStringType(value.type) && value.data.size() <= LARGEST_TEXT);
}

std::string registryTypeName(win::DWORD type) {
  static const char* const names[] = {"REG_NONE",
                                      "REG_SZ",
                                      "REG_EXPAND_SZ",
                                      "REG_BINARY",
                                      "REG_DWORD",
                                      "REG_DWORD_BIG_ENDIAN",
                                      "REG_LINK",
                                      "REG_MULTI_SZ",
                                      "REG_RESOURCE_LIST",
                                      "REG_FULL_RESOURCE_DESCRIPTOR",
                                      "REG_RESOURCE_REQUIREMENTS_LIST",
                                      "REG_QWORD"};
  if (type < std::size(names)) return names[type];
  return "value type " + std::to_string(type);
}

bool readValues(const WinRegistry& registry, win::HKEY key, const std::string& section, pt::ptree& tree,
                FoldedNames& unreadable, const Spelling& spell, ForeignTypes* foreign = nullptr) {
  const KeyHandle sub = openForReading(key, section);
  if (!sub) return false;
  std::vector<std::string> names;
  if (!registry.getValueNames(sub.get(), names)) return false;
  pt::ptree* node = nullptr;
  StoredValue value;
  for (const auto& name : names) {
    if (!representable(name)) {
      VELUN_LOG("Settings", debug) << registry.getPath() << "\\" << section << ": value \"" << name
                                   << "\" cannot be a setting; it is left as it is";
      continue;
    }
    if (const win::LSTATUS rc = queryValue(sub.get(), name, value)) {
      VELUN_LOG("Settings", warning) << "Registry value " << registry.getPath() << "\\" << section << "\\" << name
                                     << " could not be read (error " << rc << "); it is left out and kept";
      unreadable.emplace(foldedName(section), foldedName(name));
      continue;
    }
    if (!readableValue(value)) {
      VELUN_LOG("Settings", warning) << "Registry value " << registry.getPath() << "\\" << section << "\\" << name
                                     << " is a REG_DWORD of " << value.data.size()
                                     << " bytes, not a number; it is left out and kept";
      unreadable.emplace(foldedName(section), foldedName(name));
      continue;
    }
    if (foreign != nullptr && foreignType(value)) foreign->emplace(std::make_pair(foldedName(section), foldedName(name)), value.type);
    const std::string treeSection = spell(section, "");
    if (node == nullptr) {
      const auto found = tree.find(treeSection);
      node = found == tree.not_found() ? &tree.push_back({treeSection, pt::ptree()})->second : &found->second;
    }
    const std::string treeName = spell(treeSection, name);
    const auto existing = node->find(treeName);
    if (existing == node->not_found()) {
      node->push_back({treeName, pt::ptree(valueText(value))});
    } else {
      existing->second.data() = valueText(value);
    }
  }
  return true;
}

// A name the registry would not keep apart: one holding a NUL or another control character, or
// one equal to an earlier name of the same level but for letter case. Empty when there is none.
bool controlCharacterIn(const std::string& name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string clashIn(const pt::ptree& level) {
  std::set<std::string> seen;
  for (const auto& [name, child] : level) {
    if (controlCharacterIn(name) || !seen.insert(foldedName(name)).second) return name;
  }
  return {};
}

std::string aliasedName(const pt::ptree& tree) {
  if (std::string clash = clashIn(tree); !clash.empty()) return clash;
  for (const auto& [section, values] : tree) {
    if (std::string clash = clashIn(values); !clash.empty()) return section + "\\" + clash;
  }
  return {};
}

}  // namespace

RegistrySource::RegistrySource(const std::string& keyPath, std::uint8_t mode)
    : SettingsSource(mode), registry_(win::HKEY_LOCAL_MACHINE, keyPath), neverWritten_{SECTION_STATUS} {}

bool RegistrySource::exists() { return registry_.keyExists(); }

bool RegistrySource::isNeverWritten(const std::string& section) const {
  return std::any_of(neverWritten_.begin(), neverWritten_.end(),
                     [&](const std::string& name) { return sameName(name, section); });
}

bool RegistrySource::isProtectedValue(const std::string& section, const std::string& name) const {
  if (!representable(name)) return true;
  std::lock_guard<std::mutex> guard(unreadableMutex_);
  return unreadable_.count({foldedName(section), foldedName(name)}) != 0;
}

bool RegistrySource::read(pt::ptree& tree, int readMode) {
  const KeyHandle key = registry_.openReadOnly();
  if (!key) return false;
  std::vector<std::string> sections;
  if (!registry_.getSubKeyNames(key.get(), sections)) return false;
  if (readMode == READ_WITHOUT_RUNTIME_SECTIONS) {
    for (const std::string* runtime : {&SECTION_STATUS, &SECTION_STATE}) takeOut(sections, *runtime);
  }
  FoldedNames unreadable;
  ForeignTypes foreign;
  for (const auto& section : sections) {
    if (!representable(section)) {
      VELUN_LOG("Settings", debug) << describe() << ": subkey \"" << section
                                   << "\" cannot be a section; it is left as it is";
      continue;
    }
    if (!readValues(registry_, key.get(), section, tree, unreadable, spelling(), &foreign)) return false;
  }
  // The sections just read replace what an earlier read noted of them.
  std::lock_guard<std::mutex> guard(unreadableMutex_);
  for (const auto& section : sections) {
    const std::string name = foldedName(section);
    for (auto it = unreadable_.lower_bound({name, ""}); it != unreadable_.end() && it->first == name;) {
      it = unreadable_.erase(it);
    }
    for (auto it = foreignTypes_.lower_bound({name, ""}); it != foreignTypes_.end() && it->first.first == name;) {
      it = foreignTypes_.erase(it);
    }
  }
  unreadable_.insert(unreadable.begin(), unreadable.end());
  foreignTypes_.insert(foreign.begin(), foreign.end());
  return true;
}

std::optional<std::string> RegistrySource::foreignForm(const std::string& section, const std::string& key) const {
  std::lock_guard<std::mutex> guard(unreadableMutex_);
  const auto found = foreignTypes_.find({foldedName(section), foldedName(key)});
  if (found == foreignTypes_.end()) return std::nullopt;
  return "a " + registryTypeName(found->second) + " value (a " +
         (isNumericKey(section, key) ? registryTypeName(win::REG_DWORD) : registryTypeName(win::REG_SZ)) +
         " is expected)";
}

std::optional<std::uint32_t> RegistrySource::foreignType(const std::string& section, const std::string& key) const {
  std::lock_guard<std::mutex> guard(unreadableMutex_);
  const auto found = foreignTypes_.find({foldedName(section), foldedName(key)});
  if (found == foreignTypes_.end()) return std::nullopt;
  return found->second;
}

RegistrySource::Spelling RegistrySource::spelling() const {
  return [this](const std::string& section, const std::string& key) { return schemaSpelling(section, key); };
}

bool RegistrySource::write(const pt::ptree& tree) {
  // Two names the registry takes for one (they differ only in case, or a NUL ends one early)
  // would overwrite each other: such a tree is not written at all.
  if (const std::string clash = aliasedName(tree); !clash.empty()) {
    VELUN_LOG("Settings", error) << describe() << ": settings not written, the name \"" << clash
                                 << "\" would stand for another value in the registry";
    return false;
  }
  // An empty tree is written like any other: the key loses its sections, "Status" stays.
  const KeyHandle key = registry_.open(true);
  if (!key) return false;
  std::vector<std::string> obsolete;
  if (!registry_.getSubKeyNames(key.get(), obsolete)) return false;
  for (const auto& [section, values] : tree) {
    if (isNeverWritten(section)) {
      takeOut(obsolete, section);
      continue;
    }
    if (section.empty()) continue;
    if (!writeSection(key.get(), section, values)) return false;
    takeOut(obsolete, section);
  }
  for (const auto& section : obsolete) {
    if (isNeverWritten(section) || !representable(section)) continue;
    if (!registry_.deleteTree(key.get(), section)) return false;
  }
  return true;
}

bool RegistrySource::writeChanges(const std::vector<SettingsChange>& changes) {
  std::map<std::string, std::vector<const SettingsChange*>> sections;
  for (const auto& change : changes) {
    if (change.section.empty() || !representable(change.key)) continue;
    // A name the registry would read as another is never written (see write).
    if (controlCharacterIn(change.section) || controlCharacterIn(change.key)) {
      VELUN_LOG("Settings", error) << describe() << ": settings not written, the name \"" << change.section << "\\"
                                   << change.key << "\" would stand for another value in the registry";
      return false;
    }
    sections[change.section].push_back(&change);
  }
  if (sections.empty()) return true;
  const KeyHandle key = registry_.open(true);
  if (!key) return false;
  for (const auto& [section, list] : sections) {
    if (isNeverWritten(section) || !representable(section)) continue;
    const bool sets = std::any_of(list.begin(), list.end(), [](const SettingsChange* change) { return change->value.has_value(); });
    KeyHandle sub = sets ? registry_.createSubKey(key.get(), section) : registry_.openSubKey(key.get(), section);
    if (!sub) {
      if (sets) return false;
      continue;  // nothing to remove from a section that is not there
    }
    bool removed = false;
    for (const SettingsChange* change : list) {
      if (change->value) {
        if (!writeValue(sub.get(), section, change->key, *change->value)) return false;
      } else if (registry_.valueExists(sub.get(), change->key) && !isProtectedValue(section, change->key)) {
        if (!registry_.deleteValue(sub.get(), change->key)) return false;
        removed = true;
      }
    }
    if (!removed) continue;
    // A section whose last key went goes too, as a whole write leaves it out.
    std::vector<std::string> values;
    std::vector<std::string> subKeys;
    if (!registry_.getValueNames(sub.get(), values) || !registry_.getSubKeyNames(sub.get(), subKeys)) return false;
    if (!values.empty() || !subKeys.empty()) continue;
    sub.reset();
    if (!registry_.deleteTree(key.get(), section)) return false;
  }
  return true;
}

bool RegistrySource::writeSection(win::HKEY key, const std::string& section, const pt::ptree& values) {
  const KeyHandle sub = registry_.createSubKey(key, section);
  if (!sub) return false;
  std::vector<std::string> obsolete;
  if (!registry_.getValueNames(sub.get(), obsolete)) return false;
  for (const auto& [name, value] : values) {
    if (name.empty()) continue;
    if (!writeValue(sub.get(), section, name, value.data())) return false;
    takeOut(obsolete, name);
  }
  for (const auto& name : obsolete) {
    if (isProtectedValue(section, name)) continue;
    if (!registry_.deleteValue(sub.get(), name)) return false;
  }
  return true;
}

bool RegistrySource::writeValue(win::HKEY key, const std::string& section, const std::string& name,
                                const std::string& text) {
  StoredValue current;
  const bool exists = queryValue(key, name, current) == win::ERROR_SUCCESS;
  if (exists && current.type != win::REG_SZ && current.type != win::REG_DWORD && valueText(current) == text) {
    // Another type (expandable or multi-string, binary, ...) keeps its type and bytes while its
    // text is unchanged.
    return true;
  }
  std::optional<win::DWORD> number;
  // A text value stays text; a number is written as one when it reads back as the same text, or
  // when the schema says the key holds a number.
  if (!exists || !oneStringType(current.type)) {
    number = canonicalNumber(text);
    if (!number && isNumericKey(section, name)) number = looseNumber(text);
  }
  if (number) {
    if (exists && current.type == win::REG_DWORD && readableValue(current) && valueText(current) == std::to_string(*number)) {
      return true;
    }
    return registry_.setDword(key, name, *number);
  }
  if (exists && current.type == win::REG_SZ && current.data.size() == text.size() + 1 &&
      current.data.compare(0, text.size(), text) == 0 && current.data.back() == '\0') {
    return true;
  }
  return registry_.setString(key, name, text);
}

// ---- One-time imports from the older agent's key ---------------------------------------------

bool RegistrySource::readForImport(const std::string& olderPath, const std::string& olderSection, pt::ptree& own,
                                   pt::ptree& older) {
  if (!read(own, READ_ALL)) return false;
  const WinRegistry olderRegistry(win::HKEY_LOCAL_MACHINE, olderPath);
  const KeyHandle olderKey = olderRegistry.openReadOnly();
  std::set<std::pair<std::string, std::string>> unreadable;
  return olderKey && readValues(olderRegistry, olderKey.get(), olderSection, older, unreadable, spelling());
}

bool RegistrySource::importSection(const std::string& olderPath, const std::string& olderSection,
                                   const std::string& section) {
  if (registry_.keyExists(section)) return false;
  if (!WinRegistry(win::HKEY_LOCAL_MACHINE, olderPath).keyExists(olderSection)) return false;
  pt::ptree own;
  pt::ptree imported;
  if (!readForImport(olderPath, olderSection, own, imported)) return false;
  const auto values = imported.find(olderSection);
  if (values == imported.not_found()) return false;
  own.push_back({section, values->second});
  return write(own);
}

bool RegistrySource::importListSection(const std::string& olderPath, const std::string& olderSection,
                                       const std::string& section) {
  if (!WinRegistry(win::HKEY_LOCAL_MACHINE, olderPath).keyExists(olderSection)) return false;
  if (!registry_.keyExists(section)) return importSection(olderPath, olderSection, section);
  pt::ptree own;
  pt::ptree imported;
  if (!readForImport(olderPath, olderSection, own, imported)) return false;
  const auto ownSection = own.find(section);
  const auto olderValues = imported.find(olderSection);
  if (olderValues == imported.not_found()) return false;
  if (ownSection == own.not_found()) {
    // Our own key exists but holds no value: there is nothing to merge with.
    own.push_back({section, olderValues->second});
    return write(own);
  }

  std::vector<std::string> added;
  for (const auto& [name, value] : olderValues->second) {
    // A named reference, not the binding itself, goes into the lambda: clang 14 cannot capture bindings.
    const std::string& text = value.data();
    const bool known = std::any_of(ownSection->second.begin(), ownSection->second.end(),
                                   [&](const auto& entry) { return entry.second.data() == text; });
    if (!known) added.push_back(text);
  }
  if (added.empty()) return true;
  std::int64_t index = nextKeyIndex(&ownSection->second);
  for (const auto& text : added) ownSection->second.push_back({section + std::to_string(index++), pt::ptree(text)});
  return write(own);
}

bool RegistrySource::importIISLogFlush(const std::string& olderPath) {
  const WinRegistry older(win::HKEY_LOCAL_MACHINE, olderPath);
  const KeyHandle ownKey = registry_.open(false);
  const KeyHandle olderKey = older.openReadOnly();
  if (!ownKey || !olderKey) return false;
  const KeyHandle ownConfig = registry_.openSubKey(ownKey.get(), SECTION_CONFIG);
  const KeyHandle olderConfig = openForReading(olderKey.get(), SECTION_CONFIG);
  if (!ownConfig || !olderConfig) return false;
  if (registry_.valueExists(ownConfig.get(), KEY_IIS_LOG_FLUSH)) return false;
  StoredValue value;
  if (queryValue(olderConfig.get(), KEY_IIS_LOG_FLUSH, value) != win::ERROR_SUCCESS || !readableValue(value)) return false;
  const std::string text = valueText(value);
  if (const auto number = looseNumber(text)) return registry_.setDword(ownConfig.get(), KEY_IIS_LOG_FLUSH, *number);
  return registry_.setString(ownConfig.get(), KEY_IIS_LOG_FLUSH, text);
}

bool RegistrySource::markLumbraImportComplete() {
  const KeyHandle key = registry_.open(false);
  if (!key) return false;
  const KeyHandle config = registry_.openSubKey(key.get(), SECTION_CONFIG);
  return config && registry_.setDword(config.get(), KEY_LUMBRA_IMPORT_COMPLETE, 1);
}

}  // namespace Velun
