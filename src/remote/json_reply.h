// Reading the JSON bodies the console sends: bounded in nesting before the tree reader sees them.
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Velun {

// The deepest nesting of objects and arrays a console body may have.
inline constexpr int MAX_JSON_DEPTH = 64;

// The body as a property tree. Throws boost::property_tree::json_parser_error for text that is
// not JSON or is nested deeper than MAX_JSON_DEPTH.
boost::property_tree::ptree jsonToTree(const std::string& text);

// Whether the JSON text is an object whose member of that name is an object; false for text
// that is not JSON or is nested deeper than MAX_JSON_DEPTH.
bool memberIsObject(const std::string& text, const std::string& name);

// The tree as indented JSON text.
std::string treeToJson(const boost::property_tree::ptree& tree);

}  // namespace Velun
