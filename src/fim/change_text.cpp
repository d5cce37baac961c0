/*
 * Builds the text pieces of integrity change events by appending to a string the caller owns. Both
 * time forms go through changeClockOf(), which splits seconds since 1970 into calendar fields; the
 * display form shifts the seconds by the local offset first. The CEF and LEEF functions start
 * directly with the source, so the caller must already have written the header up to and including
 * the delimiter before it.
 */
#include "fim/change_text.h"

#include <chrono>
#include <cstdio>

#include "events/rendering/event_text.h"
#include "events/rendering/shown_name.h"
#include "fim/schedule/local_zone.h"

namespace FIM {

namespace {

struct ChangeClock {
  int year;
  unsigned month;
  unsigned day;
  long hour;
  long minute;
  long second;
};

ChangeClock changeClockOf(std::int64_t seconds) {
  const std::chrono::sys_seconds time{std::chrono::seconds{seconds}};
  // floor rounds toward the past, which keeps times before 1970 right: -1 falls on day -1 and
  // reads 1969-12-31 23:59:59, with no negative clock part.
  const auto days = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss clock{time - days};
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
          static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
          static_cast<long>(clock.seconds().count())};
}

}  // namespace

void appendIsoTime(std::string& out, std::int64_t seconds) {
  const ChangeClock c = changeClockOf(seconds);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  out += text;
}

void appendDisplayTime(std::string& out, std::int64_t seconds) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The shifted seconds are read as if they were UTC: with an offset of 7200, time 0 shows as
  // 1970-Jan-01 02:00:00.
  const ChangeClock c = changeClockOf(seconds + Velun::localOffsetAt(seconds));
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%s-%02u %02ld:%02ld:%02ld", c.year, months[(c.month - 1) % 12], c.day, c.hour,
                c.minute, c.second);
  out += text;
}

void appendChangeCef(std::string& out, std::string_view source, std::string_view action, std::uint32_t criticality,
                     std::string_view objectName, std::string_view host, const std::string& fields) {
  // The flag is true for header fields, where a bare "|" would end the field, and false for the
  // extension values after them.
  Velun::appendCefEscaped(out, source, true);
  out += '|';
  Velun::appendCefEscaped(out, action, true);
  out += '|';
  Velun::appendDecimal(out, criticality);
  out += "|filePath=";
  std::string scratch;
  Velun::appendCefEscaped(out, Velun::lineName(objectName, scratch), false);
  out += " dvchost=";
  Velun::appendCefEscaped(out, host, false);
  out += " msg=";
  Velun::appendCefEscaped(out, fields, false);
}

// The host comes before the object name here, the reverse of appendChangeCef(); both are string
// views, so swapped arguments still compile.
void appendChangeLeef(std::string& out, std::string_view source, std::uint32_t criticality, std::string_view host,
                      std::string_view objectName, const std::string& fields) {
  Velun::appendLeefHeaderEscaped(out, source);
  out += '|';
  Velun::appendLeefAttribute(out, "URL", source);
  out += "sev=";
  Velun::appendDecimal(out, criticality);
  out += '\t';
  Velun::appendLeefAttribute(out, "resource", host);
  std::string scratch;
  Velun::appendLeefAttribute(out, "filePath", Velun::lineName(objectName, scratch));
  out += "msg=";
  // The last attribute: its fields keep their tabs, which the field escape kept out of the names.
  out += fields;
}

}  // namespace FIM
