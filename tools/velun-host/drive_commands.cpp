// velun-host drive: the host's drives and the directories behind them.
#include <ostream>

#include "command.h"
#include "win/sim/host/host_root.h"

namespace Velun::HostTool::DriveCommands {

namespace {

constexpr std::string_view kUsage =
    "Usage: velun-host drive map\n"
    "  map    each drive letter and the directory behind it, separated by a tab\n";

// The size is tested first, so args[0] is read only when it exists. The message makes the same
// distinction, because an empty command line has no word to quote.
int run(std::span<const std::string> args, std::ostream& out, std::ostream&) {
  if (args.size() != 1 || args[0] != "map")
    throw UsageError(args.empty() ? "a command is missing" : "unknown command '" + args[0] + "'");
  for (const win::sim::DriveMapping& drive : win::sim::driveMap())
    out << drive.letter << ":\t" << drive.root.string() << "\n";
  return kExitOk;
}

const CommandGroup kGroup{"drive", "map: the host's drives and the directories behind them", kUsage, &run};
// Constructing this object is what makes the group known to commandGroups; nothing else in this
// file refers to it.
const Registration kRegistration(kGroup);

}  // namespace

}  // namespace Velun::HostTool::DriveCommands
