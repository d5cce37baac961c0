// Detailing classic records into raw records, and the event made of a raw record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "../../support/sim_setup.h"
#include "reader_test_support.h"
#include "eventlog/objectives/core.h"
#include "eventlog/readers/classic_details.h"
#include "eventlog/readers/classic_record.h"
#include "eventlog/readers/make_event.h"
#include "destinations/output_format.h"
#include "win/error.h"

namespace Velun {
namespace {

// A classic record's bytes with a SID and data.
std::vector<std::byte> classicBytes(const std::vector<std::byte>& sid, const std::vector<std::byte>& data,
                                    win::WORD eventType = win::EVENTLOG_AUDIT_SUCCESS, win::DWORD generated = 1704458712) {
  test::RecordBuilder builder;
  builder.eventId = 4624;
  builder.eventType = eventType;
  builder.generated = generated;
  // The host has no key for this source name, so a detailed record falls back on its first string
  // for the message.
  builder.source = "NoSuchSource";
  builder.computer = "HOST7";
  builder.sid = sid;
  // One string holds each kind of break that the message line must remove: the delimiter, a run of
  // two TABs, and a CR LF pair.
  builder.strings = {"first|string\t\twith\r\nbreaks"};
  builder.data = data;
  return builder.build();
}

// S-1-5-<sub authorities>.
std::vector<std::byte> ntSid(std::vector<std::uint32_t> subAuthorities) {
  // The binary SID starts with revision 1, then the number of sub authorities, then the identifier
  // authority in six bytes, most significant first, which makes the 5 the last of them.
  std::vector<std::byte> sid = {std::byte{1}, std::byte(subAuthorities.size()), std::byte{0}, std::byte{0},
                                std::byte{0}, std::byte{0},  std::byte{0},       std::byte{5}};
  for (const std::uint32_t value : subAuthorities) {
    // Sub authorities are stored least significant byte first, unlike the authority before them:
    // 9999 (0x270F) becomes 0F 27 00 00.
    for (int i = 0; i < 4; ++i) sid.push_back(std::byte((value >> (8 * i)) & 0xFF));
  }
  return sid;
}

// The size is passed in because the data may hold zero bytes, where a length taken from the text
// would stop short.
std::vector<std::byte> bytesOf(const char* text, std::size_t size) {
  const auto* p = reinterpret_cast<const std::byte*>(text);
  return {p, p + size};
}

class ClassicDetailsTest : public ::testing::Test {
 protected:
  void SetUp() override { test::resetSimHost(); }

  // Parses the bytes and details them as a record of the Security log. Calls within one test share
  // accounts_, so a later call can find an account that an earlier one looked up.
  _msgcache detail(const std::vector<std::byte>& bytes, ClassicMessageOptions options = {false, '|', true}) {
    const auto record = ClassicRecord::parse(bytes);
    EXPECT_TRUE(record.has_value());
    _msgcache raw;
    DetailRecord(raw, *record, "Security", options, accounts_);
    return raw;
  }

