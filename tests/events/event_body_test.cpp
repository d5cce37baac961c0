// The JSON text of event trees and the normalisation of repeated names; bodies built directly
// match the trees' text byte for byte.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include "../support/sample_event.h"
#include "events/event.h"
#include "events/heartbeat_event.h"
#include "events/json_body.h"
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

// The writer escapes as the property tree's own JSON writer does, whatever byte stands at whatever
// place of a text (the plain bytes are copied eight at a time, the last ones of a longer text as
// the word that ends with them): texts of any bytes, and plain texts with a rare escape.
TEST(EventBody, WriterEscapesAsThePropertyTreesWriter) {
  std::mt19937 random(1704456245);
  const std::string special = std::string("\"/\\\b\f\n\r\t\x01\x1f\x20\x7f\x80\xc3\xa9\xff", 17) + '\0';
  for (int round = 0; round < 6000; ++round) {
    std::string text(random() % 40, 'a');
    const bool mostlyPlain = round % 2 == 1;
    for (char& c : text) {
      if (mostlyPlain) {
        c = random() % 12 == 0 ? special[random() % special.size()] : static_cast<char>('0' + random() % 64);
      } else {
        c = random() % 4 == 0 ? special[random() % special.size()] : static_cast<char>(random() % 256);
      }
    }
    ptree tree;
    tree.push_back({"Value", ptree(text)});
    tree.push_back({text, ptree("as a name")});
    std::ostringstream boost;
    boost::property_tree::write_json(boost, tree, false);
    ASSERT_EQ(json(tree), boost.str()) << round;
  }
}

