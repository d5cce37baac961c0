// velun-host fault: make chosen calls of programs on the host fail with chosen error codes.
#include <ostream>

#include "command.h"
#include "win/sim/host/faults.h"
#include "win/sim/registry/registry_sim.h"

namespace Velun::HostTool::FaultCommands {

namespace {

// Turns one command line into a change to, or a listing of, the simulator's set of faults. The
// file keeps no faults itself: run picks the command by its first word, and add, list and clear
// each work on the set through the win::sim calls. add builds a whole Fault from its options
// before handing it over, so a bad option leaves the set as it was. Wrong usage is thrown as
// UsageError, which main answers with the usage text and exit code 2, while an id that is not
// found is reported here and gives kExitFailed.
constexpr std::string_view kUsage =
    "Usage: velun-host fault <command> [arguments]\n"
    "  add CALL [--key KEY | --path PATH] --error CODE [--count N] [--skip N]\n"
    "         make calls of CALL (such as RegQueryValueExW; a narrow call counts as its wide\n"
    "         sister) fail with CODE (a number or a name such as ERROR_ACCESS_DENIED); prints the\n"
    "         fault's id. --key limits it to one registry key (HKLM\\SOFTWARE\\...; a trailing *\n"
    "         takes every key below as well), --path to one path as the call names it.\n"
    "         --skip lets N matching calls pass first (1 fails the 2nd call); --count fails N\n"
    "         calls (default 1), 0 fails every call until cleared. CreateFileW.facts fails only\n"
    "         the opens that ask for no data (a file's attributes and identity alone).\n"
    "  list   the faults set: id, call, target, error, failures left, calls still let through\n"
    "  clear [ID]  remove one fault, or all\n";

// A registry target in the form the registry names its keys, so that HKLM and
// HKEY_LOCAL_MACHINE, or HKCU and HKEY_USERS\.DEFAULT, name the same key.
std::string registryTarget(const std::string& text) {
  // The star is a mark and not part of the key's name, so it comes off before parsing and goes
  // back on after the canonical name. It is put back as "\*" even when the text had no backslash
  // before it: the key HKLM\A* ends as the canonical name of HKLM\A followed by \*.
  std::string key = text;
  const bool below = key.ends_with("*");
  if (below) key.pop_back();
  const auto path = win::sim::parseRegistryPath(key);
  if (!path) throw UsageError("not a registry key path: '" + text + "'");
  std::string target = win::sim::canonicalRegistryPath(*path);
  if (below) target += "\\*";
  return target;
}

int add(std::span<const std::string> args, std::ostream& out) {
  if (args.empty() || args[0].starts_with("-")) throw UsageError("add needs the call's name");
  win::sim::Fault fault;
  fault.operation = args[0];
  bool haveError = false;
  // Options come in pairs, so i stands on an option and i + 1 on its value. A repeated option
  // overwrites the earlier one, and since --key and --path fill the same target, the last of them
  // wins.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) throw UsageError("option " + args[i] + " needs a value");
    const std::string& option = args[i];
    const std::string& value = args[i + 1];
    if (option == "--key") {
      fault.target = registryTarget(value);
    } else if (option == "--path") {
      fault.target = value;
    } else if (option == "--error") {
      fault.error = win::DWORD{parseErrorCode(value)};
      haveError = true;
    } else if (option == "--count") {
      // The limit is the largest DWORD, so the cast cannot cut a number that parseNumber lets
      // through.
      fault.count = static_cast<win::DWORD>(parseNumber(value, 0xFFFFFFFF, "count"));
    } else if (option == "--skip") {
      fault.skip = static_cast<win::DWORD>(parseNumber(value, 0xFFFFFFFF, "skip"));
    } else {
      throw UsageError("unknown option '" + option + "'");
    }
  }
  // The flag records that the option was given, so no value of fault.error has to stand for "not
  // set".
  if (!haveError) throw UsageError("add needs --error");
  out << win::sim::addFault(fault) << "\n";
  return kExitOk;
}

int list(std::span<const std::string> args, std::ostream& out) {
  if (!args.empty()) throw UsageError("list takes no arguments");
  for (const win::sim::Fault& f : win::sim::listFaults()) {
    // An empty target means the fault was set without --key or --path; it prints as a star so that
    // the column is not blank.
    out << f.id << "\t" << f.operation << "\t" << (f.target.empty() ? "*" : f.target) << "\t" << describeError(f.error)
        << "\tcount=" << f.count << "\tskip=" << f.skip << "\n";
  }
  return kExitOk;
}

int clear(std::span<const std::string> args, std::ostream& err) {
  if (args.size() > 1) throw UsageError("clear takes at most one id");
  if (args.empty()) {
    win::sim::clearFaults();
    return kExitOk;
  }
  // The limit is the largest signed 64-bit number, so the cast cannot turn an id negative.
  const auto id = static_cast<std::int64_t>(parseNumber(args[0], 0x7FFFFFFFFFFFFFFF, "fault id"));
  if (win::sim::removeFault(id)) return kExitOk;
  err << "velun-host fault: no fault " << id << "\n";
  return kExitFailed;
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) throw UsageError("a command is missing");
  const auto rest = args.subspan(1);
  if (args[0] == "add") return add(rest, out);
  if (args[0] == "list") return list(rest, out);
  if (args[0] == "clear") return clear(rest, err);
  throw UsageError("unknown command '" + args[0] + "'");
}

// kRegistration takes kGroup, so kGroup must be defined first: objects at namespace scope in one
// file are initialised in the order they are written.
const CommandGroup kGroup{"fault", "make calls of programs on the host fail", kUsage, &run};
const Registration kRegistration(kGroup);

}  // namespace

}  // namespace Velun::HostTool::FaultCommands
