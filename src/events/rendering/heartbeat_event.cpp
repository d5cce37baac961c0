/*
 * Renders a heartbeat: a kind, the agent's name and version, and a message. The VELUN and two
 * syslog overrides write their own heads, then share writeFields and end with writeTail, which has
 * to come last because its checksum covers the line so far. CEF and LEEF supply only what follows
 * the device version, and the JSON bodies are filled member by member.
 */
#include "events/rendering/heartbeat_event.h"

#include <boost/property_tree/ptree.hpp>

#include "events/rendering/event_text.h"
#include "events/rendering/json_body.h"

namespace Velun {

HeartBeatEvent::HeartBeatEvent(std::string hostName, std::string kind, std::string agentName,
                               std::string agentVersion, std::string message)
    : Event(SOURCE_NAME, std::move(hostName)),
      kind_(std::move(kind)),
      agentName_(std::move(agentName)),
      agentVersion_(std::move(agentVersion)),
      message_(std::move(message)) {
  setCriticalities({0, 4, 4, 4, 0, 1});
}

// One calendar reading serves both date and clock, so the two agree on UTC or local time. With "|"
// as delimiter the start reads "05/01/2024|13:04:05|".
void HeartBeatEvent::writeFields(std::string& out, std::string_view delimiter) const {
  const CivilTime time = civilTime();
  appendDayMonthYear(out, time);
  out += delimiter;
  appendClock(out, time);
  out += delimiter;
  out += agentName_;
  out += delimiter;
  out += agentVersion_;
  out += delimiter;
  out += kind_;
  out += delimiter;
  out += message_;
}

// The first two values stand between pipes and take header escaping, where "a|b" becomes "a\|b";
// the host and message after them take extension escaping, where "a=b" becomes "a\=b".
void HeartBeatEvent::writeCEFExtension(std::string& out) const {
  appendCefEscaped(out, sourceName(), true);
  out += '|';
  appendCefEscaped(out, kind_, true);
  out += '|';
  appendDecimal(out, getCriticalities()[CEF_CRITICALITY]);
  out += "|dvchost=";
  appendCefEscaped(out, hostName(), false);
  out += " msg=";
  appendCefEscaped(out, message_, false);
}

void HeartBeatEvent::writeLEEFAttributes(std::string& out) const {
  appendLeefHeaderEscaped(out, sourceName());
  out += '|';
  appendLeefAttribute(out, "URL", sourceName());
  out += "sev=";
  appendDecimal(out, getCriticalities()[LEEF_CRITICALITY]);
  out += '\t';
  appendLeefAttribute(out, "resource", hostName());
  // The last attribute is written without appendLeefAttribute, which would leave a TAB after it.
  out += "msg=";
  appendLeefValue(out, message_);
}

void HeartBeatEvent::fillTree(boost::property_tree::ptree& tree) const {
  tree.put("Event.System.Computer", hostName());
  tree.put("Event.Data.AgentName", agentName_);
  tree.put("Event.Data.AgentVersion", agentVersion_);
  tree.put("Event.Data.Message", message_);
}

// Returning true makes buildBody take this path and leave fillTree aside, so a member added to one
// belongs in the other too. The kind is in neither.
bool HeartBeatEvent::fillBody(JsonBody& body) const {
  body.put("Event.System.Computer", hostName());
  body.put("Event.Data.AgentName", agentName_);
  body.put("Event.Data.AgentVersion", agentVersion_);
  body.put("Event.Data.Message", message_);
  return true;
}

// The fields follow the source name directly, without the criticality that appendVelunHead puts
// there.
void HeartBeatEvent::formatVelun(const OutputFormat& descriptor, std::string& out) {
  const std::string_view delimiter = descriptor.delimiterView();
  out += hostName();
  out += delimiter;
  out += sourceName();
  out += delimiter;
  writeFields(out, delimiter);
  writeTail(out, descriptor);
}

void HeartBeatEvent::formatSyslog(const OutputFormat& descriptor, std::string& out) {
  const std::string_view delimiter = descriptor.delimiterView();
  appendSyslogHead(out, descriptor, getCriticalities()[SYSLOG_CRITICALITY]);
  // Only the separator after the source name changes to a TAB; the fields themselves are still
  // joined by the delimiter.
  if (descriptor.syslogTagTerminator) {
    out += '\t';
  } else {
    out += delimiter;
  }
  writeFields(out, delimiter);
  writeTail(out, descriptor);
}

void HeartBeatEvent::formatSyslogAlt(const OutputFormat& descriptor, std::string& out) {
  appendSyslogHead(out, descriptor, getCriticalities()[SYSLOG_ALT_CRITICALITY]);
  out += "[]:";
  writeFields(out, descriptor.delimiterView());
  writeTail(out, descriptor);
}

}  // namespace Velun
