/*
 * Compiles the value as a boost::regex only to see whether that throws, and discards the result; a
 * failure becomes a ValidationException.
 */
#include "settings/validators/regex_validator.h"

#include <boost/regex.hpp>

#include "platform/common/wildcard.h"

namespace Velun {

void RegexValidator::validate() {
  try {
    const boost::regex expression(value_, boost::regex::perl);
  } catch (const boost::regex_error& e) {
    throw ValidationException(std::string(e.what()) + " : Do you mean this " + wildcardToRegex(value_, false) +
                              "in Regular Expression?");
  }
}

}  // namespace Velun
