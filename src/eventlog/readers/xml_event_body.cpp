// The record's XML is read into the nodes of the parser the property tree's XML reader uses, with
// the same options, so that the same texts are accepted, refused and decoded alike: plain XML, as
// records hold, by a quick reader that leaves the text where it is; any other text by that parser,
// in place in a copy. The body is then filled from the nodes. An element's text is the
// concatenation of its text and CDATA pieces, as the property tree keeps it.
#include "eventlog/readers/xml_event_body.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/property_tree/detail/xml_parser_error.hpp>

#include "eventlog/readers/plain_xml_reader.h"
#include "events/rendering/event_text.h"
#include "events/rendering/event_time.h"
#include "events/rendering/json_body.h"

namespace Velun {
namespace {

namespace rapidxml = boost::property_tree::detail::rapidxml;
using XmlNode = rapidxml::xml_node<char>;
using Node = JsonBody::Node;

// What one thread keeps from one record to the next: the parser's pool (64 KiB in the object,
// so it is made for the threads that build such bodies only), the text parsed in place and the
// body.
struct XmlBodyScratch {
  rapidxml::xml_document<char> document;
  std::vector<char> text;
  JsonBody body;
};

XmlBodyScratch& xmlBodyScratch() {
  static thread_local std::unique_ptr<XmlBodyScratch> scratch;
  if (!scratch) scratch = std::make_unique<XmlBodyScratch>();
  return *scratch;
}

std::string_view xmlName(const XmlNode& node) { return {node.name(), node.name_size()}; }

bool isElement(const XmlNode& node) { return node.type() == rapidxml::node_element; }

const XmlNode* firstElement(const XmlNode& parent, std::string_view name) {
  for (const XmlNode* child = parent.first_node(); child != nullptr; child = child->next_sibling()) {
    if (isElement(*child) && xmlName(*child) == name) return child;
  }
  return nullptr;
}

// The element's first attribute of that name (as the parser's own look-up finds it, without
// measuring the name first).
const rapidxml::xml_attribute<char>* firstAttribute(const XmlNode& element, std::string_view name) {
  for (const auto* attribute = element.first_attribute(); attribute != nullptr; attribute = attribute->next_attribute()) {
    if (std::string_view(attribute->name(), attribute->name_size()) == name) return attribute;
  }
  return nullptr;
}

// The element's text: its text and CDATA pieces one after the other. One piece (the usual case)
// is the parsed text itself; several are joined in the parser's pool.
std::string_view elementText(rapidxml::xml_document<char>& document, const XmlNode& element) {
  // Most often the element holds its text alone, which is then its value too.
  const XmlNode* const first = element.first_node();
  if (first == nullptr) return {};
  if (first->next_sibling() == nullptr && first->type() == rapidxml::node_data) {
    return {first->value(), first->value_size()};
  }
  std::size_t pieces = 0;
  std::size_t size = 0;
  std::string_view only;
  for (const XmlNode* child = element.first_node(); child != nullptr; child = child->next_sibling()) {
    if (child->type() != rapidxml::node_data && child->type() != rapidxml::node_cdata) continue;
    ++pieces;
    size += child->value_size();
    only = {child->value(), child->value_size()};
  }
  if (pieces < 2) return only;
  char* const joined = document.allocate_string(nullptr, size);
  char* at = joined;
  for (const XmlNode* child = element.first_node(); child != nullptr; child = child->next_sibling()) {
    if (child->type() != rapidxml::node_data && child->type() != rapidxml::node_cdata) continue;
    at = std::copy_n(child->value(), child->value_size(), at);
  }
  return {joined, size};
}

void appendAttributes(JsonBody& body, Node node, const XmlNode& element, bool withName) {
  for (const auto* attribute = element.first_attribute(); attribute != nullptr; attribute = attribute->next_attribute()) {
    const std::string_view name(attribute->name(), attribute->name_size());
    if (!withName && name == "Name") continue;
    body.setValue(body.append(node, name), {attribute->value(), attribute->value_size()});
  }
}

// One element of the record's data as a member: a leaf of its text when it has neither elements,
// comments nor attributes of its own (a Name attribute, which names the member, left aside);
// else its elements (each made a member the same way), then its attributes, then its text as the
// member "Data".
class XmlDataMembers {
 public:
  XmlDataMembers(JsonBody& body, rapidxml::xml_document<char>& document) : body_(body), document_(document) {}

