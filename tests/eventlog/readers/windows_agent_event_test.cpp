// The Windows event's renderings: the field list, CEF and LEEF with their escapes, the JSON body
// from the fields and from the record's XML, its times in several zones, and one line per event
// in every format whatever the record holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <boost/property_tree/ptree.hpp>

#include "../../support/delimited_fields.h"
#include "../../support/log_capture.h"
#include "reader_test_support.h"
#include "eventlog/readers/windows_agent_event.h"
#include "events/rendering/json_body.h"
#include "events/rendering/json_text.h"
#include "destinations/output_format.h"

namespace {

using namespace std::chrono_literals;
using Velun::OutputFormat;

// 2024-01-05 12:45:12 UTC, 13:45:12 in Berlin (the tests' zone).
const Velun::timing::TimePoint kCreated =
    std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::sys_days{2024y / 1 / 5} + 12h + 45min + 12s);

// The date text and creationTime name the same instant, 13:45:12 in Berlin and 12:45:12 UTC, so a
// test may drop creationTime and still expect the same time. The two counters differ (7 and 3) so
// that swapping them shows in an expected line.
WindowsAgentEvent::Fields sampleFields() {
  WindowsAgentEvent::Fields f;
  f.dateText = "Fri Jan 05 13:45:12 2024";
  f.creationTime = kCreated;
  f.velunCounter = 7;
  f.eventId = 4624;
  f.eventType = "Logon";
  f.logName = "Security";
  f.eventSource = "Microsoft-Windows-Security-Auditing";
  f.userName = "CORP\\alice";
  f.sidType = "User";
  f.eventLogType = "Success Audit";
  f.message = "An account was successfully logged on.";
  f.computerName = "HOST1";
  f.eventLogCounter = 3;
  f.dataString = "";
  return f;
}

// The timestamp is set to kCreated even when a test resets fields.creationTime. The time tests
// rely on that: an unreadable date text must leave the time out, not fall back on this timestamp.
std::shared_ptr<WindowsAgentEvent> makeEvent(WindowsAgentEvent::Fields fields, bool utc = false) {
  auto event = std::make_shared<WindowsAgentEvent>();
  event->setFields(std::move(fields));
  event->setHostname("HOST1");
  event->setTimestamp(kCreated);
  event->setUseUTC(utc);
  return event;
}

// afterDevice() searches for this version between two "|", so a change of "5.0" here has to be
// made in its marker too. setDelimiter() gives the default that the delimiter test overrides.
OutputFormat format(std::int32_t type) {
  OutputFormat f;
  f.type = type;
  f.deviceProduct = "Velun Agent";
  f.deviceVersion = "5.0";
  f.setDelimiter("|");
  return f;
}

// The part of a CEF or LEEF line after the device version's "|".
std::string afterDevice(const std::string& line) {
  const std::string marker = "|5.0|";
  const auto at = line.find(marker);
  EXPECT_NE(at, std::string::npos) << line;
  // The final "- 1" drops the line end, so expected strings are written without it. For
  // "x|5.0|ab\n" the size is 9 and the marker is at 1: the text starts at 6 and is 9 - 1 - 5 - 1 =
  // 2 long, "ab".
  return line.substr(at + marker.size(), line.size() - at - marker.size() - 1);
}

// Goes through a whole formatted line, so it checks the rendering as sent, not just the tree. The
// JSON starts at the first "{", which requires a head without that character; the blank and line
// end after the body are whitespace to the parser. Rendering also fixes the record's body, so the
// XML and the source id must be set before this call.
boost::json::object body(WindowsAgentEvent& event) {
  const std::string line = event.format(format(OutputFormat::VELUN_V2));
  const auto start = line.find('{');
  EXPECT_NE(start, std::string::npos) << line;
  return boost::json::parse(line.substr(start)).as_object();
}

