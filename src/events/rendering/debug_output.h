// The process-wide debug output switch: set by the "-d" switch and while a timed debug log
// runs; the JSON-bodied renderings then also log every line they produce.
#pragma once

#include <atomic>

namespace Velun {

extern std::atomic<bool> debugOutputEnabled;

}  // namespace Velun
