// The quick reader of plain XML beside the parser it stands in for: whatever it takes, it reads
// into the same nodes as the parser (with comment nodes, on a NUL-terminated copy), and it never
// takes what the nesting check before that parser refuses; whatever it declines, the parser
// decides. Over a table of tricky and malformed texts, and over every cut and every one-byte
// change of a record as the host renders it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventlog/readers/plain_xml_reader.h"
#include "eventlog/readers/xml_event_body.h"

namespace {

namespace rapidxml = boost::property_tree::detail::rapidxml;
using XmlNode = rapidxml::xml_node<char>;

std::string quoted(const char* text, std::size_t size) { return "'" + std::string(text, size) + "'"; }

// Every node the document holds, in order: kind, name, value, attributes, children.
void describe(const XmlNode& node, std::string& out, int depth, int& deepest) {
  if (node.type() == rapidxml::node_element && depth > deepest) deepest = depth;
  out += "(" + std::to_string(node.type()) + quoted(node.name(), node.name_size()) + quoted(node.value(), node.value_size());
  for (const auto* a = node.first_attribute(); a != nullptr; a = a->next_attribute()) {
    out += " @" + quoted(a->name(), a->name_size()) + "=" + quoted(a->value(), a->value_size());
  }
  for (const XmlNode* child = node.first_node(); child != nullptr; child = child->next_sibling()) {
    describe(*child, out, depth + 1, deepest);
  }
  out += ")";
}

struct Reading {
  bool accepted = false;
  std::string nodes;
  int depth = 0;
};

Reading describeDocument(const rapidxml::xml_document<char>& document) {
  Reading reading;
  reading.accepted = true;
  describe(document, reading.nodes, 0, reading.depth);
  return reading;
}

Reading parsed(const std::string& text) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  rapidxml::xml_document<char> document;
  try {
    document.parse<rapidxml::parse_comment_nodes>(copy.data());
  } catch (const rapidxml::parse_error&) {
    return {};
  }
  return describeDocument(document);
}

Reading quicklyRead(const std::string& text, int maxDepth = Velun::kMaxEventXmlDepth) {
  rapidxml::xml_document<char> document;
  if (!Velun::readPlainXml(text, document, maxDepth)) return {};
  return describeDocument(document);
}

// What the reader takes, the parser takes as the same nodes, and the nesting check before the
// parser finds it no deeper than it is (the check leaves empty elements aside), so never refuses
// it. Returns whether the reader took it.
bool expectSameAsParser(const std::string& text) {
  const Reading quick = quicklyRead(text);
  if (!quick.accepted) return false;
  const Reading reference = parsed(text);
  EXPECT_TRUE(reference.accepted) << "taken, but the parser refuses: " << text;
  EXPECT_EQ(quick.nodes, reference.nodes) << text;
  EXPECT_LE(Velun::eventXmlDepth(text), quick.depth) << text;
  return true;
}