TEST(WindowsAgentEvent, FieldListKeepsEveryFieldOnOneLine) {
  auto fields = sampleFields();
  // CR and LF are replaced one for one, so "\r\n" leaves two blanks in the expected text, while
  // the lone "\n" and "\r" below leave one each.
  fields.message = "line one\r\nline two";
  fields.dataString = "a\nb";
  fields.userName = "CORP\\al\rice";
  auto event = makeEvent(fields);
  EXPECT_EQ(event->toString(),
            "Security|7|Fri Jan 05 13:45:12 2024|4624|Microsoft-Windows-Security-Auditing|CORP\\al ice|User|"
            "Success Audit|HOST1|Logon|a b|line one  line two|3");
  // The VELUN format is the toString() list behind three head fields and followed by the line end,
  // which toString() itself does not add.
  EXPECT_EQ(event->format(format(OutputFormat::VELUN)),
            "HOST1|VelunWinEventLog|0|Security|7|Fri Jan 05 13:45:12 2024|4624|Microsoft-Windows-Security-Auditing|"
            "CORP\\al ice|User|Success Audit|HOST1|Logon|a b|line one  line two|3\n");
}

// A user name holding the destination's delimiter, whichever it is, adds no field in any
// delimited format: it becomes a blank there ("_" for a delimiter beginning with a blank).
TEST(WindowsAgentEvent, NoFieldHoldsTheDestinationsDelimiter) {
  // Holds each delimiter of the table below at least once, and imitates the neighbouring fields,
  // so an unmasked delimiter would shift the fields that follow.
  const std::string forged = "evil|N/A,Success Audit::DC01 | x";
  struct Case {
    const char* delimiter;
    const char* user;
  };
  // Just the first character of a delimiter found in the text is replaced, which is enough to
  // break it and keeps the length: "::" turns into " :" and " | " into "_| ". The underscore is
  // needed where the delimiter begins with a blank, since writing a blank there would restore it.
  const Case cases[] = {
      {"|", "evil N/A,Success Audit::DC01   x"},
      {",", "evil|N/A Success Audit::DC01 | x"},
      {" ", "evil|N/A,Success_Audit::DC01_|_x"},
      {"::", "evil|N/A,Success Audit :DC01 | x"},
      {" | ", "evil|N/A,Success Audit::DC01_| x"},
  };
  auto forgedFields = sampleFields();
  forgedFields.userName = forged;
  forgedFields.message = forged;
  forgedFields.computerName = forged;
  for (const auto& c : cases) {
    for (const std::int32_t type : {OutputFormat::VELUN, OutputFormat::SYSLOG, OutputFormat::SYSLOG_ALT,
                                    OutputFormat::SYSLOG_5424}) {
      SCOPED_TRACE(Velun::formatTypeToString(type) + " delimiter '" + c.delimiter + "'");
      OutputFormat f = format(type);
      f.setDelimiter(c.delimiter);
      // The same record with harmless fields gives the expected field count, so the test need not
      // know how many fields each format's head adds, nor how a head splits at a blank or a comma.
      std::string line = makeEvent(forgedFields)->format(f);
      std::string plain = makeEvent(sampleFields())->format(f);
      // Without the line end, the last field is compared as bare text.
      line.pop_back();
      plain.pop_back();
      const auto fields = Velun::test::splitAtDelimiter(line, c.delimiter);
      EXPECT_EQ(fields.size(), Velun::test::splitAtDelimiter(plain, c.delimiter).size()) << line;
      // Three fields were forged: user, message and computer name. The count also shows that each
      // arrives whole as one field, and that the head takes its host from setHostname(), not from
      // the forged computer name, which would make a fourth.
      EXPECT_EQ(std::count(fields.begin(), fields.end(), c.user), 3) << line;
    }
  }
}

