// The JSON body a record with XML gets on its way to a destination, compared byte for byte with
// the body written from the record's property tree built step by step (the XML read into a tree,
// the members copied into place, repeated names normalised, the JSON writer), and the tree the
// event gives with that tree: over records as Windows writes them, over odd XML (comments, CDATA,
// escapes, text beside elements, empty and repeated elements, attributes everywhere, non-ASCII,
// names the tree treats specially) and over many generated records, in local time and UTC, with
// and without an event source identifier.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "eventlog/readers/windows_agent_event.h"
#include "eventlog/readers/xml_event_body.h"
#include "events/rendering/json_text.h"
#include "destinations/output_format.h"
#include "xml_tree_reference.h"

namespace {

using Velun::OutputFormat;

// The body of the JSON line.
std::string deliveredBody(const std::string& xml, bool utc, const char* sourceId) {
  WindowsAgentEvent event;
  WindowsAgentEvent::Fields fields;
  fields.eventLogCounter = 17;
  event.setFields(fields);
  event.setHostname("HOST1");
  event.setUseUTC(utc);
  if (sourceId != nullptr) event.setEventSourceId(true, sourceId);
  event.setEventXml(xml);
  OutputFormat format;
  format.type = OutputFormat::JSON;
  const std::string line = event.format(format);
  const auto start = line.find('\t');
  EXPECT_NE(start, std::string::npos) << line;
  return line.substr(start + 1, line.size() - start - 2);
}

// The JSON of a tree as a body, with the delivery's fall-back: a tree the writer refuses gives the
// body of an empty tree.
std::string writtenBody(boost::property_tree::ptree tree, const char* sourceId) {
  std::string text;
  try {
    if (sourceId != nullptr) tree.put("Event.Data.EventSourceId", sourceId);
    Velun::writeCompactJson(tree, text);
  } catch (const std::exception&) {
    boost::property_tree::ptree empty;
    if (sourceId != nullptr) empty.put("Event.Data.EventSourceId", sourceId);
    text.clear();
    Velun::writeCompactJson(empty, text);
  }
  text.back() = ' ';
  return text;
}

// The record's tree as the event gives it to the console and the tests.
boost::property_tree::ptree eventTree(const std::string& xml, bool utc) {
  WindowsAgentEvent event;
  WindowsAgentEvent::Fields fields;
  fields.eventLogCounter = 17;
  event.setFields(fields);
  event.setUseUTC(utc);
  event.setEventXml(xml);
  return event.toTree();
}

void expectSameBodies(const std::string& xml) {
  for (const bool utc : {false, true}) {
    for (const char* sourceId : {static_cast<const char*>(nullptr), "src-1"}) {
      const std::string expected = writtenBody(Velun::test::xmlReferenceTree(xml, utc, 17), sourceId);
      ASSERT_EQ(deliveredBody(xml, utc, sourceId), expected)
          << "XML: " << xml << "\nutc " << utc << " source id " << (sourceId != nullptr);
      ASSERT_EQ(writtenBody(eventTree(xml, utc), sourceId), expected)
          << "XML: " << xml << "\nutc " << utc << " source id " << (sourceId != nullptr);
    }
  }
}

const char* const kSystem =
    "<System><Provider Name='Microsoft-Windows-Security-Auditing' Guid='{54849625-5478-4994-a5ba-3e3b0328c30d}'/>"
    "<EventID Qualifiers='0'>4624</EventID><Version>2</Version><Level>0</Level><Task>12544</Task>"
    "<Keywords>0x8020000000000000</Keywords><TimeCreated SystemTime='2024-01-05T12:45:12.1234567Z'/>"
    "<EventRecordID>99</EventRecordID><Correlation/><Execution ProcessID='4' ThreadID='8'/>"
    "<Channel>Security</Channel><Computer>HOST1</Computer><Security UserID='S-1-5-18'/></System>";

std::string record(const std::string& data, const std::string& eventAttributes = "") {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'" + eventAttributes + ">" + kSystem +
         data + "</Event>";
}

TEST(XmlEventBody, RecordsAsWindowsWritesThemAndOddXml) {
  const std::vector<std::string> records = {
      // As Windows writes them.
      record("<EventData><Data Name='SubjectUserSid'>S-1-5-18</Data><Data Name='TargetUserName'>alice</Data>"
             "<Data Name='LogonType'>2</Data><Data Name='IpAddress'>-</Data></EventData>"),
      record("<EventData><Data>one</Data><Data>two</Data><Data>three</Data><Binary>0A0B</Binary></EventData>"),
      record("<UserData><LogFileCleared xmlns='http://manifests.microsoft.com/win/2004/08/windows/eventlog'>"
             "<SubjectUserSid>S-1-5-21-1</SubjectUserSid><SubjectUserName>bob</SubjectUserName></LogFileCleared>"
             "</UserData>"),
      record(""),
      // Pretty-printed, with a declaration, comments and text between the elements.
      "<?xml version='1.0' encoding='utf-8'?>\n<!-- a record -->\n<Event xmlns='urn:e'>\n  <System>\n"
      "    <Provider Name='P'/>\n    <EventID>1</EventID>\n    <!-- in System -->\n"
      "    <TimeCreated SystemTime='2024-07-05T12:45:12.5Z'/>\n  </System>\n  <EventData>\n"
      "    <Data Name='a'>x</Data>\n    <!-- between -->\n    <Data Name='b'>\n      y\n    </Data>\n"
      "  </EventData>\n</Event>\n",
      // Escapes, CDATA and character references, in texts, names and attributes.
      record("<EventData><Data Name='q&quot;&apos;&lt;&gt;&amp;'>a&lt;b&gt;c&amp;d &#x41;&#66;&#10;&#9;&#13;e</Data>"
             "<Data Name='cdata'><![CDATA[<raw> & \"text\"]]>after</Data><Data Name='slash'>a/b\\c</Data>"
             "<Data Name='ctl'>&#1;&#31;&#127;</Data><Data Name='unknown'>&nbsp;&#xZZ;</Data></EventData>"),
      // Text beside elements, elements inside data items, attributes beside Name.
      record("<EventData attr='v' Other='w'><Data Name='Binary' Type='hex'><Item>0A</Item>ff<Item>0B</Item>gg</Data>"
             "<Data Name='nested'><A><B x='1'>t</B><B>u</B></A></Data><Data Name='onlyComment'><!--c--></Data>"
             "<Data Name='empty'/><Data/><Data></Data></EventData>"),
      // Repeated names in every shape: leaves, objects, a leaf first, an object first, unnamed.
      record("<EventData><Data Name='r'>1</Data><Data Name='s'><x>1</x></Data><Data Name='r'>2</Data>"
             "<Data Name='s'>leaf</Data><Data Name='t'>first</Data><Data Name='t'><y>2</y></Data>"
             "<Data>u1</Data><Data Name='r'>3</Data><Data>u2</Data></EventData>"),
      record("<UserData><Child a='1'>x</Child><Child a='2'><Inner/></Child><Child>z</Child><Other b='1'/>"
             "<Text>plain</Text><Deep><L1><L2><L3 k='v'>d</L3><L3>e</L3></L2></L1></Deep></UserData>"),
      // Non-ASCII names and values.
      record("<EventData><Data Name='Benutzer'>J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x92</Data>"
             "<D\xc3\xa4ta>\xc3\xa9t\xc3\xa9</D\xc3\xa4ta></EventData>",
             " lang='fr-\xc3\xa9'"),
      // Names the body treats specially: a data item named like the counter or the source id, an
      // attribute of Event named Data (with and without a value), an empty name, dotted names.
      record("<EventData><Data Name='EventLogCounter'>9</Data><Data Name='EventSourceId'>x</Data></EventData>"),
      record("<EventData><Data Name='EventLogCounter'><a>1</a></Data></EventData>"),
      record("<EventData><Data Name='EventLogCounter'>1</Data><Data Name='EventLogCounter'>2</Data></EventData>"),
      record("<EventData><Data Name='x'>1</Data></EventData>", " Data='attribute'"),
      record("<EventData><Data Name='x'>1</Data></EventData>", " Data=''"),
      record("<EventData><Data Name=''>1</Data><Data Name='a.b'>2</Data></EventData>", " System='s'"),
      record("<EventData a=''><Data Name=''>1</Data></EventData>"),
      record("<EventData a='1'/>"),
      record("<EventData><Data Name='x' Name='y'>dup</Data></EventData>", " dup='1' dup='2'"),
      // EventData wins over UserData; an element named like the tree's markup.
      record("<UserData><U>1</U></UserData><EventData><Data Name='e'>2</Data></EventData>"),
      record("<EventData><Data Name='x'>1</Data></EventData><EventData><Data Name='y'>2</Data></EventData>"),
      // System in every shape.
      "<Event><System><TimeCreated SystemTime='2024-01-05'/><A/><B>t</B><C x='1'>t</C><C y='2'/>"
      "<D><E>inner</E></D><F>a<G/>b</F><![CDATA[c]]></System></Event>",
      "<Event><System><TimeCreated SystemTime='1969-07-20T20:17:40.5Z' Other='o'>text</TimeCreated></System></Event>",
      "<Event><System><TimeCreated SystemTime='not a time'/></System></Event>",
      "<Event><System><TimeCreated SystemTime='2024-13-45T99:99:99Z'/></System></Event>",
      "<Event><System><TimeCreated>2024-01-05T12:45:12Z</TimeCreated></System></Event>",
      "<Event><System><TimeCreated Other='x'/></System></Event>",
      "<Event><System><TimeCreated/><TimeCreated SystemTime='2024-01-05T12:45:12Z'/></System></Event>",
      "<Event><System><TimeCreated SystemTime='2024-01-05T12:45:12Z'/><TimeCreated SystemTime='x'/></System></Event>",
      "<Event><System/></Event>",
      "<Event><System>text only</System></Event>",
      // What the body cannot be made of: each falls back to the empty body.
      "<Event><EventData/></Event>",
      "<NotAnEvent><System/></NotAnEvent>",
      "<Event><System>",
      "<Event><System></Event>",
      "<Event><System/></Event><Event><System><TimeCreated SystemTime='2024-01-05T12:45:12Z'/></System></Event>",
      "<!-- only a comment -->",
      "   ",
      "text before <Event/>",
      "<Event a='1' a=2><System/></Event>",
      "<Event><System><TimeCreated SystemTime='2024-01-05T12:45:12Z'/></System>&bogus;</Event>",
      std::string("<Event><System><TimeCreated SystemTime='2024-01-05T12:45:12Z'/></System><EventData><Data>a") +
          '\0' + "b</Data></EventData></Event>",
      "\xef\xbb\xbf<Event><System><TimeCreated SystemTime='2024-01-05T12:45:12Z'/></System></Event>",
      "<!DOCTYPE Event><?pi x?><Event><System><TimeCreated SystemTime='2024-01-05T12:45:12Z'/></System></Event>",
  };
  for (const auto& xml : records) expectSameBodies(xml);
  // Names alike in size and first bytes, repeated or not, among as many members as a record holds
  // and more.
  for (const int items : {2, 31, 32, 33, 40}) {
    for (const int repeatedAt : {-1, 0, items / 2, items - 1}) {
      std::string data = "<EventData>";
      for (int i = 0; i < items; ++i) {
        const int n = i == repeatedAt ? 0 : i;
        data += "<Data Name='SubjectUser" + std::string(1, static_cast<char>('A' + n % 26)) +
                std::string(1, static_cast<char>('a' + n / 26)) + "'>" + std::to_string(i) + "</Data>";
      }
      expectSameBodies(record(data + "<Data Name='Subject'>s</Data><Data Name='SubjectU'>u</Data></EventData>"));
    }
  }
  // Nested deeper than any record: refused before it is parsed.
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "<a>";
  expectSameBodies(record("<EventData><Data Name='d'>" + deep + "</Data></EventData>"));
}

// The local time of a record's SystemTime, for texts as records hold them and for odd ones (signs,
// blanks, short or long fields, days that do not exist), as the C library's scanner reads them.
TEST(XmlEventBody, LocalTimesOfSystemTimes) {
  const char* const pieces[] = {"2024", "1969", "-01", "-1", "-13", "-02", "-29", "-30", "T", "12", ":45", ":60",
                                ":61", ".", ".1234567", "Z", "Z ", " ", "+", "-", "0", "24", "1", "12:45:12"};
  std::mt19937 random(5);
  for (int round = 0; round < 5000; ++round) {
    std::string text = round % 2 == 0 ? "2024-01-05T12:45:12" : "";
    const int count = static_cast<int>(random() % 6);
    for (int i = 0; i < count; ++i) {
      const std::string piece = pieces[random() % (sizeof pieces / sizeof *pieces)];
      text.insert(random() % (text.size() + 1), piece);
    }
    ASSERT_EQ(Velun::eventXmlLocalTime(text), Velun::test::xmlreference::localTime(text)) << "'" << text << "'";
  }
}

// Records made of a small vocabulary, so that names repeat, elements nest and texts hold what
// needs escaping; some cut short.
class XmlRecordMaker {
 public:
  explicit XmlRecordMaker(unsigned seed) : random_(seed) {}

