// Conversions between UTC time points and the wall clock of the process's time zone, each made
// with the zone rules in force at the instant concerned (never with today's offset applied to
// another day).
#pragma once

#include <cstdint>

#include "fim/schedule/cron_format.h"
#include "base/timing.h"

namespace Velun {

// Local time minus UTC, in seconds, at the instant (seconds since 1970 UTC).
std::int64_t localOffsetAt(std::int64_t unixSeconds);

// The wall-clock reading of the instant.
cron::LocalTime toLocalTime(timing::TimePoint time);

// The instant of a wall-clock reading. A reading that occurs twice (the hour repeated when the
// clocks go back) is its first occurrence; a reading that does not occur (the hour skipped when
// they go forward) is taken with the offset in force before the change, so it lands as far past
// the change as it lies inside the gap.
timing::TimePoint fromLocalTime(cron::LocalTime local);

}  // namespace Velun
