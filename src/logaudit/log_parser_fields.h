// What the log-type parsers share: splitting a message into fields and storing fields or the
// raw message.
#pragma once

#include <string>
#include <vector>

#include "constants/logaudit_names.h"
#include "logaudit/log_parsers.h"

namespace LogAudit::parsers {

using Fields = std::vector<std::string>;
using Names = std::vector<std::string>;

Fields split(const std::string& message, const Velun::FieldSeparator& separator);
// Nothing but the whole message.
void storeRaw(ParsedMessage& parsed);
// The names paired with the fields in order (a name may repeat); pairs go as far as the shorter
// of the two lists.
void storeFields(const Names& names, const Fields& fields, ParsedMessage& parsed);
// The counted-field rule: as many fields as names, or the raw message (logged when asked).
void storeCounted(const Names& names, const Fields& fields, ParsedMessage& parsed, bool logMismatch);
bool startsWith(const Fields& fields, std::size_t index, const char* prefix);

}  // namespace LogAudit::parsers
