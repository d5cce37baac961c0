// One source's contribution to a load or an import: the tree the source gave, the paths the
// schema accepted for merging and the configuration errors found in it. The schema hooks test,
// correct and accept values through it; only accepted paths reach the store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "settings/store/config_error.h"

namespace Velun {

class SettingsSource;
class Validatable;

class SettingsLayer {
 public:
  SettingsLayer(const boost::property_tree::ptree& defaults, boost::property_tree::ptree tree,
                SettingsSource* source, bool strict = false, bool recordErrors = false);

  // Reads of the layer's own tree; the defaults are not consulted.
  std::optional<std::string> getOptionalString(const std::string& section, const std::string& key) const;
  std::optional<std::uint32_t> getOptionalDWORD(const std::string& section, const std::string& key) const;
  // For keys the caller knows to be present: a missing key gives an empty text, or 0.
  std::string getString(const std::string& section, const std::string& key) const;
  std::uint32_t getDWORD(const std::string& section, const std::string& key) const;

  void setString(const std::string& section, const std::string& key, const std::string& value);
  void setDWORD(const std::string& section, const std::string& key, std::uint32_t value);
  // Removes the key from its section and from the accepted paths; a missing key does nothing.
  void eraseKey(const std::string& section, const std::string& key);
  // Empties the tree, the accepted and the filled paths.
  void clear();

  void acceptKey(const std::string& section, const std::string& key);
  // Accepts every leaf under the section, when the layer holds it.
  void acceptSection(const std::string& section);
  void acceptAllKeys();
  bool isAccepted(const std::string& path) const { return accepted_.count(path) != 0; }

  // key prefix + N for every N the layer holds, ascending, as the store lists them (a gap ends
  // nothing); a missing section gives nothing.
  std::vector<std::pair<std::string, std::string>> getIndexedValues(const std::string& section,
                                                                    const std::string& prefix) const;
  // Network.<prefix>NFormat for every N the layer holds, ascending.
  std::vector<std::uint32_t> getIndexedFormats(const std::string& prefix) const;
  bool isSyslogDestAccepted() const;

  // Checks one value; a present value is accepted, a failing one reverts to the store's
  // default (and stays accepted; logged at WARNING with the value and the default), a missing
  // one is filled from the defaults but not accepted.
  // A filled default is not the layer's value: a later check of the key finds it missing again,
  // so it never hides the value of a lower layer.
  void validateKey(const std::string& section, const std::string& key, Validatable& validator);
  // The same with an explicit default; a missing or failing value of a writable source is
  // replaced by the default and accepted, so that source supplies it.
  void validateKeyWithDefault(const std::string& section, const std::string& key, Validatable& validator,
                              const std::string& defaultValue);
  // Checks Network.key without accepting it: false when missing or invalid; a strict layer
  // raises the ValidationException instead.
  bool validateNetworkKey(const std::string& key, Validatable& validator);

  // Says that an entry of a family (a destination, a file output) is left out of what the agent
  // runs because of this key's value: the key, why, what is left out and the value (masked,
  // cut, or the registry type it was found in). The source keeps the entry as it is.
  void reportLeftOut(const std::string& section, const std::string& key, const std::string& value,
                     const std::string& reason, const std::string& leftOut) const;
  // Says that a value without a default in the tree failed its check and leaves the layer, so
  // the built-in value applies.
  void reportDropped(const std::string& section, const std::string& key, const std::string& value,
                     const std::string& reason) const;
  // A quiet layer (the periodic comparison's) says at DEBUG what a load says at WARNING: the
  // load of the start has said it already.
  void setQuiet(bool quiet) { quiet_ = quiet; }
  bool isQuiet() const { return quiet_; }

  // Records a configuration error of the section's key, with the value and why it failed, when
  // this layer records errors; for checks that drop a value rather than replace it. A secret's
  // value is masked in the reason.
  void recordConfigError(const std::string& section, const std::string& key, const std::string& value,
                         const std::string& reason) {
    recordError(section, key, value, reason);
  }
  // An import's layer (a document, a received configuration): what fails a check is not stored,
  // where a load keeps a failing value of the writable source for its writer to mend.
  void setImported(bool imported) { imported_ = imported; }
  bool isImported() const { return imported_; }
  // Takes a value that failed its check and has no default out of the layer, keeping it among
  // the refused values.
  void dropRefusedKey(const std::string& section, const std::string& key);
  // The source's values that failed their check and were replaced by a default or dropped, by
  // path, as the source holds them: what a save leaves in the source for its writer to mend.
  const std::map<std::string, std::string>& refusedValues() const { return refused_; }

  const boost::property_tree::ptree& tree() const { return tree_; }
  boost::property_tree::ptree& tree() { return tree_; }
  const std::set<std::string>& acceptedKeys() const { return accepted_; }
  const std::vector<ConfigError>& configErrors() const { return errors_; }
  std::vector<ConfigError> takeConfigErrors();
  SettingsSource* source() const { return source_; }
  bool isStrict() const { return strict_; }
  bool recordsErrors() const { return recordErrors_; }

 private:
  // The layer's own value: none when missing or only filled in from a default.
  std::optional<std::string> ownValue(const std::string& section, const std::string& key) const;
  void fill(const std::string& path, const std::optional<std::string>& value);
  void recordError(const std::string& section, const std::string& key, const std::string& value,
                   const std::string& reason);
  // "the value "..." of <source>", or the registry type the value was found in.
  std::string describeValue(const std::string& section, const std::string& key, const std::string& value) const;
  // Logs the refusal of the layer's value at WARNING (the value masked when it is a secret).
  void reportRefused(const std::string& section, const std::string& key, const std::string& value,
                     const std::string& reason, const std::optional<std::string>& fallback) const;

  const boost::property_tree::ptree& defaults_;
  bool strict_;
  bool recordErrors_;
  bool quiet_ = false;
  bool imported_ = false;
  boost::property_tree::ptree tree_;
  std::vector<ConfigError> errors_;
  std::set<std::string> accepted_;
  // Paths that hold a default put in by a check, not a value of the source.
  std::set<std::string> filled_;
  std::map<std::string, std::string> refused_;
  SettingsSource* source_;
};

}  // namespace Velun
