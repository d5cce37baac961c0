/*
 * Tests value_ against an expression compiled once at construction, and reports both a mismatch
 * and an abandoned match as a ValidationException.
 */
#include "settings/validators/regex_match_validator.h"

#include <stdexcept>

namespace Velun {

RegexMatchValidator::RegexMatchValidator(const std::string& pattern)
    : pattern_(pattern), expression_(pattern, boost::regex::perl) {}

void RegexMatchValidator::validate() {
  boost::smatch results;
  validateMatch(results);
}

// The groups hold iterators into value_, so read them before it changes.
void RegexMatchValidator::validateMatch(boost::smatch& results) {
  bool matched = false;
  try {
    matched = boost::regex_match(value_, results, expression_);
  } catch (const std::runtime_error& e) {
    // The engine gives up on matches too complex to finish.
    throw ValidationException(e.what());
  }
  if (!matched) throw ValidationException("No match to re: " + pattern_);
}

}  // namespace Velun
