/*
 * Holds one atomic flag that threads read and set without a lock.
 */
#include "service/console_mode.h"

#include <atomic>

namespace Velun {

namespace {
std::atomic<bool> consoleMode{false};
}  // namespace

// Relaxed order: seeing the flag set guarantees nothing about other memory writes.
bool isConsoleMode() { return consoleMode.load(std::memory_order_relaxed); }

void setConsoleMode(bool on) { consoleMode.store(on, std::memory_order_relaxed); }

}  // namespace Velun
