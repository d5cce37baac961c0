#include "remote/json_reply.h"

#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "platform/common/json_scan.h"

namespace Velun {

namespace {

// The tree reader recurses once per level: a hostile body must not reach it deeper than this.
int nestingDepth(const std::string& text) {
  int depth = 0;
  int deepest = 0;
  scanOutsideJsonStrings(text, 0, [&](std::size_t, char c) {
    if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
    return false;
  });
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

bool memberIsObject(const std::string& text, const std::string& name) {
  // The tree reader makes the same empty tree of {}, [] and "": only the JSON value tells them apart.
  boost::json::parse_options options;
  options.max_depth = MAX_JSON_DEPTH + 1;
  boost::system::error_code error;
  const boost::json::value document = boost::json::parse(text, error, {}, options);
  if (error || !document.is_object()) return false;
  const boost::json::value* member = document.as_object().if_contains(name);
  return member != nullptr && member->is_object();
}

std::string treeToJson(const boost::property_tree::ptree& tree) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, true);
  return out.str();
}

}  // namespace Velun
