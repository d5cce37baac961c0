#include "fim/schedule/local_zone.h"

#include <time.h>

namespace Velun {

namespace {

constexpr std::int64_t kZoneSecondsPerDay = 86400;

std::int64_t zoneFloorDivide(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

}  // namespace

std::int64_t localOffsetAt(std::int64_t unixSeconds) {
  const time_t instant = static_cast<time_t>(unixSeconds);
  struct tm parts {};
  if (localtime_r(&instant, &parts) == nullptr) return 0;
  return parts.tm_gmtoff;
}

cron::LocalTime toLocalTime(timing::TimePoint time) {
  const std::int64_t micros = time.time_since_epoch().count();
  const std::int64_t seconds = zoneFloorDivide(micros, 1000000);
  return cron::LocalTime{std::chrono::microseconds{micros + localOffsetAt(seconds) * 1000000}};
}

timing::TimePoint fromLocalTime(cron::LocalTime local) {
  const std::int64_t micros = local.time_since_epoch().count();
  const std::int64_t wall = zoneFloorDivide(micros, 1000000);
  const std::int64_t fraction = micros - wall * 1000000;
  // A zone changes its offset at most once within two days: the offsets a day either side are
  // the ones that can apply.
  const std::int64_t before = localOffsetAt(wall - kZoneSecondsPerDay);
  const std::int64_t after = localOffsetAt(wall + kZoneSecondsPerDay);
  std::int64_t seconds = wall - before;
  if (before != after && localOffsetAt(seconds) != before) {
    const std::int64_t later = wall - after;
    // Valid with the later offset: after the change. Valid with neither: inside the gap.
    if (localOffsetAt(later) == after) seconds = later;
  }
  return timing::TimePoint{std::chrono::microseconds{seconds * 1000000 + fraction}};
}

}  // namespace Velun
