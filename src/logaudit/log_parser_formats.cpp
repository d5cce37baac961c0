// The parsers that read their formats by expression or by content: Apache, ISA web proxy, Squid
// and VMS security logs.
#include <array>
#include <cstddef>
#include <string>

#include <boost/regex.hpp>

#include "logaudit/log_parser_fields.h"
#include "logaudit/log_parsers.h"
#include "base/logging.h"

namespace LogAudit::parsers {

// Stores nine named parts of a request line, or the raw message when the line does not fit as a
// whole. For example, web1 - bob [noon] "GET /a HTTP/1.1" 200 512 gives Hostname web1, User bob,
// Request.Resource /a and ObjectSize 512. Text after the size, a size of "-" or a method outside
// the five listed makes the line raw.
void apache(const std::string& message, ParsedMessage& parsed) {
  static const boost::regex expression(
      R"re(^(?<hostname>(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]*[a-zA-Z0-9])\.)*([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9\-]*[A-Za-z0-9])) (?<IdentityCheck>-) (?<user>\w*) \[(?<RequestTime>.*)\] \"(?<RequestType>(GET|POST|PUT|DELETE|PATCH)) (?<Resource>\/[^ ]*) (?<protocol>HTTPS?\/\d\.\d)\" (?<ReturnCode>\d{3}) (?<ObjectSize>\d+))re",
      boost::regex::perl);
  boost::smatch groups;
  bool matched = false;
  try {
    // The nested repeats of the host name can exceed the engine's complexity limit, which throws;
    // such a line counts as not matched.
    matched = boost::regex_match(message, groups, expression);
  } catch (const std::runtime_error&) {
    matched = false;
  }
  if (!matched) {
    storeRaw(parsed);
    VELUN_LOG("---", debug)
        << "Failed to match apache common format specification. Falling back to default raw string";
    return;
  }
  // Pairs each expression group with the path it is stored under. A group renamed in the
  // expression must be renamed here too.
  static const std::array<std::pair<const char*, const char*>, 9> keys = {{
      {"hostname", "Hostname"},
      {"IdentityCheck", "IdentityCheck"},
      {"user", "User"},
      {"RequestTime", "Request.Time"},
      {"RequestType", "Request.Type"},
      {"Resource", "Request.Resource"},
      {"protocol", "Request.Protocol"},
      {"ReturnCode", "ReturnCode"},
      {"ObjectSize", "ObjectSize"},
  }};
  parsed.raw = false;
  // Tells the event that the names are dotted paths to be nested.
  parsed.paths = true;
  parsed.fields.clear();
  for (const auto& [group, path] : keys) parsed.fields.emplace_back(path, groups[group].str());
}

// Finds out which optional columns a line has and inserts their names into the basic list of 19,
// so that names and fields line up by position.
void isaWeb(const std::string& message, ParsedMessage& parsed) {
  static const boost::regex isoDate(R"(^2\d{3}-\d{2}-\d{2}$)", boost::regex::perl);
  static const boost::regex slashDate(R"(^[0-9][0-9]\/[0-9][0-9]\/[0-9][0-9][0-9][0-9]$)", boost::regex::perl);
  static const Names base = {"ClientIP", "ClientUserName", "ClientAgent", "LogDate", "LogTime", "ProxyName",
                             "ReferringServerName", "DestinationHost", "DestinationHostIP", "DestinationHostPort",
                             "ProcessingTime", "BytesRecieved", "BytesSent", "Protocol", "Operation", "URI",
                             "ObjectSource", "ResultCode", "CacheInfo"};
  const Fields fields = split(message, Velun::SEPARATOR_TAB);
  // Also guards the access to fields[1] below.
  if (fields.size() < 5) {
    VELUN_LOG("---", debug) << "ISAWebLog: Missing fields";
    storeRaw(parsed);
    return;
  }
  // A date in the second column means another column order than the one named here, so the message
  // stays raw.
  if (boost::regex_match(fields[1], isoDate) || boost::regex_match(fields[1], slashDate)) {
    storeRaw(parsed);
    return;
  }
  Names names = base;
  // Positions in the basic list where optional names would go: before ProxyName, Operation and
  // ObjectSource. Each insertion moves the later positions up by one, so the tests must run from
  // left to right.
  std::size_t service = 5;
  std::size_t transport = 14;
  std::size_t type = 16;
  auto fieldIs = [&fields](std::size_t index, std::initializer_list<const char*> values) {
    // A short line simply lacks the column; without this test the lookup would read past the end.
    if (index >= fields.size()) return false;
    for (const char* value : values) {
      if (fields[index] == value) return true;
    }
    return false;
  };
  // With all three tests true, service becomes 6, transport 16 and type 19, and the list has 22
  // names.
  if (fieldIs(3, {"Y", "N"})) {
    names.insert(names.begin() + 3, "AuthenticationStatus");
    ++service, ++transport, ++type;
  }
  if (fieldIs(service, {"w3proxy", "fwserv", "w3reverseproxy"})) {
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(service), "ServiceName");
    ++transport, ++type;
  }
  if (fieldIs(transport, {"TCP", "UDP"})) {
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(transport), "Transport");
    ++type;
  }
  // The MIME type has no value to recognise it by, so any difference in count is put down to it:
  // 23 fields against 22 names fit exactly. If the counts still differ, storeFields pairs up to
  // the shorter list.
  if (fields.size() != names.size()) names.insert(names.begin() + static_cast<std::ptrdiff_t>(type), "Mimetype");
  storeFields(names, fields, parsed);
}

