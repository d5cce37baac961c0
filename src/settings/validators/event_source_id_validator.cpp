/*
 * Checks the two event source identifier settings. The type must parse as a number from 0 to 2;
 * the text is tested for length first and then for characters outside a permitted set. Refusals of
 * the text are logged before they are thrown, those of the type are only thrown.
 */
#include "settings/validators/event_source_id_validator.h"

#include <boost/regex.hpp>
#include <stdexcept>

#include "base/logging.h"
#include "settings/validators/number_validator.h"

namespace Velun {

namespace {

[[noreturn]] void logAndReject(const std::string& logged, const std::string& thrown) {
  VELUN_LOG("---", error) << logged;
  throw ValidationException(thrown);
}

}  // namespace

void EventSourceIdTypeValidator::validate() {
  const auto type = parseUnsigned32(value_);
  if (!type) throw ValidationException("Event Source ID Type is not a number");
  // parseUnsigned32 wraps negatives, so "-1" arrives as 4294967295 and is refused here.
  if (*type > 2) throw ValidationException("Invalid Event Source ID Type");
}

void EventSourceIdTextValidator::validate() {
  if (value_.size() > 128) {
    logAndReject("EventSourceIdTextValidator: Text is too long (more than 128 characters): " + value_,
                "Event Source Id Text is too long (more than 128 characters): " + value_);
  }
  bool invalid = false;
  try {
    // The "-" right after "^" stands for itself and forms no range. A space is outside the set; an
    // empty text has nothing to match and passes.
    const boost::regex forbidden("[^-a-zA-Z0-9,:&_~!@%/.*?+()^$]", boost::regex::basic | boost::regex::no_except);
    invalid = boost::regex_search(value_, forbidden);
  } catch (const boost::regex_error& e) {
    const std::string text = "EventSourceIdTextValidator: regex_error : " + value_ + " : " + e.what();
    logAndReject(text, text);
  } catch (const std::runtime_error& e) {
    const std::string text = "EventSourceIdTextValidator: runtime_error : " + value_ + " : " + e.what();
    logAndReject(text, text);
  }
  if (invalid) {
    logAndReject("EventSourceIdTextValidator: Invalid character in Event Source Id text: " + value_,
                "Invalid character in Event Source Id text: " + value_);
  }
}

}  // namespace Velun
