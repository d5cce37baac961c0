// Control characters of foreign text escaped as the log formatter escapes them, for log lines
// that are written outside the formatter (the timed debug log file).
#pragma once

#include <string>
#include <string_view>

namespace Velun {

// Appends the text with "\n", "\r", "\t", "\x1b", C1 controls ("\u0085") and bytes that are no
// UTF-8 ("\xff") escaped.
void appendEscapedLogText(std::string& out, std::string_view text);

}  // namespace Velun
