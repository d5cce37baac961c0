/*
 * Supplies defaults for sources: one that overrides only write gets single-key saving built on it,
 * one that overrides neither refuses both, and values count as read in their own form.
 */
#include "settings/store/settings_source.h"

#include <boost/property_tree/ptree.hpp>

#include "settings/store/settings_tree.h"

namespace Velun {

bool SettingsSource::write(const boost::property_tree::ptree& /*tree*/) { return false; }

bool SettingsSource::writeChanges(const std::vector<SettingsChange>& changes) {
  boost::property_tree::ptree tree;
  // The read must take in everything and succeed, because write replaces the whole source and
  // whatever the tree lacks would be lost.
  if (exists() && !read(tree, READ_ALL)) return false;
  for (const auto& change : changes) {
    if (change.value) {
      tree.put(settingsPath(makeSettingsPath(change.section, change.key)), *change.value);
      continue;
    }
    const auto section = tree.find(change.section);
    if (section == tree.not_found()) continue;
    section->second.erase(change.key);
    if (section->second.empty()) tree.erase(tree.to_iterator(section));
  }
  return write(tree);
}

std::optional<std::string> SettingsSource::foreignForm(const std::string& /*section*/, const std::string& /*key*/) const {
  return std::nullopt;
}

std::optional<std::uint32_t> SettingsSource::foreignType(const std::string& /*section*/, const std::string& /*key*/) const {
  return std::nullopt;
}

}  // namespace Velun
