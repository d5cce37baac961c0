/*
 * Holds what one source contributes while its values are checked and corrected. The tree starts as
 * the source gave it, and three records beside it say what its paths mean: accepted ones may be
 * merged, filled ones merely show a default, refused ones keep the source's failing text.
 * validateKey and validateKeyWithDefault read through ownValue, so a filled default counts as
 * missing to them, while the plain getters do return it. Failures are logged with secrets masked,
 * and also kept as configuration errors when the layer records them.
 */
#include "settings/store/settings_layer.h"

#include <algorithm>

#include "constants/settings_names.h"
#include "base/logging.h"
#include "settings/store/key_name.h"
#include "settings/store/settings_source.h"
#include "settings/store/settings_tree.h"
#include "platform/common/validatable.h"
#include "platform/common/validation_exception.h"

namespace Velun {

namespace pt = boost::property_tree;

namespace {

// A default that is itself a secret (an encrypted placeholder) is not shown in the log.
std::string shown(const std::string& section, const std::string& key, const std::string& value) {
  return isSecretSettingName(section, key) ? std::string(MASKED_VALUE) : value;
}

// A check's message may quote the value it refused: a secret's is masked there too.
std::string shownReason(const std::string& section, const std::string& key, const std::string& value,
                        std::string reason) {
  // The test for an empty value is needed for the loop below: an empty text is found at every
  // position, so the loop would insert masks without end.
  if (value.empty() || !isSecretSettingName(section, key)) return reason;
  const std::string mask = MASKED_VALUE;
  // The search goes on behind the mask just inserted. With a mask of 3 characters put in at
  // position 4 it resumes at 7, so a value that is itself part of the mask is not found there
  // again.
  for (auto at = reason.find(value); at != std::string::npos; at = reason.find(value, at + mask.size())) {
    reason.replace(at, value.size(), mask);
  }
  return reason;
}

}  // namespace

// The defaults are kept by reference and must outlive the layer, while the tree is the layer's
// own. The source may be null, for values that come from no source object.
SettingsLayer::SettingsLayer(const pt::ptree& defaults, pt::ptree tree, SettingsSource* source, bool strict,
                             bool recordErrors)
    : defaults_(defaults), strict_(strict), recordErrors_(recordErrors), tree_(std::move(tree)), source_(source) {}

std::optional<std::string> SettingsLayer::ownValue(const std::string& section, const std::string& key) const {
  if (filled_.count(makeSettingsPath(section, key)) != 0) return std::nullopt;
  return getOptionalString(section, key);
}

std::optional<std::string> SettingsLayer::getOptionalString(const std::string& section, const std::string& key) const {
  const auto node = tree_.get_child_optional(settingsPath(makeSettingsPath(section, key)));
  if (!node) return std::nullopt;
  return node->data();
}

std::optional<std::uint32_t> SettingsLayer::getOptionalDWORD(const std::string& section, const std::string& key) const {
  const auto node = tree_.get_child_optional(settingsPath(makeSettingsPath(section, key)));
  if (!node) return std::nullopt;
  // Text that is not wholly a number, such as "12abc", gives none, just like a missing key;
  // getDWORD turns both into 0.
  const auto value = node->get_value_optional<std::uint32_t>();
  if (!value) return std::nullopt;
  return *value;
}

std::string SettingsLayer::getString(const std::string& section, const std::string& key) const {
  return getOptionalString(section, key).value_or(std::string());
}

std::uint32_t SettingsLayer::getDWORD(const std::string& section, const std::string& key) const {
  return getOptionalDWORD(section, key).value_or(0);
}

void SettingsLayer::setString(const std::string& section, const std::string& key, const std::string& value) {
  const std::string path = makeSettingsPath(section, key);
  tree_.put(settingsPath(path), value);
  // The value now belongs to the layer, even if a check had put a default here before. Setting
  // does not accept the path: without acceptKey the value is not merged.
  filled_.erase(path);
  // A step that sets the key decides its value; the refused one is no longer the layer's.
  refused_.erase(path);
}

void SettingsLayer::setDWORD(const std::string& section, const std::string& key, std::uint32_t value) {
  setString(section, key, std::to_string(value));
}

void SettingsLayer::eraseKey(const std::string& section, const std::string& key) {
  // The three records are cleared before the section is looked up, so the path is forgotten even
  // when the tree has no such section.
  accepted_.erase(makeSettingsPath(section, key));
  filled_.erase(makeSettingsPath(section, key));
  refused_.erase(makeSettingsPath(section, key));
  const auto node = tree_.find(section);
  if (node == tree_.not_found()) return;
  node->second.erase(key);
}

void SettingsLayer::clear() {
  tree_.clear();
  accepted_.clear();
  filled_.clear();
  refused_.clear();
}

void SettingsLayer::dropRefusedKey(const std::string& section, const std::string& key) {
  // Read first, because eraseKey removes the value and any earlier refused entry; the refused text
  // is noted after it. A filled default is not the source's value and leaves no entry.
  const auto value = ownValue(section, key);
  eraseKey(section, key);
  if (value) refused_[makeSettingsPath(section, key)] = *value;
}

std::string SettingsLayer::describeValue(const std::string& section, const std::string& key,
                                        const std::string& value) const {
  // Bytes of a value of another registry type mean nothing as text: its type is named instead.
  const auto foreign = source_ != nullptr ? source_->foreignForm(section, key) : std::nullopt;
  std::string described = foreign ? *foreign : "the value \"" + loggedSettingValue(section, key, value) + "\"";
  if (source_ != nullptr) described += " of " + source_->describe();
  return described;
}

void SettingsLayer::reportRefused(const std::string& section, const std::string& key, const std::string& value,
                                  const std::string& reason, const std::optional<std::string>& fallback) const {
  const Severity severity = quiet_ ? Severity::debug : Severity::warning;
  // The two wordings follow what validateKey does: with a default the value is replaced, without
  // one it stays in the tree and is used.
  if (fallback) {
    VELUN_LOG_AT("Settings", severity) << makeSettingsPath(section, key) << " : "
                                       << shownReason(section, key, value, reason) << ", reverting to default " << shown(section, key, *fallback) << " instead of "
                                       << describeValue(section, key, value);
  } else {
    VELUN_LOG_AT("Settings", severity) << makeSettingsPath(section, key) << " : "
                                       << shownReason(section, key, value, reason) << "; " << describeValue(section, key, value) << " has no default and is used as it is";
  }
}

void SettingsLayer::reportDropped(const std::string& section, const std::string& key, const std::string& value,
                                  const std::string& reason) const {
  VELUN_LOG_AT("Settings", quiet_ ? Severity::debug : Severity::warning)
      << makeSettingsPath(section, key) << " : " << shownReason(section, key, value, reason)
      << ", reverting to default instead of " << describeValue(section, key, value);
}

void SettingsLayer::reportLeftOut(const std::string& section, const std::string& key, const std::string& value,
                                  const std::string& reason, const std::string& leftOut) const {
  VELUN_LOG_AT("Settings", quiet_ ? Severity::debug : Severity::warning)
      << makeSettingsPath(section, key) << " : " << shownReason(section, key, value, reason) << "; " << leftOut
      << " is left out, "
      << describeValue(section, key, value) << " is kept as it is";
}

void SettingsLayer::acceptKey(const std::string& section, const std::string& key) {
  accepted_.insert(makeSettingsPath(section, key));
}

void SettingsLayer::acceptSection(const std::string& section) {
  const auto node = tree_.find(section);
  if (node == tree_.not_found()) return;
  forEachLeaf(node->second, [this, &section](const std::string& path, const std::string&) {
    // The leaves are named relative to the section here, so its name is put in front.
    // acceptAllKeys walks from the root and gets full paths.
    const std::string full = makeSettingsPath(section, path);
    // Accepting a filled path would merge a default as if the source had given it, over the value
    // of a lower layer.
    if (filled_.count(full) == 0) accepted_.insert(full);
  });
}

void SettingsLayer::acceptAllKeys() {
  forEachLeaf(tree_, [this](const std::string& path, const std::string&) {
    if (filled_.count(path) == 0) accepted_.insert(path);
  });
}

std::vector<std::pair<std::string, std::string>> SettingsLayer::getIndexedValues(const std::string& section,
                                                                                 const std::string& prefix) const {
  std::vector<std::pair<std::string, std::string>> values;
  const auto node = tree_.find(section);
  if (node == tree_.not_found()) return values;
  std::vector<std::string> names;
  for (const auto& [key, value] : node->second) names.push_back(key);
  // numberedKeys picks and orders the names; the key is moved into the result only after its value
  // has been read with it.
  for (auto& [index, key] : numberedKeys(names, prefix)) {
    if (auto value = getOptionalString(section, key)) values.emplace_back(std::move(key), std::move(*value));
  }
  return values;
}

std::vector<std::uint32_t> SettingsLayer::getIndexedFormats(const std::string& prefix) const {
  std::vector<std::uint32_t> formats;
  const auto node = tree_.find(SECTION_NETWORK);
  if (node == tree_.not_found()) return formats;
  std::vector<unsigned> indexes;
  for (const auto& [key, value] : node->second) {
    if (const auto index = keyNameIndex(key, prefix, KEY_FORMAT)) indexes.push_back(*index);
  }
  std::sort(indexes.begin(), indexes.end());
  // A property tree may hold several children of one name, so a number can turn up twice; it still
  // gives one format.
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  // The result holds formats without their numbers: for 1 and 3 it has two entries. A format that
  // is not a number is listed as 0.
  for (const unsigned index : indexes) formats.push_back(getDWORD(SECTION_NETWORK, makeKeyName(prefix, index, KEY_FORMAT)));
  return formats;
}

bool SettingsLayer::isSyslogDestAccepted() const { return isAccepted(makeSettingsPath(SECTION_NETWORK, KEY_SYSLOG_DEST)); }

void SettingsLayer::recordError(const std::string& section, const std::string& key, const std::string& value,
                                const std::string& reason) {
  if (!recordErrors_) return;
  errors_.push_back(
      makeConfigError(sectionErrorCode(section), makeSettingsPath(section, key), shownReason(section, key, value, reason)));
}

void SettingsLayer::validateKey(const std::string& section, const std::string& key, Validatable& validator) {
  const std::string path = makeSettingsPath(section, key);
  const auto value = ownValue(section, key);
  const auto fallback = defaults_.get_child_optional(settingsPath(path));
  if (!value) {
    VELUN_LOG("Settings", trace) << path << ": value not found, using default";
    fill(path, fallback ? std::optional<std::string>(fallback->data()) : std::nullopt);
    return;
  }
  // Accepted before the check, so the path is merged whether the value passes or is replaced by
  // the default.
  accepted_.insert(path);
  // What the check would revert to is no mistake: the agent writes its defaults itself.
  if (fallback && *value == fallback->data()) return;
  try {
    validator.setValue(*value);
    validator.validate();
  } catch (const ValidationException& error) {
    reportRefused(section, key, *value, error.what(),
                  fallback ? std::optional<std::string>(fallback->data()) : std::nullopt);
    recordError(section, key, *value, error.what());
    // Without a default there is nothing to put in its place: the failing value stays in the tree,
    // accepted, and is not listed as refused.
    if (!fallback) return;
    tree_.put(settingsPath(path), fallback->data());
    // With "abc" in the source and the default "5", the tree now holds "5" and refused_ holds
    // "abc". A second check finds the default, returns early and leaves this entry in place.
    refused_[path] = *value;
  }
}

void SettingsLayer::validateKeyWithDefault(const std::string& section, const std::string& key, Validatable& validator,
                                           const std::string& defaultValue) {
  const std::string path = makeSettingsPath(section, key);
  const auto value = ownValue(section, key);
  if (value) {
    accepted_.insert(path);
    // What the check would revert to is no mistake: the agent writes its defaults itself.
    if (*value == defaultValue) return;
    try {
      validator.setValue(*value);
      validator.validate();
      return;
    } catch (const ValidationException& error) {
      reportRefused(section, key, *value, error.what(), defaultValue);
      recordError(section, key, *value, error.what());
      refused_[path] = *value;
    }
  } else {
    VELUN_LOG("Settings", trace) << path << ": value not found, using default:" << shown(section, key, defaultValue);
    // The writable source supplies the default as its own value; any other layer only shows it.
    if (source_ == nullptr || source_->getMode() == 0) {
      fill(path, defaultValue);
      return;
    }
  }
  // Reached by a failing value of any source, and by a missing one when the source's mode is not
  // 0. The default becomes the layer's own value, so the path leaves the filled ones and is
  // accepted.
  tree_.put(settingsPath(path), defaultValue);
  filled_.erase(path);
  accepted_.insert(path);
}

void SettingsLayer::fill(const std::string& path, const std::optional<std::string>& value) {
  if (!value) return;
  tree_.put(settingsPath(path), *value);
  filled_.insert(path);
}

bool SettingsLayer::validateNetworkKey(const std::string& key, Validatable& validator) {
  // Reads the tree directly and not through ownValue, so a default filled in by an earlier check
  // is tested like a value of the source.
  const auto value = getOptionalString(SECTION_NETWORK, key);
  if (!value) return false;
  try {
    validator.setValue(*value);
    validator.validate();
    return true;
  } catch (const ValidationException&) {
    // Raises the validator's own exception again, with its message. A missing key has returned
    // false before this, also in a strict layer.
    if (strict_) throw;
    return false;
  }
}

std::vector<ConfigError> SettingsLayer::takeConfigErrors() {
  std::vector<ConfigError> errors;
  // The swap leaves errors_ empty, so the errors are handed over once and a second call returns
  // none.
  errors.swap(errors_);
  return errors;
}

}  // namespace Velun
