// The process-wide console flag: set while the agent runs in a console window and while a timed
// debug log runs; the event-log readers add diagnostic lines while it is set.
#pragma once

namespace Velun {

bool isConsoleMode();
void setConsoleMode(bool on);

}  // namespace Velun
