#include <gtest/gtest.h>

#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "remote/json_reply.h"

namespace Velun {
namespace {

std::string nested(int levels, const std::string& inner) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"a\":";
  text += inner;
  text.append(static_cast<std::size_t>(levels), '}');
  return text;
}

// A console's reply is read into a tree whose reader recurses once per level: a reply nested
// deeper than the bound is refused before it reaches the reader, and braces inside string values
// are text, not levels.
TEST(JsonReplyTest, NestingBeyondTheBoundIsRefusedAndBracesInStringsAreNoLevels) {
  EXPECT_NO_THROW(jsonToTree(nested(MAX_JSON_DEPTH, "1")));
  EXPECT_THROW(jsonToTree(nested(MAX_JSON_DEPTH + 1, "1")), boost::property_tree::json_parser_error);
  const std::string braces(200, '{');
  const auto tree = jsonToTree(nested(2, "\"" + braces + "\\\"[[[\""));
  EXPECT_EQ(tree.get<std::string>("a.a"), braces + "\"[[[");
}

}  // namespace
}  // namespace Velun