TEST(WindowsAgentEvent, CefExtensionEscapesEveryValue) {
  auto fields = sampleFields();
  // In an extension value "=" and "\" get a backslash, while "|" stays as it is, because it
  // separates header fields and not extension pairs. CR and LF become one blank each, hence the
  // two blanks before "d|e".
  fields.message = "a=b\\c\r\nd|e";
  // msg= is the data string followed by the message. The trailing blank here is the one seen
  // between "x\=1" and "a\=b" in the expected line.
  fields.dataString = "x=1 ";
  fields.logName = "Sec=urity";
  fields.computerName = "HO\\ST";
  auto event = makeEvent(fields);
  event->setCriticalities({0, 4, 4, 4, 7, 1});
  EXPECT_EQ(afterDevice(event->format(format(OutputFormat::CEF))),
            "4624|VelunWinEventLog|7|cat=Sec\\=urity sourceServiceName=Microsoft-Windows-Security-Auditing "
            "start=Jan 05 2024 13:45:12 act=Logon deviceProcessName=Microsoft-Windows-Security-Auditing "
            "dvchost=HO\\\\ST suser=CORP\\\\alice outcome=Success Audit duid=User msg=x\\=1 a\\=b\\\\c  d|e");
}

TEST(WindowsAgentEvent, CefStartComesFromTheInstantOrTheDateText) {
  struct Case {
    const char* name;
    bool withInstant;
    bool utc;
    const char* dateText;
    const char* start;  // nullptr: no start= pair
  };
  // The "garbage" text beside an instant proves that the instant wins: had the text been read,
  // start= would be missing. The UTC flag moves the instant back by the hour that Berlin is ahead,
  // from 13:45:12 to 12:45:12. Text alone keeps its own wall time.
  const Case cases[] = {
      {"instant, local", true, false, "garbage", "start=Jan 05 2024 13:45:12 "},
      {"instant, UTC", true, true, "garbage", "start=Jan 05 2024 12:45:12 "},
      {"text only", false, false, "Fri Jan 05 13:45:12 2024", "start=Jan 05 2024 13:45:12 "},
      {"unreadable text", false, false, "yesterday", nullptr},
      {"empty text", false, false, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case and before format(), which is where the warning is logged, so a
    // message from one case cannot satisfy or fail the next.
    Velun::test::LogCapture log;
    auto fields = sampleFields();
    fields.dateText = c.dateText;
    if (!c.withInstant) fields.creationTime.reset();
    auto event = makeEvent(fields, c.utc);
    const std::string line = event->format(format(OutputFormat::CEF));
    // The rest of the line is there either way.
    if (c.start == nullptr) {
      // With start= left out, act= follows the source name after a single blank, so no empty pair
      // or doubled blank remains.
      EXPECT_NE(line.find("sourceServiceName=Microsoft-Windows-Security-Auditing act=Logon "), std::string::npos);
    }
    // The sample's data string is empty, and nothing, not even a blank, may then stand between
    // "msg=" and the message.
    EXPECT_NE(line.find("duid=User msg=An account was successfully logged on.\n"), std::string::npos) << line;
    if (c.start != nullptr) {
      EXPECT_NE(line.find(std::string("sourceServiceName=Microsoft-Windows-Security-Auditing ") + c.start + "act=Logon"),
                std::string::npos)
          << line;
      EXPECT_FALSE(log.contains("Cannot extract event date"));
    } else {
      EXPECT_EQ(line.find("start="), std::string::npos) << line;
      EXPECT_TRUE(log.contains("Cannot extract event date : the CEF event is sent without start="));
    }
  }
}

TEST(WindowsAgentEvent, LeefAttributesEndWithATab) {
  auto fields = sampleFields();
  // The tab is what ends a LEEF attribute, so one inside a value has to become a blank like the
  // line breaks. "=" and "\" are left unescaped here, unlike in CEF, as the DataString value
  // shows.
  fields.message = "tab\there\r\nnext";
  fields.dataString = "k=v\\";
  auto event = makeEvent(fields);
  EXPECT_EQ(afterDevice(event->format(format(OutputFormat::LEEF))),
            "4624|URL=VelunWinEventLog\tsev=1\tcat=Security\tdevTimeFormat=EEE MMM dd HH:mm:ss yyyy\t"
            "devTime=Fri Jan 05 13:45:12 2024\tresource=HOST1\tusrName=CORP\\alice\tpolicy=User\tEventType=Logon\t"
            "EventSource=Microsoft-Windows-Security-Auditing\tmsg=tab here  next\tVelunCounter=7\t"
            "EventLogType=Success Audit\tDataString=k=v\\\tEventLogCounter=3\t");
}

TEST(WindowsAgentEvent, EveryFormatIsOneLineWhateverTheRecordHolds) {
  // Mixes line breaks with the characters that have a meaning in one format or another: tab, "|",
  // "=", backslash, quote and closing brace. It has no opening brace, because the search for the
  // JSON body below takes the first "{" of the line.
  const std::string hostile = "a\r\nb\tc|d=e\\f\"g}";
  auto fields = sampleFields();
  for (std::string* text : {&fields.eventType, &fields.logName, &fields.eventSource, &fields.userName, &fields.sidType,
                            &fields.eventLogType, &fields.message, &fields.computerName, &fields.dataString}) {
    *text = hostile;
  }
  for (const bool withXml : {false, true}) {
    auto event = makeEvent(fields);
    if (withXml) {
      // The line breaks are written as character references, so they become real CR and LF when
      // the XML is parsed. That tests the escaping of parsed values and not just of the XML
      // source.
      event->setEventXml(
          "<Event><System><Provider Name='a&#13;&#10;b'/><TimeCreated SystemTime='2024-01-05T12:45:12.5Z'/>"
          "</System><EventData><Data Name='x'>line&#10;break</Data></EventData></Event>");
    }
    // Counts through the numeric values, so a new format is covered here if its number lies
    // between VELUN and JSON.
    for (std::int32_t type = OutputFormat::VELUN; type <= OutputFormat::JSON; ++type) {
      SCOPED_TRACE(Velun::formatTypeToString(type) + (withXml ? " with XML" : ""));
      const std::string line = event->format(format(type));
      // Stops the test on an empty line, for which size() - 1 below would wrap round.
      ASSERT_FALSE(line.empty());
      // The first line break found must be the last character, which rules out both a break inside
      // the line and a missing line end.
      EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 1) << line;
      if (type == OutputFormat::LEEF) {
        // Tabs separate the attributes: exactly one per attribute.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 15) << line;
      }
      if (type == OutputFormat::VELUN_V2 || type == OutputFormat::JSON) {
        const auto start = line.find('{');
        EXPECT_NO_THROW(boost::json::parse(line.substr(start))) << line;
      }
    }
  }
}

