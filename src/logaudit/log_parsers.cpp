// The parser table, the counted-field parsers and the IIS parser.
#include "logaudit/log_parsers.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <boost/tokenizer.hpp>

#include "logaudit/log_parser_fields.h"
#include "base/logging.h"

namespace LogAudit {

namespace pt = boost::property_tree;

namespace parsers {

// The separator alone decides where fields begin and end, so the count checks of the parsers below
// depend on which one they pass.
Fields split(const std::string& message, const Velun::FieldSeparator& separator) {
  boost::tokenizer<Velun::FieldSeparator> tokens(message, separator);
  return Fields(tokens.begin(), tokens.end());
}

// Clears the fields too, so a ParsedMessage used before carries nothing over. The text is not
// copied here: the tree overload of parseLogMessage still has the message and stores it when it
// sees the flag.
void storeRaw(ParsedMessage& parsed) {
  parsed.raw = true;
  parsed.paths = false;
  parsed.fields.clear();
}

// Pairs names and values by position up to the shorter list, so a surplus on either side would be
// dropped silently. storeCounted and iis compare the counts first and call this only when they are
// equal.
void storeFields(const Names& names, const Fields& fields, ParsedMessage& parsed) {
  parsed.raw = false;
  parsed.paths = false;
  const std::size_t count = std::min(names.size(), fields.size());
  parsed.fields.clear();
  parsed.fields.reserve(count);
  for (std::size_t i = 0; i < count; ++i) parsed.fields.emplace_back(names[i], fields[i]);
}

// Takes the fields only on an exact count, because one missing or extra separator would shift
// every later value under a wrong name. On a mismatch the event is kept whole, and logMismatch
// decides only whether that is logged.
void storeCounted(const Names& names, const Fields& fields, ParsedMessage& parsed, bool logMismatch) {
  if (fields.size() == names.size()) {
    storeFields(names, fields, parsed);
    return;
  }
  storeRaw(parsed);
  if (logMismatch) VELUN_LOG("---", debug) << "Invalid Format: event does not contain all the fields";
}

// An index past the end gives false, so callers may probe positions a short line does not have.
// Searching backwards from position 0 can match only at the very start, without scanning the rest
// of the field.
bool startsWith(const Fields& fields, std::size_t index, const char* prefix) {
  return index < fields.size() && fields[index].rfind(prefix, 0) == 0;
}

namespace {

// Shared by exchange2008 and exchange2013, which needs 27 names with "unknown" at index 11.
// Adding, removing or moving a name here changes both formats.
const Names& exchange2008Names() {
  static const Names names = {"date-time", "client-ip", "client-hostname", "server-ip", "server-hostname",
                              "source-context", "connector-id", "source", "event-id", "internal-message-id",
                              "message-id", "unknown", "recipient-address", "recipient-status", "total-bytes",
                              "recipient-count", "related-recipient-address", "reference", "message-subject",
                              "sender-address", "return-path", "message-info", "directionality", "tenant-id",
                              "original-client-ip", "original-server-ip", "custom-data"};
  return names;
}

}  // namespace

void exchange(const std::string& message, ParsedMessage& parsed) {
  static const Names names = {"date", "time", "client-ip", "client-hostname", "partner-name", "server-hostname",
                              "server-ip", "recipient-address", "event-id", "msg-id", "priority",
                              "recipient-report-status", "total-bytes", "number-of-recipients", "origination-time",
                              "encryption", "service-version", "linked-msgid", "subject", "sender-address"};
  storeCounted(names, split(message, Velun::SEPARATOR_COMMA_KEEP_EMPTY), parsed, true);
}

void exchange2008(const std::string& message, ParsedMessage& parsed) {
  storeCounted(exchange2008Names(), split(message, Velun::SEPARATOR_COMMA_KEEP_EMPTY), parsed, true);
}

void exchange2013(const std::string& message, ParsedMessage& parsed) {
  // Works on a copy, so the list of exchange2008 keeps its own name at index 11.
  static const Names names = [] {
    Names list = exchange2008Names();
    list[11] = "network-message-id";
    return list;
  }();
  // A line of 27 fields is taken as it is. One of 26 gets an empty value at index 11, which moves
  // the old field 11 to 12, under "recipient-address". Any other count is stored raw, without a
  // log line.
  Fields fields = split(message, Velun::SEPARATOR_COMMA_KEEP_EMPTY);
  // Lines without the network message id get it as an empty field.
  if (fields.size() == names.size() - 1) fields.insert(fields.begin() + 11, std::string());
  storeCounted(names, fields, parsed, false);
}

void isaFirewall(const std::string& message, ParsedMessage& parsed) {
  static const Names names = {"clientAddr", "date", "time", "protocol", "source", "destination",
                              "action", "status", "rule", "application", "interface"};
  storeCounted(names, split(message, Velun::SEPARATOR_TAB), parsed, false);
}

void msProxy(const std::string& message, ParsedMessage& parsed) {
  static const Names names = {"clientaddress", "user", "agent", "null1", "date", "time", "proxytype", "proxyname",
                              "null2", "nullip1", "nullip2", "destport", "processtime", "bytessent",
                              "bytesreceived", "protocolname", "transport", "operation", "url", "mimetype",
                              "proxyrule", "returncode", "null3"};
  storeCounted(names, split(message, Velun::SEPARATOR_TAB), parsed, true);
}

void smtp(const std::string& message, ParsedMessage& parsed) {
  static const Names names = {"date", "time", "clientip", "username", "sitename", "computername", "serverip",
                              "serverport", "method", "uri", "query", "status", "win32status", "scbytes",
                              "csbytes", "duration", "version", "host", "useragent", "cookie", "referrer"};
  storeCounted(names, split(message, Velun::SEPARATOR_SPACE), parsed, true);
}

// Picks the names from the shape of the line, since the column set varies: dates and times are
// matched by pattern, later columns by how they begin. Names are appended in field order, so each
// push must stand for exactly one field. A line of no known shape leaves the names empty and ends
// up raw.
void iis(const std::string& message, ParsedMessage& parsed) {
  static const boost::regex shortDate(R"(^\d{0,4}:\d{0,4}:\d{0,4}$)", boost::regex::perl);
  static const boost::regex shortTime(R"(^\d{2}:\d{2}:\d{2})", boost::regex::perl);
  static const boost::regex date(R"(^\d{0,4}-\d{0,4}-\d{0,4}$)", boost::regex::perl);
  static const boost::regex time(R"(^\d{2}:\d{2}:\d{2}$)", boost::regex::perl);
  Fields fields = split(message, Velun::SEPARATOR_SPACE);
  Names names;
  // The short form has exactly six fields and a date written with colons. regex_match must cover
  // the whole field, so the time pattern needs no end anchor.
  if (fields.size() == 6 && boost::regex_match(fields[0], shortDate) && boost::regex_match(fields[1], shortTime)) {
    names = {"date", "time", "clientAddr", "protocol", "url", "returnCode"};
  } else {
    if (startsWith(fields, 2, "W3SVC") && startsWith(fields, 6, "/")) {
      fields[2] += " " + fields[3];
      fields.erase(fields.begin() + 3);
    }
    // Counted after the join, because the tests below compare with the joined list.
    const std::size_t n = fields.size();
    // Every test reads a field only when the line has it: a short line ends up with fewer names
    // than fields, and is stored raw.
    if (n >= 2 && boost::regex_match(fields[0], date) && boost::regex_match(fields[1], time)) {
      names = {"Date", "Time"};
      std::size_t k = 2;
      if (startsWith(fields, 2, "W3SVC")) {
        names.push_back("ServiceType");
        k = startsWith(fields, 6, "/") ? 4 : 3;
      }
      if (startsWith(fields, k + 2, "/")) {
        names.insert(names.end(), {"ServerAddr", "Protocol", "URL", "Field:0", "Field:1", "User", "clientAddr"});
        if (startsWith(fields, k + 7, "HTTP/")) {
          names.insert(names.end(), {"Field:2", "Agent", "Field:3", "Referrer", "Field:4", "ReturnCode", "Field:5",
                                     "Field:6", "BytesReceived"});
        } else {
          names.push_back("Agent");
          // The referrer is optional. When it is absent, a line of k + 13 fields still has a
          // column in its place, which gets a neutral name so that ReturnCode lands one field
          // later. With k = 2 that is 15 fields and ReturnCode at index 11.
          if (startsWith(fields, k + 8, "http")) {
            names.push_back("Referrer");
          } else if (n == k + 13) {
            names.push_back("Field:2");
          }
          names.push_back("ReturnCode");
        }
      } else {
        if (n == k + 8) {
          names.push_back("ReturnCode");
        } else {
          names.insert(names.end(), {"ReturnCode", "Field:0"});
        }
        names.push_back("Agent");
      }
      // Names whatever is left, so a line longer than its known columns is still stored field by
      // field. With 12 names and 15 fields this adds "AField:0" to "AField:2".
      for (std::size_t extra = 0; names.size() < n; ++extra) names.push_back("AField:" + std::to_string(extra));
    }
  }
  // Without the first test, an empty field list would equal an empty name list and be stored as an
  // event with no data.
  if (!fields.empty() && names.size() == fields.size()) {
    storeFields(names, fields, parsed);
    return;
  }
  storeRaw(parsed);
  VELUN_LOG("---", debug) << "IIS: Malformed event";
}

}  // namespace parsers

// True means that a parser ran, not that the message fitted its format: a malformed one also
// returns true, with the raw flag set.
bool parseLogMessage(const std::string& logTypeName, const std::string& message, ParsedMessage& parsed) {
  using Parser = void (*)(const std::string&, ParsedMessage&);
  static const std::map<std::string, Parser> table = {
      {"ApacheLog", parsers::apache},       {"ExchMTLog", parsers::exchange},
      {"Exch2008MTLog", parsers::exchange2008}, {"Exch2013MTLog", parsers::exchange2013},
      {"IISWebLog", parsers::iis},          {"ISAFWSLog", parsers::isaFirewall},
      {"ISAWebLog", parsers::isaWeb},       {"MSProxySvr", parsers::msProxy},
      {"SMTPSvcLog", parsers::smtp},        {"SquidProxyLog", parsers::squid},
      {"VMSLog", parsers::vms},
  };
  const auto found = table.find(logTypeName);
  if (found == table.end()) return false;
  found->second(message, parsed);
  return true;
}

// Parses into a local result first, so the tree is touched only once a parser was found.
bool parseLogMessage(const std::string& logTypeName, const std::string& message, pt::ptree& tree) {
  ParsedMessage parsed;
  if (!parseLogMessage(logTypeName, message, parsed)) return false;
  if (parsed.raw) {
    tree.put("Event.Data.EventString", message);
  } else if (parsed.paths) {
    for (const auto& [path, value] : parsed.fields) tree.put("Event.Data." + path, value);
  } else {
    pt::ptree data;
    // Adds each name as a literal key, so a dot in it would not nest and repeated names stay
    // separate members, unlike put above.
    for (const auto& [name, value] : parsed.fields) data.push_back({name, pt::ptree(value)});
    tree.add_child("Event.Data", std::move(data));
  }
  return true;
}

}  // namespace LogAudit
