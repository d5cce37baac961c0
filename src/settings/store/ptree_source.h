// A settings source held in memory: a tree with a name, used where a tree built in memory is
// loaded, imported or exported.
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "settings/store/settings_source.h"

namespace Velun {

class PTreeSource : public SettingsSource {
 public:
  PTreeSource() = default;
  PTreeSource(const boost::property_tree::ptree& tree, const std::string& name, std::uint8_t mode = 1);

  bool exists() override { return true; }
  // The given tree becomes a copy of the held one; the read mode plays no part.
  bool read(boost::property_tree::ptree& tree, int readMode) override;
  // The held tree becomes a copy of the given one.
  bool write(const boost::property_tree::ptree& tree) override;
  // "PTreeSource:<name>", or "PTreeSource" without a name, then " (ReadOnly)" for mode 0.
  std::string describe() const override;

  const boost::property_tree::ptree& tree() const { return tree_; }

 private:
  boost::property_tree::ptree tree_;
  std::string name_;
};

// The tree source that exports for the silent-install file.
class SettingsPTreeSource : public PTreeSource {
 public:
  using PTreeSource::PTreeSource;
  ~SettingsPTreeSource() override;
};

}  // namespace Velun
