// Names of the numbered setting families: prefix, decimal index and part run together
// ("Destination" 1 "Host" gives Destination1Host).
#pragma once

#include <string>

namespace Velun {

inline std::string makeKeyName(const std::string& prefix, unsigned index, const std::string& key) {
  return prefix + std::to_string(index) + key;
}

}  // namespace Velun
