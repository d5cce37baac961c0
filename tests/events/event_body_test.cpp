// The JSON text of event trees and the normalisation of repeated names; bodies built directly
// match the trees' text byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include "../support/peer_helpers.h"
#include "../support/sample_event.h"
#include "events/rendering/event.h"
#include "events/rendering/heartbeat_event.h"
#include "events/rendering/json_body.h"
#include "events/rendering/json_text.h"
#include "destinations/output_format.h"

namespace Velun {
namespace {

using boost::property_tree::ptree;

std::string json(const ptree& tree) {
  std::string out;
  writeCompactJson(tree, out);
  return out;
}

// The text with each maximal invalid part of its UTF-8 replaced by U+FFFD, as Unicode recommends
// (a lead byte with the continuation bytes that still fit it; any other byte alone): what a JSON
// line holds of a text, being valid UTF-8.
std::string validUtf8(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t follow = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (c < 0x80) {
      out += text[i++];
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      follow = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      follow = 2;
      low = c == 0xE0 ? 0xA0 : 0x80;
      high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
      follow = 3;
      low = c == 0xF0 ? 0x90 : 0x80;
      high = c == 0xF4 ? 0x8F : 0xBF;
    }
    std::size_t fitting = 0;
    while (fitting < follow && i + 1 + fitting < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1 + fitting]);
      if (next < (fitting == 0 ? low : 0x80) || next > (fitting == 0 ? high : 0xBF)) break;
      ++fitting;
    }
    if (follow > 0 && fitting == follow) {
      out.append(text, i, follow + 1);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += follow > 0 && fitting == follow ? follow + 1 : fitting + 1;
  }
  return out;
}

// What the property tree's own JSON writer writes of the tree with every name and value made
// valid UTF-8.
std::string propertyTreeJson(const std::string& name, const std::string& value) {
  ptree tree;
  tree.push_back({validUtf8(name), ptree(validUtf8(value))});
  std::ostringstream boost;
  boost::property_tree::write_json(boost, tree, false);
  return boost.str();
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
    ptree valid;
    valid.push_back({"Value", ptree(validUtf8(text))});
    valid.push_back({validUtf8(text), ptree("as a name")});
    std::ostringstream boost;
    boost::property_tree::write_json(boost, valid, false);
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
    return json(tree) == propertyTreeJson(text, text);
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
      // Characters beyond ASCII, whole, cut by the text's end or broken, and a surrogate's form.
      for (const std::string sequence : {"\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xe4\xb8", "\xed\xa0\x80",
                                         "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4"}) {
        std::string text = plain;
        text.replace(at, std::min(sequence.size(), size - at), sequence.substr(0, size - at));
        ASSERT_TRUE(sameAsThePropertyTreesWriter(text)) << size << " " << at << " " << sequence;
      }
    }
  }
}

// Every JSON line is valid UTF-8, whatever its texts held: a collector's strict parser (Python's
// json module after a strict UTF-8 decode) takes every line of both JSON-bodied formats, and
// reads each invalid sequence as U+FFFD, each valid character and control character as it was.
TEST(EventBody, EveryJsonLineIsValidUtf8WhateverItsTextsHold) {
  const std::string longPlain(40, 'x');
  const std::pair<std::string, std::string> cases[] = {
      // A character cut by the end of a text, and in the middle of one.
      {"\xe4\xb8\xad\xe4\xb8", "\xe4\xb8\xad\xef\xbf\xbd"},
      {"\xf0\x9f\x98" "x", "\xef\xbf\xbd" "x"},
      {longPlain + "\xe4\xb8", longPlain + "\xef\xbf\xbd"},
      // Bytes that are no UTF-8, an overlong "/" and a value beyond U+10FFFF.
      {"\xff\xfe\xc3", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"a\xc0\xaf" "b", "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {longPlain + "\x80" + longPlain, longPlain + "\xef\xbf\xbd" + longPlain},
      // Surrogates in their three-byte forms (an unpaired one of a Windows name).
      {"\xed\xa0\x80" "z", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "z"},
      {"\xed\xb3\xbf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      // Control characters, and valid characters of every length.
      {std::string("\x01\x1b[31m\x7f\t\r\n", 10) + '\0', std::string("\x01\x1b[31m\x7f\t\r\n", 10) + '\0'},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
  };
  std::string lines;
  for (const auto& [text, expected] : cases) {
    // The text as a value and, broken the same way, in a member's name.
    test::SampleEvent event("host1", {{"Text", text}, {"Name" + text, "v"}});
    for (const auto type : {OutputFormat::VELUN_V2, OutputFormat::JSON}) {
      OutputFormat format;
      format.type = type;
      lines += event.format(format);
    }
  }
  const std::string checked =
      test::runWithInput("/usr/bin/python3 '" + std::string(VELUN_TEST_SOURCE_DIR) + "/tests/support/strict_json_lines.py'", lines);
  std::vector<std::string> results;
  std::istringstream stream(checked);
  for (std::string line; std::getline(stream, line);) results.push_back(line);
  ASSERT_EQ(results.size(), 2 * std::size(cases)) << checked;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& [text, expected] = cases[i / 2];
    ASSERT_EQ(results[i].rfind("ok ", 0), 0u) << i << ": " << results[i];
    const auto data = boost::json::parse(results[i].substr(3)).at("Event").at("Data").as_object();
    EXPECT_EQ(data.at("Text").as_string(), expected) << i;
    EXPECT_TRUE(data.contains("Name" + expected)) << i << ": " << results[i];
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
