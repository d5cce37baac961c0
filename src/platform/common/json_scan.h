// Walks JSON text the way a parser sees its structure: the characters outside string values, with
// each string (its escapes included) passed over whole.
#pragma once

#include <cstddef>
#include <string_view>

namespace Velun {

// Calls `visit(index, character)` for each character of `text` from `from` on that stands outside
// a string value; stops at the first call that returns true and answers its index, else npos.
template <typename Visit>
std::size_t scanOutsideJsonStrings(std::string_view text, std::size_t from, Visit&& visit) {
  bool inString = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (visit(i, c)) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace Velun