  std::string make() {
    std::string xml = "<Event" + attributes() + ">";
    if (pick(10) != 0) {
      xml += "<System" + attributes() + ">";
      const int members = pick(6);
      for (int i = 0; i < members; ++i) xml += element(1, kSystemNames);
      if (pick(8) != 0) {
        xml += pick(6) == 0 ? "<TimeCreated>" + text() + "</TimeCreated>"
                            : "<TimeCreated SystemTime='" + systemTime() + "'" + attributes() + "/>";
      }
      xml += "</System>";
    }
    const char* const container = pick(3) == 0 ? "UserData" : "EventData";
    xml += std::string("<") + container + attributes() + ">";
    const int items = pick(7);
    for (int i = 0; i < items; ++i) xml += element(0, kDataNames);
    xml += std::string("</") + container + ">";
    if (pick(5) == 0) xml += "<!--" + text() + "-->";
    xml += "</Event>";
    if (pick(12) == 0) xml.resize(pick(static_cast<int>(xml.size())));
    return xml;
  }

 private:
  static constexpr const char* kSystemNames[] = {"Provider", "EventID", "Level", "Security", "Channel", "Data"};
  static constexpr const char* kDataNames[] = {"Data", "Data", "Data", "Item", "Binary", "EventLogCounter", "X"};

