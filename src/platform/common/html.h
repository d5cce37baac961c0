// Escaping text for HTML.
#pragma once

#include <string>
#include <string_view>

namespace Velun {

// "&" "<" ">" the double quote and "%" as entities; the apostrophe too when asked.
std::string htmlEscapeText(std::string_view text, bool escapeApostrophe);

inline std::string htmlEscape(std::string_view text) { return htmlEscapeText(text, true); }

}  // namespace Velun
