/*
 * Tries the typed text on a throwaway cron::format, so an expression passes when that parser takes
 * it; the two keywords return early because the parser reads five-field text only.
 */
#include "fim/schedule/schedule_validator.h"

#include <stdexcept>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "fim/schedule/cron_format.h"
#include "fim/schedule/schedule.h"
#include "platform/common/validation_exception.h"

namespace FIM {

ScheduleValidator::ScheduleValidator(const std::string& value) : Velun::Validatable(value) {}

void ScheduleValidator::validate() {
  const std::string text = getValue();
  if (text == SCHEDULE_HOURLY || text == SCHEDULE_MIDNIGHT) return;
  try {
    Velun::cron::format().parse(text);
  } catch (const std::out_of_range& error) {
    // The parser's own message is kept: a step of 0 reads "Invalid CRON format (Step out of
    // range): " and the text.
    throw Velun::ValidationException("Invalid CRON format (" + std::string(error.what()) + "): " + text);
  } catch (const boost::bad_lexical_cast&) {
    throw Velun::ValidationException("Invalid CRON format (Not A Number Error): " + text);
  }
}

}  // namespace FIM
