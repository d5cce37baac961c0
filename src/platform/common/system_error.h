// Texts of Windows error codes.
#pragma once

#include <cstdint>
#include <string>

namespace Velun {

// The system message table's text for the code in the user's default language, exactly as the
// system returns it (with its own "\r\n"), at most 255 characters; empty when there is none.
std::string formatSystemError(std::uint32_t code);

// The same text for a log line or a notice: without line feeds (carriage returns stay), and
// "Unknown error <code>" when the system has no text for the code. Never throws.
std::string formatWindowsError(std::uint32_t code);

}  // namespace Velun
