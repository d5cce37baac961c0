// The compact JSON text of a property tree, byte for byte as Boost.PropertyTree's JSON writer
// produces it, appended to a string without any stream in between.
#pragma once

#include <string>
#include <string_view>

#include <boost/property_tree/ptree_fwd.hpp>

namespace Velun {

// Appends the tree as compact JSON followed by one line end. A node below the root whose
// children all have empty names is an array, a node without children a string, any other node
// an object. A tree whose root has a value, or with a node holding both a value and children,
// throws boost::property_tree::json_parser::json_parser_error ("ptree contains data that cannot be
// represented in JSON format") and appends nothing.
void writeCompactJson(const boost::property_tree::ptree& tree, std::string& out);

// Throws the writer's error for a tree it refuses (see writeCompactJson).
[[noreturn]] void throwUnrepresentableJson();

// Appends the text escaped as the JSON writer escapes names and values.
void appendJsonEscaped(std::string& out, std::string_view text);
// The same into memory with room for kJsonEscapedGrowth times the text's size (a byte becomes at
// most "\u00XX"); returns the end of what it wrote.
inline constexpr std::size_t kJsonEscapedGrowth = 6;
char* copyJsonEscaped(char* to, std::string_view text);

}  // namespace Velun
