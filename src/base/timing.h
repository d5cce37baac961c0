// The one place that production delays and "now" come from, so that tests can shorten every
// timer, back-off and poll of the agent by one factor and read a clock of their own.
#pragma once

#include <chrono>
#include <functional>

namespace Velun::timing {

using Clock = std::chrono::system_clock;
// UTC with microsecond resolution: the agent's time stamps and wall-clock readings.
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

// The factor every production delay is multiplied by; 1 in production. Tests set it below 1.
void setScale(double factor);
double scale();

// A production delay as the timers must wait it now (never below one microsecond when the
// delay itself is positive, so a scaled delay still orders its timers like the real one).
std::chrono::microseconds scaled(std::chrono::microseconds productionDelay);

// The current UTC time: the system clock unless a test installed a source of its own.
TimePoint now();
// Installs a source for now(); an empty function restores the system clock.
void setNowSource(std::function<TimePoint()> source);

// The clock that schedules (the times of day a cron expression names) are read on: now() itself,
// unless a whole program runs shortened and its schedules with it (setScaledSchedules(true)):
// then it runs 1/scale() times as fast as now() from that moment, so a schedule's minute passes
// in a scaled minute, as every other production duration does. Off again with false.
void setScaledSchedules(bool scaled);
TimePoint scheduleNow();
// How long to wait on now() for a time that lies `untilDue` ahead on the schedule clock.
std::chrono::microseconds scheduleWait(std::chrono::microseconds untilDue);

}  // namespace Velun::timing
