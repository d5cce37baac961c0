// The constants of the NCR ATM journal log type.
#pragma once

#include <cstdint>
#include <string>

namespace LogAudit::NCR {

// "NCRATMLog"
std::string getName();
// "NCR ATM Journal Logs"
std::string getDescription();
// "JournalRec": the element of one journal record.
std::string getTagName();
// 1048576: the largest journal record.
std::uint32_t getMaxMessageSize();

}  // namespace LogAudit::NCR
