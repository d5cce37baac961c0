// The event XML a writer hands in (velun-host evt write, seed templates) and the XML the store
// renders. A small parser of our own: event XML needs elements, attributes, character data and
// the predefined and numeric entities; a document type is refused, so no entity can expand.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "win/sim/eventlog/event_record.h"
#include "win/sim/host/text.h"

namespace win::sim {

namespace {

// Only renderEventXml uses this. Reading compares names without their prefix and does not look at
// the namespace, so an event written without one is read just the same.
constexpr std::string_view kEventXmlNamespace = "http://schemas.microsoft.com/win/2004/08/events/event";

// A list whose items outlive a clear: a reader parses one event after another into the same
// tree, so the nodes, lists and texts of the last event serve the next without new allocations.
// An item handed out again by add() still holds what it held; the caller sets it anew.
template <typename T>
class ReusedList {
 public:
  // Iteration covers the first count_ items only; items behind them are leftovers from before a
  // clear().
  T* begin() { return items_.data(); }
  T* end() { return items_.data() + count_; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + count_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Needs a non-empty list: with count_ at 0 the index would wrap round.
  T& back() { return items_[count_ - 1]; }
  // Grows the vector only when every item is in use. Growing may move the items, so a reference
  // from an earlier add() on the same list must not be used after this call.
  T& add() {
    if (count_ == items_.size()) items_.emplace_back();
    return items_[count_++];
  }
  // Destroys nothing: after three add() calls and a clear(), the next three add() calls hand out
  // the same three items, old contents included.
  void clear() { count_ = 0; }

 private:
  std::vector<T> items_;
  std::size_t count_ = 0;
};

// The names and attribute keys are views into the parsed text, so that text must outlive any use
// of them. Attribute values and character data are decoded copies the node owns.
struct XmlNode {
  std::string_view qname;  // as written, prefix included
  std::string_view name;   // without the prefix
  ReusedList<std::pair<std::string_view, std::string>> attributes;
  // All character data directly inside the element joined together, CDATA sections included; where
  // it stood between the children is not kept.
  std::string text;
  ReusedList<XmlNode> children;

  // Empties the node for the next element read into it, keeping its room.
  void reset() {
    qname = {};
    name = {};
    attributes.clear();
    text.clear();
    // The children themselves are not reset here, so whoever takes one from add() must reset it,
    // as XmlParser::element does.
    children.clear();
  }

