// The texts of classic records: messages from the source's message modules (both id forms,
// parameter messages, inserts the record lacks), the fallbacks, the category texts, and records
// whose offsets point outside themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../support/sim_host.h"
#include "reader_test_support.h"
#include "eventlog/readers/classic_messages.h"
#include "eventlog/readers/classic_record.h"
#include "win/error.h"
#include "win/registry.h"
#include "win/sim/eventlog/message_store.h"

namespace Velun {
namespace {

using test::RecordBuilder;

// Creates the source's key under the log if it is absent, then writes one value into it, so
// several calls can build up one source. The ASSERT macros return only from this helper: after a
// failure the calling test still runs on.
void setSourceValue(const std::string& log, const std::string& source, const char* name, const std::string& value) {
  win::UniqueHkey key;
  ASSERT_EQ(win::ERROR_SUCCESS, win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, classicSourceKeyPath(log, source).c_str(), 0,
                                                     nullptr, 0, win::KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
  // The size counts the closing null as well, which registry string data is expected to include.
  ASSERT_EQ(win::ERROR_SUCCESS, win::RegSetValueExA(key.get(), name, 0, win::REG_EXPAND_SZ,
                                                    reinterpret_cast<const win::BYTE*>(value.c_str()),
                                                    static_cast<win::DWORD>(value.size() + 1)));
}

// The fixture plants message texts and the registry values that lead to them. The ids overlap on
// purpose, so that the text which comes out tells which module and which form of the id was used.
class ClassicMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetSimHost();
    win::sim::messages::setMessage("C:\\Modules\\first.dll", 0x64, "First %1 and %2.\r\n");
    win::sim::messages::setMessage("C:\\Modules\\second.dll", 0x40001064, "Full id %1.\r\n");
    // A decoy: a lookup that kept sixteen bits of 0xC0001064 would get 0x1064 and find this text.
    // Twelve bits give 0x64, which is in first.dll.
    win::sim::messages::setMessage("C:\\Modules\\second.dll", 0x1064, "Low sixteen bits %1.\r\n");
    win::sim::messages::setMessage("C:\\Modules\\second.dll", 528, "Older logon %1.\r\n");
    win::sim::messages::setMessage("C:\\Modules\\second.dll", 0x65, "Three inserts <%1|%2|%3>\r\n");
    win::sim::messages::setMessage("C:\\Modules\\second.dll", 0x66, "No inserts here.\r\n");
    win::sim::messages::setMessage("C:\\Modules\\second.dll", 2, "Two %1.\r\n");
    win::sim::messages::setMessage("C:\\Modules\\params.dll", 1833, "Impersonation\r\n");
    win::sim::messages::setMessage("C:\\Modules\\params.dll", 12, "twelve");
    win::sim::messages::setMessage("C:\\Modules\\categories.dll", 3, "Logon/Logoff\r\n");
    // The list opens with a module that has no messages and an empty entry, so a lookup must get
    // past both. first.dll stands before second.dll, which matters for ids that both could answer
    // in one form or the other.
    setSourceValue("Application", "VelunTest", "EventMessageFile", "C:\\Modules\\missing.dll;;C:\\Modules\\first.dll;C:\\Modules\\second.dll");
    setSourceValue("Application", "VelunTest", "ParameterMessageFile", "C:\\Modules\\params.dll");
  }

  // Builds and parses the record, then hands back the message. The flag takes the return value of
  // ExpandStrings, so whatever the caller put in it before is overwritten.
  std::string expand(const RecordBuilder& builder, bool& formatted, const std::string& log = "Application") {
    bytes_ = builder.build();
    const auto record = ClassicRecord::parse(bytes_);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(record.has_value());
    std::string message;
    formatted = ExpandStrings(*record, log, message);
    return message;
  }

