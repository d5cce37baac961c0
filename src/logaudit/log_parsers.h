// The parsers of eleven well-known log formats: each reads one message into its fields, which
// the event stores under "Event.Data" of its property tree or of its JSON body. A message that
// does not fit its format is never dropped: it is stored whole as "Event.Data.EventString".
//
// Parsers are pure functions of the message; their field lists and expressions are built once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

namespace LogAudit {

// What a parser made of one message: its fields in order, or nothing but the whole message.
struct ParsedMessage {
  // The whole message is stored as "Event.Data.EventString", the fields are not used.
  bool raw = true;
  // The fields are paths below "Event.Data" set as a property tree's put sets them (a later one
  // of the same path replaces the value; "Request.Time" nests); otherwise every pair is a
  // member of its own at the end of one new "Event.Data", even where a name repeats.
  bool paths = false;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Parses the message with the parser of that log-type name (exact, case-sensitive). False when
// the name has no parser; `parsed` is then unchanged.
bool parseLogMessage(const std::string& logTypeName, const std::string& message, ParsedMessage& parsed);
// The same, stored into a property tree (unchanged when the name has no parser).
bool parseLogMessage(const std::string& logTypeName, const std::string& message, boost::property_tree::ptree& tree);

namespace parsers {

void apache(const std::string& message, ParsedMessage& parsed);
void exchange(const std::string& message, ParsedMessage& parsed);
void exchange2008(const std::string& message, ParsedMessage& parsed);
void exchange2013(const std::string& message, ParsedMessage& parsed);
void iis(const std::string& message, ParsedMessage& parsed);
void isaFirewall(const std::string& message, ParsedMessage& parsed);
void isaWeb(const std::string& message, ParsedMessage& parsed);
void msProxy(const std::string& message, ParsedMessage& parsed);
void smtp(const std::string& message, ParsedMessage& parsed);
void squid(const std::string& message, ParsedMessage& parsed);
void vms(const std::string& message, ParsedMessage& parsed);

}  // namespace parsers

}  // namespace LogAudit
