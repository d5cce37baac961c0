/*
 * Holds one process-wide flag, false until set; relaxed order suffices because it publishes no
 * other data.
 */
#include "win/sim/host/host_control.h"

#include <atomic>

namespace win::sim {

namespace {
std::atomic<bool> hostControl{false};
}

void setHostControl(bool on) noexcept { hostControl.store(on, std::memory_order_relaxed); }

bool isHostControl() noexcept { return hostControl.load(std::memory_order_relaxed); }

}  // namespace win::sim
