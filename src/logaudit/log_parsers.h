// The parsers of eleven well-known log formats: each reads one message and fills the event's
// property tree with one child per field under "Event.Data". A message that does not fit its
// format is never dropped: it is stored whole as "Event.Data.EventString".
//
// Parsers are pure functions of the message; their field lists and expressions are built once.
#pragma once

#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

namespace LogAudit {

// Parses the message with the parser of that log-type name (exact, case-sensitive). False when
// the name has no parser; the tree is then unchanged.
bool parseLogMessage(const std::string& logTypeName, const std::string& message, boost::property_tree::ptree& tree);

namespace parsers {

void apache(const std::string& message, boost::property_tree::ptree& tree);
void exchange(const std::string& message, boost::property_tree::ptree& tree);
void exchange2008(const std::string& message, boost::property_tree::ptree& tree);
void exchange2013(const std::string& message, boost::property_tree::ptree& tree);
void iis(const std::string& message, boost::property_tree::ptree& tree);
void isaFirewall(const std::string& message, boost::property_tree::ptree& tree);
void isaWeb(const std::string& message, boost::property_tree::ptree& tree);
void msProxy(const std::string& message, boost::property_tree::ptree& tree);
void smtp(const std::string& message, boost::property_tree::ptree& tree);
void squid(const std::string& message, boost::property_tree::ptree& tree);
void vms(const std::string& message, boost::property_tree::ptree& tree);

}  // namespace parsers

}  // namespace LogAudit
