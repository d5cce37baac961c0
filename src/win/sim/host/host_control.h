// Whether this process is the host's own control tool (velun-host) rather than a program running
// on the host. The tool acts as the host's administrator: keys that are read-only to the agent are
// writable to it, and the faults injected for the agent leave its calls alone.
#pragma once

namespace win::sim {

void setHostControl(bool on) noexcept;
bool isHostControl() noexcept;

}  // namespace win::sim
