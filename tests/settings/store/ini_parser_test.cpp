/*
 * Feeds short INI texts to Velun::read_ini and checks what it yields, what it refuses and what it
 * does to a tree that already holds something. Accepted texts pass through readText into a fresh
 * tree and then through flatten, so one string comparison covers names, values and order. Refused
 * texts are parsed into a tree with content, because both the exception and the surviving content
 * are checked.
 */
#include "settings/store/ini_parser.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

namespace Velun {
namespace {

using boost::property_tree::ptree;

ptree readText(const std::string& text) {
  std::istringstream stream(text);
  ptree tree;
  Velun::read_ini(stream, tree);
  return tree;
}

// Each child as "path=value", in order, sections first-level.
std::string flatten(const ptree& tree) {
  std::string out;
  for (const auto& [name, child] : tree) {
    // An empty section node would print as "B=;". The first case expects just "A.x=1;", so it also
    // proves that a section without keys leaves no node behind.
    if (child.empty()) {
      out += name + "=" + child.data() + ";";
    } else {
      for (const auto& [key, value] : child) out += name + "." + key + "=" + value.data() + ";";
    }
  }
  return out;
}

TEST(IniParserTest, ReadsSectionsKeysCommentsAndQuotes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A backslash at the end of a line joins the next line with a newline, and comment or blank
  // lines in between are skipped. A backslash before a closing quote stays part of the value.
  const Case cases[] = {
      {"[A]\nx=1\n[B]\n", "A.x=1;"},
      {"k=v\n[A]\n", "k=v;"},
      {"[A]\n\"  key one  \" = \"  value \"two\"  \"\n", "A.key one=value \"two\";"},
      {"[A]\r\nx = 1 \r\n; note\r\n# note\r\n\r\ny=\r\n", "A.x=1;A.y=;"},
      {"[ spaced ] trailing text\nx=1\n", "spaced.x=1;"},
      {"[A]\na=first\\\n; comment\nsecond\\\n\nthird\nb=2\n", "A.a=first\nsecond\nthird;A.b=2;"},
      {"a=x\\\ny\n", "a=x\ny;"},
      {"[A]\na=\"quoted\\\"\nb=1\n", "A.a=quoted\\;A.b=1;"},
      {"[A]\na=x\\\n[not a section]\n", "A.a=x\n[not a section];"},
      {"[A]\nx=1\n[B]\nx=2\n", "A.x=1;B.x=2;"},
      {"[A]\n[A]\nx=1\n", "A.x=1;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten(readText(c.text)), c.expected) << c.text;
}

TEST(IniParserTest, RefusesMalformedTextWithItsLine) {
  struct Case {
    std::string text;
    std::string message;
    unsigned long line;
  };
  const Case cases[] = {
      {"[A]\na=1\na=2\n", "duplicate key name", 3},
      {"[A]\nx=1\n[A]\n", "duplicate section name", 3},
      {"[A\n", "unmatched '['", 1},
      {"=1\n", "key expected", 1},
      {"\n\nabc\n", "'=' character not found in line", 3},
      {"[A]\na=\"open\n", "unmatched '\"' on data ", 2},
      {"\"open=1\n", "unmatched '\"' on key ", 1},
      {"k=1\n\"k\"=2\n", "duplicate key name", 2},
  };
  for (const auto& c : cases) {
    std::istringstream stream(c.text);
    ptree tree;
    tree.put("kept", "yes");
    try {
      Velun::read_ini(stream, tree);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const boost::property_tree::ini_parser_error& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
      EXPECT_EQ(e.line(), c.line) << c.text;
      EXPECT_EQ(e.filename(), "");
    }
    EXPECT_EQ(tree.get<std::string>("kept"), "yes") << "the tree keeps its content on failure";
  }
}

TEST(IniParserTest, ReplacesTheWholeTree) {
  ptree tree;
  tree.put("old.key", "1");
  std::istringstream stream("[new]\nkey=2\n");
  Velun::read_ini(stream, tree);
  EXPECT_EQ(flatten(tree), "new.key=2;");
}

}  // namespace
}  // namespace Velun
