/*
 * Converts time points to whole epoch seconds.
 */
#include "settings/store/epoch_seconds.h"

#include <chrono>

namespace Velun {

std::int64_t toEpochSeconds(timing::TimePoint time) {
  // A duration_cast would truncate -0.5 s to 0 instead of -1.
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

}  // namespace Velun