TEST(WindowsAgentEvent, TreeFromTheFields) {
  auto fields = sampleFields();
  // The details are read out of the message's text. A label is named after its section, so
  // "Account Name:" below "Subject:" gives SubjectUserName, while "New Process Name:" outside a
  // section gives NewProcessName. The number of tabs between label and value varies and must not
  // matter.
  fields.message =
      "An account was successfully logged on.\r\n\r\nSubject:\r\n\tSecurity ID:\t\tS-1-5-18\r\n\tAccount Name:\t\tHOST1$"
      "\r\n\tAccount Domain:\t\tCORP\r\n\r\nNew Process Name:\tC:\\Windows\\System32\\lsass.exe\r\n";
  auto event = makeEvent(fields);
  const auto json = body(*event);
  const auto& system = json.at("Event").at("System").as_object();
  EXPECT_EQ(system.at("Provider").at("Name"), "Microsoft-Windows-Security-Auditing");
  EXPECT_EQ(system.at("EventID"), "4624");
  EXPECT_EQ(system.at("Channel"), "Security");
  EXPECT_EQ(system.at("Computer"), "HOST1");
  EXPECT_EQ(system.at("Security").at("UserID"), "CORP\\alice");
  EXPECT_EQ(system.at("TimeCreated").at("SystemTime"), "2024-01-05T12:45:12.000000000Z");
  EXPECT_EQ(system.at("TimeCreated").at("LocalTime"), "2024-01-05T13:45:12.000000000+01:00");
  const auto& data = json.at("Event").at("Data").as_object();
  EXPECT_EQ(data.at("Status"), "Success Audit");
  EXPECT_EQ(data.at("SubjectUserSid"), "S-1-5-18");
  EXPECT_EQ(data.at("SubjectUserName"), "HOST1$");
  EXPECT_EQ(data.at("SubjectDomainName"), "CORP");
  EXPECT_EQ(data.at("NewProcessName"), "C:\\Windows\\System32\\lsass.exe");
  // The message has no target section, so the member is left out and not written empty.
  EXPECT_FALSE(data.contains("TargetUserName"));
  // EventData carries the field list joined by tabs instead of the destination's delimiter. The 14
  // characters compared are "Security" (8), a tab, "7", a tab and "Fri".
  EXPECT_EQ(data.at("EventData").as_string().subview().substr(0, 14), "Security\t7\tFri");
  EXPECT_EQ(data.at("EventLogCounter"), "3");

  // No user: no Security member. UTC: no LocalTime.
  fields.userName.clear();
  auto bare = makeEvent(fields, true);
  const auto bareJson = body(*bare);
  EXPECT_FALSE(bareJson.at("Event").at("System").as_object().contains("Security"));
  EXPECT_FALSE(bareJson.at("Event").at("System").at("TimeCreated").as_object().contains("LocalTime"));
}

