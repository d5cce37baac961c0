/*
 * Checks the texts an operator enters for a watch, each class testing value_ in validate() and
 * throwing ValidationException with a readable message when it is refused. The two filter classes
 * differ because a directory filter needs the separators and the drive colon that a file filter
 * must not hold.
 */
#include "filewalk/watch_validators.h"

#include <stdexcept>

#include <boost/regex.hpp>

namespace Velun {

namespace {

const char* const kSimpleFileNameMessage = "Only alphanumeric characters, underscores, hyphens and periods are allowed";
const char* const kFileFilterMessage =
    "The file format you entered is not acceptable. None of <>:\"\\/|= characters are allowed. Also there should "
    "not be two or more consecutive * characters. There can be only a maximum of one % character in format string.";

}  // namespace

SimpleFileNameValidator::SimpleFileNameValidator() : RegexMatchValidator("^[.A-Za-z0-9_-]*$") {}

void SimpleFileNameValidator::validate() {
  boost::smatch results;
  validateMatch(results);
}

// The base class does the matching; its exception is replaced so that the user reads the allowed
// characters and not a message about the pattern.
void SimpleFileNameValidator::validateMatch(boost::smatch& results) {
  try {
    RegexMatchValidator::validateMatch(results);
  } catch (const ValidationException&) {
    throw ValidationException(kSimpleFileNameMessage);
  }
}

DirFilterValidator::DirFilterValidator() : forbidden_("?<>|\"=") {}

void DirFilterValidator::validate() {
  if (value_.find_first_of(forbidden_) != std::string::npos) {
    throw ValidationException("Input cannot contain any of '" + forbidden_ + "'");
  }
}

void FileFilterValidator::validate() {
  static const boost::regex noForbidden(R"(^[^<>:"\\/\|=]*$)", boost::regex::perl);
  static const boost::regex onePercent(R"(^[^\%]*[\%]?[^\%]*$)", boost::regex::perl);
  // This test is negated below, so a match means refusal: "app**.log" matches and is refused,
  // "a*b*.log" does not match.
  static const boost::regex oneStarRun(R"(^[^\*]*[\*]{2,}[^\*]*$)", boost::regex::perl);
  bool valid = false;
  try {
    valid = boost::regex_match(value_, noForbidden) && boost::regex_match(value_, onePercent) &&
            !boost::regex_match(value_, oneStarRun);
  } catch (const std::runtime_error&) {
    // Boost throws a runtime_error when a match grows too complex; converting it leaves callers
    // one exception type to handle.
    throw ValidationException("Unknown exception occurred validating file filter");
  }
  if (!valid) throw ValidationException(kFileFilterMessage);
}

}  // namespace Velun
