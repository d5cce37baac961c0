// Names of the numbered setting families: prefix, decimal index and part run together
// ("Destination" 1 "Host" gives Destination1Host).
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The keys of the family prefix + N among the names, with their numbers, ascending by number. A
// gap in the numbers ends nothing: the agent never renumbers what an operator numbered, and a
// key deleted by hand or by a tool leaves the entries after it as they were. "prefix0", where
// older layouts began, is number 0.
template <typename Names>
std::vector<std::pair<unsigned, std::string>> numberedKeys(const Names& names, const std::string& prefix) {
  std::vector<std::pair<unsigned, std::string>> keys;
  for (const std::string& name : names) {
    if (name.size() == prefix.size() + 1 && name.back() == '0' && name.compare(0, prefix.size(), prefix) == 0) {
      keys.emplace_back(0u, name);
    } else if (const auto index = keyNameIndex(name, prefix, "")) {
      keys.emplace_back(*index, name);
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }),
             keys.end());
  return keys;
}

}  // namespace Velun