  void add(Node parent, std::string_view name, const XmlNode& element, bool withAttributes) {
    const Node node = body_.append(parent, name);
    for (const XmlNode* child = element.first_node(); child != nullptr; child = child->next_sibling()) {
      if (isElement(*child)) add(node, xmlName(*child), *child, true);
    }
    if (withAttributes) appendAttributes(body_, node, element, false);
    const std::string_view text = elementText(document_, element);
    if (body_.firstMember(node) == JsonBody::none) {
      body_.setValue(node, text);
    } else if (!text.empty()) {
      body_.setValue(body_.append(node, "Data"), text);
    }
  }

 private:
  JsonBody& body_;
  rapidxml::xml_document<char>& document_;
};

Node addSystem(JsonBody& body, rapidxml::xml_document<char>& document, Node event, const XmlNode& system) {
  const Node members = body.append(event, "System");
  for (const XmlNode* child = system.first_node(); child != nullptr; child = child->next_sibling()) {
    if (!isElement(*child)) continue;
    const std::string_view name = xmlName(*child);
    const std::string_view text = elementText(document, *child);
    if (child->first_attribute() != nullptr) {
      const Node node = body.append(members, name);
      appendAttributes(body, node, *child, true);
      if (!text.empty()) body.setValue(body.append(node, name), text);
    } else if (!text.empty()) {
      body.setValue(body.append(members, name), text);
    }
  }
  return members;
}

// The local time of the record's TimeCreated, after its other members.
void addLocalTime(JsonBody& body, Node system) {
  const Node created = body.find(system, "TimeCreated");
  if (created == JsonBody::none) throw std::runtime_error("No such node (TimeCreated)");
  const Node systemTime = body.find(created, "SystemTime");
  if (systemTime == JsonBody::none) throw std::runtime_error("No such node (SystemTime)");
  const std::string local = eventXmlLocalTime(body.valueOf(systemTime));
  if (!local.empty()) body.setValue(body.append(created, "LocalTime"), local);
}

void addData(JsonBody& body, rapidxml::xml_document<char>& document, Node event, const XmlNode& element) {
  const Node data = body.append(event, "Data");
  XmlDataMembers members(body, document);
  if (const XmlNode* eventData = firstElement(element, "EventData")) {
    // Attributes of EventData itself stand under the empty name.
    if (eventData->first_attribute() != nullptr) appendAttributes(body, body.append(data, ""), *eventData, true);
    for (const XmlNode* item = eventData->first_node(); item != nullptr; item = item->next_sibling()) {
      if (!isElement(*item)) continue;
      const auto* name = firstAttribute(*item, "Name");
      members.add(data, name != nullptr ? std::string_view(name->value(), name->value_size()) : xmlName(*item), *item,
                  true);
    }
  } else if (const XmlNode* userData = firstElement(element, "UserData")) {
    // A child's attributes (its namespace, as a rule) go first under its name, then its content.
    for (const XmlNode* child = userData->first_node(); child != nullptr; child = child->next_sibling()) {
      if (!isElement(*child)) continue;
      if (child->first_attribute() != nullptr) appendAttributes(body, body.append(data, xmlName(*child)), *child, true);
      members.add(data, xmlName(*child), *child, false);
    }
  }
  body.normalise(data);
}

// The number of `count` digits from `at`; false when any of them is not a digit.
bool digitsAt(std::string_view text, std::size_t at, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Date and clock of "2024-01-05T12:04:05..." or "2024-01-05" written with digits only, read as the
// C library's reading below reads them; false for any other text.
bool readPlainSystemTime(std::string_view text, int& year, int& month, int& day, int& hour, int& minute, int& second) {
  if (text.size() < 10 || !digitsAt(text, 0, 4, year) || text[4] != '-' || !digitsAt(text, 5, 2, month) ||
      text[7] != '-' || !digitsAt(text, 8, 2, day)) {
    return false;
  }
  if (text.size() == 10) return true;
  return text.size() >= 19 && text[10] == 'T' && digitsAt(text, 11, 2, hour) && text[13] == ':' &&
         digitsAt(text, 14, 2, minute) && text[16] == ':' && digitsAt(text, 17, 2, second);
}

// "2024-01-05T12:04:05.1234567Z" or "2024-01-05" as UTC, also before 1970; nothing for text that
// is not such a time.
std::optional<timing::TimePoint> parseSystemTime(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  long micro = 0;
  // Digits where digits belong, as records hold it, are read directly; any other text (signs,
  // blanks, fewer digits) as the C library reads it.
  if (!readPlainSystemTime(text, year, month, day, hour, minute, second)) {
    const std::string copy(text);
    if (copy.size() == 10) {
      if (std::sscanf(copy.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &consumed) != 3 || consumed != 10) {
        return std::nullopt;
      }
    } else if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                           &consumed) != 6 ||
               consumed != 19) {
      return std::nullopt;
    }
  }
  if (text.size() != 10) {
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
      long scale = 100000;
      for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        micro += (text[at] - '0') * scale;
        scale /= 10;
      }
    }
    if (at < text.size() && text[at] == 'Z') ++at;
    if (at != text.size()) return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  if (year < 0 || !date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return timing::TimePoint(sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) + seconds(second) +
                           microseconds(micro));
}

