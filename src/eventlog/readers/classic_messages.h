// The texts of a classic event-log record: its message, formatted from the message modules its
// event source registers, with insertion strings that name parameter messages resolved; and its
// category text. Every path leaves a usable text; nothing here stops a record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "eventlog/readers/classic_record.h"

namespace Velun {

// Room of the texts in the raw record, without the terminator.
inline constexpr std::size_t kClassicMessageLimit = 16383;
inline constexpr std::size_t kClassicCategoryLimit = 255;

// "SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>".
std::string classicSourceKeyPath(std::string_view logName, std::string_view sourceName);

// The record's message into `message` (at most kClassicMessageLimit bytes). True when a message
// module formatted it; false when a fallback was written instead (the first insertion string,
// "N/A" without a message-file value, "Unknown" without strings), or nothing for a record whose
// strings or data offset is 0. The line breaks of the record's strings are blanks in it: the
// message's lines are those of the source's modules alone.
bool ExpandStrings(const ClassicRecord& record, std::string_view logName, std::string& message);

// An insertion string with each "%%" and number replaced by that message of the source's
// parameter module (any other character copied as it stands); the string itself when it holds
// no "%%"; nothing when the parameter module cannot be read or lacks a message it names.
std::optional<std::string> GetParameterMsg(std::string_view insertion, const std::string& keyPath);

// The record's category text into `category` (at most kClassicCategoryLimit bytes, ending before
// the first line break): "None" without a category or without a readable category-message value,
// the category number when the source names no category module. True when a module list was read
// or the number was used.
bool GetCategoryString(const ClassicRecord& record, std::string_view logName, std::string_view sourceName,
                       std::string& category);

}  // namespace Velun