// The record as the delivery path sees it, its direct body open to the test.
struct BodyProbe : WindowsAgentEvent {
  using WindowsAgentEvent::fillBody;
};

// The body the delivery path writes straight from the fields is the body of the record's tree,
// byte for byte: the same members, order and escapes, whatever the fields hold. A record with
// its XML has no body of its fields (it has the body of its XML).
TEST(WindowsAgentEvent, DirectBodyIsTheTreesBody) {
  {
    // Calls fillBody() directly, so its return value is tested as well: true with a body made of
    // the fields, false once the record has XML. The cases further down reach the same code
    // through format().
    BodyProbe probe;
    probe.setFields(sampleFields());
    Velun::JsonBody direct;
    EXPECT_TRUE(probe.fillBody(direct));
    std::string text;
    direct.write(text);
    std::string fromTree;
    Velun::writeCompactJson(probe.toTree(), fromTree);
    EXPECT_EQ(text, fromTree);
    probe.setEventXml("<Event><System/></Event>");
    Velun::JsonBody none;
    EXPECT_FALSE(probe.fillBody(none));
  }
  struct Case {
    const char* name;
    void (*change)(WindowsAgentEvent::Fields&);
    bool utc;
    const char* sourceId;  // null: none
  };
  const Case cases[] = {
      {"sample", [](WindowsAgentEvent::Fields&) {}, false, nullptr},
      {"in UTC with a source id", [](WindowsAgentEvent::Fields&) {}, true, "site-7"},
      {"control characters",
       [](WindowsAgentEvent::Fields& f) {
         f.message = std::string("line\r\nnext\ttab \x01\x1f\x7f \"quoted\" back\\slash");
         f.userName = "CORP\\\x02user";
         f.computerName = "HOST\n2";
         f.dataString = "a\tb";
       },
       false, "id\x03\""},
      {"non-ASCII",
       [](WindowsAgentEvent::Fields& f) {
         // The three texts hold UTF-8 sequences of two, three and four bytes. A hex escape in C++
         // swallows every hex digit after it, so the character following one must not be 0-9 or
         // a-f; here "\xbc" is ended by the "r".
         f.userName = "CORP\\J\xc3\xbcrgen";
         f.eventSource = "Fournisseur \xc3\xa9v\xc3\xa9nements \xe2\x82\xac \xf0\x9f\x94\x92";
         f.message = "Objet : \xe6\x97\xa5\xe6\x9c\xac";
       },
       false, nullptr},
      {"message details",
       [](WindowsAgentEvent::Fields& f) {
         // Both sections use the same three labels, so the two ways of building the body must
         // agree on which section a value belongs to.
         f.message =
             "Subject:\r\n\tSecurity ID:\t\tS-1-5-18\r\n\tAccount Name:\t\tWKS$\r\n\tAccount Domain:\t\tCORP\r\n"
             "Target Subject:\r\n\tSecurity ID:\tS-1-0-0\r\n\tAccount Name:\tbob\r\n\tAccount Domain:\tDOM\r\n"
             "New Process Name:\tC:\\Windows\\cmd.exe";
       },
       true, nullptr},
      {"no user, no time",
       [](WindowsAgentEvent::Fields& f) {
         // Removes what the Security and TimeCreated members are made from; both bodies have to
         // leave the same members out.
         f.userName.clear();
         f.creationTime.reset();
         f.dateText = "not yet";
       },
       false, nullptr},
      {"time from the date text",
       [](WindowsAgentEvent::Fields& f) { f.creationTime.reset(); }, false, nullptr},
      {"empty texts",
       [](WindowsAgentEvent::Fields& f) {
         // Goes further than clearing texts: the numbers and the time return to their defaults
         // too. The source id of this case is empty but not null, so it is still set on the
         // record.
         f = WindowsAgentEvent::Fields{};
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = sampleFields();
    c.change(fields);
    auto event = makeEvent(fields, c.utc);
    if (c.sourceId != nullptr) event->setEventSourceId(true, c.sourceId);
    boost::property_tree::ptree tree = event->toTree();
    // toTree() does not hold the source id, so the test adds it. put() appends a new member at the
    // end of Data, which makes this the place where the delivered body must have it.
    if (c.sourceId != nullptr) tree.put("Event.Data.EventSourceId", c.sourceId);
    std::string expected;
    Velun::writeCompactJson(tree, expected);
    // The compact text has one character after its last brace, and a formatted line has a blank
    // there, before its line end. Overwriting it lets the two be compared to the full length.
    expected.back() = ' ';
    for (const auto type : {OutputFormat::JSON, OutputFormat::VELUN_V2}) {
      const std::string line = event->format(format(type));
      const auto start = line.find("{\"Event\"");
      ASSERT_NE(start, std::string::npos) << line;
      EXPECT_EQ(line.substr(start, expected.size()), expected);
    }
  }
}

TEST(WindowsAgentEvent, TimeMembersInZonesWestAndEast) {
  struct Case {
    const char* zone;
    bool withInstant;
    const char* dateText;  // the reader's text in that zone
    const char* local;
  };
  // For the instant 12:45:12 UTC, New York is five hours behind (07:45:12), St John's three and a
  // half (09:15:12) and Kolkata five and a half ahead (18:15:12). The half hours check the
  // offset's minutes on both sides of UTC.
  const Case cases[] = {
      {"America/New_York", true, "", "2024-01-05T07:45:12.000000000-05:00"},
      {"America/St_Johns", true, "", "2024-01-05T09:15:12.000000000-03:30"},
      {"Asia/Kolkata", true, "", "2024-01-05T18:15:12.000000000+05:30"},
      {"America/New_York", false, "Fri Jan 05 07:45:12 2024", "2024-01-05T07:45:12.000000000-05:00"},
      // Summer time from the text alone: the library decides.
      {"Europe/Berlin", false, "Fri Jul 05 13:45:12 2024", "2024-07-05T13:45:12.000000000+02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.dateText);
    // Has to stand before the event is built and rendered, since the local time and the reading of
    // the date text both depend on the zone.
    Velun::test::ZoneScope zone(c.zone);
    auto fields = sampleFields();
    fields.dateText = c.dateText;
    if (!c.withInstant) fields.creationTime.reset();
    auto event = makeEvent(fields);
    const auto json = body(*event);
    EXPECT_EQ(json.at("Event").at("System").at("TimeCreated").at("LocalTime"), c.local);
  }
  // A text that does not read leaves the time members out.
  auto fields = sampleFields();
  // The record still has its timestamp from makeEvent(), yet TimeCreated must be missing: a time
  // that cannot be read is not replaced by another one.
  fields.creationTime.reset();
  fields.dateText = "not a date";
  auto event = makeEvent(fields);
  EXPECT_FALSE(body(*event).at("Event").at("System").as_object().contains("TimeCreated"));
}

// A template whose "%DATA%" is filled in by securityXml(). Qualifiers on EventID, the empty
// Correlation and the seven fraction digits of SystemTime are each checked by the XML tree test,
// so keep them when editing.
const char* const kSecurityXml =
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'>"
    "<System><Provider Name='Microsoft-Windows-Security-Auditing' Guid='{54849625-5478-4994-a5ba-3e3b0328c30d}'/>"
    "<EventID Qualifiers='0'>4624</EventID><Version>2</Version><Level>0</Level><Task>12544</Task>"
    "<Keywords>0x8020000000000000</Keywords><TimeCreated SystemTime='2024-01-05T12:45:12.1234567Z'/>"
    "<EventRecordID>99</EventRecordID><Correlation/><Channel>Security</Channel><Computer>HOST1</Computer>"
    "<Security/></System>%DATA%</Event>";

std::string securityXml(const std::string& data) {
  std::string xml = kSecurityXml;
  // The 6 is the length of "%DATA%". The placeholder must be present, because replace() throws
  // when given the npos of a failed search.
  xml.replace(xml.find("%DATA%"), 6, data);
  return xml;
}

TEST(WindowsAgentEvent, TreeFromTheXml) {
  auto event = makeEvent(sampleFields());
  event->setEventXml(securityXml(
      "<EventData><Data Name='SubjectUserSid'>S-1-5-18</Data><Data Name='TargetUserName'>alice</Data>"
      "<Data Name='LogonType'>2</Data></EventData>"));
  const auto json = body(*event);
  const auto& root = json.at("Event").as_object();
  EXPECT_EQ(root.at("xmlns"), "http://schemas.microsoft.com/win/2004/08/events/event");
  const auto& system = root.at("System").as_object();
  EXPECT_EQ(system.at("Provider").at("Name"), "Microsoft-Windows-Security-Auditing");
  // An element with both an attribute and text becomes an object, its text kept under the
  // element's own name. One with text alone, such as EventRecordID, is a plain string, and the
  // empty Correlation is dropped.
  EXPECT_EQ(system.at("EventID").at("Qualifiers"), "0");
  EXPECT_EQ(system.at("EventID").at("EventID"), "4624");
  EXPECT_EQ(system.at("EventRecordID"), "99");
  EXPECT_FALSE(system.contains("Correlation"));
  EXPECT_EQ(system.at("TimeCreated").at("SystemTime"), "2024-01-05T12:45:12.1234567Z");
  // SystemTime is copied with its seven digits, while LocalTime is computed to the microsecond and
  // cut, not rounded: .1234567 becomes .123456, where rounding would give .123457.
  EXPECT_EQ(system.at("TimeCreated").at("LocalTime"), "2024-01-05T13:45:12.123456+01:00");
  const auto& data = root.at("Data").as_object();
  // Three items come from the XML; the fourth, EventLogCounter, is added from the record's fields.
  EXPECT_EQ(data.size(), 4u);
  EXPECT_EQ(data.at("SubjectUserSid"), "S-1-5-18");
  EXPECT_EQ(data.at("TargetUserName"), "alice");
  EXPECT_EQ(data.at("LogonType"), "2");
  EXPECT_EQ(data.at("EventLogCounter"), "3");
  // The body ends with the closing braces of Data, Event and the whole.
  const std::string line = event->format(format(OutputFormat::JSON));
  EXPECT_NE(line.find("\"EventLogCounter\":\"3\"}}} \n"), std::string::npos) << line;
}

TEST(WindowsAgentEvent, XmlDataShapes) {
  struct Case {
    const char* name;
    const char* data;
    const char* expected;  // the Data member as compact JSON
  };
  // Unnamed items are gathered in an array. A Data item's Name becomes the key, with its child
  // elements, other attributes and text as members below it, the text last under "Data". A name
  // such as "a.b" must be used as one key, since a property tree path would split it at the dot
  // into nested members.
  const Case cases[] = {
      {"unnamed data items", "<EventData><Data>one</Data><Data>two</Data><Data>three</Data></EventData>",
       R"({"Data":["one","two","three"],"EventLogCounter":"3"})"},
      {"user data with a namespace", "<UserData><LogFileCleared xmlns='urn:x'><SubjectUserName>bob</SubjectUserName>"
                                     "</LogFileCleared></UserData>",
       R"({"LogFileCleared":[{"xmlns":"urn:x"},{"SubjectUserName":"bob"}],"EventLogCounter":"3"})"},
      {"data item with further attributes", "<EventData><Data Name='Binary' Type='hex'><Item>0A</Item>ff</Data></EventData>",
       R"({"Binary":{"Item":"0A","Type":"hex","Data":"ff"},"EventLogCounter":"3"})"},
      {"dotted names stay names", "<EventData><Data Name='a.b'>1</Data></EventData>",
       R"({"a.b":"1","EventLogCounter":"3"})"},
      {"no data", "", R"({"EventLogCounter":"3"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = makeEvent(sampleFields(), true);
    event->setEventXml(securityXml(c.data));
    // Compared as text because that also fixes the order of the members, which comparing JSON
    // objects would ignore.
    EXPECT_EQ(boost::json::serialize(body(*event).at("Event").at("Data")), c.expected);
  }
}

TEST(WindowsAgentEvent, BadXmlGivesAnEmptyTreeAndAWarning) {
  struct Case {
    const char* name;
    std::string xml;
    const char* warning;
  };
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "<a>";
  // The first two fail while the XML is parsed, the last two when the parsed tree is converted,
  // and the warning tells which. The last case depends on makeEvent() defaulting to local time,
  // for which SystemTime is needed.
  const Case cases[] = {
      {"malformed", "<Event><System>", "Failed to parse event XML: "},
      {"too deep", "<Event><System/><EventData>" + deep + "</EventData></Event>", "Failed to parse event XML: "},
      {"no System", "<Event><EventData/></Event>", "Failed to convert event XML data to JSON: "},
      {"no SystemTime for the local time", "<Event><System><Channel>x</Channel></System></Event>",
       "Failed to convert event XML data to JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Velun::test::LogCapture log;
    auto event = makeEvent(sampleFields());
    event->setEventSourceId(true, "src-1");
    event->setEventXml(c.xml);
    // The fields do not stand in for XML that fails: not even EventLogCounter appears. The source
    // id is still added, so the record stays attributable.
    EXPECT_EQ(boost::json::serialize(body(*event)), R"({"Event":{"Data":{"EventSourceId":"src-1"}}})");
    EXPECT_TRUE(log.contains(c.warning));
  }
}

TEST(WindowsAgentEvent, BodyIsBuiltOnceForEveryRendering) {
  auto event = makeEvent(sampleFields());
  // The first rendering builds the body and the record keeps it, so whatever shapes the body has
  // to be set before this point.
  const std::string first = event->format(format(OutputFormat::JSON));
  // A later change of the record's XML cannot reach a body already built.
  event->setEventXml(securityXml(""));
  EXPECT_EQ(event->format(format(OutputFormat::JSON)), first);
  const std::string v2 = event->format(format(OutputFormat::VELUN_V2));
  // The heads of the two formats may differ, so the comparison starts at the body's opening brace.
  EXPECT_EQ(v2.substr(v2.find('{')), first.substr(first.find('{')));
}

TEST(WindowsAgentEvent, PositionIsTakenOnce) {
  WindowsAgentEvent event;
  EXPECT_FALSE(event.hasWideNames());
  event.setWideNames(u"LOG_TYPE_SECURITY", u"42");
  EXPECT_TRUE(event.hasWideNames());
  std::u16string name, text;
  // Taking hands over both texts and empties the record, so the second call below returns false
  // and a position cannot be used twice.
  ASSERT_TRUE(event.takeWideNames(name, text));
  EXPECT_EQ(name, u"LOG_TYPE_SECURITY");
  EXPECT_EQ(text, u"42");
  EXPECT_FALSE(event.takeWideNames(name, text));
  event.setWideNames(u"LOG_TYPE_SYSTEM", u"1");
  // Drops the pair without handing it out; afterwards the record looks as if none had been set.
  event.clearWideNames();
  EXPECT_FALSE(event.hasWideNames());
}

}  // namespace
