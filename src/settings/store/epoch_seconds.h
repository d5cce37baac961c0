// Times as the settings and the console pages write them: whole seconds since the Unix epoch.
#pragma once

#include <cstdint>

#include "base/timing.h"

namespace Velun {

// Whole seconds from 1970-01-01 00:00 UTC to the time point, rounded down: a time half a second
// before the epoch lies in second -1, so a time and its second always sort alike.
std::int64_t toEpochSeconds(timing::TimePoint time);

}  // namespace Velun
