#include "remote/json_reply.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

namespace Velun {

namespace {

// The tree reader recurses once per level: a hostile body must not reach it deeper than this.
int nestingDepth(const std::string& text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

boost::property_tree::ptree jsonToTree(const std::string& text) {
  if (nestingDepth(text) > MAX_JSON_DEPTH) {
    throw boost::property_tree::json_parser_error("nested too deeply", "", 0);
  }
  std::istringstream in(text);
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

std::string treeToJson(const boost::property_tree::ptree& tree) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, true);
  return out.str();
}

}  // namespace Velun
