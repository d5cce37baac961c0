/*
 * Hands the build date from build_info.h to its Lazy.
 */
#include "constants/master_config_keys.h"

#include "build_info.h"

namespace Velun {

std::string makeBuildDate() { return build::kBuildDate; }

}  // namespace Velun