  // Refilled by each expand call, so nothing that points into it may be kept across two calls.
  std::vector<std::byte> bytes_;
};

TEST_F(ClassicMessagesTest, MessagesFromTheSourcesModules) {
  struct Case {
    const char* name;
    win::DWORD eventId;
    std::vector<std::string> strings;
    const char* message;
    bool formatted;
  };
  // The full id is looked for in the whole list before the short form: 0x40001064 is found in
  // second.dll although its low twelve bits, 0x64, would match first.dll earlier. For 4624, which
  // is 0x1210, the low twelve bits are 0x210, or 528. In the line break case the blanks are put in
  // before the parameter message, whose own line end therefore survives.
  const Case cases[] = {
      {"full id, later module", 0x40001064, {"x"}, "Full id x.\r\n", true},
      {"the id's qualifier bits dropped", 0x80000064, {"a", "b"}, "First a and b.\r\n", true},
      {"the low twelve bits: a logon formats with its older id", 4624, {"y"}, "Older logon y.\r\n", true},
      {"the low twelve bits, not sixteen", 0xC0001064, {"y"}, "First y and .\r\n", true},
      {"inserts the record lacks are empty", 0x65, {"one"}, "Three inserts <one||>\r\n", true},
      {"no strings, no inserts", 0x66, {}, "No inserts here.\r\n", true},
      {"a system error number is no message", 2, {"z"}, "Two z.\r\n", true},
      {"parameter message", 0x64, {"%%1833", "50%%"}, "First Impersonation\r\n and 50%%.\r\n", true},
      {"parameter numbers inside text", 0x64, {"a %%12 b", "%%x"}, "First a twelve b and %%x.\r\n", true},
      {"unknown parameter keeps the string", 0x64, {"%%999"}, "First %%999 and .\r\n", true},
      {"a string's line breaks are blanks, a parameter message's stay", 0x64, {"a\r\n%%1833", "c\nd"},
       "First a  Impersonation\r\n and c d.\r\n", true},
      {"no module knows it: the first string", 0x77, {"first", "second"}, "first", false},
      {"the first string's line breaks are blanks", 0x77, {"first\r\nline"}, "first  line", false},
      {"no module knows it, no strings", 0x77, {}, "Unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordBuilder builder;
    builder.eventId = c.eventId;
    builder.strings = c.strings;
    bool formatted = false;
    EXPECT_EQ(expand(builder, formatted), c.message);
    EXPECT_EQ(formatted, c.formatted);
  }
}

TEST_F(ClassicMessagesTest, FallbacksWithoutTheSourcesKeyOrValue) {
  RecordBuilder builder;
  builder.source = "Nobody";
  builder.strings = {"only string"};
  bool formatted = true;
  EXPECT_EQ(expand(builder, formatted), "only string");
  EXPECT_FALSE(formatted);
  builder.strings.clear();
  // "N/A" marks a source without message modules; a source whose modules lack the id gives
  // "Unknown" instead.
  EXPECT_EQ(expand(builder, formatted), "N/A");
  // A key without EventMessageFile.
  setSourceValue("System", "VelunTest", "CategoryMessageFile", "C:\\Modules\\categories.dll");
  EXPECT_EQ(expand(builder, formatted, "System"), "N/A");
}

// A result without a value differs from an unchanged string: %%7 is a proper number that no module
// knows and yields nothing, while zero, a negative number or one too large is left in the text as
// it stands.
TEST_F(ClassicMessagesTest, ParameterMessages) {
  const std::string key = classicSourceKeyPath("Application", "VelunTest");
  EXPECT_EQ(GetParameterMsg("plain", key), "plain");
  EXPECT_EQ(GetParameterMsg("%%", key), std::nullopt);
  EXPECT_EQ(GetParameterMsg("%%1833", ""), std::nullopt);
  EXPECT_EQ(GetParameterMsg("%%1833", key), "Impersonation\r\n");
  // A blank after the percent signs makes it plain text, and two references with nothing between
  // them are both replaced.
  EXPECT_EQ(GetParameterMsg("%% 12 %%12%%12", key), "%% 12 twelvetwelve");
  EXPECT_EQ(GetParameterMsg("%%0 and %%-1", key), "%%0 and %%-1");
  // Twenty digits exceed even 64 bits, so the number must not wrap round to some other message's
  // id.
  EXPECT_EQ(GetParameterMsg("%%99999999999999999999", key), "%%99999999999999999999");
  EXPECT_EQ(GetParameterMsg("%%7", key), std::nullopt);
  EXPECT_EQ(GetParameterMsg("%%12", classicSourceKeyPath("Application", "Nobody")), std::nullopt);
}

TEST_F(ClassicMessagesTest, CategoryTexts) {
  struct Case {
    const char* name;
    const char* source;
    win::WORD category;
    const char* text;
    // The return value is not simply "a text was found": a module list that lacks the number gives
    // "None" and still true, while category 0 gives "None" and false.
    bool result;
  };
  setSourceValue("Security", "Auditing", "CategoryMessageFile", "C:\\Modules\\missing.dll;C:\\Modules\\categories.dll");
  setSourceValue("Security", "NoCategories", "EventMessageFile", "C:\\Modules\\first.dll");
  const Case cases[] = {
      {"no category", "Auditing", 0, "None", false},
      {"from the module, line end cut", "Auditing", 3, "Logon/Logoff", true},
      {"module without the number", "Auditing", 0x7FFF, "None", true},
      {"source without category modules", "NoCategories", 9, "9", true},
      {"a number the system knows as an error code", "Auditing", 2, "None", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordBuilder builder;
    builder.source = c.source;
    builder.category = c.category;
    const auto bytes = builder.build();
    const auto record = ClassicRecord::parse(bytes);
    ASSERT_TRUE(record.has_value());
    // Starts with a text no case expects, so a call that leaves the output untouched fails.
    std::string text = "stale";
    EXPECT_EQ(GetCategoryString(*record, "Security", c.source, text), c.result);
    EXPECT_EQ(text, c.text);
  }
  // An unknown source falls back to the log's own source key; without that either, "None".
  {
    RecordBuilder builder;
    builder.category = 3;
    const auto bytes = builder.build();
    std::string text;
    EXPECT_FALSE(GetCategoryString(*ClassicRecord::parse(bytes), "NoSuchLog", "Nobody", text));
    EXPECT_EQ(text, "None");
  }
  // The log's own source key bears the log's name twice, Security under Security. It is what
  // supplies category 3 for the unknown source below.
  setSourceValue("Security", "Security", "CategoryMessageFile", "C:\\Modules\\categories.dll");
  RecordBuilder builder;
  builder.category = 3;
  const auto bytes = builder.build();
  std::string text;
  EXPECT_TRUE(GetCategoryString(*ClassicRecord::parse(bytes), "Security", "Nobody", text));
  EXPECT_EQ(text, "Logon/Logoff");
}

TEST(ClassicRecord, OffsetsOutsideTheRecordReadAsAbsent) {
  RecordBuilder builder;
  builder.strings = {"one", "two"};
  builder.data = {std::byte{1}, std::byte{2}};
  auto bytes = builder.build();
  // Points into the buffer, so each change below is seen by the next parse; the vector must not be
  // resized while it is in use.
  auto* header = reinterpret_cast<win::EVENTLOGRECORD*>(bytes.data());
  {
    const auto record = ClassicRecord::parse(bytes);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->sourceName(), "VelunTest");
    EXPECT_EQ(record->computerName(), "HOST1");
    EXPECT_EQ(record->strings(), (std::vector<std::string_view>{"one", "two"}));
    EXPECT_EQ(record->data().size(), 2u);
  }
  header->NumStrings = 50;  // more strings than the area holds
  // In 32 bits, offset plus this length wraps to 16 below the offset: an offset of 0x100 would end
  // at 0xF0, which looks as if it lay inside the record.
  header->DataLength = 0xFFFFFFF0;
  // Bytes 8 to 20 are inside the record but belong to its fixed header, so they cannot be a SID.
  header->UserSidOffset = 8;
  header->UserSidLength = 12;
  {
    const auto record = ClassicRecord::parse(bytes);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->strings().size(), 2u);
    EXPECT_TRUE(record->data().empty());
    EXPECT_TRUE(record->sid().empty());
  }
  header->StringOffset = 0xFFFFFF00;
  EXPECT_TRUE(ClassicRecord::parse(bytes)->strings().empty());
  // One byte more than the buffer holds: unlike the bad offsets, which only empty their own field,
  // a wrong length makes the whole parse fail.
  header->Length = static_cast<win::DWORD>(bytes.size() + 1);
  EXPECT_FALSE(ClassicRecord::parse(bytes).has_value());
  // Twenty bytes are fewer than the fixed header's 56, so its later fields could not even be read.
  EXPECT_FALSE(ClassicRecord::parse(std::span(bytes).first(20)).has_value());
}

}  // namespace
}  // namespace Velun
