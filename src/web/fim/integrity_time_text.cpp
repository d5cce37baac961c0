/*
 * Formats scan times for display, as a local date and time or as a signed duration. Both functions
 * work in whole microseconds and share one helper for the fraction, which is left out when it is
 * zero.
 */
#include "web/fim/integrity_time_text.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace FIM {

namespace {

constexpr const char* SCAN_MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Takes 0 to 999999 and pads to six digits: 1500 gives ".001500".
std::string scanFraction(std::int64_t micros) {
  if (micros == 0) return {};
  char text[16];
  std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(micros));
  return text;
}

}  // namespace

std::string localTimeText(Velun::timing::TimePoint time) {
  using namespace std::chrono;
  // The offset is the one in force now, not the one at the given time: with local time now an hour
  // ahead of UTC, 01:30 UTC is shown as 02:30 whatever its date.
  const std::time_t current = system_clock::to_time_t(Velun::timing::now());
  std::tm local{};
  localtime_r(&current, &local);
  const auto shifted = time + seconds(local.tm_gmtoff);
  // floor rounds towards the past, so the time of day left over is not negative even before 1970.
  const auto day = floor<days>(shifted);
  const year_month_day date{sys_days(day.time_since_epoch())};
  const hh_mm_ss<microseconds> clock{duration_cast<microseconds>(shifted - day)};
  char text[48];
  std::snprintf(text, sizeof text, "%d-%s-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                SCAN_MONTHS[static_cast<unsigned>(date.month()) - 1], static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text + scanFraction(clock.subseconds().count());
}

// The sign is taken off first so that the divisions work on a positive number. Minus 1.5 seconds
// gives "-00:00:01.500000", and hours run on past a day: 90000 seconds give "25:00:00".
std::string durationText(std::chrono::microseconds duration) {
  const bool negative = duration.count() < 0;
  const std::int64_t micros = negative ? -duration.count() : duration.count();
  const std::int64_t seconds = micros / 1000000;
  char text[48];
  std::snprintf(text, sizeof text, "%s%02lld:%02lld:%02lld", negative ? "-" : "", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text + scanFraction(micros % 1000000);
}

}  // namespace FIM
