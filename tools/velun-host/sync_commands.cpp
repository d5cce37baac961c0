// velun-host sync: the host's named events and mutexes, shared by every process on it.
#include <chrono>
#include <ostream>
#include <thread>

#include "command.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/synch.h"
#include "win/sim/sync/sync_object.h"

namespace Velun::HostTool::SyncCommands {

namespace {

constexpr std::string_view kUsage =
    "Usage: velun-host sync <command> [arguments]\n"
    "  list        the named objects: kind, name, state, owner, processes holding handles\n"
    "  set NAME    signal the named event (created when missing, manual reset)\n"
    "  reset NAME  reset the named event\n"
    "  hold NAME [--for MS] [--wait MS] [--release]\n"
    "              take the named mutex (created when missing; waits at most --wait MS, default\n"
    "              10000), print \"owned\" or \"abandoned\", keep it MS milliseconds (default 0) and\n"
    "              end; without --release the tool ends still owning it, so the mutex is\n"
    "              abandoned for its next owner\n";

// Writes one tab-separated line per object. A mutex taken twice by thread 3 of process 12, with
// processes 12 and 15 holding handles, shows "owned by 12/3 x2" and "holders 12 15".
int list(std::span<const std::string> args, std::ostream& out) {
  if (!args.empty()) throw UsageError("list takes no arguments");
  for (const win::sim::sync::NamedInfo& info : win::sim::sync::listNamed()) {
    out << (info.kind == win::sim::sync::Kind::Event ? "event" : "mutex") << "\t" << info.name << "\t";
    if (info.kind == win::sim::sync::Kind::Event) {
      out << (info.signalled ? "set" : "reset") << (info.manualReset ? " manual" : " auto");
    } else if (info.ownerProcess != 0) {
      out << "owned by " << info.ownerProcess << "/" << info.ownerThread << " x" << info.recursion;
    } else {
      // An owner process of 0 means nobody owns the mutex, so "abandoned" appears only while it
      // waits for its next owner.
      out << (info.abandoned ? "abandoned" : "free");
    }
    out << "\tholders";
    for (const std::int32_t pid : info.holders) out << " " << pid;
    out << "\n";
  }
  return kExitOk;
}

// Does both set and reset, chosen by on. CreateEventA opens an event that already exists and
// ignores the manual-reset and initial-state arguments then, so an auto-reset event keeps its
// kind. A missing event is created unsignalled, for reset as well as for set.
int signal(std::span<const std::string> args, bool on, std::ostream& err) {
  if (args.size() != 1) throw UsageError("give one event name");
  win::UniqueHandle event(win::CreateEventA(nullptr, win::TRUE, win::FALSE, args[0].c_str()));
  if (!event) {
    err << "velun-host sync: " << args[0] << ": " << explainError(win::GetLastError()) << "\n";
    return kExitFailed;
  }
  if ((on ? win::SetEvent(event.get()) : win::ResetEvent(event.get())) == win::FALSE) {
    err << "velun-host sync: " << args[0] << ": " << explainError(win::GetLastError()) << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

int hold(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0].starts_with("--")) throw UsageError("hold needs the mutex's name");
  std::uint64_t holdFor = 0;
  std::uint64_t waitFor = 10000;
  bool release = false;
  // Starts after the name. The bounds check before reading a value sends a trailing "--for" to the
  // usage error, and a repeated option overwrites its earlier value.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--release") {
      release = true;
    } else if ((args[i] == "--for" || args[i] == "--wait") && i + 1 < args.size()) {
      (args[i] == "--for" ? holdFor : waitFor) = parseNumber(args[i + 1], 0xFFFFFFFE, "time in milliseconds");
      ++i;
    } else {
      throw UsageError("unknown option '" + args[i] + "'");
    }
  }
  // Created without an initial owner, so ownership comes only from the wait below, whose result
  // also tells whether the last owner abandoned the mutex.
  win::UniqueHandle mutex(win::CreateMutexA(nullptr, win::FALSE, args[0].c_str()));
  if (!mutex) {
    err << "velun-host sync: " << args[0] << ": " << explainError(win::GetLastError()) << "\n";
    return kExitFailed;
  }
  // The parse limit of 0xFFFFFFFE stays one below INFINITE, so the wait is always bounded and the
  // cast loses nothing. With --wait 0 it tries once and returns.
  const win::DWORD result = win::WaitForSingleObject(mutex.get(), static_cast<win::DWORD>(waitFor));
  if (result == win::WAIT_TIMEOUT) {
    err << "velun-host sync: " << args[0] << ": still owned by another thread\n";
    return kExitFailed;
  }
  // WAIT_ABANDONED grants ownership just as WAIT_OBJECT_0 does, so both go on to the hold.
  if (result != win::WAIT_OBJECT_0 && result != win::WAIT_ABANDONED) {
    err << "velun-host sync: " << args[0] << ": " << explainError(win::GetLastError()) << "\n";
    return kExitFailed;
  }
  // std::endl flushes, so a script reading through a pipe learns of the ownership before the
  // sleep, not after it.
  out << (result == win::WAIT_ABANDONED ? "abandoned" : "owned") << std::endl;
  std::this_thread::sleep_for(std::chrono::milliseconds(holdFor));
  // Has to run on the thread that waited, because a mutex belongs to a thread. Without it, closing
  // the handle on return does not give up ownership.
  if (release) win::ReleaseMutex(mutex.get());
  return kExitOk;
}

// Strips the command word, so for "hold m --release" the handler sees "m" at index 0.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) throw UsageError("a command is missing");
  const auto rest = args.subspan(1);
  if (args[0] == "list") return list(rest, out);
  if (args[0] == "set") return signal(rest, true, err);
  if (args[0] == "reset") return signal(rest, false, err);
  if (args[0] == "hold") return hold(rest, out, err);
  throw UsageError("unknown command '" + args[0] + "'");
}

const CommandGroup kGroup{"sync", "the host's named events and mutexes", kUsage, &run};
// Must stay below kGroup: objects in one source file are initialised in the order they are
// defined.
const Registration kRegistration(kGroup);

}  // namespace

}  // namespace Velun::HostTool::SyncCommands