  // Looks at direct children only and gives the first match, or null. The prefix is ignored:
  // "System" also finds "ev:System".
  XmlNode* child(std::string_view local) {
    for (XmlNode& c : children) {
      if (c.name == local) return &c;
    }
    return nullptr;
  }
  // The cast is sound because the non-const overload changes nothing itself; it only returns a
  // pointer that can be written through.
  const XmlNode* child(std::string_view local) const { return const_cast<XmlNode*>(this)->child(local); }
  // Matches on the part after the prefix. Repeated keys are all stored, and the first match in
  // document order is the one returned.
  std::string* attribute(std::string_view local) {
    for (auto& [key, value] : attributes) {
      const std::size_t colon = key.find(':');
      if ((colon == std::string_view::npos ? key : key.substr(colon + 1)) == local) return &value;
    }
    return nullptr;
  }
  const std::string* attribute(std::string_view local) const { return const_cast<XmlNode*>(this)->attribute(local); }
};

[[noreturn]] void xmlFail(const std::string& what, std::size_t at) {
  throw EventXmlError(what + " at byte " + std::to_string(at));
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isXmlNameChar(char c) {
  // Plain comparisons rather than the locale's classification: names are read a byte at a time
  // for every element of a bulk write.
  const auto u = static_cast<unsigned char>(c);
  // Every byte from 0x80 up counts as a name character, so a UTF-8 name of several bytes per
  // character is taken whole without being decoded.
  return u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}

// A character reference's character, in UTF-8.
void appendUtf8Char(std::string& out, std::uint32_t cp) {
  std::u16string units;
  if (cp > 0xFFFF) {
    // Above U+FFFF the character needs a surrogate pair. For U+1F600, cp becomes 0xF600; its upper
    // bits give 0xD800 + 0x3D = 0xD83D and its lower ten bits 0xDC00 + 0x200 = 0xDE00. decode()
    // has already refused surrogates and values over 0x10FFFF.
    cp -= 0x10000;
    units = {static_cast<char16_t>(0xD800 + (cp >> 10)), static_cast<char16_t>(0xDC00 + (cp & 0x3FF))};
  } else {
    units = {static_cast<char16_t>(cp)};
  }
  out += utf16To8(units);
}

// A cursor over text it does not own. The reading methods move pos_ forward past what they accept
// and throw EventXmlError, through xmlFail, at what they do not. element() calls itself for nested
// elements, while startTag() and endTag() let a caller step into a list without building a tree of
// it.
class XmlParser {
 public:
  XmlParser(std::string_view text, std::size_t pos) : s_(text), pos_(pos) {}
  std::size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= s_.size(); }
  // Byte by byte: the marks looked for are a few bytes long and most tests fail at the first.
  bool startsWith(std::string_view p) const {
    // The first test keeps the unsigned subtraction from wrapping; the second guarantees that the
    // loop stays inside the text.
    if (pos_ > s_.size() || s_.size() - pos_ < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (s_[pos_ + i] != p[i]) return false;
    }
    return true;
  }

  // White space, comments and processing instructions between elements.
  void skipMisc() {
    // Loops because white space, comments and instructions may follow each other in any order; it
    // returns at the first thing that is none of them, or at the end of the text.
    for (;;) {
      while (!atEnd() && isXmlSpace(s_[pos_])) ++pos_;
      if (startsWith("<?")) {
        skipPast("?>", "a processing instruction is not closed");
      } else if (startsWith("<!--")) {
        skipPast("-->", "a comment is not closed");
      } else if (startsWith("<!")) {
        // The comment test must come before this one, since a comment starts with "<!" too.
        xmlFail("a document type or declaration is not accepted", pos_);
      } else {
        return;
      }
    }
  }

  // "<name" of the next start tag, without consuming it.
  std::string_view peekStartName() const {
    // Empty at an end tag, at plain text and at the end of the text, so a caller comparing it with
    // an expected name simply finds no match.
    if (!startsWith("<") || startsWith("</")) return {};
    std::size_t end = pos_ + 1;
    while (end < s_.size() && isXmlNameChar(s_[end])) ++end;
    return s_.substr(pos_ + 1, end - pos_ - 1);
  }

  // Reads a start tag; true when it closed itself ("/>").
  bool startTag(XmlNode& node) {
    if (!startsWith("<")) xmlFail("an element was expected", pos_);
    ++pos_;
    // The name must follow "<" directly; name() throws when no name character stands there.
    node.qname = name();
    const std::size_t colon = node.qname.find(':');
    node.name = colon == std::string_view::npos ? node.qname : node.qname.substr(colon + 1);
    for (;;) {
      // White space is optional before ">" and "/>" but required before an attribute, so the
      // answer is kept until it is known which comes: <a b='1'c='2'> fails at c.
      const bool spaced = skipSpace();
      if (atEnd()) xmlFail("the text ends inside a tag", pos_);
      if (startsWith("/>")) {
        pos_ += 2;
        return true;
      }
      if (s_[pos_] == '>') {
        ++pos_;
        return false;
      }
      if (!spaced) xmlFail("white space is needed between attributes", pos_);
      const std::string_view key = name();
      skipSpace();
      expect('=');
      skipSpace();
      if (atEnd() || (s_[pos_] != '\'' && s_[pos_] != '"')) xmlFail("an attribute value needs quotes", pos_);
      const char quote = s_[pos_++];
      // Only the quote that opened the value closes it, so the other kind may stand inside, as in
      // "it's".
      const std::size_t end = s_.find(quote, pos_);
      if (end == std::string_view::npos) xmlFail("an attribute value is not closed", pos_);
      auto& attribute = node.attributes.add();
      attribute.first = key;
      // The item may be one used before, and decode() appends, so old text would otherwise stay in
      // front of the new value.
      attribute.second.clear();
      decode(s_.substr(pos_, end - pos_), attribute.second, pos_);
      pos_ = end + 1;
      // Tested after the attribute is stored: 64 pass and the 65th throws.
      if (node.attributes.size() > 64) xmlFail("too many attributes", pos_);
    }
  }

  // Reads one element with everything in it.
  void element(XmlNode& node, unsigned depth, std::size_t& budget) {
    // depth is passed by value and so measures nesting, which bounds the recursion on the stack.
    // budget is passed by reference and so counts the elements of the whole tree, however they are
    // nested.
    if (depth > kMaxXmlDepth) xmlFail("elements are nested too deeply", pos_);
    if (budget == 0) xmlFail("too many elements", pos_);
    --budget;
    // A self-closed element has no content and no end tag to look for.
    if (startTag(node)) return;
    for (;;) {
      if (atEnd()) xmlFail("element " + std::string(node.qname) + " is not closed", pos_);
      if (startsWith("</")) {
        pos_ += 2;
        // Compared with the prefix included: <a:b> must be closed by </a:b>, not by </b>.
        if (name() != node.qname) xmlFail("end tag does not match " + std::string(node.qname), pos_);
        skipSpace();
        expect('>');
        return;
      }
      if (startsWith("<!--")) {
        skipPast("-->", "a comment is not closed");
      } else if (startsWith("<![CDATA[")) {
        // Steps over the nine characters of "<![CDATA[". The content is appended as it stands,
        // without decode(), so "&lt;" inside a section remains four characters.
        pos_ += 9;
        const std::size_t end = s_.find("]]>", pos_);
        if (end == std::string_view::npos) xmlFail("a CDATA section is not closed", pos_);
        node.text.append(s_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (startsWith("<?")) {
        // Comments, CDATA sections and instructions must be tested before the plain "<" below. A
        // document type inside an element falls through to it and fails in name(), because "!" is
        // no name character.
        skipPast("?>", "a processing instruction is not closed");
      } else if (startsWith("<")) {
        // The reference holds through the recursion: only another add() on this node's list could
        // move the child, and none happens until element() returns. The reset clears what an
        // earlier event left in the item.
        XmlNode& child = node.children.add();
        child.reset();
        element(child, depth + 1, budget);
      } else {
        // Without a further "<" find() gives npos, which min() turns into the end of the text; the
        // next round then reports the element as not closed.
        const std::size_t end = std::min(s_.find('<', pos_), s_.size());
        // White space is kept as well, so the indentation between child elements ends up in the
        // parent's text.
        decode(s_.substr(pos_, end - pos_), node.text, pos_);
        pos_ = end;
      }
    }
  }

  // Closes an element whose start tag was read by startTag() alone, as EventXmlReader::next does
  // for event lists. The name is compared with its prefix.
  void endTag(std::string_view qname) {
    skipMisc();
    if (!startsWith("</")) xmlFail("end tag of " + std::string(qname) + " expected", pos_);
    pos_ += 2;
    if (name() != qname) xmlFail("end tag does not match " + std::string(qname), pos_);
    skipSpace();
    expect('>');
  }

 private:
  // Tells whether anything was skipped, which startTag() needs to insist on space between
  // attributes.
  bool skipSpace() {
    const std::size_t start = pos_;
    while (!atEnd() && isXmlSpace(s_[pos_])) ++pos_;
    return pos_ != start;
  }
  void skipPast(std::string_view end, const char* unclosed) {
    const std::size_t at = s_.find(end, pos_);
    if (at == std::string_view::npos) xmlFail(unclosed, pos_);
    pos_ = at + end.size();
  }
  void expect(char c) {
    if (atEnd() || s_[pos_] != c) xmlFail(std::string("'") + c + "' expected", pos_);
    ++pos_;
  }
  // Takes the longest run of name characters and needs at least one. The result is a view into the
  // text, not a copy.
  std::string_view name() {
    const std::size_t start = pos_;
    while (!atEnd() && isXmlNameChar(s_[pos_])) ++pos_;
    if (pos_ == start) xmlFail("a name was expected", pos_);
    return s_.substr(start, pos_ - start);
  }
  // Appends the decoded text to out without clearing it, so that several runs can add up in one
  // node's text. at is the offset of raw in the whole text, which makes the positions in errors
  // absolute.
  static void decode(std::string_view raw, std::string& out, std::size_t at) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Text between entities goes in whole.
      const std::size_t amp = raw.find('&', i);
      out.append(raw.substr(i, amp == std::string_view::npos ? raw.size() - i : amp - i));
      if (amp == std::string_view::npos) return;
      i = amp;
      const std::size_t semi = raw.find(';', i);
      // Limits how far the semicolon may be from the ampersand. The longest usual reference,
      // "&#x10FFFF;", has it 9 places on, well within 12.
      if (semi == std::string_view::npos || semi - i > 12) xmlFail("an entity is not closed", at + i);
      const std::string_view entity = raw.substr(i + 1, semi - i - 1);
      if (entity == "lt") {
        out += '<';
      } else if (entity == "gt") {
        out += '>';
      } else if (entity == "amp") {
        out += '&';
      } else if (entity == "quot") {
        out += '"';
      } else if (entity == "apos") {
        out += '\'';
      } else if (entity.size() > 1 && entity[0] == '#') {
        const bool hex = entity[1] == 'x';
        std::uint32_t cp = 0;
        // "#x41" leaves "41" to be read as hexadecimal and "#65" leaves "65" to be read as
        // decimal; both give "A".
        const std::string_view digits = entity.substr(hex ? 2 : 1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        // from_chars reports missing digits and overflow through ec, and the end test catches
        // trailing characters. Zero, surrogates and values above 0x10FFFF are refused since no XML
        // text may hold them.
        if (ec != std::errc() || end != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
          xmlFail("a character reference is not valid", at + i);
        }
        appendUtf8Char(out, cp);
      } else {
        xmlFail("unknown entity &" + std::string(entity) + ";", at + i);
      }
      // Leaves i on the semicolon; the loop's own increment then moves to the character behind it.
      i = semi;
    }
  }

  std::string_view s_;
  std::size_t pos_;
};

// T sets the accepted range: "255" is a valid std::uint8_t, while "256" overflows in from_chars
// and throws. White space around the digits is allowed.
template <typename T>
T xmlNumber(std::string_view text, std::string_view what, int base = 10) {
  while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
  // from_chars does not accept a "0x" prefix even in base 16, so it has to go first.
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The end test refuses a number with something behind it, such as "12abc"; empty or all-blank
  // text is refused as well.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw EventXmlError(std::string(what) + " is not a valid xmlNumber: '" + std::string(text) + "'");
  }
  return value;
}

std::string xmlTrimmed(const std::string& text) {
  std::size_t a = 0;
  std::size_t b = text.size();
  while (a < b && isXmlSpace(text[a])) ++a;
  while (b > a && isXmlSpace(text[b - 1])) --b;
  return text.substr(a, b - a);
}

// Writes a node back with its prefixes as read. Values are put in single quotes, which fits
// appendEscaped: it escapes the apostrophe and leaves the double quote alone.
void serialiseXml(const XmlNode& node, std::string& out) {
  out += '<';
  out += node.qname;
  for (const auto& [key, value] : node.attributes) {
    out += ' ';
    out += key;
    out += "='";
    appendEscaped(out, value);
    out += '\'';
  }
  if (node.children.empty() && node.text.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  // Text is written only for an element without children. For one with children the elements alone
  // are written, so <a> x <b/></a> becomes <a><b/></a> and indentation disappears.
  if (node.children.empty()) {
    appendEscaped(out, node.text);
  } else {
    for (const XmlNode& c : node.children) serialiseXml(c, out);
  }
  out += "</";
  out += node.qname;
  out += '>';
}

// The record's next value: one a recycled record left where there is one, so that its strings'
// room serves again. `used` counts the values set so far.
EventValue& nextValue(std::vector<EventValue>& values, std::size_t& used) {
  // Growing the vector may move its values, so each reference must be filled before the next call.
  if (used == values.size()) values.emplace_back();
  return values[used++];
}

// Collects the elements without children, in document order and at any depth. Inside UserData,
// <A><B>1</B><C><D>2</D></C></A> gives B=1 and D=2; the names of A and C and all attributes are
// left out.
void flattenUserData(const XmlNode& node, std::vector<EventValue>& values, std::size_t& used) {
  for (const XmlNode& c : node.children) {
    if (c.children.empty()) {
      EventValue& v = nextValue(values, used);
      v.name.assign(c.name);
      v.value.assign(c.text);
    } else {
      flattenUserData(c, values, used);
    }
  }
}

std::vector<std::uint8_t> binaryBytes(const std::string& text) {
  const std::string hex = xmlTrimmed(text);
  if (hex.size() % 2 != 0) throw EventXmlError("Binary holds an odd xmlNumber of hex digits");
  std::vector<std::uint8_t> bytes(hex.size() / 2);
  // Each byte is two digits of either case: "4A0f" gives 0x4A and 0x0F. The temporary string from
  // substr() lives until the call returns, so the view made of it is valid.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = xmlNumber<std::uint8_t>(hex.substr(2 * i, 2), "Binary", 16);
  return bytes;
}

// Takes the children in any order and ignores names it does not know. An element that is absent
// leaves the field as clearKeepingRoom set it, but a numeric one that is present and empty, such
// as <Level/>, throws in xmlNumber.
void readSystemElement(const XmlNode& system, EventRecord& r) {
  for (const XmlNode& e : system.children) {
    const std::string_view n = e.name;
    if (n == "Provider") {
      if (const auto* v = e.attribute("Name")) r.provider = *v;
      if (const auto* v = e.attribute("Guid")) r.providerGuid = *v;
      if (const auto* v = e.attribute("EventSourceName")) r.eventSourceName = *v;
    } else if (n == "EventID") {
      r.eventId = xmlNumber<std::uint16_t>(e.text, "EventID");
      if (const auto* v = e.attribute("Qualifiers")) r.qualifiers = xmlNumber<std::uint16_t>(*v, "Qualifiers");
    } else if (n == "Version") {
      r.version = xmlNumber<std::uint8_t>(e.text, "Version");
    } else if (n == "Level") {
      r.level = xmlNumber<std::uint8_t>(e.text, "Level");
    } else if (n == "Task") {
      r.task = xmlNumber<std::uint16_t>(e.text, "Task");
    } else if (n == "Opcode") {
      r.opcode = xmlNumber<std::uint8_t>(e.text, "Opcode");
    } else if (n == "Keywords") {
      // Read as hexadecimal with or without "0x", which matches what renderEventXml writes.
      r.keywords = xmlNumber<std::uint64_t>(e.text, "Keywords", 16);
    } else if (n == "TimeCreated") {
      if (const auto* v = e.attribute("SystemTime")) {
        const auto ticks = parseSystemTime(*v);
        if (!ticks) throw EventXmlError("TimeCreated is not a valid time: '" + *v + "'");
        r.timeCreated = *ticks;
      }
    } else if (n == "Correlation") {
      if (const auto* v = e.attribute("ActivityID")) r.activityId = *v;
      if (const auto* v = e.attribute("RelatedActivityID")) r.relatedActivityId = *v;
    } else if (n == "Execution") {
      if (const auto* v = e.attribute("ProcessID")) r.processId = xmlNumber<std::uint32_t>(*v, "ProcessID");
      if (const auto* v = e.attribute("ThreadID")) r.threadId = xmlNumber<std::uint32_t>(*v, "ThreadID");
    } else if (n == "Channel") {
      r.channel = xmlTrimmed(e.text);
    } else if (n == "Computer") {
      r.computer = xmlTrimmed(e.text);
    } else if (n == "Security") {
      if (const auto* v = e.attribute("UserID")) r.userSid = *v;
    }
    // EventRecordID is the store's to give.
  }
}

// Empties every field of a record but its values, keeping the room its strings hold: a bulk
// write hands the records it has written back to be read into again. The values are left for
// the reader to overwrite; it sets their number.
void clearKeepingRoom(EventRecord& r) {
  // A field added to EventRecord needs a line here as well, or an event that lacks it would show
  // the value of the event read before it.
  r.provider.clear();
  r.providerGuid.clear();
  r.eventSourceName.clear();
  r.eventId = 0;
  r.qualifiers.reset();
  r.version.reset();
  r.level.reset();
  r.task.reset();
  r.opcode.reset();
  r.keywords.reset();
  r.timeCreated = 0;
  r.recordId = 0;
  r.timeWritten = 0;
  r.activityId.clear();
  r.relatedActivityId.clear();
  r.processId.reset();
  r.threadId.reset();
  r.channel.clear();
  r.computer.clear();
  r.userSid.clear();
  r.userData = false;
  r.userDataXml.clear();
  r.binary.clear();
  r.classicType.reset();
}

// The record of an event's tree, read into `r` whatever it held before. The tree keeps its texts
// (copied, not moved), so that the next event parsed into it needs no new room either.
void readEventRecord(const XmlNode& event, EventRecord& r) {
  // If anything below throws, r is left half filled and its values may still be those of an
  // earlier event, so the caller must not use it then.
  clearKeepingRoom(r);
  const XmlNode* system = event.child("System");
  if (system == nullptr) throw EventXmlError("an Event without System");
  readSystemElement(*system, r);
  // A missing Name and an empty one look the same here, and both are refused.
  if (r.provider.empty()) throw EventXmlError("an Event without Provider/@Name");
  // The element itself is looked up because 0 is a valid event ID and so could not show that it
  // was missing.
  if (system->child("EventID") == nullptr) throw EventXmlError("an Event without EventID");
  std::size_t used = 0;
  if (const XmlNode* data = event.child("EventData")) {
    // The cap keeps an event with far too many children from reserving room for all of them before
    // it is refused at the end.
    r.values.reserve(std::min(data->children.size(), kMaxEventValues + 1));
    for (const XmlNode& d : data->children) {
      if (d.name == "Data") {
        EventValue& v = nextValue(r.values, used);
        const std::string* n = d.attribute("Name");
        if (n != nullptr) {
          v.name.assign(*n);
        } else {
          // A recycled value still has its old name, which an unnamed Data element would otherwise
          // take over.
          v.name.clear();
        }
        v.value.assign(d.text);
      } else if (d.name == "Binary") {
        r.binary = binaryBytes(d.text);
      }
    }
  } else if (const XmlNode* user = event.child("UserData")) {
    // Reached only without EventData, which wins when an event has both. The content is kept
    // twice: as XML text for rendering it again, and as flat values.
    r.userData = true;
    for (const XmlNode& c : user->children) serialiseXml(c, r.userDataXml);
    flattenUserData(*user, r.values, used);
  }
  // Drops values left from a longer event: if the record came with five and this event set two,
  // used is 2 and three go.
  r.values.resize(used);
  if (r.values.size() > kMaxEventValues) throw EventXmlError("an Event with too many values");
}

}  // namespace

// Reads one event per call from pos_ on and returns false once only white space, comments or
// instructions are left. Events may stand alone, one after another, or inside Events lists, which
// the loop enters and leaves on the way.
bool EventXmlReader::next(EventRecord& record) {
  XmlParser p(text_, pos_);
  for (;;) {
    p.skipMisc();
    if (p.atEnd()) {
      pos_ = p.pos();
      return false;
    }
    if (p.startsWith("</")) {
      // The end of a list the events stood in.
      XmlNode end;
      if (wrappers_ == 0) xmlFail("an end tag without its start", p.pos());
      // Lists close in the reverse order of opening, so the end tag must match the innermost open
      // name.
      p.endTag(wrapperNames_.back());
      wrapperNames_.pop_back();
      --wrappers_;
      continue;
    }
    const std::string_view start = p.peekStartName();
    const std::size_t colon = start.find(':');
    const std::string_view local = colon == std::string_view::npos ? start : start.substr(colon + 1);
    if (local == "Events") {
      XmlNode list;
      // A self-closed list has no end tag to come and is therefore not counted as open.
      if (!p.startTag(list)) {
        // Four lists may be open at once; the start of a fifth throws.
        if (wrappers_ >= 4) xmlFail("event lists are nested too deeply", p.pos());
        wrapperNames_.push_back(list.qname);
        ++wrappers_;
      }
      continue;
    }
    if (local != "Event") xmlFail("an Event element was expected", p.pos());
    const std::size_t begin = p.pos();
    // Made for the first event and used again by later calls, so its nodes and strings keep their
    // room. The pointer is cast back because XmlNode is known only inside this source file.
    if (!scratch_) scratch_ = std::make_shared<XmlNode>();
    XmlNode& event = *static_cast<XmlNode*>(scratch_.get());
    event.reset();
    // A fresh allowance for each event; it counts the Event element itself, System and everything
    // below them.
    std::size_t budget = 4 * kMaxEventValues;
    p.element(event, 0, budget);
    // The size is known only once the end tag has been read, so the test follows the parse.
    if (p.pos() - begin > kMaxEventXmlBytes) xmlFail("an Event larger than 1 MB", begin);
    // Set before the record is built: an event that is well formed but, say, lacks its EventID is
    // already behind pos_ when readEventRecord throws. Malformed XML throws earlier and leaves
    // pos_ where it was.
    pos_ = p.pos();
    readEventRecord(event, record);
    return true;
  }
}

BookmarkPositions parseBookmarkXml(std::string_view xml) {
  if (xml.size() > kMaxEventXmlBytes) throw EventXmlError("a bookmark larger than 1 MB");
  XmlParser p(xml, 0);
  p.skipMisc();
  XmlNode list;
  std::size_t budget = kMaxEventValues;
  p.element(list, 0, budget);
  p.skipMisc();
  // White space, comments and instructions may surround the root element, but nothing else may
  // follow it.
  if (!p.atEnd() || list.name != "BookmarkList") throw EventXmlError("a bookmark is one BookmarkList element");
  BookmarkPositions bookmark;
  for (const XmlNode& b : list.children) {
    const std::string* channel = b.attribute("Channel");
    const std::string* record = b.attribute("RecordId");
    if (b.name != "Bookmark" || channel == nullptr || record == nullptr) {
      throw EventXmlError("a Bookmark needs its Channel and RecordId");
    }
    const std::string* current = b.attribute("IsCurrent");
    // Taken before the position is appended, so the present size is the index this bookmark is
    // about to get. If several are marked as current, the last one counts.
    if (current != nullptr && *current == "true") bookmark.current = bookmark.positions.size();
    bookmark.positions.emplace_back(*channel, xmlNumber<std::uint64_t>(*record, "RecordId"));
  }
  return bookmark;
}

std::string renderBookmarkXml(const BookmarkPositions& bookmark) {
  std::string x;
  x.reserve(32 + 80 * bookmark.positions.size());
  x += "<BookmarkList>\r\n";
  for (std::size_t i = 0; i < bookmark.positions.size(); ++i) {
    x += "  <Bookmark Channel='";
    appendEscaped(x, bookmark.positions[i].first);
    x += "' RecordId='";
    // Enough for a 64-bit number, which has at most 20 digits, so to_chars cannot run out of room.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, bookmark.positions[i].second);
    x.append(digits, written.ptr);
    x += '\'';
    // A current value that is no index into positions marks no bookmark at all.
    if (i == bookmark.current) x += " IsCurrent='true'";
    x += "/>\r\n";
  }
  x += "</BookmarkList>";
  return x;
}

namespace {

// Whether any of the eight bytes of a word is one an XML text must escape: a byte equal to c
// leaves a zero in word ^ c, which the classic bit trick finds eight bytes at a time.
bool wordNeedsEscape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const auto hasByte = [&](unsigned char c) {
    // Multiplying by c repeats it in all eight bytes, so x has a zero byte exactly where the word
    // holds c.
    const std::uint64_t x = word ^ (kOnes * c);
    // Subtracting 1 from a zero byte gives 0xFF with its high bit set, and ~x rules out bytes that
    // had the bit already. A borrow can flag a higher byte wrongly, but only above a real zero, so
    // the yes or no answer is exact.
    return ((x - kOnes) & ~x & kHighs) != 0;
  };
  // These must be the same characters as in the switch of appendEscaped: one listed only there
  // would be skipped over with its word.
  return hasByte('<') || hasByte('>') || hasByte('&') || hasByte('\'');
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  // Runs of plain characters go in whole: most values hold nothing to escape, and long ones are
  // checked a word at a time.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t word;
      // Copied because the text need not be aligned for a 64-bit read; the byte order does not
      // matter to the test.
      std::memcpy(&word, text.data() + i, sizeof(word));
      if (!wordNeedsEscape(word)) {
        i += sizeof(word);
        continue;
      }
    }
    const char* entity = nullptr;
    switch (text[i]) {
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '&': entity = "&amp;"; break;
      case '\'': entity = "&apos;"; break;
      // The continue belongs to the while loop, so a plain character just lengthens the pending
      // run.
      default: ++i; continue;
    }
    out.append(text.data() + start, i - start);
    out += entity;
    // Starts the next run behind the escaped character. For "a<b", "a" and "&lt;" have been
    // appended by now, and "b" follows after the loop.
    start = ++i;
  }
  out.append(text.data() + start, text.size() - start);
}

// Writes the elements in a fixed order whatever order they were read in. Optional values that are
// not set are left out, while Correlation, Execution and Security appear even without attributes.
std::string renderEventXml(const EventRecord& r) {
  std::string x;
  // Room for the whole text at once: the values are most of it, and escapes are rare.
  std::size_t valueBytes = 0;
  // The 32 covers the tags around a named value, which take 21 characters; escapes can still make
  // the string grow.
  for (const EventValue& v : r.values) valueBytes += v.name.size() + v.value.size() + 32;
  x.reserve(768 + r.provider.size() + r.computer.size() + r.userDataXml.size() + valueBytes + r.binary.size() * 2);
  x += "<Event xmlns='";
  x += kEventXmlNamespace;
  x += "'><System><Provider Name='";
  appendEscaped(x, r.provider);
  x += '\'';
  if (!r.providerGuid.empty()) {
    x += " Guid='";
    appendEscaped(x, r.providerGuid);
    x += '\'';
  }
  if (!r.eventSourceName.empty()) {
    x += " EventSourceName='";
    appendEscaped(x, r.eventSourceName);
    x += '\'';
  }
  x += "/><EventID";
  if (r.qualifiers) x += " Qualifiers='" + std::to_string(*r.qualifiers) + "'";
  x += '>' + std::to_string(r.eventId) + "</EventID>";
  if (r.version) x += "<Version>" + std::to_string(*r.version) + "</Version>";
  if (r.level) x += "<Level>" + std::to_string(*r.level) + "</Level>";
  if (r.task) x += "<Task>" + std::to_string(*r.task) + "</Task>";
  if (r.opcode) x += "<Opcode>" + std::to_string(*r.opcode) + "</Opcode>";
  if (r.keywords) {
    char hex[24];
    // Without leading zeros: a value of 128 becomes "0x80". The cast gives printf the exact type
    // that %llx expects.
    std::snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(*r.keywords));
    x += "<Keywords>";
    x += hex;
    x += "</Keywords>";
  }
  x += "<TimeCreated SystemTime='" + systemTimeText(r.timeCreated) + "'/>";
  x += "<EventRecordID>" + std::to_string(r.recordId) + "</EventRecordID>";
  x += "<Correlation";
  if (!r.activityId.empty()) {
    x += " ActivityID='";
    appendEscaped(x, r.activityId);
    x += '\'';
  }
  if (!r.relatedActivityId.empty()) {
    x += " RelatedActivityID='";
    appendEscaped(x, r.relatedActivityId);
    x += '\'';
  }
  x += "/><Execution";
  if (r.processId) x += " ProcessID='" + std::to_string(*r.processId) + "'";
  if (r.threadId) x += " ThreadID='" + std::to_string(*r.threadId) + "'";
  x += "/><Channel>";
  appendEscaped(x, r.channel);
  x += "</Channel><Computer>";
  appendEscaped(x, r.computer);
  x += "</Computer><Security";
  if (!r.userSid.empty()) {
    x += " UserID='";
    appendEscaped(x, r.userSid);
    x += '\'';
  }
  x += "/></System>";
  if (r.userData) {
    // Goes in unescaped because readEventRecord stored it as finished XML; escaping it again would
    // turn its tags into text. The flat values are not written in this case, as they repeat the
    // same content.
    x += "<UserData>" + r.userDataXml + "</UserData>";
  } else if (!r.values.empty() || !r.binary.empty()) {
    x += "<EventData>";
    for (const EventValue& v : r.values) {
      if (v.name.empty()) {
        x += "<Data>";
      } else {
        x += "<Data Name='";
        appendEscaped(x, v.name);
        x += "'>";
      }
      appendEscaped(x, v.value);
      x += "</Data>";
    }
    if (!r.binary.empty()) {
      static const char* const digits = "0123456789ABCDEF";
      x += "<Binary>";
      for (const std::uint8_t b : r.binary) {
        // High half first: 0x4A becomes "4A", the order binaryBytes reads back.
        x += digits[b >> 4];
        x += digits[b & 15];
      }
      x += "</Binary>";
    }
    x += "</EventData>";
  }
  x += "</Event>";
  return x;
}

