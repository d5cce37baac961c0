/*
 * Translates a root name through a fixed table.
 */
#include "constants/eventlog_names.h"

namespace Velun {

const std::string& registryRootName(const std::string& securityRootName) {
  // Static because the function returns a reference to it.
  static const std::string none;
  const auto found = MAP_REGISTRY_ROOTS.find(securityRootName);
  return found == MAP_REGISTRY_ROOTS.end() ? none : found->second;
}

}  // namespace Velun