  int pick(int bound) { return bound <= 0 ? 0 : static_cast<int>(random_() % static_cast<unsigned>(bound)); }

  std::string text() {
    static const char* const pieces[] = {"a", "b c", "&amp;", "&lt;", "&#10;", "&#x9;", "\"", "/", "\\", "\xc3\xa9",
                                         "\xe6\x97\xa5", "  ", "\n", "}}}", "<![CDATA[x<y]]>", "0x1F"};
    std::string out;
    const int count = pick(4);
    for (int i = 0; i < count; ++i) out += pieces[pick(16)];
    return out;
  }

  std::string attributeValue() {
    std::string value = text();
    std::string safe;
    for (const char c : value) {
      if (c == '\'' || c == '<') continue;
      safe += c;
    }
    // Markup inside an attribute is no markup.
    const auto cdata = safe.find("<![CDATA[");
    if (cdata != std::string::npos) safe.erase(cdata);
    return safe;
  }

  std::string attributes() {
    static const char* const names[] = {"Name", "Name", "Type", "xmlns", "a", "Data", "EventLogCounter"};
    std::string out;
    const int count = pick(3) == 0 ? pick(4) : 0;
    for (int i = 0; i < count; ++i) out += std::string(" ") + names[pick(7)] + "='" + attributeValue() + "'";
    return out;
  }

  std::string systemTime() {
    static const char* const times[] = {"2024-01-05T12:45:12.1234567Z", "2024-07-05T12:45:12Z", "2024-01-05",
                                        "1969-12-31T23:59:59.999999Z", "garbage", ""};
    return times[pick(6)];
  }

  template <std::size_t N>
  std::string element(int depth, const char* const (&names)[N]) {
    const std::string name = names[pick(static_cast<int>(N))];
    const std::string attrs = attributes();
    if (pick(5) == 0) return "<" + name + attrs + "/>";
    std::string out = "<" + name + attrs + ">";
    const int parts = pick(4);
    for (int i = 0; i < parts; ++i) {
      switch (pick(depth < 3 ? 4 : 2)) {
        case 0: out += text(); break;
        case 1: out += "<!--" + attributeValue() + "-->"; break;
        default: out += element(depth + 1, kDataNames);
      }
    }
    return out + "</" + name + ">";
  }

  std::mt19937 random_;
};

TEST(XmlEventBody, GeneratedRecords) {
  XmlRecordMaker maker(20240105);
  for (int i = 0; i < 800; ++i) {
    expectSameBodies(maker.make());
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
