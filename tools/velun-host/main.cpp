// velun-host: inspects and feeds the simulated Windows host under $VELUN_HOST_ROOT (default
// ~/.local/state/velun/host), also while the agent runs on it.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "command.h"
#include "win/sim/host/host_control.h"
#include "win/sim/host/host_root.h"

namespace {

using namespace Velun::HostTool;

void printOverview(std::ostream& out) {
  out << "Usage: velun-host <group> <command> [arguments]\n"
         "       velun-host <group> --help\n"
         "Inspects and feeds the simulated Windows host under $VELUN_HOST_ROOT\n"
         "(default ~/.local/state/velun/host). Exit codes: 0 done, 1 refused by the host, 2 usage.\n\n"
         "Groups:\n";
  for (const CommandGroup* group : commandGroups()) out << "  " << group->name << "\t" << group->summary << "\n";
}

const CommandGroup* findGroup(const std::string& name) {
  for (const CommandGroup* group : commandGroups()) {
    if (group->name == name) return group;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    printOverview(args.empty() ? std::cerr : std::cout);
    return args.empty() ? kExitUsage : kExitOk;
  }
  const CommandGroup* group = findGroup(args[0]);
  if (group == nullptr) {
    std::cerr << "velun-host: unknown group '" << args[0] << "'\n\n";
    printOverview(std::cerr);
    return kExitUsage;
  }
  const std::span<const std::string> rest(args.begin() + 1, args.end());
  if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h")) {
    std::cout << group->usage;
    return kExitOk;
  }
  // The tool is the host's administrator: keys read-only to the agent are writable to it, and
  // the faults meant for the agent leave it alone.
  win::sim::setHostControl(true);
  try {
    return group->run(rest, std::cout, std::cerr);
  } catch (const UsageError& e) {
    std::cerr << "velun-host " << group->name << ": " << e.what() << "\n\n" << group->usage;
    return kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "velun-host " << group->name << ": " << e.what() << "\n";
    return kExitFailed;
  }
}
