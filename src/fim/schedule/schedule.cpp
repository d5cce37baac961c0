/*
 * Bridges the wall-clock cron search and UTC: an instant becomes a local reading, the cron engine
 * finds the next match, and that match is converted back to an instant. The fixed schedules feed
 * the same engine a constant expression and override str() to give their keyword. makeSchedule
 * picks the class from the text and scheduleToString picks the form from the class, so the two
 * must change together.
 */
#include "fim/schedule/schedule.h"

#include <vector>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "fim/schedule/local_zone.h"

namespace Velun {

basic_schedule::~basic_schedule() = default;

basic_cron_schedule::basic_cron_schedule() = default;

basic_cron_schedule::basic_cron_schedule(const std::string& expression) { basic_cron_schedule::parse(expression); }

std::string basic_cron_schedule::str() const { return cron::format::str(); }

void basic_cron_schedule::parse(const std::string& text) {
  try {
    cron::format::parse(text);
  } catch (const std::out_of_range& error) {
    throw schedule_error(error.what());
  } catch (const boost::bad_lexical_cast& error) {
    throw schedule_error(error.what());
  }
}

timing::TimePoint basic_cron_schedule::next() const { return nextAfter(timing::scheduleNow()); }

timing::TimePoint basic_cron_schedule::nextAfter(timing::TimePoint now) const {
  cron::LocalTime candidate = cron::format::next(toLocalTime(now));
  // In the hour repeated when the clocks go back, the wall-clock times just after now belong to
  // the first pass, which lies in the past: the search goes on until a time ahead of now.
  timing::TimePoint run = fromLocalTime(candidate);
  // Example: clocks go back from 03:00 to 02:00, the expression is "30 * * * *" and now is 02:10
  // in the second pass. The candidate 02:30 converts to its first pass, 40 minutes ago, so the
  // loop moves on to 03:30.
  while (run <= now) {
    candidate = cron::format::next(candidate);
    run = fromLocalTime(candidate);
  }
  return run;
}

midnight_schedule::midnight_schedule() : basic_cron_schedule("0 0 * * *") {}

std::string midnight_schedule::str() const { return FIM::SCHEDULE_MIDNIGHT; }

}  // namespace Velun

namespace FIM {

midnight_schedule::midnight_schedule() : basic_cron_schedule("0 0 * * *") {}

std::string midnight_schedule::str() const { return SCHEDULE_MIDNIGHT; }

hourly_schedule::hourly_schedule() : basic_cron_schedule("0 * * * *") {}

std::string hourly_schedule::str() const { return SCHEDULE_HOURLY; }

custom_schedule::custom_schedule(const std::string& expression) : basic_cron_schedule(expression) {}

std::shared_ptr<Velun::basic_schedule> makeSchedule(const std::string& text) {
  if (text == SCHEDULE_HOURLY) return std::make_shared<hourly_schedule>();
  if (text == SCHEDULE_MIDNIGHT) return std::make_shared<midnight_schedule>();
  if (text.find("CRON") == std::string::npos) return std::make_shared<custom_schedule>(text);
  // "CRON(0 3 * * *)" splits into "CRON", "0 3 * * *" and an empty piece; without the ")" there
  // are just the first two. A lone "CRON" gives one piece and is rejected below.
  std::vector<std::string> pieces(1);
  for (const char c : text) {
    if (c == '(' || c == ')') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  if (pieces.size() < 2 || pieces[0] != "CRON") throw Velun::schedule_error("invalid CRON schedule format");
  return std::make_shared<custom_schedule>(pieces[1]);
}

std::string scheduleToString(const std::shared_ptr<Velun::basic_schedule>& schedule) {
  if (schedule == nullptr) return {};
  // The class decides, not the expression: a custom "0 0 * * *" is stored as "CRON(0 0 * * *)",
  // never as "@midnight".
  if (dynamic_cast<const custom_schedule*>(schedule.get()) != nullptr) return "CRON(" + schedule->str() + ")";
  return schedule->str();
}

}  // namespace FIM
