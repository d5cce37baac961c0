/*
 * Keeps a whole settings tree in memory; reading and writing copy it in full, so later edits to
 * the caller's tree do not reach the held one, and both calls report success.
 */
#include "settings/store/ptree_source.h"

namespace Velun {

PTreeSource::PTreeSource(const boost::property_tree::ptree& tree, const std::string& name, std::uint8_t mode)
    : SettingsSource(mode), tree_(tree), name_(name) {}

bool PTreeSource::read(boost::property_tree::ptree& tree, int /*readMode*/) {
  tree = tree_;
  return true;
}

bool PTreeSource::write(const boost::property_tree::ptree& tree) {
  tree_ = tree;
  return true;
}

std::string PTreeSource::describe() const {
  std::string text = name_.empty() ? "PTreeSource" : "PTreeSource:" + name_;
  if (getMode() == 0) text += " (ReadOnly)";
  return text;
}

SettingsPTreeSource::~SettingsPTreeSource() = default;

}  // namespace Velun