TEST(PlainXmlReader, ReadsPlainXmlAsTheParserDoes) {
  const char* const taken[] = {
      "<Event xmlns='urn:e'><System><Provider Name='P' Guid=\"{1}\"/><EventID>4624</EventID></System>"
      "<EventData><Data Name='a'>x</Data><Data Name='b'></Data><Data/></EventData></Event>",
      // White space kept as data wherever it stands between tags; around the document it goes.
      "  \r\n\t<a>\n  <b> x </b>\n</a>\n ",
      "<a> <b/> </a>",
      // Attributes: no space between them, spaces around "=", either quote inside the other,
      // empty values, repeated names, markup-like bytes the parser takes in names.
      "<a x='1'y=\"2\"  z = '3' q='\"' r=\"'\" e='' e=\"\"/>",
      "<a\tx\n=\r'1'\t/>",
      "<a:b c:d='1' -.x_='2'>t</a:b>",
      "<a!b c='1'/>",
      "<a=b>x</a=b>",
      "<a\"b x='1'>y</a\"b>",
      // The end tag ends the element whatever its name, with space before ">".
      "<a>x</b>",
      "<a>x</  >",
      "<a>x</a \t\r\n>",
      "<a>x</>",
      // Text the parser keeps as it stands: ">", quotes, slashes, non-ASCII; several pieces.
      "<a>1 > 0 \"q\" 'a' /\\ \xc3\xa9\xe6\x97\xa5</a>",
      "<a>one<b/>two<c>three</c>four</a>",
      // Several elements at the top.
      "<a/><b/> <c>x</c>",
      "",
      " \n",
  };
  for (const char* text : taken) EXPECT_TRUE(expectSameAsParser(text)) << "declined: " << text;

  // What the parser decodes, skips, reads as the end or refuses: declined, left to the parser.
  const std::string declined[] = {
      "<a>&amp;</a>", "<a x='&lt;'/>", "<a>&bogus;</a>", "<a>x&</a>",
      "<a><!-- c --></a>", "<!-- c --><a/>", "<a><![CDATA[x]]></a>", "<?xml version='1.0'?><a/>", "<a><?pi x?></a>",
      "<!DOCTYPE a><a/>", "<a><!x></a>", "\xef\xbb\xbf<a/>",
      std::string("<a>x\0y</a>", 10), std::string("<a/>\0<b/>", 9), std::string("<a x='\0'/>", 10),
      std::string("<a>0123456789\0abcdefghij</a>", 28), std::string("<a x='0123456789\0abcdefghij'/>", 30),
      "<a x='>'/>", "<a x='<'/>", "<a x=\"1>2\">t</a>", "<a<b>x</a<b>", "<a>x</a<b>",
      // A stop within the last sixteen bytes, which are scanned eight at a time.
      "<a x=\"&amp;\"/>", "<a x='&amp;'/>", "<a x=\"ab<cdef\"/>", "<a x='abcd>ef'/>", "<a>abc&amp;</a>",
      // Refused by the parser.
      "<a>", "<a", "<a x>", "<a x=1/>", "<a x='1/>", "<a/ >", "< a/>", "<>", "</a>", "<a></a", "<a>x</a",
      "text<a/>", "<a/>text", "<a x='1'y/>", "<a>x</a x>", "<a x='1' ='2'/>", "<",
  };
  for (const std::string& text : declined) {
    EXPECT_FALSE(quicklyRead(text).accepted) << "taken: " << text;
  }
}

TEST(PlainXmlReader, NestingAtTheLimitIsReadDeeperIsDeclined) {
  for (const int levels : {1, 63, 64, 65, 200}) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<a>";
    for (int i = 0; i < levels; ++i) text += "</a>";
    EXPECT_EQ(expectSameAsParser(text), levels <= Velun::kMaxEventXmlDepth) << levels << " levels";
  }
  EXPECT_TRUE(quicklyRead("<a><b/></a>", 2).accepted);
  EXPECT_FALSE(quicklyRead("<a><b/></a>", 1).accepted);
}

// The 4624 record as the host renders it.
const std::string kRecord =
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider "
    "Name='Microsoft-Windows-Security-Auditing' Guid='{54849625-5478-4994-a5ba-3e3b0328c30d}'/><EventID>4624</EventID>"
    "<Version>2</Version><Level>0</Level><Task>12544</Task><Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords>"
    "<TimeCreated SystemTime='2024-01-05T12:45:12.1234567Z'/><EventRecordID>7</EventRecordID><Correlation/>"
    "<Execution ProcessID='4' ThreadID=\"8\"/><Channel>Security</Channel><Computer>WIN-SRV01</Computer><Security/>"
    "</System><EventData><Data Name='SubjectUserSid'>S-1-5-18</Data><Data Name='LogonType'>2</Data>"
    "<Data Name='LogonProcessName'>User32 </Data><Data Name='ProcessName'>C:\\Windows\\System32\\svchost.exe</Data>"
    "<Data Name='Empty'></Data>"
    "<Data Name='Nested'><A k='v'>1</A> <B/>t</Data></EventData></Event>";

TEST(PlainXmlReader, EveryCutAndOneByteChangeOfARecord) {
  ASSERT_TRUE(expectSameAsParser(kRecord));
  int taken = 0;
  for (std::size_t size = 0; size <= kRecord.size(); ++size) {
    taken += expectSameAsParser(kRecord.substr(0, size)) ? 1 : 0;
    if (::testing::Test::HasFailure()) return;
  }
  const char bytes[] = {'<', '>', '/', '\'', '"', '=', ' ', '&', '\0'};
  for (std::size_t at = 0; at < kRecord.size(); ++at) {
    for (const char byte : bytes) {
      std::string changed = kRecord;
      changed[at] = byte;
      taken += expectSameAsParser(changed) ? 1 : 0;
      changed.insert(at, 1, byte);
      taken += expectSameAsParser(changed) ? 1 : 0;
      if (::testing::Test::HasFailure()) return;
    }
  }
  // The changes the reader takes are many (a changed text byte, most names and spaces).
  EXPECT_GT(taken, 4000);
}

}  // namespace
