// Hash-type names, key indexes, UUIDs and system error texts.
#include <cstdint>
#include <set>
#include <regex>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "platform/common/hash_types.h"
#include "platform/common/key_index.h"
#include "platform/common/system_error.h"
#include "platform/common/uuid.h"
#include "win/sim/eventlog/system_messages.h"

namespace Velun {
namespace {

// Lookups work in both directions, are case-sensitive, and give an empty optional for an unknown
// name or code. The codes also serve as bit flags: 3 contains the SHA512 bit, while 2 does not
// contain the SHA256 bit.
TEST(HashTypesTest, TwoWayTableInCodeOrder) {
  const HashTypeTable& table = hashTypeNames();
  EXPECT_EQ(table.code("SHA256"), 1u);
  EXPECT_EQ(table.code("SHA512"), 2u);
  EXPECT_EQ(table.code("sha512"), std::nullopt);
  EXPECT_EQ(table.name(2), "SHA512");
  EXPECT_EQ(table.name(4), std::nullopt);
  std::vector<std::uint32_t> codes;
  for (const auto& entry : table) codes.push_back(entry.code);
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_NE(testFlags(3, hashTypeSha512), 0u);
  EXPECT_EQ(testFlags(2, hashTypeSha256), 0u);
}

// Builds a tree whose children are empty, since only their names matter to the index search.
boost::property_tree::ptree children(std::initializer_list<const char*> names) {
  boost::property_tree::ptree tree;
  for (const char* name : names) tree.add_child(name, {});
  return tree;
}

TEST(KeyIndexTest, NextIndexAfterTheLargestTrailingNumber) {
  EXPECT_EQ(nextKeyIndex(nullptr), 1);
  struct Case {
    boost::property_tree::ptree tree;
    std::int64_t next;
  };
  // Only digits at the end of a name count, compared as numbers: 10 beats 2, "Key007" counts as 7,
  // and "A2B" has none. After 2147483647 the result no longer fits 32 bits, hence the 64-bit
  // field.
  const Case cases[] = {
      {children({}), 1},
      {children({"1", "2", "10"}), 11},
      {children({"Destination1", "Destination7", "Other"}), 8},
      {children({"Key0"}), 1},
      {children({"Key99999999999", "Key3"}), 4},  // too long for 32 bits: ignored
      {children({"Key2147483647"}), 2147483648},
      {children({"Key007", "A2B"}), 8},
  };
  for (const Case& c : cases) EXPECT_EQ(nextKeyIndex(&c.tree), c.next);
  boost::property_tree::ptree settings;
  settings.add_child("Network", children({"Destination3"}));
  // The optional child can be passed on unchecked: a missing one counts as an empty tree and gives
  // 1. The const tree below yields an optional of a different type, which must be accepted too.
  EXPECT_EQ(nextKeyIndex(settings.get_child_optional("Network")), 4);
  EXPECT_EQ(nextKeyIndex(settings.get_child_optional("Missing")), 1);
  const boost::property_tree::ptree& constSettings = settings;
  EXPECT_EQ(nextKeyIndex(constSettings.get_child_optional("Network")), 4);
}

TEST(UuidTest, RandomVersion4Variant1) {
  // The fixed 4 is the version digit; 8, 9, a or b are the digits whose top two bits are 10, the
  // variant.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string uuid = generateUuid();
    EXPECT_TRUE(std::regex_match(uuid, shape)) << uuid;
    seen.insert(uuid);
  }
  // The set drops duplicates, so a full count means no UUID was repeated.
  EXPECT_EQ(seen.size(), 100u);
}

// Every text of the system's message table comes whole without the line end the table gives
// it (which a log line would show as escapes); a code the table does not know has none.
TEST(SystemErrorTest, TextFromTheSystemMessageTableWithoutItsLineEnd) {
  EXPECT_EQ(formatSystemError(5), "Access was denied.");
  EXPECT_NE(formatSystemError(10061).find("refused"), std::string::npos);
  EXPECT_EQ(formatSystemError(0xDEADBEEF), "");
  std::size_t known = 0;
  for (std::uint32_t code = 0; code <= 20000; ++code) {
    const std::string text = formatSystemError(code);
    const auto table = win::sim::systemMessage(code);
    if (!table) {
      EXPECT_EQ(text, "") << code;
      continue;
    }
    ++known;
    // Stops the test before the subtraction below could cut anything but a line end.
    ASSERT_TRUE(table->ends_with("\r\n")) << code;
    EXPECT_EQ(text, table->substr(0, table->size() - 2)) << code;
  }
  // Keeps the loop from passing on a nearly empty table.
  EXPECT_GT(known, 100u);
}

}  // namespace
}  // namespace Velun
