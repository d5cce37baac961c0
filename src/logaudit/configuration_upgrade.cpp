// The layer checks of the log module's sections and the conversion of the older layout: older
// filters ("*text*<TAB>digit") and older directives (fields joined by a separator, or one path).
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include "constants/logaudit_names.h"
#include "constants/settings_names.h"
#include "logaudit/configuration.h"
#include "logaudit/number_text.h"
#include "logaudit/watch_directive.h"
#include "base/logging.h"
#include "settings/validators/path_validator.h"
#include "settings/validators/regex_match_validator.h"
#include "settings/validators/setting_rule.h"
#include "settings/store/settings_layer.h"
#include "settings/store/settings_source.h"
#include "settings/store/settings_tree.h"

namespace LogAudit {

using Velun::SettingsLayer;
using Velun::ValidationException;

namespace {

const boost::regex& legacyFilterForm() {
  static const boost::regex expression(Velun::REGEX_LEGACY_LOG_FILTER, boost::regex::perl);
  return expression;
}

// Every value of the family in the layer, gaps or not: a layer may hold only some numbers of a
// family whose other numbers another source supplies.
std::vector<std::pair<std::string, std::string>> numberedValues(const SettingsLayer& layer, const std::string& section,
                                                                const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> values;
  const auto node = layer.tree().find(section);
  if (node == layer.tree().not_found()) return values;
  for (const auto& [key, value] : node->second) {
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
    if (key.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
    values.emplace_back(key, value.data());
  }
  return values;
}

bool isWritable(const SettingsLayer& layer) { return layer.source() != nullptr && layer.source()->getMode() != 0; }

// The message a failing value gets: the validator's, or that of an unreadable filter form.
std::string filterFailure(const std::string& value, bool older) {
  try {
    if (older) {
      Velun::RegexMatchValidator validator(Velun::REGEX_LEGACY_LOG_FILTER);
      validator.setValue(value);
      validator.validate();
      return {};
    }
    if (isStoredFilterForm(value)) return {};
    return "No match to re: " + Velun::REGEX_LOG_FILTER;
  } catch (const ValidationException& error) {
    return error.what();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
}

// What the module's load would refuse in a directive: its form, its values and their reading.
std::string watchFailure(const std::string& value) { return directiveRefusal(value); }

// A received or imported entry that a check refuses is not stored: said once, with its key and why.
void notStored(const std::string& section, const std::string& key, const std::string& value, const std::string& problem,
               const char* what) {
  VELUN_LOG("Settings", warning) << Velun::makeSettingsPath(section, key) << " : " << problem << "; the " << what
                                 << " is not stored, the value \"" << Velun::loggedSettingValue(section, key, value)
                                 << "\" is left out of the import";
}

bool isValidV5Objective(const std::string& value) {
  try {
    return isStoredFilterForm(value);
  } catch (const std::runtime_error& error) {
    VELUN_LOG("---", warning) << "Invalid Filter: " << value << error.what()
                              << " - filter skipped - isValidV5Objective returning FALSE";
    return false;
  }
}

bool isValidV5Watch(const std::string& value) {
  const std::string failure = watchFailure(value);
  if (failure.empty()) return true;
  // Only asks whether the layer needs converting: the module's load says once, with the key,
  // what is wrong with a directive it cannot use.
  VELUN_LOG("---", debug) << "Invalid directive: " << value << failure
                          << " - directive skipped - isValidV5Watch returning FALSE";
  return false;
}

bool isLegacyFilterForm(const std::string& value) {
  try {
    return boost::regex_match(value, legacyFilterForm());
  } catch (const std::runtime_error&) {
    return false;
  }
}

// An empty or blank value holds no directive of any form: an entry with nothing in it, which the
// module's load leaves out naming its key. Taken for a one-path directive it would follow nothing
// (and, as a multi-string the registry keeps as it is, get a new uuid at every load).
bool isBlank(const std::string& value) { return value.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

// Older directives are separator-joined fields or one path; no current text begins like them.
bool isOlderDirectiveForm(const std::string& value) { return !isBlank(value) && value.rfind("logtype=", 0) != 0; }

std::vector<std::string> splitAtAny(const std::string& text, const std::string& separators) {
  std::vector<std::string> fields(1);
  for (char c : text) {
    if (separators.find(c) != std::string::npos) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// One older directive as a stored text, or nothing when it names no usable file (said by `refused`).
std::optional<std::string> convertOlderDirective(const std::string& value, const std::string& multi,
                                                 const std::string& separators,
                                                 const std::function<void(const std::string&)>& refused) {
  const std::vector<std::string> fields = splitAtAny(value, separators);
  if (fields.size() == 1) {
    Velun::PathValidator path(fields[0], Velun::PathValidator::FILE, Velun::PathValidator::EMPTY_ALLOWED, true);
    try {
      path.validate();
    } catch (const ValidationException& error) {
      refused(error.what());
      return std::nullopt;
    }
    WatchDirective directive(fields[0]);
    directive.state = Velun::AgentEntity::STATE_NEW;
    return directive.toString();
  }
  WatchDirective directive;
  const std::uint32_t features = fields.size() > 3 && parseNumberWithBase(fields[3]).value_or(0) != 0 ? 1 : 0;
  std::int32_t watchType = WatchDirective::WATCH_LAST;
  if (fields.size() > 4) {
    const auto number = parseDecimal(fields[4]);
    if (number == 1) watchType = WatchDirective::WATCH_FIRST;
    if (number == 2) watchType = WatchDirective::WATCH_ALL;
  }
  WatchDirective::LineType lineType{WatchDirective::LINE_SINGLE, "1"};
  if (!multi.empty()) {
    lineType = {parseDecimal(multi) ? WatchDirective::LINE_FIXED : WatchDirective::LINE_SEPARATOR, multi};
  }
  try {
    directive.configure(features, getLogTypeCode(fields[0]), {watchType, "1"}, lineType, fields[1],
                        fields.size() > 2 ? fields[2] : std::string());
  } catch (const ValidationException& error) {
    VELUN_LOG("---", error) << "Invalid file format: " << error.what() << " - log configuration skipped";
  }
  directive.state = Velun::AgentEntity::STATE_ACTIVE;
  return directive.toString();
}

}  // namespace

void Configuration::validate(std::uint32_t schema, SettingsLayer& layer) {
  if (schema != Velun::SCHEMA_LEGACY && schema != Velun::SCHEMA_CURRENT) return;
  const bool older = schema == Velun::SCHEMA_LEGACY;
  // A local value that fails is still taken at a load: the configuration keeps it as it stands
  // and writes it back, instead of letting a later entry take its number. An import (a received
  // configuration) stores none: what the module would refuse is named and left out.
  const bool keepFailing = !older && isWritable(layer) && !layer.isImported();
  for (const std::string& prefix : {Velun::KEY_OBJECTIVE, Velun::KEY_FILTER}) {
    for (const auto& [key, value] : numberedValues(layer, Velun::SECTION_FILTER, prefix)) {
      const std::string failure = filterFailure(value, older);
      if (!failure.empty()) {
        VELUN_LOG("Settings", trace) << "Ignoring Invalid " << Velun::SECTION_FILTER << " line:" << value << ":"
                                     << failure;
        layer.recordConfigError(Velun::SECTION_FILTER, key, value, failure);
        if (layer.isImported()) notStored(Velun::SECTION_FILTER, key, value, failure, "filter");
        if (!keepFailing) continue;
      }
      layer.acceptKey(Velun::SECTION_FILTER, key);
    }
  }
  for (const auto& [key, value] : numberedValues(layer, Velun::SECTION_LOG, Velun::KEY_LOG)) {
    if (!older) {
      const std::string failure = watchFailure(value);
      if (!failure.empty()) {
        VELUN_LOG("Settings", trace) << "Ignoring Log line:" << value << failure;
        // A management console hears of the directive it sent that cannot be used.
        layer.recordConfigError(Velun::SECTION_LOG, key, value, failure);
        if (layer.isImported()) notStored(Velun::SECTION_LOG, key, value, failure, "directive");
        if (!keepFailing) continue;
      }
    }
    layer.acceptKey(Velun::SECTION_LOG, key);
  }
}

void Configuration::upgrade(std::uint32_t schema, SettingsLayer& layer) {
  if (agentKind_ == 1 || agentKind_ == 4) {
    convertOlder(schema, layer, Velun::SECTION_FILTER);
  } else if (agentKind_ == 2 && schema == Velun::SCHEMA_LEGACY) {
    convertOlder(schema, layer, Velun::SECTION_OBJECTIVE);
  }
  renameFilters(layer);
}

// Only a layer of the older layout, or one whose first entry is in the older form (the settings
// an import copied from the older agent), is converted: an invalid first entry of a current
// layer must not turn every entry after it into older-form guesses.
void Configuration::convertOlder(std::uint32_t schema, SettingsLayer& layer, const std::string& section) {
  const bool olderLayout = schema == Velun::SCHEMA_LEGACY;
  const auto filters = layer.getIndexedValues(section, Velun::KEY_OBJECTIVE);
  if (!filters.empty() && !isValidV5Objective(filters.front().second) &&
      (olderLayout || isLegacyFilterForm(filters.front().second))) {
    convertOlderFilters(layer, section);
  }
  const auto directives = layer.getIndexedValues(Velun::SECTION_LOG, Velun::KEY_LOG);
  if (!directives.empty() && !isValidV5Watch(directives.front().second) &&
      (olderLayout || isOlderDirectiveForm(directives.front().second))) {
    convertOlderDirectives(layer, olderLayout);
  }
}

void Configuration::convertOlderFilters(SettingsLayer& layer, const std::string& section) {
  const auto values = layer.getIndexedValues(section, Velun::KEY_OBJECTIVE);
  unsigned a = 1;
  for (const auto& [key, value] : values) {
    const std::string renumbered = Velun::KEY_OBJECTIVE + std::to_string(a++);
    layer.setString(section, renumbered, value);
    layer.acceptKey(section, renumbered);
  }
  layer.eraseKey(section, Velun::KEY_OBJECTIVE + "0");
  a = 1;
  for (const auto& [key, value] : values) {
    const std::string renumbered = Velun::KEY_OBJECTIVE + std::to_string(a++);
    boost::smatch groups;
    try {
      if (!boost::regex_match(value, groups, legacyFilterForm())) continue;
    } catch (const std::runtime_error& error) {
      VELUN_LOG("---", warning) << "Unacceptable complexity matching watch: " << value << ": " << error.what();
      continue;
    }
    Filter filter;
    filter.criticality = {1, 6, 6, 6, 3, 3};
    filter.matchType = groups[2].str() == "0" ? Filter::INCLUDE : Filter::EXCLUDE;
    filter.matchText = groups[1].str();
    filter.useRegex = false;
    filter.state = Velun::AgentEntity::STATE_ACTIVE;
    layer.setString(section, renumbered, filter.toString());
  }
}

void Configuration::convertOlderDirectives(SettingsLayer& layer, bool olderLayout) {
  const std::string separators = layer.getOptionalString(Velun::SECTION_CONFIG, Velun::KEY_SEPARATOR)
                                     .value_or(Velun::TEXT_LEGACY_LOG_SEPARATOR);
  struct Entry {
    std::string key;
    std::string value;
    std::string multi;
  };
  std::vector<Entry> entries;
  for (unsigned n = 0;; ++n) {
    const std::string key = Velun::KEY_LOG + std::to_string(n);
    const std::string multiKey = "LogMulti" + std::to_string(n);
    const auto value = layer.getOptionalString(Velun::SECTION_LOG, key);
    if (!value) {
      if (n >= 1) break;
      continue;
    }
    entries.push_back({key, *value, layer.getOptionalString(Velun::SECTION_LOG, multiKey).value_or("")});
    if (olderLayout) layer.eraseKey(Velun::SECTION_LOG, key);
    layer.eraseKey(Velun::SECTION_LOG, multiKey);
  }
  // The older layout is written anew with contiguous numbers: a value that converts to nothing
  // takes no number, so the entries after it stay reachable. In a current layer (older values an
  // import copied in) every value keeps its key, and one that converts to nothing stays as it is:
  // the module's load leaves it out naming its key, once per start, and the registry keeps it.
  unsigned g = 1;
  for (const auto& entry : entries) {
    const auto refused = [&](const std::string& why) {
      VELUN_LOG_AT("Settings", layer.isQuiet() || !olderLayout ? Velun::Severity::debug : Velun::Severity::warning)
          << "Ignoring Log line:" << entry.value << ":" << why << " ("
          << Velun::makeSettingsPath(Velun::SECTION_LOG, entry.key) << ")";
    };
    const auto text = isOlderDirectiveForm(entry.value)
                          ? convertOlderDirective(entry.value, entry.multi, separators, refused)
                          : std::optional<std::string>(entry.value);
    if (!text) continue;
    const std::string key = olderLayout ? Velun::KEY_LOG + std::to_string(g++) : entry.key;
    layer.setString(Velun::SECTION_LOG, key, *text);
    layer.acceptKey(Velun::SECTION_LOG, key);
  }
}

void Configuration::renameFilters(SettingsLayer& layer) {
  // Renamed filters go after the filters the layer already has, never over them.
  unsigned a = 1;
  while (layer.getOptionalString(Velun::SECTION_FILTER, Velun::KEY_FILTER + std::to_string(a))) ++a;
  for (const auto& [key, value] : layer.getIndexedValues(Velun::SECTION_FILTER, Velun::KEY_OBJECTIVE)) {
    try {
      if (!isStoredFilterForm(value)) continue;
    } catch (const std::runtime_error& error) {
      VELUN_LOG("---", warning) << "Unacceptable complexity matching watch: " << value << ": " << error.what();
      continue;
    }
    const std::string renamed = Velun::KEY_FILTER + std::to_string(a++);
    layer.setString(Velun::SECTION_FILTER, renamed, value);
    layer.acceptKey(Velun::SECTION_FILTER, renamed);
    layer.eraseKey(Velun::SECTION_FILTER, key);
  }
}

}  // namespace LogAudit
