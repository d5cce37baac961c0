// Wildcard patterns ("*", "?") as regular expressions, and case-insensitive matching.
#pragma once

#include <string>
#include <string_view>

namespace Velun {

// "^" + the pattern with "*" as ".*", "?" as "." and regex syntax characters escaped + "$";
// with `anywhere` the anchors are "^.*" and ".*$".
std::string wildcardToRegex(std::string_view pattern, bool anywhere);

// Whether the Perl-syntax expression, ignoring case, matches the whole text. An expression that
// does not compile or exceeds the engine's limits matches: a term of an objective that cannot be
// tested must not drop the records it was written for. It is logged once.
bool wildmatch(const std::string& pattern, const std::string& text);

}  // namespace Velun
