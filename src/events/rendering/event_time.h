// The time texts of the event renderings, as pure functions of a UTC time point and the
// choice between UTC and the machine's local time.
#pragma once

#include <string>

#include "base/timing.h"

namespace Velun {

// One time point read on a calendar: UTC, or local time with its offset from UTC.
struct CivilTime {
  int year = 1970;
  int month = 1;   // 1 to 12
  int day = 1;     // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  long offsetSeconds = 0;  // local minus UTC; 0 in UTC
  bool utc = true;
};

CivilTime toCivilTime(timing::TimePoint time, bool utc);

// year "-" month "-" day, separator, hour ":" minute ":" second.
void appendDateTime(std::string& out, const CivilTime& time, std::string_view separator);
// "Jan 05 13:04:05": month abbreviation, space, two-digit day, space, clock.
void appendSyslogTimestamp(std::string& out, const CivilTime& time);
// ISO 8601 extended: "2024-01-05T13:04:05", ".123456" unless the microseconds are 0, then
// "Z" in UTC or the offset ("+01:00", "-05:30") in local time.
void appendIsoTimestamp(std::string& out, const CivilTime& time);
// day "/" month "/" year.
void appendDayMonthYear(std::string& out, const CivilTime& time);
// hour ":" minute ":" second.
void appendClock(std::string& out, const CivilTime& time);

}  // namespace Velun
