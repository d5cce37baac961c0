// The line renderings of a Windows event: the field list, CEF, LEEF and the cached JSON body.
// Every text field is foreign (record contents, names from the log's publishers), so each is
// written single-line and, in CEF and LEEF, escaped by that format's rules.
#include "eventlog/readers/windows_agent_event.h"

#include <array>
#include <cstdio>
#include <exception>

#include <boost/property_tree/detail/xml_parser_error.hpp>

#include "events/rendering/event_text.h"
#include "events/rendering/event_time.h"
#include "events/rendering/json_body.h"
#include "eventlog/readers/xml_event_body.h"
#include "base/logging.h"

namespace {

constexpr std::array<const char*, 12> kWindowsEventMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void appendWindowsEventTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

// key "=" value " ", the value escaped as a CEF extension value.
void appendCefPair(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  Velun::appendCefEscaped(out, value, false);
  out += ' ';
}

void appendLeefNumber(std::string& out, std::string_view key, std::uint64_t value) {
  out += key;
  out += '=';
  Velun::appendDecimal(out, value);
  out += '\t';
}

}  // namespace

WindowsAgentEvent::WindowsAgentEvent() : Velun::Event(SOURCE_NAME, std::string()) {}

WindowsAgentEvent::~WindowsAgentEvent() = default;

void WindowsAgentEvent::writeFields(std::string& out, std::string_view delimiter) const {
  using Velun::appendDecimal;
  using Velun::appendDelimitedField;
  appendDelimitedField(out, fields_.logName, delimiter);
  out += delimiter;
  appendDecimal(out, fields_.velunCounter);
  out += delimiter;
  appendDelimitedField(out, fields_.dateText, delimiter);
  out += delimiter;
  appendDecimal(out, fields_.eventId);
  out += delimiter;
  for (const std::string* text : {&fields_.eventSource, &fields_.userName, &fields_.sidType, &fields_.eventLogType,
                                  &fields_.computerName, &fields_.eventType, &fields_.dataString, &fields_.message}) {
    appendDelimitedField(out, *text, delimiter);
    out += delimiter;
  }
  appendDecimal(out, fields_.eventLogCounter);
}

bool WindowsAgentEvent::appendCefStart(std::string& out) const {
  if (fields_.creationTime) {
    const Velun::CivilTime time = Velun::toCivilTime(*fields_.creationTime, getUseUTC());
    out += kWindowsEventMonths[static_cast<std::size_t>(time.month - 1)];
    out += ' ';
    appendWindowsEventTwoDigits(out, time.day);
    out += ' ';
    Velun::appendDecimal(out, static_cast<std::uint64_t>(time.year));
    out += ' ';
    Velun::appendClock(out, time);
    return true;
  }
  // Without the instant, the reader's own text is split: day name, month, day, clock, year.
  char dayName[4] = {};
  char month[4] = {};
  char day[3] = {};
  char hour[3] = {};
  char minute[3] = {};
  char second[3] = {};
  char year[5] = {};
  if (std::sscanf(fields_.dateText.c_str(), "%3s %3s %2[0-9] %2[0-9]:%2[0-9]:%2[0-9] %4[0-9]", dayName, month, day,
                  hour, minute, second, year) != 7) {
    return false;
  }
  for (const char* part : {static_cast<const char*>(month), " ", static_cast<const char*>(day), " ",
                           static_cast<const char*>(year), " ", static_cast<const char*>(hour), ":",
                           static_cast<const char*>(minute), ":", static_cast<const char*>(second)}) {
    Velun::appendCefEscaped(out, part, false);
  }
  return true;
}

