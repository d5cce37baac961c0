// Names of the numbered setting families: prefix, decimal index and part run together
// ("Destination" 1 "Host" gives Destination1Host).
#pragma once

#include <optional>
#include <string>

namespace Velun {

inline std::string makeKeyName(const std::string& prefix, unsigned index, const std::string& key) {
  return prefix + std::to_string(index) + key;
}

// The index of a name that makeKeyName (prefix, index, part) writes: digits without a sign or a
// leading zero, at most nine of them, between the prefix and the part. None for another name.
inline std::optional<unsigned> keyNameIndex(const std::string& name, const std::string& prefix, const std::string& part) {
  if (name.size() <= prefix.size() + part.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - part.size(), part.size(), part) != 0) {
    return std::nullopt;
  }
  const std::size_t length = name.size() - prefix.size() - part.size();
  if (length > 9 || name[prefix.size()] == '0') return std::nullopt;
  unsigned index = 0;
  for (std::size_t i = prefix.size(); i < prefix.size() + length; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    index = index * 10 + static_cast<unsigned>(name[i] - '0');
  }
  return index;
}

}  // namespace Velun