// A type stored with the record wins. Otherwise the two audit keywords are tested before the
// level, failure first, so a record with both bits gives 0x0010 whatever its level is.
std::uint16_t classicTypeOf(const EventRecord& r) {
  if (r.classicType) return *r.classicType;
  constexpr std::uint64_t auditFailure = 0x0010000000000000ull;
  constexpr std::uint64_t auditSuccess = 0x0020000000000000ull;
  const std::uint64_t keywords = r.keywords.value_or(0);
  if ((keywords & auditFailure) != 0) return 0x0010;
  if ((keywords & auditSuccess) != 0) return 0x0008;
  // A missing level counts as 4 and gives 0x0004, as do 0 and anything above 4.
  switch (r.level.value_or(4)) {
    case 1:
    case 2: return 0x0001;
    case 3: return 0x0002;
    default: return 0x0004;
  }
}

namespace {
// The 100-nanosecond ticks from the start of 1601, where record times begin, to the start of 1970,
// where the chrono calendar begins.
constexpr std::uint64_t kXmlUnixEpochTicks = 116444736000000000ull;
constexpr std::uint64_t kXmlTicksPerSecond = 10000000ull;
}  // namespace

std::string systemTimeText(std::uint64_t ticks) {
  using namespace std::chrono;
  // Signed, because a time before 1970 comes out negative.
  const std::int64_t unixTicks = static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kXmlUnixEpochTicks);
  std::int64_t seconds = unixTicks / static_cast<std::int64_t>(kXmlTicksPerSecond);
  std::int64_t fraction = unixTicks % static_cast<std::int64_t>(kXmlTicksPerSecond);
  // Division rounds towards zero, so before 1970 the remainder can be negative. One tick before
  // the epoch gives 0 seconds and -1; this turns it into -1 seconds and 9999999, which prints as
  // 1969-12-31T23:59:59.9999999Z.
  if (fraction < 0) {
    fraction += kXmlTicksPerSecond;
    --seconds;
  }
  // floor rounds down for negative times too, so the time of day computed from it is not negative.
  const sys_days day{floor<days>(sys_seconds{std::chrono::seconds{seconds}}.time_since_epoch())};
  const year_month_day ymd{day};
  const hh_mm_ss<std::chrono::seconds> time{std::chrono::seconds{seconds} - day.time_since_epoch()};
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02d.%07lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<long long>(fraction));
  return text;
}