// Every text of 0 to 40 bytes with one byte of each kind at each place, and with two such bytes
// side by side: the blocks of sixteen and eight bytes, and the block that ends a text, meet the
// byte at each of their places and at each end of a block.
TEST(EventBody, WriterEscapesEveryPlaceOfEveryLength) {
  const std::string kinds = std::string("\"/\\\b\n\x01\x1f\x20\x7f\x80\xff", 11) + '\0';
  const auto sameAsThePropertyTreesWriter = [](const std::string& text) {
    ptree tree;
    tree.push_back({text, ptree(text)});
    std::ostringstream boost;
    boost::property_tree::write_json(boost, tree, false);
    return json(tree) == boost.str();
  };
  for (std::size_t size = 0; size <= 40; ++size) {
    std::string plain(size, 'a');
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>('A' + i % 26);
    ASSERT_TRUE(sameAsThePropertyTreesWriter(plain)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      for (const char kind : kinds) {
        std::string text = plain;
        text[at] = kind;
        ASSERT_TRUE(sameAsThePropertyTreesWriter(text)) << size << " " << at << " " << int(kind);
        if (at + 1 < size) {
          text[at + 1] = '"';
          ASSERT_TRUE(sameAsThePropertyTreesWriter(text)) << size << " " << at << " " << int(kind) << " and a quote";
        }
      }
    }
  }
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

// The text of a tree or body, or nothing when the writer refuses it.
template <typename Build>
std::optional<std::string> writtenOrRefused(Build build) {
  try {
    std::string out;
    build(out);
    return out;
  } catch (const boost::property_tree::json_parser::json_parser_error&) {
    return std::nullopt;
  }
}

TEST(EventBody, DirectBodyWritesWhatTheTreeWrites) {
  using Puts = std::vector<std::pair<std::string, std::string>>;
  const std::vector<Puts> cases = {
      {},
      {{"Event.System.Computer", "host"}, {"Event.Data.A", "1"}, {"Event.System.EventID", "4624"}},
      {{"Event.Data.A", "first"}, {"Event.Data.A", "again"}},  // a second put replaces the value
      {{"Event.Data.Empty", ""}, {"Event.Data.Text", "q\"/\\\n\t\x01\xc3\xa9"}},
      {{"Event..Gap", "x"}, {"Event.Data.Gap", "y"}, {"Event..Gap", "replaced"}},
      {{"Event.List..Item", "a"}, {"Top..V", "b"}},  // members without names make an array
      {{"Event.Data", "value"}, {"Event.Data.Child", "x"}},  // a value beside members: refused
      {{"Event", "top"}},
  };
  for (const auto& puts : cases) {
    ptree tree;
    JsonBody body;
    for (const auto& [path, value] : puts) {
      tree.put(path, value);
      body.put(path, value);
    }
    const auto fromTree = writtenOrRefused([&](std::string& out) { writeCompactJson(tree, out); });
    const auto direct = writtenOrRefused([&](std::string& out) { body.write(out); });
    EXPECT_EQ(direct, fromTree) << (puts.empty() ? std::string("no puts") : puts.front().first);
  }
  JsonBody rootValue;
  rootValue.put("", "root value");
  EXPECT_EQ(writtenOrRefused([&](std::string& out) { rootValue.write(out); }), std::nullopt) << "a value at the root";
  JsonBody valueBeside;
  valueBeside.put("Event.Data.A", "1");
  valueBeside.put("Event.Data", "value");
  std::string kept = "before";
  EXPECT_THROW(valueBeside.write(kept), boost::property_tree::json_parser::json_parser_error);
  EXPECT_EQ(kept, "before") << "a refused body appends nothing";
  JsonBody appended;
  const auto list = appended.child(JsonBody::root, "List");
  for (const char* value : {"a", "b"}) appended.setValue(appended.append(list, "Item"), value);
  std::string out;
  appended.write(out);
  EXPECT_EQ(out, "{\"List\":{\"Item\":\"a\",\"Item\":\"b\"}}\n") << "append never merges names";
}

// The same event once through its tree and once through its direct body.
class TreeOnlySample : public test::SampleEvent {
 public:
  using SampleEvent::SampleEvent;

 protected:
  bool fillBody(JsonBody&) const override { return false; }
};

class TreeOnlyHeartBeat : public HeartBeatEvent {
 public:
  using HeartBeatEvent::HeartBeatEvent;

 protected:
  bool fillBody(JsonBody&) const override { return false; }
};

TEST(EventBody, EventsRenderTheSameLinesWithoutTheirTree) {
  const timing::TimePoint time{std::chrono::seconds(1704456245) + std::chrono::microseconds(123456)};
  const std::vector<test::SampleEvent::Fields> fieldSets = {
      {},
      {{"EventID", "4624"}, {"User", "CORP\\alice"}, {"Message", "line one\nline \"two\"\t/end"}},
      {{"A", "1"}, {"A", "2"}, {"Nested.Inner", "x"}, {".Unnamed", "u"}},
      {{"A", "value"}, {"A.B", "refused"}},
  };
  std::vector<std::pair<std::shared_ptr<Event>, std::shared_ptr<Event>>> pairs;
  for (const auto& fields : fieldSets) {
    for (const bool utc : {false, true}) {
      for (const bool sourceId : {false, true}) {
        auto direct = std::make_shared<test::SampleEvent>("HOST", fields);
        auto viaTree = std::make_shared<TreeOnlySample>("HOST", fields);
        for (const auto& e : {std::shared_ptr<Event>(direct), std::shared_ptr<Event>(viaTree)}) {
          e->setTimestamp(time);
          e->setUseUTC(utc);
          e->setEventSourceId(sourceId, "src-1");
        }
        pairs.emplace_back(direct, viaTree);
      }
    }
  }
  auto beat = std::make_shared<HeartBeatEvent>("HOST", "kind", "agent", "1.0", "message \"quoted\"");
  auto beatTree = std::make_shared<TreeOnlyHeartBeat>("HOST", "kind", "agent", "1.0", "message \"quoted\"");
  beatTree->setTimestamp(beat->getTimestamp());
  pairs.emplace_back(beat, beatTree);

  for (const auto& [direct, viaTree] : pairs) {
    for (const auto type : {OutputFormat::VELUN_V2, OutputFormat::JSON}) {
      for (const bool checksum : {false, true}) {
        OutputFormat format;
        format.type = type;
        format.checksum = checksum;
        const auto expected = writtenOrRefused([&](std::string& out) { out = viaTree->format(format); });
        const auto line = writtenOrRefused([&](std::string& out) { out = direct->format(format); });
        EXPECT_EQ(line, expected) << type << " " << checksum;
      }
    }
  }
}

}  // namespace
}  // namespace Velun
