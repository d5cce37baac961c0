// Reads INI text into a settings tree: sections are children of the root, keys children of their
// section. Beyond plain INI it takes ";" and "#" comments, keys and values in double quotes and
// values continued over lines by a trailing backslash, and it refuses duplicate sections and
// keys.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <iosfwd>

namespace Velun {

// Replaces the tree with what the stream holds. Throws boost::property_tree::ini_parser_error
// (from <boost/property_tree/ini_parser.hpp>) with the message and the 1-based line number;
// the tree then keeps its former content. Call it qualified: Boost has a read_ini of its own.
void read_ini(std::istream& stream, boost::property_tree::ptree& tree);

}  // namespace Velun