// Tells two layouts apart by the start of the line: digits, a dot, digits and a space mean the
// native one, anything else is tried as the common one.
void squid(const std::string& message, ParsedMessage& parsed) {
  static const boost::regex nativeStart(R"(^[0-9]+\.[0-9]+ )", boost::regex::perl);
  static const boost::regex common(R"re(^(\S+) (\S+) (\S+) \[([^\]]+)\] "([^"]+)" (\S+) (\S+) (.*))re",
                                   boost::regex::perl);
  static const Names nativeNames = {"datetime", "elapsed", "clientaddress", "csp", "size",
                                    "proto", "url", "user", "pp", "type"};
  static const Names commonNames = {"clientAddress", "ident", "user", "datetime",
                                    "request", "status", "size", "data"};
  try {
    // match_continuous ties the search to the start of the message, because "^" in Boost also
    // matches after a line break.
    if (boost::regex_search(message, nativeStart, boost::match_continuous)) {
      Fields fields = split(message, Velun::SEPARATOR_SPACE_KEEP_EMPTY);
      // Up to two trailing columns may be missing; with fewer than eight fields the message is
      // kept raw.
      if (fields.size() < 8) {
        storeRaw(parsed);
        return;
      }
      // Every native name gets a field: missing ones are empty, extra fields are not stored.
      fields.resize(nativeNames.size());
      storeFields(nativeNames, fields, parsed);
      return;
    }
    boost::smatch groups;
    if (!boost::regex_match(message, groups, common)) {
      storeRaw(parsed);
      return;
    }
    Fields values;
    // Group 0 is the whole match, so the values start at 1. The expression must keep as many
    // groups as there are common names.
    for (std::size_t i = 1; i <= commonNames.size(); ++i) values.push_back(groups[static_cast<int>(i)].str());
    storeFields(commonNames, values, parsed);
  } catch (const std::runtime_error&) {
    storeRaw(parsed);
  }
}

// Reads a tab-separated record whose first field names the host and whose other fields are "name:
// value". "Alarm on NODE1, system id: 1025" gives Hostname NODE1 and System ID 1025.
void vms(const std::string& message, ParsedMessage& parsed) {
  static const boost::regex header(R"re(^[^:]* on (?<hostname>[^,]+), system id: (?<system_id>\d+))re",
                                   boost::regex::perl);
  // The name ends at the first colon, so "Image: A:B" gives the value "A:B". "Image:" with nothing
  // after it does not match.
  static const boost::regex field(R"re(^(?<name>[^:]+):\s*(?<value>[\S ]+))re", boost::regex::perl);
  const Fields fields = split(message, Velun::SEPARATOR_TAB);
  boost::smatch groups;
  try {
    if (fields.empty() || !boost::regex_match(fields[0], groups, header)) {
      VELUN_LOG("---", debug) << "Failed to extract fields";
      storeRaw(parsed);
      return;
    }
    parsed.raw = false;
    parsed.paths = false;
    parsed.fields.clear();
    parsed.fields.emplace_back("Hostname", groups["hostname"].str());
    parsed.fields.emplace_back("System ID", groups["system_id"].str());
    bool unparsed = false;
    // The loop goes on after a field that does not fit, so each such field is logged.
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (boost::regex_match(fields[i], groups, field)) {
        parsed.fields.emplace_back(groups["name"].str(), groups["value"].str());
      } else {
        VELUN_LOG("---", debug) << "Couldnt parse field";
        unparsed = true;
      }
    }
    // One unread field gives up all the parsed ones, so no record is stored with a part silently
    // missing.
    if (unparsed) storeRaw(parsed);
  } catch (const std::runtime_error&) {
    storeRaw(parsed);
  }
}

}  // namespace LogAudit::parsers