  // Each test gets a new fixture and so starts with an empty cache.
  AccountNameCache accounts_;
};

TEST_F(ClassicDetailsTest, FillsTheRawRecord) {
  // The 16 bytes of data are eight letters and then the values 0 to 7, enough for two full rows of
  // the dump, one printable and one not.
  const auto raw = detail(classicBytes(ntSid({18}), bytesOf("ABCDEFGH\0\1\2\3\4\5\6\7", 16)), {false, '|', true});
  EXPECT_STREQ(raw.sourceName, "NoSuchSource");
  EXPECT_EQ(std::u16string(raw.computerName), u"HOST7");
  EXPECT_STREQ(raw.userName, "SYSTEM");
  EXPECT_STREQ(raw.sidTypeText, "Well Known Group");
  EXPECT_STREQ(raw.eventTypeText, "Success Audit");
  EXPECT_STREQ(raw.timeText, "Fri Jan 05 13:45:12 2024");  // 12:45:12 UTC in Berlin
  EXPECT_STREQ(raw.categoryText, "None");
  // The source has no key: the first string is the message, made one line without delimiters.
  EXPECT_STREQ(raw.message, "first string with  breaks");
  // Each row gives the offset of its first byte, up to eight bytes in hex and the same bytes as
  // text, with a dot for those that cannot be printed. The second row therefore starts at 0008.
  EXPECT_STREQ(raw.dataString,
               "0000: 41 42 43 44 45 46 47 48   ABCDEFGH\r\n"
               "0008: 00 01 02 03 04 05 06 07   ........\r\n");
}

TEST_F(ClassicDetailsTest, DefaultsForWhatTheRecordLacks) {
  struct Case {
    const char* name;
    std::vector<std::byte> sid;
    win::DWORD generated;
    const char* user;
    const char* sidType;
    const char* time;
  };
  // A generated time of 0 counts as no time and gives "Unknown". The last SID claims nine sub
  // authorities, which would take 8 + 9 * 4 = 44 bytes, but only 12 are there, so it must be
  // treated as an unknown account and not read past its end.
  const Case cases[] = {
      {"no SID", {}, 0, "Unknown User", "N/A", "Unknown"},
      {"an account the host does not know", ntSid({21, 1, 2, 3, 9999}), 1704458712, "Unknown User", "N/A",
       "Fri Jan 05 12:45:12 2024"},
      {"a SID longer than its bytes", {std::byte{1}, std::byte{9}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0},
                                       std::byte{0}, std::byte{5}, std::byte{18}, std::byte{0}, std::byte{0}, std::byte{0}},
       1704458712, "Unknown User", "N/A", "Fri Jan 05 12:45:12 2024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the first option set the time is written in UTC: 1704458712 reads 12:45:12 here and
    // 13:45:12 in the test above, which leaves it off.
    const auto raw = detail(classicBytes(c.sid, {}, win::EVENTLOG_AUDIT_FAILURE, c.generated), {true, '|', false});
    EXPECT_STREQ(raw.userName, c.user);
    EXPECT_STREQ(raw.sidTypeText, c.sidType);
    EXPECT_STREQ(raw.timeText, c.time);
    EXPECT_STREQ(raw.dataString, "");
    EXPECT_STREQ(raw.eventTypeText, "Failure Audit");
  }
}

TEST(ClassicDetails, MessageLineAndDataDump) {
  // A run of delimiters or of TABs becomes one blank, while CR and LF become one blank each, hence
  // the two blanks before the d.
  EXPECT_EQ(classicMessageLine("a||b\t\tc\r\nd", {false, '|', true}), "a b c  d");
  // With the last option off the TABs stay as they are; the delimiter and the line breaks are
  // still replaced.
  EXPECT_EQ(classicMessageLine("a||b\t\tc\r\nd", {false, '|', false}), "a b\t\tc  d");
  EXPECT_EQ(classicMessageLine("x,y", {false, ',', false}), "x y");
  // 0x7f lies just past the last printable ASCII character, so it shows as a dot. A short row is
  // not padded to the width of a full one.
  std::vector<std::byte> bytes = classicBytes({}, bytesOf("hi\x7f", 3));
  std::string dump;
  ASSERT_TRUE(GetDataString(*ClassicRecord::parse(bytes), dump));
  EXPECT_EQ(dump, "0000: 68 69 7f   hi.\r\n");
  // A dump that would overflow the field ends after its last whole piece.
  bytes = classicBytes({}, std::vector<std::byte>(4000, std::byte{0x41}));
  // 4000 bytes would make 500 rows of 42 characters, 21000 in all, well over the limit of 16383.
  ASSERT_TRUE(GetDataString(*ClassicRecord::parse(bytes), dump));
  EXPECT_LE(dump.size(), 16383u);
  EXPECT_EQ(dump.substr(dump.size() - 2), "\r\n");
}

TEST(ClassicDetails, EventTypeBits) {
  test::LogCapture log;
  // The bits are not the record's own type values: the two audit types trade places (8 gives 16,
  // 16 gives 8), and type 0 counts as information without a complaint in the log.
  const std::pair<std::uint16_t, std::int32_t> cases[] = {{0, 2}, {1, 4}, {2, 1}, {4, 2}, {8, 16}, {16, 8}};
  for (const auto& [type, bit] : cases) EXPECT_EQ(classicEventTypeBit(type), bit) << type;
  EXPECT_FALSE(log.contains("looks to be corrupted"));
  // 3 is no single event type, so it falls back to information and is logged. This comes after the
  // check that the valid types logged nothing, since the capture keeps what was logged before.
  EXPECT_EQ(classicEventTypeBit(3), 2);
  EXPECT_TRUE(log.contains("pELR->EventType looks to be corrupted. Set to TYPE_INFO"));
}

TEST_F(ClassicDetailsTest, AccountsAreLookedUpOncePerSid) {
  const auto bytes = classicBytes(ntSid({18}), {});
  EXPECT_STREQ(detail(bytes).userName, "SYSTEM");
  // A look-up now would fail; the account comes from the cache.
  test::injectFault("LookupAccountSidW", win::ERROR_NONE_MAPPED);
  EXPECT_STREQ(detail(bytes).userName, "SYSTEM");
  // Both records carry the same SID, so the second adds no entry.
  EXPECT_EQ(accounts_.size(), 1u);
}

// The reader base with nothing to read: MakeEvent needs only its host text and markers.
class MakeEventCore : public Core {
 public:
  MakeEventCore() : Core(nullptr, [](const std::shared_ptr<Event>&, Offering&) { return boost::logic::tribool(true); }) {}
  std::int32_t Open(SubscriptionErrors&) override { return 0; }
  void ProcessEvents(EventBuffer<_msgcache>*) override {}
  void Close() override {}
  std::uint32_t CheckLog(const std::u16string&, std::uint32_t) override { return 1; }
};

TEST(MakeEvent, CopiesTheRawRecord) {
  MakeEventCore core;
  core.hostAddress = "10.0.0.5";
  _msgcache raw;
  // The counts include the terminating zero: eight letters and one more.
  std::copy_n(u"Security", 9, raw.logName);
  std::copy_n(u"HOST7", 6, raw.computerName);
  raw.readerCounter = 12;
  raw.eventId = 4624;
  std::strcpy(raw.timeText, "Fri Jan 05 13:45:12 2024");
  std::strcpy(raw.sourceName, "Microsoft-Windows-Security-Auditing");
  std::strcpy(raw.userName, "SYSTEM");
  std::strcpy(raw.sidTypeText, "Well Known Group");
  std::strcpy(raw.eventTypeText, "Success Audit");
  std::strcpy(raw.categoryText, "Logon");
  std::strcpy(raw.dataString, "N/A");
  std::strcpy(raw.message, "tab\tseparated");
  raw.eventLogCounter = 9;
  const std::int32_t criticalities[6] = {3, 5, 5, 5, 8, 2};
  std::copy_n(criticalities, 6, raw.criticality);
  const auto created = timing::TimePoint(std::chrono::seconds(1704458712));
  const auto event = MakeEvent(core, raw, created);
  // The host name comes from the reader's hostAddress; the record's own computer name, HOST7,
  // appears separately in the text below.
  EXPECT_EQ(event->getHostname(), "10.0.0.5");
  EXPECT_EQ(event->getMessage(), "tab separated");
  EXPECT_EQ(event->getCriticalities(), (Event::Criticalities{3, 5, 5, 5, 8, 2}));
  EXPECT_EQ(event->fields().creationTime, created);
  // The two counters differ (12 and 9), so swapping them would show: the reader's stands second
  // and the event log's last.
  EXPECT_EQ(event->toString(),
            "Security|12|Fri Jan 05 13:45:12 2024|4624|Microsoft-Windows-Security-Auditing|SYSTEM|Well Known Group|"
            "Success Audit|HOST7|Logon|N/A|tab separated|9");
}

// A failed logon whose texts hold TABs (a user name crafted to read as a successful logon on
// another host) renders in every TAB-delimited format with the fields of a clean record.
TEST(MakeEvent, NoFieldHoldsTheDelimitersTab) {
  MakeEventCore core;
  core.hostAddress = "10.0.0.5";
  const auto make = [&core](const char* text) {
    _msgcache raw;
    std::copy_n(u"Sec\turity", 10, raw.logName);
    std::copy_n(u"HO\tST7", 7, raw.computerName);
    raw.eventId = 4625;
    std::strcpy(raw.timeText, "Fri Jan 05 13:45:12 2024");
    // The loop goes over pointers to the fields, so each copy writes into the raw record itself.
    for (char* field : {raw.sourceName, raw.userName, raw.sidTypeText, raw.eventTypeText, raw.categoryText,
                        raw.dataString, raw.message}) {
      std::strcpy(field, text);
    }
    return MakeEvent(core, raw);
  };
  const auto clean = make("plain");
  // Each text holds three TABs, and each one kept would add a column to the line.
  const auto forged = make("evil\tN/A\tSuccess Audit\tDC01");
  EXPECT_EQ(forged->getUserName(), "evil N/A Success Audit DC01");
  EXPECT_EQ(forged->fields().computerName, "HO ST7");
  EXPECT_EQ(forged->getLogName(), "Sec urity");
  for (const std::int32_t type : {OutputFormat::VELUN, OutputFormat::SYSLOG, OutputFormat::SYSLOG_ALT,
                                  OutputFormat::SYSLOG_5424}) {
    SCOPED_TRACE(formatTypeToString(type));
    OutputFormat format;
    format.type = type;
    // Counting TABs proves something only while the TAB is the delimiter of the format.
    ASSERT_EQ(format.delimiterView(), "\t");
    const std::string cleanLine = clean->format(format);
    const std::string forgedLine = forged->format(format);
    // The clean event sets the expected count, as the number of columns depends on the format.
    EXPECT_EQ(std::count(forgedLine.begin(), forgedLine.end(), '\t'), std::count(cleanLine.begin(), cleanLine.end(), '\t'))
        << forgedLine;
    EXPECT_NE(forgedLine.find("\tevil N/A Success Audit DC01\t"), std::string::npos) << forgedLine;
  }
}

}  // namespace
}  // namespace Velun
