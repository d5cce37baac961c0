// Text placed inside a script of a page.
#pragma once

#include <string>
#include <string_view>

namespace Velun {

// The text as a double-quoted JavaScript string literal in which every byte other than a letter,
// a digit, a blank and ",._-:" is written as an escape, so nothing in it can end the string,
// the script element or the markup around it. Bytes of multi-byte UTF-8 characters are decoded
// and written as \u escapes; malformed bytes become U+FFFD.
std::string scriptString(std::string_view text);

}  // namespace Velun
