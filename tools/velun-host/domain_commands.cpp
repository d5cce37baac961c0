// velun-host domain: the domain the host belongs to, its controllers, the last logons they keep
// and the users and groups of its directory.
#include <cstdint>
#include <ostream>
#include <string>

#include "command.h"
#include "win/sim/accounts/accounts.h"
#include "win/sim/accounts/domain.h"

namespace Velun::HostTool::DomainCommands {

namespace {

constexpr std::string_view kUsage =
    "Usage: velun-host domain <command> [arguments]\n"
    "The domain's accounts are the host's own (velun-host account); every controller answers for them.\n"
    "  show                          the domain, its controllers, logons, directory users and groups\n"
    "  set FLAT DNS                  join the domain (CORP corp.example.test)\n"
    "  leave                         back to the workgroup: forget the domain and all it holds\n"
    "  controller DNSHOST            add a controller (dc1.corp.example.test); the first is the\n"
    "                                primary controller\n"
    "  logon CONTROLLER ACCOUNT SECONDS\n"
    "                                the last logon (seconds since 1970) the controller keeps\n"
    "  directory on|off              whether the domain's directory answers (on when joined)\n"
    "  mixed 0|1|unset               the domain object's ntMixedDomain (0 when joined)\n"
    "  user SAM RELATIVE FILETIME [GROUP...]\n"
    "                                a directory user: relative name (CN=...), lastLogonTimestamp\n"
    "                                (100 ns since 1601, 0: not set), its token groups (names or SIDs)\n"
    "  group SAM [DESCRIPTION]       a directory group\n";

// args[0] is the command word itself, so "set FLAT DNS" has size 3 and counts as 2 arguments. args
// must not be empty, or the unsigned subtraction would wrap around; run checks that first.
void expect(std::span<const std::string> args, std::size_t minimum, std::size_t maximum) {
  if (args.size() - 1 < minimum || args.size() - 1 > maximum)
    throw UsageError("wrong number of arguments for '" + args[0] + "'");
}

// Prints one tab-separated line per item, with its kind in the first column. A host without a
// domain is a valid state, so it prints a single line and still returns kExitOk.
int show(std::ostream& out) {
  const auto domain = win::sim::domainInfo();
  if (!domain) {
    out << "Workgroup\n";
    return kExitOk;
  }
  // A negative mixedDomain stands for an absent attribute; it is the value that "mixed unset"
  // stores.
  out << "Flat\t" << domain->flatName << "\nDns\t" << domain->dnsName << "\nDirectory\t"
      << (domain->directory ? "on" : "off") << "\nntMixedDomain\t"
      << (domain->mixedDomain < 0 ? std::string("unset") : std::to_string(domain->mixedDomain)) << "\n";
  for (const std::string& controller : win::sim::domainControllers()) out << "Controller\t" << controller << "\n";
  for (const win::sim::DirectoryUser& user : win::sim::directoryUsers()) {
    out << "User\t" << user.samAccountName << "\t" << user.relativeName << "\t" << user.lastLogonTimestamp;
    for (const std::string& group : user.tokenGroups) out << "\t" << group;
    out << "\n";
  }
  for (const win::sim::DirectoryGroup& group : win::sim::directoryGroups())
    out << "Group\t" << group.samAccountName << "\t" << group.description << "\n";
  return kExitOk;
}

// Each branch checks its argument count before indexing args and before changing the simulated
// host, so a wrong command line leaves the domain as it was. Commands that change something print
// nothing and share the return at the end.
int run(std::span<const std::string> args, std::ostream& out, std::ostream&) {
  if (args.empty()) throw UsageError("a command is missing");
  const std::string& command = args[0];
  if (command == "show") {
    expect(args, 0, 0);
    return show(out);
  } else if (command == "set") {
    expect(args, 2, 2);
    win::sim::setDomain(args[1], args[2]);
  } else if (command == "leave") {
    expect(args, 0, 0);
    win::sim::clearDomain();
  } else if (command == "controller") {
    expect(args, 1, 1);
    win::sim::addDomainController(args[1]);
  } else if (command == "logon") {
    expect(args, 3, 3);
    // The limit keeps the value within the 32 bits it is cast to, so larger numbers are refused
    // instead of being cut off.
    win::sim::setDomainLastLogon(args[1], args[2],
                                 static_cast<std::uint32_t>(parseNumber(args[3], 0xFFFFFFFF, "SECONDS")));
  } else if (command == "directory") {
    expect(args, 1, 1);
    if (args[1] != "on" && args[1] != "off") throw UsageError("directory takes on or off");
    win::sim::setDomainDirectory(args[1] == "on");
  } else if (command == "mixed") {
    expect(args, 1, 1);
    if (args[1] != "0" && args[1] != "1" && args[1] != "unset") throw UsageError("mixed takes 0, 1 or unset");
    // The comparison yields a bool that the conditional operator converts to int: "unset" gives
    // -1, "0" gives 0 and "1" gives 1. The check above has already ruled out other words.
    win::sim::setDomainMixed(args[1] == "unset" ? -1 : args[1] == "1");
  } else if (command == "user") {
    // The list of groups has no upper limit, so expect does not fit here. The 4 counts the command
    // word and the three required arguments.
    if (args.size() < 4) throw UsageError("wrong number of arguments for 'user'");
    win::sim::DirectoryUser user{args[1], args[2], parseNumber(args[3], UINT64_MAX, "FILETIME"), {}};
    // Each group goes through accountSidOf before it is stored, so show prints the converted form
    // and not the text that was typed.
    for (std::size_t i = 4; i < args.size(); ++i) user.tokenGroups.push_back(win::sim::accountSidOf(args[i]));
    win::sim::addDirectoryUser(user);
  } else if (command == "group") {
    expect(args, 1, 2);
    // Without a second argument the description is stored as an empty string, and show then ends
    // the line with an empty column.
    win::sim::addDirectoryGroup({args[1], args.size() > 2 ? args[2] : std::string()});
  } else {
    throw UsageError("unknown command '" + command + "'");
  }
  return kExitOk;
}

const CommandGroup kGroup{"domain", "the host's domain, its controllers and its directory", kUsage, &run};
// Registration keeps a pointer to kGroup, which is why the group is a namespace-scope constant and
// not a temporary.
const Registration kRegistration(kGroup);

}  // namespace

}  // namespace Velun::HostTool::DomainCommands