// The reverse of systemTimeText, but more lenient: a space may replace the "T", and the fraction
// and the "Z" may be missing. Text it cannot read gives nullopt rather than an exception.
std::optional<std::uint64_t> parseSystemTime(std::string_view text) {
  using namespace std::chrono;
  int y = 0;
  unsigned mo = 0, d = 0;
  int h = 0, mi = 0, s = 0;
  // 19 is the length of "2024-01-02T03:04:05". The length is tested first so that the fixed
  // positions after it exist.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto field = [&](std::size_t at, std::size_t n, auto& out) {
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + n, out);
    // The number must use up all n characters, so "5 " is refused for a two-character field.
    return ec == std::errc() && end == text.data() + at + n;
  };
  if (!field(0, 4, y) || !field(5, 2, mo) || !field(8, 2, d) || !field(11, 2, h) || !field(14, 2, mi) ||
      !field(17, 2, s)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(19);
  std::uint64_t fraction = 0;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
      // Digits after the seventh are consumed but dropped, without rounding: ".123456789" gives
      // 1234567 ticks.
      if (digits < 7) fraction = fraction * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    // Fills a short fraction up to seven digits: ".5" becomes 5000000 ticks, half a second.
    for (std::size_t i = digits; i < 7; ++i) fraction *= 10;
    rest.remove_prefix(digits);
  }
  // Text without a "Z" is read as UTC as well; an offset such as "+01:00" is refused.
  if (rest != "Z" && !rest.empty()) return std::nullopt;
  const year_month_day ymd{year{y}, month{mo}, day{d}};
  // ok() refuses dates such as 30 February, and years before 1601 would lie before tick 0. Second
  // 60 is let through for leap seconds and becomes second 0 of the next minute in the sum below.
  if (!ymd.ok() || y < 1601 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const std::int64_t seconds = sys_days{ymd}.time_since_epoch() / std::chrono::seconds(1) + h * 3600 + mi * 60 + s;
  // 1970-01-01T00:00:01Z gives one second, or 10000000 ticks, on top of the epoch:
  // 116444736010000000. The sum is signed up to here because seconds is negative before 1970.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(kXmlUnixEpochTicks) +
                                    seconds * static_cast<std::int64_t>(kXmlTicksPerSecond)) +
         fraction;
}

}  // namespace win::sim
