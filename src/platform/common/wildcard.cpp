/*
 * Turns wildcard patterns into anchored regular expressions and tests text against such
 * expressions. Pattern and text are both widened to UTF-16 units before they reach Boost.Regex. A
 * failure to compile or to match is caught, logged through a bounded memory of patterns, and
 * answered as a match.
 */
#include "platform/common/wildcard.h"

#include <mutex>
#include <unordered_set>

#include <boost/regex.hpp>

#include "platform/common/text_conversion.h"
#include "base/logging.h"

namespace Velun {

namespace {

constexpr std::string_view special = "$()+./[\\]^{|}";

// Expressions reach the engine over wide text with UTF-16 code units, so "." and "?" see the
// same units as on Windows.
std::wstring wideUnits(const std::string& text) {
  // A character beyond U+FFFF becomes two units even where wchar_t is 32 bits wide, so it takes
  // two "?" to match it.
  const std::u16string units = toWide(text);
  return std::wstring(units.begin(), units.end());
}

// Patterns come from settings and are tested on every line: report each unusable one once.
bool firstFailure(const std::string& pattern) {
  static std::mutex mutex;
  static std::unordered_set<std::string> reported;
  constexpr std::size_t maxRemembered = 1024;
  std::lock_guard lock(mutex);
  if (reported.count(pattern) != 0) return false;
  // The bound stops the set growing without end; once it is full, a new pattern is logged at each
  // failure.
  if (reported.size() < maxRemembered) reported.insert(pattern);
  return true;
}

void logFailure(const char* kind, const std::string& pattern, const std::string& text,
                const std::exception& error) {
  if (!firstFailure(pattern)) return;
  VELUN_LOG("---", error) << "wildmatch threw exception : " << kind << " : pattern " << pattern
                          << " : source " << text << " : Exception " << error.what();
}

}  // namespace

std::string wildcardToRegex(std::string_view pattern, bool anywhere) {
  std::string out = anywhere ? "^.*" : "^";
  out.reserve(out.size() + pattern.size() * 2 + 3);
  for (char c : pattern) {
    if (c == '*') {
      out += ".*";
    } else if (c == '?') {
      out += '.';
    } else {
      // For example "a*.t?t" becomes "^a.*\.t.t$".
      if (special.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  out += anywhere ? ".*$" : "$";
  return out;
}

bool wildmatch(const std::string& pattern, const std::string& text) {
  // These are what wildcardToRegex makes of "*", without and with `anywhere`; they skip the
  // conversion and compilation.
  if (pattern == "^.*$" || pattern == "^.*.*.*$") return true;
  boost::wregex expression;
  try {
    expression.assign(wideUnits(pattern), boost::regex::perl | boost::regex::icase);
  } catch (const std::exception& error) {
    logFailure("regex_error", pattern, text, error);
    return true;
  }
  try {
    return boost::regex_match(wideUnits(text), expression);
  } catch (const std::exception& error) {
    logFailure("runtime_error", pattern, text, error);
    return true;
  }
}

}  // namespace Velun
