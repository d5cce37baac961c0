// velun-host service: the host's services, started, stopped and sent controls as the service
// control manager does.
#include <chrono>
#include <ostream>

#include "command.h"
#include "win/error.h"
#include "win/service_control.h"
#include "win/sim/services/service_store.h"

namespace Velun::HostTool::ServiceCommands {

namespace {

// Drives the host's services and waits for the outcome. start goes through the service control
// manager calls as an ordinary program would, while stop and control put the code straight into
// the simulator's queue. After asking, both wait with waitForServices until the service's record
// shows the result, then read the record afresh for printing, so what is printed is the state
// after the wait. parse separates the time-out from the other words before run looks at the
// command.
constexpr std::string_view kUsage =
    "Usage: velun-host service <command> [NAME] [--timeout SECONDS]\n"
    "NAME is the service's name (default VELUN); --timeout bounds the waits (default 30).\n"
    "  list            every service: name, state, process id, display name\n"
    "  status [NAME]   state, process id, accepted controls, exit codes\n"
    "  start [NAME]    start its program (as installed), wait until it runs or stops\n"
    "  stop [NAME]     send the stop control, wait until it has stopped\n"
    "  control N [NAME]\n"
    "                  send control N (1-255) and wait until its handler took it; the tool, as the\n"
    "                  host, also sends codes the service does not accept\n";

const char* stateName(win::DWORD state) {
  // The index is the Windows state number, which runs from 1 (stopped) to 7 (paused); state 4
  // gives RUNNING. Place 0 only fills the gap, and larger numbers fall back to the same "?".
  static const char* const kNames[] = {"?",          "STOPPED",       "START_PENDING", "STOP_PENDING",
                                       "RUNNING",    "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  return state < std::size(kNames) ? kNames[state] : "?";
}

struct Arguments {
  std::string name = "VELUN";
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // The words that are not --timeout or its value, in the order given; run takes the control code
  // and the name from here.
  std::vector<std::string> rest;
};

Arguments parse(std::span<const std::string> args) {
  Arguments out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--timeout") {
      if (i + 1 >= args.size()) throw UsageError("--timeout needs seconds");
      // The increment steps over the value so that it does not land in rest. The limit of 86400
      // seconds is one day.
      out.timeout = std::chrono::seconds(parseNumber(args[++i], 86400, "time-out"));
    } else {
      out.rest.push_back(args[i]);
    }
  }
  return out;
}

// Returns a copy of the record as it is now. It does not follow later changes, so code that waits
// must look the service up again.
win::sim::ServiceRecord requireService(const std::string& name) {
  auto service = win::sim::findService(name);
  if (!service) throw std::runtime_error("no such service: " + name);
  return *service;
}

void printStatus(const win::sim::ServiceRecord& s, std::ostream& out) {
  out << s.name << "\t" << stateName(s.state) << "\tpid " << s.pid << "\taccepts " << s.accepted << "\texit "
      << s.exitCode << "\tservice exit " << s.specificExitCode << (s.deleted ? "\tmarked for deletion" : "") << "\n";
}

int start(const Arguments& a, std::ostream& out, std::ostream& err) {
  // The lookup comes first so that an unknown name ends with a plain message before the manager is
  // opened.
  const win::sim::ServiceRecord service = requireService(a.name);
  win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT);
  // Each step runs only if the one before succeeded, so the last error belongs to the call that
  // failed.
  win::SC_HANDLE handle = manager != nullptr ? win::OpenServiceA(manager, service.name.c_str(), win::SERVICE_START)
                                             : nullptr;
  const bool started = handle != nullptr && win::StartServiceA(handle, 0, nullptr);
  // The error must be read before the handles are closed, as those calls may replace it. It means
  // something only when started is false.
  const win::DWORD error = win::GetLastError();
  if (handle != nullptr) win::CloseServiceHandle(handle);
  if (manager != nullptr) win::CloseServiceHandle(manager);
  if (!started) {
    err << "velun-host service: " << service.name << ": " << explainError(error) << "\n";
    return kExitFailed;
  }
  // A service that stops again at once also ends the wait, and so does one whose record has gone.
  // The result is not needed: after a time-out the state is still not running, so the return below
  // reports failure.
  win::sim::waitForServices(a.timeout, [&] {
    const auto now = win::sim::findService(service.name);
    return !now || now->state == win::SERVICE_RUNNING || now->state == win::SERVICE_STOPPED;
  });
  const win::sim::ServiceRecord now = requireService(service.name);
  printStatus(now, out);
  return now.state == win::SERVICE_RUNNING ? kExitOk : kExitFailed;
}

