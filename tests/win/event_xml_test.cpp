/*
 * Checks the conversion between event XML and event records in both directions, along with
 * escaping, system times and bookmarks. Most tests read XML text into records, look at the fields,
 * and render a record again to compare the exact text. One reader walks through all events of a
 * text and fills a record supplied by the caller, so the tests also check that nothing carries
 * over from one event to the next. Input that is not a valid event must end in an exception, not
 * in a partly filled record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win/sim/eventlog/event_record.h"

namespace win::sim {
namespace {


// One record is filled again and again and copied after each event. A malformed text leaves this
// helper as an EventXmlError, which the refusal test relies on.
std::vector<EventRecord> readEventXml(std::string_view text) {
  EventXmlReader reader(text);
  std::vector<EventRecord> records;
  EventRecord r;
  while (reader.next(r)) records.push_back(r);
  return records;
}

// Mixes the forms a reader has to cope with: a declaration, white space between elements,
// double-quoted attributes, named, hexadecimal and decimal character references, an empty Data
// element and binary data as hex digits.
const char* const kLogonEventXml =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\">\n"
    "  <System>\n"
    "    <Provider Name=\"Microsoft-Windows-Security-Auditing\" Guid=\"{54849625-5478-4994-a5ba-3e3b0328c30d}\"/>\n"
    "    <EventID>4624</EventID><Version>2</Version><Level>0</Level><Task>12544</Task><Opcode>0</Opcode>\n"
    "    <Keywords>0x8020000000000000</Keywords>\n"
    "    <TimeCreated SystemTime=\"2024-01-05T12:45:12.1234567Z\"/>\n"
    "    <EventRecordID>999</EventRecordID>\n"
    "    <Correlation ActivityID=\"{0d1f2a3b-0000-0000-0000-000000000001}\"/>\n"
    "    <Execution ProcessID=\"680\" ThreadID=\"7412\"/>\n"
    "    <Channel>Security</Channel><Computer>dc1.example.org</Computer><Security/>\n"
    "  </System>\n"
    "  <EventData>\n"
    "    <Data Name=\"SubjectUserName\">WIN-SRV01$</Data>\n"
    "    <Data Name=\"TargetUserName\">O&apos;Brien &amp; &#x41;&#66; &lt;x&gt;</Data>\n"
    "    <Data Name=\"Empty\"/>\n"
    "    <Binary>00FF10</Binary>\n"
    "  </EventData>\n"
    "</Event>\n";

TEST(EventXmlTest, ReadsTheSystemPropertiesAndValuesAndRendersTheWindowsForm) {
  const auto records = readEventXml(kLogonEventXml);
  ASSERT_EQ(1u, records.size());
  EventRecord r = records[0];
  EXPECT_EQ("Microsoft-Windows-Security-Auditing", r.provider);
  EXPECT_EQ(4624, r.eventId);
  // The EventID has no Qualifiers attribute, so the field stays unset, which is not the same as 0.
  EXPECT_FALSE(r.qualifiers);
  EXPECT_EQ(2, *r.version);
  EXPECT_EQ(0, *r.level);
  EXPECT_EQ(12544, *r.task);
  EXPECT_EQ(0x8020000000000000ull, *r.keywords);
  EXPECT_EQ("2024-01-05T12:45:12.1234567Z", systemTimeText(r.timeCreated));
  EXPECT_EQ(680u, *r.processId);
  EXPECT_EQ("dc1.example.org", r.computer);
  EXPECT_EQ(0u, r.recordId);  // the store gives the number
  ASSERT_EQ(3u, r.values.size());
  // &#x41; is A in hexadecimal and &#66; is B in decimal, hence AB.
  EXPECT_EQ("O'Brien & AB <x>", r.values[1].value);
  EXPECT_EQ("", r.values[2].value);
  EXPECT_EQ((std::vector<std::uint8_t>{0x00, 0xFF, 0x10}), r.binary);
  // The event names no classic type, so it has to be derived. 0x0008 is the audit-success type, in
  // line with the audit-success bit 0x0020000000000000 in the keywords.
  EXPECT_EQ(0x0008, classicTypeOf(r));

  // The 999 of the input was not taken over, so the number rendered below can only be this 7.
  r.recordId = 7;
  const std::string xml = renderEventXml(r);
  // The rendered form is compact: no declaration or white space, single quotes, resolved character
  // references, and an empty Data element written as a start and an end tag.
  EXPECT_EQ(
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
      "<Provider Name='Microsoft-Windows-Security-Auditing' Guid='{54849625-5478-4994-a5ba-3e3b0328c30d}'/>"
      "<EventID>4624</EventID><Version>2</Version><Level>0</Level><Task>12544</Task><Opcode>0</Opcode>"
      "<Keywords>0x8020000000000000</Keywords><TimeCreated SystemTime='2024-01-05T12:45:12.1234567Z'/>"
      "<EventRecordID>7</EventRecordID><Correlation ActivityID='{0d1f2a3b-0000-0000-0000-000000000001}'/>"
      "<Execution ProcessID='680' ThreadID='7412'/><Channel>Security</Channel><Computer>dc1.example.org</Computer>"
      "<Security/></System><EventData><Data Name='SubjectUserName'>WIN-SRV01$</Data>"
      "<Data Name='TargetUserName'>O&apos;Brien &amp; AB &lt;x&gt;</Data><Data Name='Empty'></Data>"
      "<Binary>00FF10</Binary></EventData></Event>",
      xml);
  // The rendered form reads back to the same record.
  const auto again = readEventXml(xml);
  ASSERT_EQ(1u, again.size());
  EventRecord back = again[0];
  // Reading drops the record number again, so it must be put back before the two texts can be
  // equal.
  back.recordId = 7;
  EXPECT_EQ(xml, renderEventXml(back));
}

TEST(EventXmlTest, EscapesEveryMarkupCharacterWhereverItStands) {
  // Long texts are scanned a word at a time: a character at any place of a word, or in the tail
  // after the last whole word, must be found.
  const std::pair<char, std::string> entities[] = {{'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'\'', "&apos;"}};
  for (const auto& [c, entity] : entities) {
    // The text has 19 bytes, two for the first character and 17 after it. Positions 0 to 18 thus
    // put the markup character on each byte; with words of eight bytes, 16 to 18 fall into the
    // tail.
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text = "\xC3\xA9plain text here!!";  // 19 bytes, a two-byte character first
      // At positions 0 and 1 this breaks up the two-byte character. The byte left over is no valid
      // UTF-8 and still has to come through unchanged.
      text[at] = c;
      std::string expected = text.substr(0, at) + entity + text.substr(at + 1);
      // The text already there must survive, because the function appends.
      std::string out = "x";
      appendEscaped(out, text);
      EXPECT_EQ("x" + expected, out) << at;
    }
  }
  std::string out;
  // Neighbouring markup characters are replaced one by one, while double quotes and invalid bytes
  // stay as they are.
  appendEscaped(out, "a<<b&&c''d>>e \"quoted\" \x80\xFF");
  EXPECT_EQ("a&lt;&lt;b&amp;&amp;c&apos;&apos;d&gt;&gt;e \"quoted\" \x80\xFF", out);
}

TEST(EventXmlTest, ReadsListsOfEventsAndUserData) {
  const std::string one =
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='P'/>"
      "<EventID Qualifiers='16384'>7036</EventID></System><EventData><Data>a</Data><Data>b</Data></EventData></Event>";
  // Here the event namespace is bound to a prefix, and the user data brings a default namespace of
  // its own; elements must be recognised all the same.
  const std::string user =
      "<e:Event xmlns:e='http://schemas.microsoft.com/win/2004/08/events/event'><e:System><e:Provider Name='Q'/>"
      "<e:EventID>104</e:EventID></e:System><e:UserData><LogFileCleared xmlns='urn:x'><SubjectUserName>SYSTEM"
      "</SubjectUserName><Channel>Application</Channel><BackupPath/></LogFileCleared></e:UserData></e:Event>";
  // Two events stand in a list with a comment between them, and a third follows after the list's
  // end tag, so reading must not stop at the first closed root.
  const auto records = readEventXml("<Events>" + one + "<!-- between -->" + user + "</Events>\n" + one);
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ(16384, *records[0].qualifiers);
  // The classic 32-bit identifier has the qualifiers in its upper half: 16384 is 0x4000 and 7036
  // is 0x1B7C, which gives 0x40001B7C.
  EXPECT_EQ(0x4000u << 16 | 7036u, static_cast<unsigned>(*records[0].qualifiers) << 16 | records[0].eventId);
  ASSERT_EQ(2u, records[0].values.size());
  EXPECT_EQ("", records[0].values[0].name);
  EXPECT_TRUE(records[1].userData);
  // The child elements of the user data become values named after their elements; the empty
  // BackupPath counts as the third.
  ASSERT_EQ(3u, records[1].values.size());
  EXPECT_EQ("Channel", records[1].values[1].name);
  EXPECT_EQ("Application", records[1].values[1].value);
  // The inner XML is kept in its own form next to the values, with the prefix-free names and the
  // short empty element.
  EXPECT_EQ(
      "<LogFileCleared xmlns='urn:x'><SubjectUserName>SYSTEM</SubjectUserName><Channel>Application</Channel>"
      "<BackupPath/></LogFileCleared>",
      records[1].userDataXml);
  // With neither a level nor keywords the type falls back to information, 0x0004.
  EXPECT_EQ(0x0004, classicTypeOf(records[2]));
}

// A reader reuses what it parsed for the next event, and a bulk write reads each event into a
// record it has already written (the store's fields set): events of every shape, one after the
// other in one text and into one record, read as each reads alone (nothing of an earlier event's
// attributes, values or elements, nor of what the store set, is left in a later one).
TEST(EventXmlTest, EventsReadInOneTextAreReadAsAlone) {
  const std::string ns = "xmlns='http://schemas.microsoft.com/win/2004/08/events/event'";
  // Each shape lacks something another one has: named or unnamed values, qualifiers, an event
  // source name, user data or a level. A leftover would therefore show up in the rendered text.
  const std::vector<std::string> events = {
      kLogonEventXml,
      "<Event " + ns + "><System><Provider Name='P'/><EventID Qualifiers='16384'>7036</EventID></System>"
      "<EventData><Data>a</Data><Data>b</Data></EventData></Event>",
      "<Event " + ns + "><System><Provider Name='R' EventSourceName='S'/><EventID>1</EventID></System></Event>",
      "<e:Event xmlns:e='http://schemas.microsoft.com/win/2004/08/events/event'><e:System><e:Provider Name='Q'/>"
      "<e:EventID>104</e:EventID></e:System><e:UserData><L xmlns='urn:x'><A>1</A><B k='v'/></L></e:UserData></e:Event>",
      "<Event " + ns + "><System><Provider Name='T'/><EventID>2</EventID><Level>3</Level></System>"
      "<EventData><Data Name='Only'>x</Data></EventData></Event>",
  };
  std::string all;
  std::vector<std::string> alone;
  for (const std::string& e : events) {
    all += e;
    // at(0) throws if the event gives no record, where plain indexing would be undefined.
    alone.push_back(renderEventXml(readEventXml(e).at(0)));
  }
  // The five events become ten, so the full first event also follows the sparse last one.
  all += all;  // every shape after every other
  EventXmlReader reader(all);
  EventRecord r;
  std::size_t read = 0;
  while (reader.next(r)) {
    // The expected texts repeat every five events: event 7 is compared with the text at index 2.
    EXPECT_EQ(alone[read % events.size()], renderEventXml(r)) << "event " << read;
    EXPECT_EQ(0u, r.timeWritten) << "event " << read;
    EXPECT_FALSE(r.classicType) << "event " << read;
    ++read;
    // What writing the record sets in it.
    r.recordId = 77;
    // The time written and the classic type are checked directly above; the number, channel,
    // computer and extra value would show up in the next rendered text.
    r.timeWritten = 78;
    r.channel = "Written channel";
    r.computer = "written.example.org";
    r.classicType = 1;
    r.values.push_back({"Left", "over"});
  }
  // Without this, a reader that stopped early would pass the loop unnoticed.
  EXPECT_EQ(2 * events.size(), read);
}

TEST(EventXmlTest, RefusesWhatIsNoEvent) {
  // Forty nested elements, properly closed, so that only their depth can be the reason for
  // refusal.
  std::string nested = "<Event><System><Provider Name='P'/><EventID>1</EventID></System><UserData>";
  for (int i = 0; i < 40; ++i) nested += "<a>";
  for (int i = 0; i < 40; ++i) nested += "</a>";
  nested += "</UserData></Event>";
  // In order: a document type, a missing end tag, no provider, no event identifier, an identifier
  // above the 16-bit limit of 65535, a level that is no number, an unknown entity, an end tag that
  // does not match, another root element, and the deep nesting.
  const char* const cases[] = {
      "<!DOCTYPE x [<!ENTITY a 'aaaa'>]><Event/>",
      "<Event><System><Provider Name='P'/><EventID>1</EventID></System>",
      "<Event><System><EventID>1</EventID></System></Event>",
      "<Event><System><Provider Name='P'/></System></Event>",
      "<Event><System><Provider Name='P'/><EventID>70000</EventID></System></Event>",
      "<Event><System><Provider Name='P'/><EventID>1</EventID><Level>x</Level></System></Event>",
      "<Event><System><Provider Name='P'/><EventID>1</EventID></System><EventData><Data>&bogus;</Data></EventData></Event>",
      "<Event><System><Provider Name='P'/><EventID>1</EventID></System></Evnt>",
      "<Other/>",
      nested.c_str(),
  };
  for (const char* text : cases) EXPECT_THROW(readEventXml(text), EventXmlError) << text;
}

TEST(EventXmlTest, SystemTimesAndBookmarks) {
  // Times count in steps of 100 nanoseconds, so seven decimals are rendered: missing ones become
  // zeros and the digits 89 of a nine-digit fraction are cut off, not rounded. A day that does not
  // exist, a missing T and an offset in place of Z are refused.
  const struct {
    const char* text;
    const char* rendered;  // null: refused
  } times[] = {
      {"2024-01-05T12:45:12.1234567Z", "2024-01-05T12:45:12.1234567Z"},
      {"2024-01-05T12:45:12Z", "2024-01-05T12:45:12.0000000Z"},
      {"2024-01-05T12:45:12.123456789Z", "2024-01-05T12:45:12.1234567Z"},
      {"1601-01-01T00:00:00Z", "1601-01-01T00:00:00.0000000Z"},
      {"2024-02-30T00:00:00Z", nullptr},
      {"2024-01-05 12:45", nullptr},
      {"2024-01-05T12:45:12+02:00", nullptr},
  };
  for (const auto& t : times) {
    const auto ticks = parseSystemTime(t.text);
    ASSERT_EQ(t.rendered != nullptr, ticks.has_value()) << t.text;
    if (ticks) {
      EXPECT_EQ(t.rendered, systemTimeText(*ticks));
    }
  }
  BookmarkPositions b;
  b.positions = {{"Security", 12}, {"My App/Operational", 3}};
  // An index into the positions, counted from 0: the second entry gets the IsCurrent mark.
  b.current = 1;
  const std::string xml = renderBookmarkXml(b);
  EXPECT_EQ(
      "<BookmarkList>\r\n  <Bookmark Channel='Security' RecordId='12'/>\r\n"
      "  <Bookmark Channel='My App/Operational' RecordId='3' IsCurrent='true'/>\r\n</BookmarkList>",
      xml);
  const BookmarkPositions back = parseBookmarkXml(xml);
  EXPECT_EQ(b.positions, back.positions);
  EXPECT_EQ(1u, back.current);
  // A bookmark without its record number is refused, as is another root element.
  EXPECT_THROW(parseBookmarkXml("<BookmarkList><Bookmark Channel='S'/></BookmarkList>"), EventXmlError);
  EXPECT_THROW(parseBookmarkXml("<Bookmarks/>"), EventXmlError);
}

}  // namespace
}  // namespace win::sim
