// velun-host account: the host's local users and groups, their memberships and privileges.
#include <ostream>

#include "command.h"
#include "win/sim/accounts/accounts.h"

namespace Velun::HostTool::AccountCommands {

namespace {

// Looks up and changes the simulated host's accounts through win::sim and prints the results as
// tab-separated lines. The registration at the end offers run to the tool; run chooses a branch by
// the first argument, and expect checks the argument count there before the other arguments are
// read. Nothing is kept here between calls: the accounts, memberships and privileges live behind
// the win::sim functions. Wrong usage leaves run as a UsageError.
constexpr std::string_view kUsage =
    "Usage: velun-host account <command> [arguments]\n"
    "ACCOUNT and GROUP are names (Administrator, BUILTIN\\Users, Everyone, a Linux user) or SIDs.\n"
    "  list                       the built-in local groups and the machine's own accounts:\n"
    "                             SID, domain\\name, type (User, Group, Alias), comment\n"
    "  show ACCOUNT               SID, type, then the groups and the privileges a program\n"
    "                             running as the account holds\n"
    "  add-user NAME [COMMENT]    a local user; prints its SID\n"
    "  add-group NAME [COMMENT]   a local group; prints its SID\n"
    "  remove NAME                a user or group added before\n"
    "  add-member GROUP ACCOUNT   put an account (or a group) into a local group\n"
    "  remove-member GROUP ACCOUNT\n"
    "  members GROUP              the SIDs of its direct members\n"
    "  grant ACCOUNT PRIVILEGE    let the account hold a privilege (SeSecurityPrivilege, ...)\n"
    "  revoke ACCOUNT PRIVILEGE\n"
    "Programs run as the account that host fact ProcessAccount names (velun-host host set).\n";

const char* typeName(win::SID_NAME_USE use) {
  switch (use) {
    case win::SidTypeUser:
      return "User";
    case win::SidTypeGroup:
      return "Group";
    case win::SidTypeAlias:
      return "Alias";
    case win::SidTypeWellKnownGroup:
      return "WellKnownGroup";
    case win::SidTypeDomain:
      return "Domain";
    default:
      return "Unknown";
  }
}

// An account without a domain is printed as its bare name, without a leading backslash; domain
// BUILTIN and name Users give BUILTIN\Users.
std::string qualified(const win::sim::AccountRecord& account) {
  return account.domain.empty() ? account.name : account.domain + "\\" + account.name;
}

int show(const std::string& name, std::ostream& out) {
  // The text is turned into a SID once, and the record, group and privilege lookups below all use
  // that SID.
  const std::string sid = win::sim::accountSidOf(name);
  const auto account = win::sim::lookupAccount(sid);
  out << "SID\t" << sid << "\n";
  // A SID without a record loses its Name and Type lines, but its groups and privileges are still
  // listed.
  if (account) out << "Name\t" << qualified(*account) << "\nType\t" << typeName(account->use) << "\n";
  for (const std::string& group : win::sim::tokenGroups(sid)) {
    const auto record = win::sim::lookupAccount(group);
    // The question mark keeps three columns on the line when a group SID has no record.
    out << "Group\t" << group << "\t" << (record ? qualified(*record) : "?") << "\n";
  }
  for (const std::string& privilege : win::sim::heldPrivileges(sid)) out << "Privilege\t" << privilege << "\n";
  return kExitOk;
}

void expect(std::span<const std::string> args, std::size_t minimum, std::size_t maximum) {
  // args still holds the command word at index 0, so one is subtracted. For "add-user bob" the
  // size is 2, which counts as 1 argument and fits the range 1 to 2. args must not be empty,
  // because the unsigned subtraction would wrap; run makes sure of that first.
  if (args.size() - 1 < minimum || args.size() - 1 > maximum)
    throw UsageError("wrong number of arguments for '" + args[0] + "'");
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream&) {
  if (args.empty()) throw UsageError("a command is missing");
  const std::string& command = args[0];
  if (command == "list") {
    expect(args, 0, 0);
    for (const win::sim::LocalAccount& a : win::sim::localAccounts())
      out << a.sid << "\t" << a.domain << "\\" << a.name << "\t" << typeName(a.use) << "\t" << a.comment << "\n";
  } else if (command == "show") {
    expect(args, 1, 1);
    return show(args[1], out);
  } else if (command == "add-user" || command == "add-group") {
    expect(args, 1, 2);
    // Local groups are stored with the alias type, which is why list shows them as Alias and not
    // as Group. A missing comment is passed as an empty string.
    out << win::sim::addLocalAccount(args[1], command == "add-user" ? win::SidTypeUser : win::SidTypeAlias,
                                     args.size() > 2 ? args[2] : std::string())
        << "\n";
  } else if (command == "remove") {
    expect(args, 1, 1);
    win::sim::removeLocalAccount(args[1]);
  } else if (command == "add-member" || command == "remove-member") {
    expect(args, 2, 2);
    if (command == "add-member") {
      win::sim::addGroupMember(args[1], args[2]);
    } else {
      win::sim::removeGroupMember(args[1], args[2]);
    }
  } else if (command == "members") {
    expect(args, 1, 1);
    for (const std::string& member : win::sim::groupMembers(args[1])) out << member << "\n";
  } else if (command == "grant" || command == "revoke") {
    expect(args, 2, 2);
    if (command == "grant") {
      win::sim::grantPrivilege(args[1], args[2]);
    } else {
      win::sim::revokePrivilege(args[1], args[2]);
    }
  } else {
    throw UsageError("unknown command '" + command + "'");
  }
  return kExitOk;
}

// Defined before kRegistration because objects in one source file are initialised in the order of
// their definitions, and the registration takes this one.
const CommandGroup kGroup{"account", "local users and groups, memberships and privileges", kUsage, &run};
const Registration kRegistration(kGroup);

}  // namespace

}  // namespace Velun::HostTool::AccountCommands