void WindowsAgentEvent::writeCEFExtension(std::string& out) const {
  const auto& criticalities = getCriticalities();
  Velun::appendDecimal(out, fields_.eventId);
  out += '|';
  Velun::appendCefEscaped(out, sourceName(), true);
  out += '|';
  Velun::appendDecimal(out, criticalities[CEF_CRITICALITY]);
  out += '|';
  appendCefPair(out, "cat", fields_.logName);
  appendCefPair(out, "sourceServiceName", fields_.eventSource);
  // A time that cannot be read only costs the line its start=; the record itself still goes out.
  const std::size_t startAt = out.size();
  out += "start=";
  if (appendCefStart(out)) {
    out += ' ';
  } else {
    out.resize(startAt);
    VELUN_LOG("---", error) << "Cannot extract event date : the CEF event is sent without start=";
  }
  appendCefPair(out, "act", fields_.eventType);
  appendCefPair(out, "deviceProcessName", fields_.eventSource);
  appendCefPair(out, "dvchost", fields_.computerName);
  appendCefPair(out, "suser", fields_.userName);
  appendCefPair(out, "outcome", fields_.eventLogType);
  appendCefPair(out, "duid", fields_.sidType);
  out += "msg=";
  Velun::appendCefEscaped(out, fields_.dataString, false);
  Velun::appendCefEscaped(out, fields_.message, false);
}

void WindowsAgentEvent::writeLEEFAttributes(std::string& out) const {
  using Velun::appendLeefAttribute;
  const auto& criticalities = getCriticalities();
  Velun::appendDecimal(out, fields_.eventId);
  out += '|';
  appendLeefAttribute(out, "URL", sourceName());
  appendLeefNumber(out, "sev", criticalities[LEEF_CRITICALITY]);
  appendLeefAttribute(out, "cat", fields_.logName);
  appendLeefAttribute(out, "devTimeFormat", "EEE MMM dd HH:mm:ss yyyy");
  appendLeefAttribute(out, "devTime", fields_.dateText);
  appendLeefAttribute(out, "resource", fields_.computerName);
  appendLeefAttribute(out, "usrName", fields_.userName);
  appendLeefAttribute(out, "policy", fields_.sidType);
  appendLeefAttribute(out, "EventType", fields_.eventType);
  appendLeefAttribute(out, "EventSource", fields_.eventSource);
  appendLeefAttribute(out, "msg", fields_.message);
  appendLeefNumber(out, "VelunCounter", fields_.velunCounter);
  appendLeefAttribute(out, "EventLogType", fields_.eventLogType);
  appendLeefAttribute(out, "DataString", fields_.dataString);
  appendLeefNumber(out, "EventLogCounter", fields_.eventLogCounter);
}

void WindowsAgentEvent::writeV2Body(std::string& out) {
  // One record is rendered once per destination: the body is built once only.
  if (body_.empty()) {
    // Unreserved: the writer appends the whole body at once, in one allocation of its size.
    std::string text;
    try {
      writeBody(text);
    } catch (const boost::property_tree::xml_parser::xml_parser_error& error) {
      VELUN_LOG("---", warning) << "Failed to parse event XML: " << error.what();
      writeEmptyBody(text);
    } catch (const std::exception& error) {
      VELUN_LOG("---", warning) << "Failed to convert event XML data to JSON: " << error.what();
      writeEmptyBody(text);
    }
    // The writer's closing line end is its only one (it escapes those inside texts).
    text.back() = ' ';
    body_ = std::move(text);
  }
  out += body_;
}

void WindowsAgentEvent::writeBody(std::string& text) const {
  // From the XML when the reader attached it, else from the fields.
  Velun::JsonBody direct;
  Velun::JsonBody& body =
      eventXml_.empty() ? direct : Velun::buildXmlEventBody(eventXml_, getUseUTC(), fields_.eventLogCounter);
  if (eventXml_.empty()) fillBody(direct);
  if (hasEventSourceId()) body.put("Event.Data.EventSourceId", eventSourceId());
  body.write(text);
}

void WindowsAgentEvent::writeEmptyBody(std::string& text) const {
  // What cannot be made into a body still carries the event source identifier.
  text.clear();
  Velun::JsonBody empty;
  if (hasEventSourceId()) empty.put("Event.Data.EventSourceId", eventSourceId());
  empty.write(text);
}

void WindowsAgentEvent::writeJsonBody(std::string& out) { writeV2Body(out); }
