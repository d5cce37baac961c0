/*
 * Lets the event source identifier come from a registry value as well as from free text. On load,
 * toObjects picks the reader by the checked type; the registry reader splits the configured path,
 * refuses the agent's own secrets, reads the value and sanitises it. On save, fromObjects writes
 * the path back rather than the identifier read through it. The record carries both, along with an
 * error text when the lookup failed.
 */
#include "settings/agent/windows_agents_common_configuration.h"

#include <algorithm>
#include <cstring>

#include <boost/algorithm/string/trim.hpp>

#include "constants/settings_names.h"
#include "platform/win_registry.h"
#include "base/logging.h"
#include "settings/validators/event_source_id_validator.h"
#include "settings/validators/registry_path_validator.h"
#include "settings/store/schema_key_table.h"

namespace Velun {

namespace {

constexpr std::size_t IDENTIFIER_LENGTH = 128;
constexpr const char* ERROR_PREFIX = "Destination Configuration: Event Source ID value not set. ";
constexpr const char* PATH_NOT_FOUND = "Windows registry path not found.";
constexpr const char* VALUE_EMPTY = "Windows registry value is empty.";
constexpr const char* OWN_SECRET = "The agent's own secret values are not read.";

// Whether the key path (below HKEY_LOCAL_MACHINE) lies in one of the agent's own keys: the
// local, remote and older keys, the policy keys, and the same keys in the 32-bit view.
bool isAgentKeyPath(const std::string& keyPath) {
  static const std::string view = "software\\wow6432node\\";
  std::string key = foldedName(keyPath);
  // Folds the 32-bit view onto the plain path, so software\wow6432node\abc is compared as
  // software\abc.
  if (key.rfind(view, 0) == 0) key = "software\\" + key.substr(view.size());
  for (const std::string& own : {REGPATH_MAKER, REGPATH_POLICIES_MAKER}) {
    const std::string prefix = foldedName(own);
    // The added backslash keeps siblings out: the prefix software\abc does not match
    // software\abcd.
    if (key == prefix || key.rfind(prefix + "\\", 0) == 0) return true;
  }
  return false;
}

bool isIdentifierCharacter(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return true;
  return c < 0x80 && std::strchr("-,:&_~!@%/.*?+()^$", static_cast<char>(c)) != nullptr;
}

}  // namespace

// Works per UTF-16 unit and appends one single-byte character for each, so the limit counts
// characters and bytes alike. "Büro 1" becomes "B_ro_1", as the space is outside the set too.
std::string sanitiseEventSourceId(const std::u16string& text) {
  std::string value;
  for (const char16_t c : text) {
    if (value.size() == IDENTIFIER_LENGTH) break;
    value.push_back(isIdentifierCharacter(c) ? static_cast<char>(c) : '_');
  }
  return value;
}

// The answer depends on the type alone: a registry record gives true even with an empty value.
// Without support, value is left untouched.
bool WindowsAgentsCommonConfiguration::getEventSourceId(std::string& value) const {
  if (!isEventSourceIdSupported()) return false;
  const EventSourceIdSettings record = getEventSourceIdSettings();
  value = record.value;
  return record.type == EventSourceIdSettings::FREE_TEXT || record.type == EventSourceIdSettings::REGISTRY_PATH;
}

void WindowsAgentsCommonConfiguration::toObjects(const Lock& lock, EventSourceIdSettings& record) {
  const auto type = checkedEventSourceIdType(lock, record);
  if (!type) return;
  switch (*type) {
    case EventSourceIdSettings::FREE_TEXT: record = makeFreeTextEventSourceId(lock); break;
    case EventSourceIdSettings::REGISTRY_PATH: record = readEventSourceIdFromRegistry(lock); break;
    default: record.reset(); break;
  }
}

void WindowsAgentsCommonConfiguration::fromObjects(const Lock& lock, EventSourceIdSettings& record) {
  switch (record.type) {
    case EventSourceIdSettings::NONE:
    case EventSourceIdSettings::FREE_TEXT:
      AgentSettings::fromObjects(lock, record);
      break;
    case EventSourceIdSettings::REGISTRY_PATH:
      setDWORD(lock, SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TYPE, EventSourceIdSettings::REGISTRY_PATH);
      // Saves the path, not record.value; storing the identifier here would lose the link to the
      // registry value.
      setString(lock, SECTION_CONFIG, KEY_EVENT_SOURCE_ID, record.configuredText);
      break;
    default:
      VELUN_LOG("---", error) << "WindowsAgentConfiguration::fromObjects - Invalid Event Source ID Type";
      break;
  }
}

bool WindowsAgentsCommonConfiguration::namesOwnSecret(const RegistryPathParts& parts) const {
  if (WinRegistry::rootKeyFromName(parts.root) != win::HKEY_LOCAL_MACHINE || !isAgentKeyPath(parts.middle)) return false;
  // The key's last name is the settings section; names are compared as the registry does.
  const std::string named = parts.middle.substr(parts.middle.rfind('\\') + 1);
  // Brings the typed names to the schema's spelling before isSecretKey sees them; a name that
  // yields no spelling is used as typed.
  std::string section = schemaSpelling(named, "");
  if (section.empty()) section = named;
  std::string key = schemaSpelling(section, parts.last);
  if (key.empty()) key = parts.last;
  return isSecretKey(section, key);
}

EventSourceIdSettings WindowsAgentsCommonConfiguration::readEventSourceIdFromRegistry(const Lock& lock) const {
  EventSourceIdSettings record;
  record.type = EventSourceIdSettings::REGISTRY_PATH;
  std::string path = boost::algorithm::trim_copy(getString(lock, SECTION_CONFIG, KEY_EVENT_SOURCE_ID));
  path.erase(std::remove_if(path.begin(), path.end(), [](char c) { return c == '\r' || c == '\n'; }), path.end());
  // A missing path is not reported as an error: the record goes back with its type and no error
  // text set.
  if (path.empty()) return record;
  // Set before the checks that can fail, so a later save still writes the path back after an
  // error.
  record.configuredText = path;

  const RegistryPathParts parts = splitRegistryPath(path);
  // Has to come before the key is opened, so that a refused value is not read at all.
  if (namesOwnSecret(parts)) {
    record.errorText = std::string(ERROR_PREFIX) + OWN_SECRET;
    return record;
  }
  const WinRegistry registry(WinRegistry::rootKeyFromName(parts.root), parts.middle);
  const WinRegistry::KeyHandle key = registry.openReadOnly();
  std::u16string text;
  // A key that cannot be opened and a value that cannot be read end in the same message.
  if (!key || !registry.getValueTextW(key.get(), utf8ToWide(parts.last), text)) {
    record.errorText = std::string(ERROR_PREFIX) + PATH_NOT_FOUND;
    return record;
  }
  // A string value's terminator is no part of the identifier.
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  if (text.empty()) {
    record.errorText = std::string(ERROR_PREFIX) + VALUE_EMPTY;
    return record;
  }
  record.value = sanitiseEventSourceId(text);
  // True when a character was replaced or the text was cut, since either makes the widened
  // identifier differ from what was read.
  record.sanitised = utf8ToWide(record.value) != text;
  return record;
}

}  // namespace Velun
