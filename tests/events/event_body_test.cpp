// The JSON text of event trees and the normalisation of repeated names.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include "events/event.h"
#include "events/json_text.h"

namespace Velun {
namespace {

using boost::property_tree::ptree;

std::string json(const ptree& tree) {
  std::string out;
  writeCompactJson(tree, out);
  return out;
}

TEST(EventBody, WriterEscapesAndShapes) {
  ptree tree;
  tree.put("Event.Data.Path", "C:/a\\b \"q\"");
  tree.put("Event.Data.Lines", "one\ntwo\r\tthree\b\f\x01\x7f\xc3\xa9");
  ptree array;
  array.push_back({"", ptree("x")});
  array.push_back({"", ptree("y")});
  tree.add_child("Event.List", array);
  tree.put("Event.Empty", "");
  EXPECT_EQ(json(tree),
            "{\"Event\":{\"Data\":{\"Path\":\"C:\\/a\\\\b \\\"q\\\"\",\"Lines\":\"one\\ntwo\\r\\tthree\\b\\f\\u0001\x7f\xc3\xa9\"},"
            "\"List\":[\"x\",\"y\"],\"Empty\":\"\"}}\n");
  EXPECT_EQ(json(ptree()), "{}\n");
}

TEST(EventBody, WriterRefusesValuesWithChildren) {
  ptree tree;
  tree.put("Event", "value");
  tree.put("Event.Child", "x");
  std::string out = "kept";
  try {
    writeCompactJson(tree, out);
    FAIL();
  } catch (const boost::property_tree::json_parser::json_parser_error& e) {
    EXPECT_NE(std::string(e.what()).find("ptree contains data that cannot be represented in JSON format"), std::string::npos);
  }
  EXPECT_EQ(out, "kept");
  EXPECT_THROW(json(ptree("root value")), boost::property_tree::json_parser::json_parser_error);
}

TEST(EventBody, NormaliseTurnsRepeatedNamesIntoArrays) {
  ptree tree;
  tree.put("Event.System.Provider", "P");
  ptree& data = tree.put_child("Event.EventData", ptree());
  for (const char* value : {"a", "b", "c"}) data.add("Data", value);
  ptree withChildren;
  withChildren.put("Inner", "lost");
  data.add_child("Data", withChildren);
  data.put("Single", "s");
  Event::normaliseTree(tree);
  EXPECT_EQ(json(tree), "{\"Event\":{\"System\":{\"Provider\":\"P\"},\"EventData\":{\"Single\":\"s\",\"Data\":[\"a\",\"b\",\"c\",\"\"]}}}\n");

  ptree nested;
  for (const char* value : {"1", "2"}) {
    ptree item;
    item.add("V", value);
    item.add("V", std::string(value) + "b");
    nested.add_child("Item", item);
  }
  Event::normaliseTree(nested);
  EXPECT_EQ(json(nested), "{\"Item\":[{\"V\":[\"1\",\"1b\"]},{\"V\":[\"2\",\"2b\"]}]}\n");
}

}  // namespace
}  // namespace Velun
