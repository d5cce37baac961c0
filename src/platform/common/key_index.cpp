/*
 * Scans the names of a subtree's direct children for trailing digits and answers one more than the
 * largest number; gaps stay unfilled, so 1 and 7 give 8.
 */
#include "platform/common/key_index.h"

#include <charconv>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Velun {

std::int64_t nextKeyIndex(const boost::property_tree::ptree* subtree) {
  std::int64_t next = 1;
  if (subtree == nullptr) return next;
  for (const auto& [name, child] : *subtree) {
    // For "Destination12" start stops at 11, and 12 is parsed.
    std::size_t start = name.size();
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    std::int32_t number = 0;
    const auto [end, error] = std::from_chars(name.data() + start, name.data() + name.size(), number);
    if (start == name.size() || error != std::errc{}) continue;  // no digits, or too long
    // Widened before the addition: 2147483647 gives 2147483648.
    if (number >= next) next = std::int64_t{number} + 1;
  }
  return next;
}

std::int64_t nextKeyIndex(const boost::optional<const boost::property_tree::ptree&>& subtree) {
  return nextKeyIndex(subtree ? subtree.get_ptr() : nullptr);
}

std::int64_t nextKeyIndex(const boost::optional<boost::property_tree::ptree&>& subtree) {
  return nextKeyIndex(subtree ? subtree.get_ptr() : nullptr);
}

}  // namespace Velun