// What the quick reader declines: parsed in place in a copy of the text, after a check of its
// nesting (the parser goes down one call per level).
void parseXml(XmlBodyScratch& scratch, std::string_view xml) {
  scratch.document.clear();
  if (eventXmlDepth(xml) > kMaxEventXmlDepth) {
    throw boost::property_tree::xml_parser::xml_parser_error("elements nested too deeply", "event", 0);
  }
  scratch.text.assign(xml.begin(), xml.end());
  scratch.text.push_back('\0');
  try {
    scratch.document.parse<rapidxml::parse_comment_nodes>(scratch.text.data());
  } catch (const rapidxml::parse_error& error) {
    const auto line = std::count(scratch.text.data(), error.where<char>(), '\n') + 1;
    throw boost::property_tree::xml_parser::xml_parser_error(error.what(), std::string(), static_cast<unsigned long>(line));
  }
}

}  // namespace

int eventXmlDepth(std::string_view xml) {
  int depth = 0;
  int deepest = 0;
  const char* p = xml.data();
  const char* const end = p + xml.size();
  // From one "<" to the next; text between tags is skipped whole.
  while ((p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)))) != nullptr) {
    if (p + 1 == end) break;
    const char next = p[1];
    if (next == '/') {
      --depth;
      ++p;
      continue;
    }
    if (next == '!' || next == '?') {
      ++p;
      continue;
    }
    const char* const close = static_cast<const char*>(std::memchr(p, '>', static_cast<std::size_t>(end - p)));
    if (close == nullptr) break;
    if (close[-1] != '/') deepest = std::max(deepest, ++depth);
    p = close + 1;
  }
  return deepest;
}

std::string eventXmlLocalTime(std::string_view systemTime) {
  const auto instant = parseSystemTime(systemTime);
  if (!instant) return {};
  std::string text;
  appendIsoTimestamp(text, toCivilTime(*instant, false));
  return text;
}

JsonBody& buildXmlEventBody(const std::string& xml, bool useUTC, std::uint32_t eventLogCounter) {
  XmlBodyScratch& scratch = xmlBodyScratch();
  JsonBody& body = scratch.body;
  body.clear();
  scratch.document.clear();
  // The names and values stay where the parse left them, in the text: the body only points there.
  if (readPlainXml(xml, scratch.document, kMaxEventXmlDepth)) {
    body.borrow(xml);
  } else {
    parseXml(scratch, xml);
    body.borrow({scratch.text.data(), scratch.text.size()});
  }
  const XmlNode* element = firstElement(scratch.document, "Event");
  if (element == nullptr) throw std::runtime_error("No such node (Event)");
  const XmlNode* system = firstElement(*element, "System");
  if (system == nullptr) throw std::runtime_error("No such node (Event.System)");

  const Node event = body.append(JsonBody::root, "Event");
  appendAttributes(body, event, *element, true);
  const Node systemMembers = addSystem(body, scratch.document, event, *system);
  if (!useUTC) addLocalTime(body, systemMembers);
  addData(body, scratch.document, event, *element);
  std::string counter;
  appendDecimal(counter, eventLogCounter);
  body.put("Event.Data.EventLogCounter", counter);
  return body;
}

}  // namespace Velun