// The tool sends controls as the host: straight to the queue, whatever the service accepts.
int control(const Arguments& a, win::DWORD code, std::ostream& out, std::ostream& err) {
  const win::sim::ServiceRecord service = requireService(a.name);
  // Nothing is queued for a service that is not running, since the wait for its handler would just
  // use up the time-out.
  if (service.state == win::SERVICE_STOPPED || service.birth == 0) {
    err << "velun-host service: " << service.name << ": " << explainError(win::ERROR_SERVICE_NOT_ACTIVE) << "\n";
    return kExitFailed;
  }
  const std::int64_t id = win::sim::queueControl(service.name, code);
  const bool taken = win::sim::waitForServices(a.timeout, [&] {
    win::sim::findService(service.name);
    return win::sim::controlHandled(id);
  });
  bool done = taken;
  if (taken && code == win::SERVICE_CONTROL_STOP) {
    // The handler taking the stop control does not mean the service has stopped, so stop waits a
    // second time with the full time-out. With the default it can take up to 30 + 30 = 60 seconds.
    done = win::sim::waitForServices(a.timeout, [&] {
      const auto now = win::sim::findService(service.name);
      return !now || now->state == win::SERVICE_STOPPED;
    });
  }
  // The status is printed after a time-out too, to show where the service got stuck. The record
  // may be gone by now, in which case there is nothing to print.
  if (const auto now = win::sim::findService(service.name)) printStatus(*now, out);
  if (!done) {
    err << "velun-host service: " << service.name << ": " << explainError(win::ERROR_SERVICE_REQUEST_TIMEOUT) << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) throw UsageError("a command is missing");
  const std::string command = args[0];
  Arguments a = parse(args.subspan(1));
  if (command == "control") {
    if (a.rest.empty()) throw UsageError("control needs a code");
    // The code stands before the name, so it is taken off first and what is left is checked as for
    // the other commands: in "control 200 VELUN" rest shrinks from two words to one.
    const auto code = static_cast<win::DWORD>(parseNumber(a.rest.front(), 255, "control code"));
    // parseNumber is given only an upper limit, so zero needs its own test.
    if (code == 0) throw UsageError("control codes are 1-255");
    a.rest.erase(a.rest.begin());
    if (a.rest.size() > 1) throw UsageError("too many arguments");
    if (!a.rest.empty()) a.name = a.rest.front();
    return control(a, code, out, err);
  }
  if (a.rest.size() > 1) throw UsageError("too many arguments");
  if (!a.rest.empty()) a.name = a.rest.front();
  if (command == "list") {
    for (const win::sim::ServiceRecord& s : win::sim::listServices())
      out << s.name << "\t" << stateName(s.state) << "\t" << s.pid << "\t" << s.display << "\n";
    return kExitOk;
  }
  if (command == "status") {
    printStatus(requireService(a.name), out);
    return kExitOk;
  }
  if (command == "start") return start(a, out, err);
  // stop is control with a fixed code, and that code is what makes control wait for the stopped
  // state as well.
  if (command == "stop") return control(a, win::SERVICE_CONTROL_STOP, out, err);
  throw UsageError("unknown command '" + command + "'");
}

const CommandGroup kGroup{"service", "start, stop and control the host's services", kUsage, &run};
const Registration kRegistration(kGroup);

}  // namespace

}  // namespace Velun::HostTool::ServiceCommands
