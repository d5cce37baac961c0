// The property tree of a Windows event and the body of its fields: from the record's fields and
// message when the reader attached no XML; with XML, the tree holds the members of the body
// built from it (xml_event_body.h).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/detail/xml_parser_error.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

#include "constants/event_message_patterns.h"
#include "eventlog/readers/windows_agent_event.h"
#include "eventlog/readers/xml_event_body.h"
#include "events/rendering/event_text.h"
#include "events/rendering/event_time.h"
#include "events/rendering/json_body.h"
#include "base/logging.h"

namespace {

using boost::property_tree::ptree;

// The tree of a JSON body: every member a child of the same name, value and members.
void treeFromBody(const Velun::JsonBody& body, Velun::JsonBody::Node node, ptree& into) {
  for (auto member = body.firstMember(node); member != Velun::JsonBody::none; member = body.nextMember(member)) {
    ptree& child =
        into.push_back(ptree::value_type(std::string(body.nameOf(member)), ptree(std::string(body.valueOf(member)))))
            ->second;
    treeFromBody(body, member, child);
  }
}

// The nine-digit fraction form of the time members: "2024-01-05T12:04:05.123456000Z", or with
// the local offset "+01:00" instead of "Z".
std::string treeTimeText(const Velun::CivilTime& time) {
  std::string text;
  Velun::appendDateTime(text, time, "T");
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06d000", time.microsecond);
  text += fraction;
  if (time.utc) {
    text += 'Z';
  } else {
    const long offset = time.offsetSeconds < 0 ? -time.offsetSeconds : time.offsetSeconds;
    char zone[40];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", time.offsetSeconds < 0 ? '-' : '+', offset / 3600,
                  offset / 60 % 60);
    text += zone;
  }
  return text;
}

struct TreeMessagePattern {
  const char* failure;  // the log text of a failed search
  const boost::regex& pattern;
  std::vector<const char*> keys;  // one per group
  // The log text when the search fails with another error than the engine's own; null: the same.
  const char* otherFailure = nullptr;
};

// The program's patterns, whose values run to the end of their lines: an account such as
// "LOCAL SERVICE" or a process path with blanks stays whole.
const std::vector<TreeMessagePattern>& treeMessagePatterns() {
  static const std::vector<TreeMessagePattern> patterns = {
      {"getSubjectDataRegex : regex_error : ", *Velun::REGEX_SUBJECT_FIELDS,
       {"SubjectUserSid", "SubjectUserName", "SubjectDomainName"}},
      {"getTargetDataRegex : regex_error : ", *Velun::REGEX_TARGET_SUBJECT_FIELDS,
       {"TargetUserName", "TargetDomainName"},
       "getTargetDataRegex : runtime_error : "},
      {"getNewProcessDataRegex : runtime_error : ", *Velun::REGEX_NEW_PROCESS_NAME, {"NewProcessName"}},
  };
  return patterns;
}

// The two ways a body of the record's fields is built, with one order of members: as a property
// tree (the console's and the tests' view) or straight as a JSON body (the delivery path). A node
// is where members go; put follows a path of names as a property tree's put does, append adds a
// member even where one of that name exists.
struct TreeFieldsBuilder {
  using Node = ptree*;
  Node append(Node parent, const std::string& name) {
    return &parent->push_back(ptree::value_type(name, ptree()))->second;
  }
  void append(Node parent, const std::string& name, const std::string& value) {
    parent->push_back(ptree::value_type(name, ptree(value)));
  }
  void put(Node parent, const std::string& path, const std::string& value) { parent->put(path, value); }
};

struct JsonFieldsBuilder {
  using Node = Velun::JsonBody::Node;
  Velun::JsonBody& body;
  Node append(Node parent, const std::string& name) { return body.append(parent, name); }
  void append(Node parent, const std::string& name, const std::string& value) {
    body.setValue(body.append(parent, name), value);
  }
  void put(Node parent, const std::string& path, const std::string& value) { body.putMember(parent, path, value); }
};

// The message as the patterns read it: with the line ends back that the reader wrote as blanks,
// since a value runs to the end of its line.
const std::string& treeMessageWithLines(const WindowsAgentEvent::Fields& fields, std::string& scratch) {
  if (fields.messageLineEnds.empty()) return fields.message;
  scratch = fields.message;
  for (const std::uint32_t place : fields.messageLineEnds) {
    if (place < scratch.size()) scratch[place] = '\n';
  }
  return scratch;
}

