// Command lines as Windows programs read them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace win::sim {

// Splits a command line into arguments by the rules of the Windows C runtime: blanks and tabs
// separate; double quotes group (and are dropped); 2n backslashes before a double quote give n
// backslashes and the quote groups, 2n+1 give n and a literal quote; inside quotes "" is a
// literal quote; other backslashes are kept. The first argument, the program, ends at the first
// blank outside quotes and keeps its backslashes.
std::vector<std::string> splitCommandLine(std::string_view line);

}  // namespace win::sim
