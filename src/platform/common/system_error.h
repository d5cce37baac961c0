// Texts of Windows error codes.
#pragma once

#include <cstdint>
#include <string>

namespace Velun {

// The system message table's text for the code in the user's default language, at most 255
// characters, without the line end (carriage returns, line feeds and blanks) the system puts
// after it; empty when there is none.
std::string formatSystemError(std::uint32_t code);

// The same text for a log line or a notice: without line feeds (the carriage returns within a
// text of several lines stay), and "Unknown error <code>" when the system has no text for the
// code. Never throws.
std::string formatWindowsError(std::uint32_t code);

}  // namespace Velun