template <class Builder>
void treeAddMessageData(Builder& builder, typename Builder::Node data, const WindowsAgentEvent::Fields& fields) {
  std::string scratch;
  const std::string& message = treeMessageWithLines(fields, scratch);
  for (const auto& entry : treeMessagePatterns()) {
    try {
      boost::smatch match;
      if (!boost::regex_search(message, match, entry.pattern)) continue;
      for (std::size_t i = 0; i < entry.keys.size(); ++i) {
        builder.append(data, entry.keys[i], match[static_cast<int>(i + 1)].str());
      }
    } catch (const std::runtime_error& error) {
      const bool engine = dynamic_cast<const boost::regex_error*>(&error) != nullptr;
      VELUN_LOG("---", error) << (engine || entry.otherFailure == nullptr ? entry.failure : entry.otherFailure)
                              << error.what();
      for (const char* key : entry.keys) builder.append(data, key, std::string());
    }
  }
}

// The record's creation time: the instant the reader knew, else its date text read back (UTC
// when the agent writes UTC, else local time, with the C library deciding whether summer time
// applies).
std::optional<Velun::timing::TimePoint> treeCreationTime(const WindowsAgentEvent::Fields& fields, bool useUTC) {
  if (fields.creationTime) return fields.creationTime;
  std::tm tm{};
  const char* end = strptime(fields.dateText.c_str(), "%a %b %d %T %Y", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  tm.tm_isdst = -1;
  const std::time_t seconds = useUTC ? timegm(&tm) : std::mktime(&tm);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return Velun::timing::TimePoint(std::chrono::seconds(seconds));
}

// Event { System { ... }, Data { Status, message data, EventData } } below the builder's root.
template <class Builder>
void treeBuildFromFields(Builder& builder, typename Builder::Node root, const WindowsAgentEvent::Fields& fields,
                         bool useUTC, const std::string& eventData) {
  const auto event = builder.append(root, "Event");
  const auto system = builder.append(event, "System");
  builder.put(system, "Provider.Name", fields.eventSource);
  std::string id;
  Velun::appendDecimal(id, fields.eventId);
  builder.put(system, "EventID", id);
  builder.put(system, "Channel", fields.logName);
  builder.put(system, "Computer", fields.computerName);
  if (!fields.userName.empty()) builder.put(system, "Security.UserID", fields.userName);
  if (const auto created = treeCreationTime(fields, useUTC)) {
    const auto time = builder.append(system, "TimeCreated");
    builder.put(time, "SystemTime", treeTimeText(Velun::toCivilTime(*created, true)));
    if (!useUTC) builder.put(time, "LocalTime", treeTimeText(Velun::toCivilTime(*created, false)));
  }
  const auto data = builder.append(event, "Data");
  builder.put(data, "Status", fields.eventLogType);
  treeAddMessageData(builder, data, fields);
  builder.put(data, "EventData", eventData);
}

}  // namespace

ptree WindowsAgentEvent::toTree() const {
  ptree tree;
  fillTree(tree);
  return tree;
}

void WindowsAgentEvent::fillTree(ptree& tree) const {
  ptree built;
  try {
    if (eventXml_.empty()) {
      fillTreeFromFields(built);
      std::string number;
      Velun::appendDecimal(number, fields_.eventLogCounter);
      built.put("Event.Data.EventLogCounter", number);
    } else {
      // The members of the record's body, as delivered.
      treeFromBody(Velun::buildXmlEventBody(eventXml_, getUseUTC(), fields_.eventLogCounter), Velun::JsonBody::root,
                   built);
    }
  } catch (const boost::property_tree::xml_parser::xml_parser_error& error) {
    VELUN_LOG("---", warning) << "Failed to parse event XML: " << error.what();
    return;
  } catch (const std::exception& error) {
    VELUN_LOG("---", warning) << "Failed to convert event XML data to JSON: " << error.what();
    return;
  }
  tree = std::move(built);
}

void WindowsAgentEvent::fillTreeFromFields(ptree& tree) const {
  std::string eventData;
  writeFields(eventData, "\t");
  TreeFieldsBuilder builder;
  treeBuildFromFields(builder, &tree, fields_, getUseUTC(), eventData);
}

bool WindowsAgentEvent::fillBody(Velun::JsonBody& body) const {
  // A record with XML has the body of its XML (writeV2Body).
  if (!eventXml_.empty()) return false;
  std::string eventData;
  writeFields(eventData, "\t");
  JsonFieldsBuilder builder{body};
  treeBuildFromFields(builder, Velun::JsonBody::root, fields_, getUseUTC(), eventData);
  std::string number;
  Velun::appendDecimal(number, fields_.eventLogCounter);
  body.put("Event.Data.EventLogCounter", number);
  return true;
}
