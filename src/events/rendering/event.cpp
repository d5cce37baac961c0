/*
 * Renders an event as one line in the format its OutputFormat asks for. formatInto() empties the
 * buffer and picks a renderer by type; the renderer appends a head, lets the field, JSON, CEF or
 * LEEF writer add the event's data, and closes the line. Delimited formats close through
 * writeTail(), JSON-bodied ones through writeJsonTail(), CEF and LEEF by themselves without a
 * checksum. The order at the end matters: line breaks are neutralised first, a checksum is taken
 * over that text, and the closing line feed comes last.
 */
#include "events/rendering/event.h"

#include "events/rendering/debug_output.h"
#include "events/rendering/event_text.h"
#include "platform/common/digest.h"
#include "platform/common/json_scan.h"
#include "base/logging.h"

namespace Velun {
namespace {

// RFC 5424 limits of the header fields.
constexpr std::size_t hostNameLength = 255;
constexpr std::size_t appNameLength = 48;
constexpr std::size_t msgIdLength = 32;

void appendDelimited(std::string& out, std::string_view text, std::string_view delimiter) {
  out += text;
  out += delimiter;
}

// VERSION is a non-zero digit followed by at most two digits; anything else is written as 1.
void appendSyslogVersion(std::string& out, std::string_view version) {
  // The empty check comes first because front() needs a character. "12" passes; "012", "1234" and
  // "1a" are written as 1.
  const bool valid = !version.empty() && version.size() <= 3 && version.front() >= '1' && version.front() <= '9' &&
                     version.find_first_not_of("0123456789") == std::string_view::npos;
  out += valid ? version : std::string_view("1");
}

// version "|" vendor "|" product "|" device version "|", each field escaped by the format's rule.
void appendDeviceHeader(std::string& out, std::string_view version, const OutputFormat& descriptor,
                        void (*escaped)(std::string&, std::string_view)) {
  for (const std::string_view field : {version, std::string_view(descriptor.deviceVendor),
                                       std::string_view(descriptor.deviceProduct), std::string_view(descriptor.deviceVersion)}) {
    escaped(out, field);
    // Added outside the escaping, so this bar stays a separator while bars within a field are the
    // escape function's concern. The last field gets one too, and the extension or attributes
    // follow it directly.
    out += '|';
  }
}

// Where the first "}}}" that closes objects stands in the body beginning at `bodyStart`: the three
// innermost objects ending at once. A "}}}" inside a string value (a user name, a message) closes
// nothing, and the checksum put there would break the value and the line's JSON. npos: none.
std::size_t firstClosingTripleBrace(std::string_view line, std::size_t bodyStart) {
  // Three braces in a row are needed: "}} }" does not match. In "}}}}" the first brace is the one
  // found, so the innermost object gets the member. Near the end of the line compare() sees fewer
  // than three characters and finds no match.
  return scanOutsideJsonStrings(line, bodyStart,
                                [line](std::size_t i, char c) { return c == '}' && line.compare(i, 3, "}}}") == 0; });
}

}  // namespace

// The time is taken here, when the event is created, not when a line is rendered from it.
Event::Event(std::string sourceName, std::string hostName)
    : timestamp_(timing::now()), hostName_(std::move(hostName)), sourceName_(std::move(sourceName)) {}

Event::~Event() = default;

std::string Event::format(const OutputFormat& descriptor) {
  std::string line;
  formatInto(descriptor, line);
  return line;
}

void Event::formatInto(const OutputFormat& descriptor, std::string& out) {
  // The renderers only append, and the tails take the checksum over the whole buffer, so text left
  // from an earlier line would end up in both the line and its checksum.
  out.clear();
  switch (descriptor.type) {
    case OutputFormat::VELUN: formatVelun(descriptor, out); break;
    case OutputFormat::SYSLOG: formatSyslog(descriptor, out); break;
    case OutputFormat::SYSLOG_ALT: formatSyslogAlt(descriptor, out); break;
    case OutputFormat::CEF: formatCEF(descriptor, out); break;
    case OutputFormat::LEEF: formatLEEF(descriptor, out); break;
    case OutputFormat::SYSLOG_5424: formatSyslog5424(descriptor, out); break;
    case OutputFormat::VELUN_V2: formatVelunV2(descriptor, out); break;
    case OutputFormat::JSON: formatJson(descriptor, out); break;
    // A type without a renderer gets the bare fields joined by "|", with no head and no tail.
    default: out = toString();
  }
}

std::string Event::toString() const {
  std::string text;
  writeFields(text, "|");
  return text;
}

std::string Event::getDateTimeString(std::string_view separator) const {
  std::string text;
  appendDateTime(text, civilTime(), separator);
  return text;
}

std::string Event::getSyslogTimestamp() const {
  std::string text;
  appendSyslogTimestamp(text, civilTime());
  return text;
}

std::string Event::getIsoTimestamp() const {
  std::string text;
  appendIsoTimestamp(text, civilTime());
  return text;
}

void Event::appendPri(std::string& out, const OutputFormat& descriptor, std::uint32_t criticality) {
  out += '<';
  // The facility fills the bits above the lowest three, the criticality those three: facility 16
  // with criticality 5 gives 128 | 5 = 133. The mask keeps a larger criticality from changing the
  // facility; 10 counts as 2 here.
  appendDecimal(out, static_cast<std::uint32_t>(descriptor.syslogFacility * 8) | (criticality & 7u));
  out += '>';
}

// Stops right after the source name: the caller adds what ends the tag, a tab, the delimiter or a
// bracketed number.
void Event::appendSyslogHead(std::string& out, const OutputFormat& descriptor, std::uint32_t criticality) const {
  appendPri(out, descriptor, criticality);
  appendSyslogTimestamp(out, civilTime());
  out += ' ';
  out += hostName_;
  out += ' ';
  out += sourceName_;
}

const std::string& Event::eventSourceId() const {
  // The result is a reference, so an event without an id needs an empty string that outlives the
  // call.
  static const std::string none;
  return eventSourceId_ ? *eventSourceId_ : none;
}

void Event::writeTail(std::string& out, const OutputFormat& descriptor) const {
  const std::string_view delimiter = descriptor.delimiterView();
  if (eventSourceId_) {
    out += delimiter;
    out += "EventSourceId=";
    out += *eventSourceId_;
  }
  // Must come before the checksum, which has to cover the text exactly as it is sent.
  neutraliseLineBreaks(out);
  if (descriptor.checksum) {
    const std::string checksum = sha3_512Hex(out).value();
    // The checksum covers what stands before this position, not the delimiter and member added
    // after it. The second neutralising starts here so that the summed text stays untouched.
    const std::size_t summed = out.size();
    out += delimiter;
    out += "EventChecksum=";
    out += checksum;
    // A delimiter holding a line break must not split the line either.
    neutraliseLineBreaks(out, summed);
  }
  // Added after the neutralising, which would otherwise treat the line's own end as a break inside
  // it.
  out += '\n';
}

void Event::writeJsonTail(std::string& out, std::size_t bodyStart, const OutputFormat& descriptor) const {
  neutraliseLineBreaks(out);
  if (descriptor.checksum) {
    // The member goes directly before the first "}}}" of the body, where a collector checking the
    // checksum takes it out again; a line without one goes without a checksum.
    const std::size_t position = firstClosingTripleBrace(out, bodyStart);
    if (position != std::string::npos) {
      std::string member = ",\"EventChecksum\": \"";
      // Hashed before the insertion, over the head and the body without the member. A body
      // {"a":{"b":{"c":1}}} then ends in "c":1,"EventChecksum": "..."}}}, and taking the member
      // out gives back the summed text.
      member += sha3_512Hex(out).value();
      member += '"';
      out.insert(position, member);
    }
    out += '\n';
    return;
  }
  out += '\n';
  // The copy is the line the destinations get anyway: forwarded, it would come back inside the
  // next heartbeat's lines, copied again, and grow at every heartbeat.
  if (debugOutputEnabled.load(std::memory_order_relaxed)) VELUN_LOG_UNFORWARDED("---", debug) << out;
}

void Event::appendVelunHead(std::string& out, std::string_view delimiter) const {
  appendDelimited(out, hostName_, delimiter);
  appendDelimited(out, sourceName_, delimiter);
  appendDecimal(out, criticalities_[VELUN_CRITICALITY]);
  out += delimiter;
}

void Event::formatVelun(const OutputFormat& descriptor, std::string& out) {
  const std::string_view delimiter = descriptor.delimiterView();
  appendVelunHead(out, delimiter);
  writeFields(out, delimiter);
  writeTail(out, descriptor);
}

void Event::formatVelunV2(const OutputFormat& descriptor, std::string& out) {
  const std::string_view delimiter = descriptor.delimiterView();
  appendVelunHead(out, delimiter);
  // The search for the closing braces starts at the body, so a quote or brace in the head, such as
  // one in a host name, cannot mislead it.
  const std::size_t bodyStart = out.size();
  writeV2Body(out);
  writeJsonTail(out, bodyStart, descriptor);
}

void Event::formatSyslog(const OutputFormat& descriptor, std::string& out) {
  const std::string_view delimiter = descriptor.delimiterView();
  appendSyslogHead(out, descriptor, criticalities_[SYSLOG_CRITICALITY]);
  // Only the character after the source name changes with this setting; the fields further on are
  // still separated by the delimiter.
  if (descriptor.syslogTagTerminator) {
    out += '\t';
  } else {
    out += delimiter;
  }
  // The criticality is written again in full, since the PRI holds only its lowest three bits.
  appendDecimal(out, criticalities_[SYSLOG_CRITICALITY]);
  out += delimiter;
  writeFields(out, delimiter);
  writeTail(out, descriptor);
}

// With facility 16 and criticality 5 the line begins with <133> and the source name is followed by
// "[5]:", after which the fields start without a space.
void Event::formatSyslogAlt(const OutputFormat& descriptor, std::string& out) {
  appendSyslogHead(out, descriptor, criticalities_[SYSLOG_ALT_CRITICALITY]);
  out += '[';
  appendDecimal(out, criticalities_[SYSLOG_ALT_CRITICALITY]);
  out += "]:";
  writeFields(out, descriptor.delimiterView());
  writeTail(out, descriptor);
}

void Event::formatSyslog5424(const OutputFormat& descriptor, std::string& out) {
  writeSyslog5424Header(out, descriptor);
  writeFields(out, descriptor.delimiterView());
  writeTail(out, descriptor);
}

// The JSON body follows the same header as formatSyslog5424(), but the line closes through the
// JSON tail, so a checksum goes inside the body instead of after it.
void Event::formatJson(const OutputFormat& descriptor, std::string& out) {
  writeSyslog5424Header(out, descriptor);
  const std::size_t bodyStart = out.size();
  writeJsonBody(out);
  writeJsonTail(out, bodyStart, descriptor);
}

void Event::formatCEF(const OutputFormat& descriptor, std::string& out) {
  appendSyslogTimestamp(out, civilTime());
  out += ' ';
  appendCefEscaped(out, hostName_, true);
  out += " CEF:";
  // The lambda fixes the third argument, giving the two-argument function appendDeviceHeader()
  // takes; it captures nothing, so it converts to a plain function pointer.
  appendDeviceHeader(out, descriptor.cefVersion, descriptor, [](std::string& o, std::string_view text) {
    appendCefEscaped(o, text, true);
  });
  writeCEFExtension(out);
  neutraliseLineBreaks(out);
  out += '\n';
}

void Event::formatLEEF(const OutputFormat& descriptor, std::string& out) {
  appendSyslogTimestamp(out, civilTime());
  out += ' ';
  out += hostName_;
  out += " LEEF:";
  appendDeviceHeader(out, descriptor.leefVersion, descriptor, appendLeefHeaderEscaped);
  writeLEEFAttributes(out);
  // This line does not pass through writeTail(), so it neutralises its own breaks, again before
  // the line feed is added.
  neutraliseLineBreaks(out);
  out += '\n';
}

// The order is fixed by RFC 5424: PRI and version without a space between them, timestamp, host,
// application, process id, message id, structured data. The process id and the structured data are
// written as "-", the standard's mark for no value. The full criticality and a delimiter then open
// the message part, ahead of the fields or the JSON body.
void Event::writeSyslog5424Header(std::string& out, const OutputFormat& descriptor) {
  appendPri(out, descriptor, criticalities_[SYSLOG_5424_CRITICALITY]);
  appendSyslogVersion(out, descriptor.syslogVersion);
  out += ' ';
  appendIsoTimestamp(out, civilTime());
  out += ' ';
  appendSyslogHeaderField(out, hostName_, hostNameLength);
  out += ' ';
  appendSyslogHeaderField(out, descriptor.deviceProduct, appNameLength);
  out += " - ";
  appendSyslogHeaderField(out, sourceName_, msgIdLength);
  out += " - ";
  appendDecimal(out, criticalities_[SYSLOG_5424_CRITICALITY]);
  out += descriptor.delimiterView();
}

}  // namespace Velun
