// Texts from the console on their way into log lines: tokens and secrets masked, foreign text
// bounded and its control characters escaped.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace Velun {

inline constexpr const char* REDACTED = "****";

// The text with every occurrence of each non-empty token replaced by "****".
std::string redactTokens(std::string text, std::initializer_list<const std::string*> tokens);

// A JSON body with the value of every member whose name speaks of a token, key, password or
// secret replaced by "****"; a body that is not JSON is shown only by its size.
std::string redactJsonBody(const std::string& body);

// The text in double quotes, each backslash and double quote inside preceded by a backslash.
std::string quotedText(const std::string& text);

// At most `limit` bytes of the text, control characters and bytes above 0x7e written as \xNN,
// "..." after a cut.
std::string boundedText(const std::string& text, std::size_t limit = 512);

}  // namespace Velun
