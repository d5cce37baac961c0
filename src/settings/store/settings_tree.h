// Helpers on settings trees: paths, overlays, sorting, the indented dump and the removal of
// sections and keys. A settings tree holds sections under its root and keys under each section.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace Velun {

using SectionKey = std::pair<std::string, std::string>;

// "section.key"; the key alone when the section is empty.
std::string makeSettingsPath(const std::string& section, const std::string& key);
// Section and key of a settings path: its first and second components.
SectionKey splitSettingsPath(const std::string& path);

// A property-tree path over a settings path text ('.' separates its parts).
inline boost::property_tree::ptree::path_type settingsPath(const std::string& path) {
  return boost::property_tree::ptree::path_type(path, '.');
}

// Calls visit(full path, value) for every leaf of the tree, depth first in tree order.
void forEachLeaf(const boost::property_tree::ptree& tree,
                 const std::function<void(const std::string& path, const std::string& value)>& visit);

// Copies every leaf of the source into the target at its full path.
void overlayLeaves(boost::property_tree::ptree& target, const boost::property_tree::ptree& source);

// Sorts the children of every node by key; children with equal keys keep their order.
void sortTreeChildren(boost::property_tree::ptree& tree);

// Whether a value under (section, key) is a secret that no log line or dump may show.
using SecretTest = std::function<bool(const std::string& section, const std::string& key)>;

// The names every agent keeps secret whatever its registrations: the agent key, the console
// password record, the management console's token for the agent and every authentication key.
bool isSecretSettingName(const std::string& section, const std::string& key);

// What a dump shows in place of a secret.
inline constexpr const char* MASKED_VALUE = "****";

// A stored value as a log line shows it: a secret masked, a long one cut (on a character
// boundary) after 256 bytes with "..." after it. The log formatter escapes control characters.
std::string loggedSettingValue(const std::string& section, const std::string& key, const std::string& value);

// The indented dump of a tree, called with depth 0; secrets are masked by isSecretSettingName.
std::string ptreeToString(const boost::property_tree::ptree& tree, int depth);
// The same with the given test deciding which values are masked (none when it is empty).
std::string ptreeToString(const boost::property_tree::ptree& tree, int depth, const SecretTest& secret);

// Remove every child of the root with one of the names, in any letter case.
void erasePtreeSections(boost::property_tree::ptree& tree, const std::vector<std::string>& sections);
// Remove every key of the name from its section, for each pair, in any letter case.
void erasePtreeKeys(boost::property_tree::ptree& tree, const std::vector<SectionKey>& keys);

}  // namespace Velun
