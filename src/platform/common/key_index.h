// The next free index of a numbered key family (Destination1, Destination2, ...).
#pragma once

#include <cstdint>

#include <boost/property_tree/ptree_fwd.hpp>

namespace Velun {

// One more than the largest number that ends a child's name (decimal digits, at most a signed
// 32-bit value), at least 1; 1 without a subtree. 64-bit so the successor of the largest
// 32-bit index cannot overflow.
std::int64_t nextKeyIndex(const boost::property_tree::ptree* subtree);
std::int64_t nextKeyIndex(const boost::optional<const boost::property_tree::ptree&>& subtree);
std::int64_t nextKeyIndex(const boost::optional<boost::property_tree::ptree&>& subtree);

}  // namespace Velun
