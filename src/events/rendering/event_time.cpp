/*
 * Splits a time point into calendar fields and writes those fields as text. toCivilTime makes the
 * choice between UTC and local time; the append functions read only the CivilTime they are given,
 * so one conversion can serve several texts of the same instant. They add to the end of the
 * caller's string, and the date-and-time texts share appendClock for their clock part.
 */
#include "events/rendering/event_time.h"

#include <charconv>
#include <ctime>

namespace Velun {
namespace {

// Keeps the last two decimal digits, zero-padded: 5 gives "05", 105 gives "05". The value must not
// be negative, since a negative remainder would give characters below '0'.
void appendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + (value / 10) % 10);
  out += static_cast<char>('0' + value % 10);
}

void appendNumber(std::string& out, long long value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Whole seconds since the epoch, rounding toward minus infinity, so that times before 1970
// keep a fraction within 0 to 999999.
long long floorSeconds(timing::TimePoint time, int& microsecond) {
  const auto micros = time.time_since_epoch().count();
  long long seconds = micros / 1000000;
  long long rest = micros % 1000000;
  // Division truncates toward zero, so -1 microsecond first gives second 0 and rest -1; the
  // correction makes it second -1 and rest 999999.
  if (rest < 0) {
    rest += 1000000;
    --seconds;
  }
  microsecond = static_cast<int>(rest);
  return seconds;
}

}  // namespace

CivilTime toCivilTime(timing::TimePoint time, bool utc) {
  CivilTime civil;
  const std::time_t seconds = static_cast<std::time_t>(floorSeconds(time, civil.microsecond));
  std::tm tm{};
  if (utc) {
    gmtime_r(&seconds, &tm);
  } else {
    localtime_r(&seconds, &tm);
    // The offset in force at that very instant, daylight saving included, so two events of one
    // machine may carry different offsets.
    civil.offsetSeconds = tm.tm_gmtoff;
  }
  civil.utc = utc;
  civil.year = tm.tm_year + 1900;
  civil.month = tm.tm_mon + 1;
  civil.day = tm.tm_mday;
  civil.hour = tm.tm_hour;
  civil.minute = tm.tm_min;
  civil.second = tm.tm_sec;
  return civil;
}

void appendDateTime(std::string& out, const CivilTime& time, std::string_view separator) {
  appendNumber(out, time.year);
  out += '-';
  appendTwoDigits(out, time.month);
  out += '-';
  appendTwoDigits(out, time.day);
  out += separator;
  appendClock(out, time);
}

void appendSyslogTimestamp(std::string& out, const CivilTime& time) {
  static constexpr const char* months[] = {"Jan ", "Feb ", "Mar ", "Apr ", "May ", "Jun ",
                                           "Jul ", "Aug ", "Sep ", "Oct ", "Nov ", "Dec "};
  out += months[(time.month - 1) % 12];
  appendTwoDigits(out, time.day);
  out += ' ';
  appendClock(out, time);
}

void appendIsoTimestamp(std::string& out, const CivilTime& time) {
  appendNumber(out, time.year);
  out += '-';
  appendTwoDigits(out, time.month);
  out += '-';
  appendTwoDigits(out, time.day);
  out += 'T';
  appendClock(out, time);
  if (time.microsecond != 0) {
    char digits[6];
    int value = time.microsecond;
    // Filled from the last digit backwards, which keeps leading zeros: 1500 microseconds become
    // "001500".
    for (int i = 5; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
    out += '.';
    out.append(digits, sizeof digits);
  }
  if (time.utc) {
    out += 'Z';
    return;
  }
  // The sign is split off first so that both divisions work on a positive number: -12600 gives
  // '-', then 3 and 210 % 60 = 30, hence "-03:30".
  const long offset = time.offsetSeconds < 0 ? -time.offsetSeconds : time.offsetSeconds;
  out += time.offsetSeconds < 0 ? '-' : '+';
  appendTwoDigits(out, static_cast<int>(offset / 3600));
  out += ':';
  appendTwoDigits(out, static_cast<int>(offset / 60 % 60));
}

void appendDayMonthYear(std::string& out, const CivilTime& time) {
  appendTwoDigits(out, time.day);
  out += '/';
  appendTwoDigits(out, time.month);
  out += '/';
  appendNumber(out, time.year);
}

void appendClock(std::string& out, const CivilTime& time) {
  appendTwoDigits(out, time.hour);
  out += ':';
  appendTwoDigits(out, time.minute);
  out += ':';
  appendTwoDigits(out, time.second);
}

}  // namespace Velun
