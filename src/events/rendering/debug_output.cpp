/*
 * Defines the debug output switch, which is off at start.
 */
#include "events/rendering/debug_output.h"

namespace Velun {

std::atomic<bool> debugOutputEnabled{false};

}  // namespace Velun
