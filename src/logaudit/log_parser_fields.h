// What the log-type parsers share: splitting a message into fields and storing fields or the
// raw message in the event's tree.
#pragma once

#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "constants/logaudit_names.h"

namespace LogAudit::parsers {

using Fields = std::vector<std::string>;
using Names = std::vector<std::string>;

Fields split(const std::string& message, const Velun::FieldSeparator& separator);
// "Event.Data.EventString" holding the whole message.
void storeRaw(const std::string& message, boost::property_tree::ptree& tree);
// The names paired with the fields in order, as the children of "Event.Data" (a name may
// repeat); pairs go as far as the shorter of the two lists.
void storeFields(const Names& names, const Fields& fields, boost::property_tree::ptree& tree);
// The counted-field rule: as many fields as names, or the raw message (logged when asked).
void storeCounted(const std::string& message, const Names& names, const Fields& fields,
                  boost::property_tree::ptree& tree, bool logMismatch);
bool startsWith(const Fields& fields, std::size_t index, const char* prefix);

}  // namespace LogAudit::parsers
