/*
 * Renders one kept log message as a plain line, delimited fields, CEF, LEEF, a property tree or a
 * JSON body. The constructors store the message and a shared path, and the renderers only read
 * them, so an event whose message was moved out by takeMessage must not be rendered any more.
 * fillTree and fillBody describe the same content by two routes and have to be changed together.
 */
#include "logaudit/log_event.h"

#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "constants/logaudit_names.h"
#include "events/rendering/event_text.h"
#include "events/rendering/event_time.h"
#include "events/rendering/json_body.h"
#include "events/rendering/shown_name.h"
#include "logaudit/log_parsers.h"
#include "logaudit/ncr.h"

namespace LogAudit {

// Wraps the path for the constructor below, which does the actual set-up.
Event::Event(std::string typeName, std::string filePath, std::string message, const Criticalities& criticalities,
             std::string hostName)
    : Event(std::move(typeName), std::make_shared<const std::string>(std::move(filePath)), std::move(message),
            criticalities, std::move(hostName)) {}

// filePath must not be null: the renderers and getFilePath dereference it without a check.
Event::Event(std::string typeName, std::shared_ptr<const std::string> filePath, std::string message,
             const Criticalities& criticalities, std::string hostName)
    : Velun::Event(std::move(typeName), std::move(hostName)),
      message_(std::move(message)),
      filePath_(std::move(filePath)) {
  setCriticalities(criticalities);
}

Event::~Event() = default;

std::string Event::toString() const {
  std::string out = getDateTimeString("|");
  out += '|';
  Velun::appendEventField(out, *filePath_, {});
  out += '|';
  // The message is appended raw, so it may itself hold a "|"; only the text before it has a fixed
  // layout.
  out += message_;
  return out;
}

// The path and the line come from outside: neither may hold the delimiter. The path is shown as
// every event shows a name (shown_name.h), so that no two files read as one.
void Event::writeFields(std::string& out, std::string_view delimiter) const {
  // Only the generic type gets date, time and path in front; every other type that uses this
  // method writes the message alone.
  if (sourceName() == Velun::TEXT_LOG_TYPE_GENERIC) {
    Velun::appendDateTime(out, civilTime(), delimiter);
    out += delimiter;
    Velun::appendEventField(out, *filePath_, delimiter);
    out += delimiter;
  }
  Velun::appendDelimitedField(out, message_, delimiter);
}

void Event::writeCEFExtension(std::string& out) const {
  // The view in path may point into either of these strings, so both must live until its last use.
  std::string shown, line;
  const std::string_view path = Velun::lineName(Velun::shownName(*filePath_, shown), line);
  Velun::appendCefEscaped(out, sourceName(), true);
  out += '|';
  Velun::appendCefEscaped(out, path, true);
  out += '|';
  // The first three values are header fields, parted by "|" and escaped with the header flag.
  // Criticalities 1,6,6,6,3,3 give 3 here, the fifth value.
  Velun::appendDecimal(out, getCriticalities()[CEF_CRITICALITY]);
  // Every extension value is escaped by the extension's rules, so that a path or a host name
  // holding "=" cannot start a field of its own.
  out += "|filePath=";
  Velun::appendCefEscaped(out, path, false);
  out += " dvchost=";
  Velun::appendCefEscaped(out, hostName(), false);
  out += " msg=";
  Velun::appendCefEscaped(out, message_, false);
}

void Event::writeLEEFAttributes(std::string& out) const {
  Velun::appendLeefHeaderEscaped(out, sourceName());
  out += '|';
  Velun::appendLeefAttribute(out, "URL", sourceName());
  out += "sev=";
  Velun::appendDecimal(out, getCriticalities()[LEEF_CRITICALITY]);
  // The number is written directly, not through appendLeefAttribute, so its closing tab is added
  // by hand. The message comes last and gets none.
  out += '\t';
  Velun::appendLeefAttribute(out, "resource", hostName());
  std::string shown, line;
  Velun::appendLeefAttribute(out, "filePath", Velun::lineName(Velun::shownName(*filePath_, shown), line));
  out += "msg=";
  Velun::appendLeefValue(out, message_);
}

void Event::fillTree(boost::property_tree::ptree& tree) const {
  // When the type's parser has filled the tree, neither the raw message nor the path is added.
  if (parseLogMessage(sourceName(), message_, tree)) return;
  if (sourceName() == Velun::TEXT_LOG_TYPE_GENERIC) {
    std::string shown;
    tree.put("Event.System.EventSource", std::string(Velun::shownName(*filePath_, shown)));
  }
  tree.put("Event.Data.EventString", message_);
}

// The members fillTree puts, in its order, straight into the body.
bool Event::fillBody(Velun::JsonBody& body) const {
  using Velun::JsonBody;
  ParsedMessage parsed;
  // False means that no parser handled the type, and the body gets what fillTree puts in that
  // case. A parser that ran but could not read the message sets parsed.raw instead, and that is
  // dealt with below.
  if (!parseLogMessage(sourceName(), message_, parsed)) {
    if (sourceName() == Velun::TEXT_LOG_TYPE_GENERIC) {
      std::string shown;
      body.put("Event.System.EventSource", Velun::shownName(*filePath_, shown));
    }
    body.put("Event.Data.EventString", message_);
    return true;
  }
  const JsonBody::Node event = body.child(JsonBody::root, "Event");
  // Three layouts: the whole message as one string; names that are dotted paths, such as Apache's
  // "Request.Time", put under Data; or plain names.
  if (parsed.raw) {
    body.putMember(event, "Data.EventString", message_);
  } else if (parsed.paths) {
    const JsonBody::Node data = body.child(event, "Data");
    for (const auto& [path, value] : parsed.fields) body.putMember(data, path, value);
  } else {
    const JsonBody::Node data = body.append(event, "Data");
    // Each field is appended as a member of its own under its literal name, since names may repeat
    // and, for VMS, come from the message itself.
    for (const auto& [name, value] : parsed.fields) body.setValue(body.append(data, name), value);
  }
  return true;
}

namespace NCR {

// The type name comes from getName(), so callers pass only path, message, criticalities and host.
Event::Event(std::string filePath, std::string message, const Criticalities& criticalities, std::string hostName)
    : LogAudit::Event(getName(), std::move(filePath), std::move(message), criticalities, std::move(hostName)) {}

Event::Event(std::shared_ptr<const std::string> filePath, std::string message, const Criticalities& criticalities,
             std::string hostName)
    : LogAudit::Event(getName(), std::move(filePath), std::move(message), criticalities, std::move(hostName)) {}

Event::~Event() = default;

// Unlike the base, this writes the message first and the path after it, with no date and no test
// of the type.
void Event::writeFields(std::string& out, std::string_view delimiter) const {
  Velun::appendDelimitedField(out, message_, delimiter);
  out += delimiter;
  Velun::appendEventField(out, *filePath_, delimiter);
}

}  // namespace NCR

}  // namespace LogAudit
