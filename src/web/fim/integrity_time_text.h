// The scan times of the integrity pages: a UTC time shown in the machine's local time as
// "2026-Dec-14 02:30:00" and a duration as "01:02:03", each followed by ".ffffff" when it has
// microseconds.
#pragma once

#include <chrono>
#include <string>

#include "base/timing.h"

namespace FIM {

// The time moved by the present difference between local time and UTC.
std::string localTimeText(Velun::timing::TimePoint time);
std::string durationText(std::chrono::microseconds duration);

}  // namespace FIM
