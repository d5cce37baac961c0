#include "settings/store/settings_source.h"

#include <boost/property_tree/ptree.hpp>

namespace Velun {

bool SettingsSource::write(const boost::property_tree::ptree& /*tree*/) { return false; }

}  // namespace Velun
