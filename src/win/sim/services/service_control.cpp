// The service control manager's calls: registering, opening, starting, controlling and deleting
// services.
#include "win/service_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "win/error.h"
#include "win/file_system.h"
#include "win/sim/process/command_line.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/handle_object.h"
#include "win/sim/host/host_control.h"
#include "win/sim/host/host_db.h"
#include "win/sim/host/host_root.h"
#include "win/sim/services/service_store.h"
#include "win/sim/process/started_process.h"
#include "win/sim/security/token.h"

extern char** environ;

namespace win {

namespace {

constexpr auto kServiceRequestTimeout = std::chrono::seconds(30);

// A static inside a function is built at its first use, so the hook can be set from another file's
// static initialiser.
std::function<void(std::int64_t)>& programStartedHook() {
  static std::function<void(std::int64_t)> hook;
  return hook;
}

// One type serves both kinds of handle, and every call has to check the manager flag before it
// relies on the rest: the name is empty for a manager, and the access bits have a different
// meaning for each kind.
struct ServiceHandleObject : HandleObject {
  bool manager = false;
  DWORD access = 0;
  std::string name;  // the service's name as registered
};

// Rights anyone may have; the others are for administrators.
constexpr DWORD kManagerEveryone = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS |
                                   READ_CONTROL;
constexpr DWORD kServiceEveryone =
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE | READ_CONTROL;

// T{} is a null handle or FALSE, so a caller can fail in a single return statement.
template <typename T>
T serviceFailed(DWORD error) {
  SetLastError(error);
  return T{};
}

bool serviceAdministrator() { return sim::isHostControl() || sim::processIsAdministrator(); }

// Works out the rights of a new handle; the result is an error code, 0 for success.
// MAXIMUM_ALLOWED gives the most this caller may have instead of failing, while GENERIC_ALL asks
// for everything and is refused to a non-administrator. For example, SERVICE_QUERY_STATUS together
// with SERVICE_START fails for an ordinary account, because the second is not in everyone. granted
// is written even on failure and must not be used then.
DWORD serviceRights(DWORD desired, DWORD all, DWORD everyone, DWORD& granted) {
  granted = (desired & MAXIMUM_ALLOWED) != 0 ? (serviceAdministrator() ? all : everyone) : desired;
  if ((desired & GENERIC_ALL) != 0) granted |= all;
  if (!serviceAdministrator() && (granted & ~everyone) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

SC_HANDLE handOutService(bool manager, DWORD access, std::string name) {
  auto object = std::make_shared<ServiceHandleObject>();
  object->manager = manager;
  object->access = access;
  object->name = std::move(name);
  return reinterpret_cast<SC_HANDLE>(sim::registerHandle(std::move(object)));
}

auto serviceObjectOf(SC_HANDLE handle) { return sim::handleAs<ServiceHandleObject>(reinterpret_cast<HANDLE>(handle)); }

// The open service behind a handle with the right asked for; null with the last error set.
auto serviceOf(SC_HANDLE handle, DWORD right) {
  auto object = serviceObjectOf(handle);
  // A manager handle is refused here, as its access bits would be read as service rights.
  if (object == nullptr || object->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    // The return type is deduced, so each return must have the same type; a plain nullptr would
    // not compile.
    return decltype(object){};
  }
  // All bits asked for must be present, not just one of them.
  if ((object->access & right) != right) {
    SetLastError(ERROR_ACCESS_DENIED);
    return decltype(object){};
  }
  return object;
}

void putServiceStatus(const sim::ServiceRecord& s, LPSERVICE_STATUS status) {
  if (status == nullptr) return;
  *status = SERVICE_STATUS{s.type, s.state, s.accepted, s.exitCode, s.specificExitCode, s.checkPoint, s.waitHint};
}

// The program of a service, started in a session of its own with the service's name in its
// environment; its pid, or the Win32 error.
DWORD startServiceProgram(const sim::ServiceRecord& service, pid_t& pid) {
  // The first argument is both the program to open and the first entry of the argument list passed
  // on.
  std::vector<std::string> args = sim::splitCommandLine(service.binaryPath);
  if (args.empty()) return ERROR_FILE_NOT_FOUND;
  const std::filesystem::path program = toNativePath(args.front());
  struct stat status {};
  // Directories and other non-regular files are reported like a missing program.
  if (::stat(program.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return ERROR_FILE_NOT_FOUND;
  std::vector<std::string> environment;
  const std::string prefix = std::string(sim::kServiceNameVariable) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    // Drops an inherited value, which is there when a service starts another service, so the
    // program finds one entry with its own name. The prefix ends in "=", so variables whose names
    // are merely longer are kept.
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) environment.emplace_back(*e);
  }
  environment.push_back(prefix + service.name);
  std::error_code ec;
  const std::filesystem::path logs = sim::hostRoot() / "services";
  // A failure is not looked at here; it shows when the log cannot be opened below and becomes
  // ERROR_ACCESS_DENIED.
  std::filesystem::create_directories(logs, ec);
  // The name becomes part of a path; CreateServiceA refuses slashes and backslashes, so the log of
  // a service it registers lies directly in this directory.
  const std::string log = (logs / (service.name + ".log")).string();
  sim::StartOptions options;
  options.environment = std::move(environment);
  options.directory = sim::driveCRoot() / "Windows" / "system32";
  options.newSession = true;
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Output of earlier runs is kept because of O_APPEND, and the open fails if the log's name is a
  // symbolic link.
  const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  DWORD error = ERROR_SUCCESS;
  // The program is opened only once both streams are there; openProgram() reports its own failure
  // through error, which the next line replaces only when a stream is missing.
  const int fd = input < 0 || output < 0 ? -1 : sim::openProgram(program, error);
  if (input < 0 || output < 0) error = ERROR_ACCESS_DENIED;
  if (fd >= 0) {
    options.stdio[0] = input;
    options.stdio[1] = output;
    options.stdio[2] = output;
    error = sim::startProgram(fd, args, options, pid);
    ::close(fd);
  }
  // This process's copies are closed on success and failure alike; the started program works with
  // its own.
  if (input >= 0) ::close(input);
  if (output >= 0) ::close(output);
  return error;
}

}  // namespace

namespace sim {

// The hook runs inside StartServiceA, after the program has started and before its pid is
// recorded, so it should not expect to find the pid in the service's record.
void setProgramStartedHook(std::function<void(std::int64_t pid)> hook) { programStartedHook() = std::move(hook); }

}  // namespace sim

SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess) {
  if (const DWORD fault = sim::faultFor("OpenSCManagerA", [] { return std::string(); })) return serviceFailed<SC_HANDLE>(fault);
  // Only the local machine is served, so a name other than null or empty is refused.
  if (machineName != nullptr && *machineName != '\0') return serviceFailed<SC_HANDLE>(ERROR_INVALID_NAME);
  if (databaseName != nullptr && std::strcmp(databaseName, SERVICES_ACTIVE_DATABASEA) != 0)
    return serviceFailed<SC_HANDLE>(ERROR_INVALID_NAME);
  DWORD access = 0;
  if (const DWORD error = serviceRights(desiredAccess, SC_MANAGER_ALL_ACCESS, kManagerEveryone, access))
    return serviceFailed<SC_HANDLE>(error);
  try {
    // Called just to see whether the service database can be reached, so that an unreadable host
    // fails here and not at the first use of the handle.
    sim::servicesDb();
  } catch (const std::exception&) {
    return serviceFailed<SC_HANDLE>(ERROR_INVALID_FUNCTION);
  }
  return handOutService(true, access, {});
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCSTR binaryPathName,
                         LPCSTR loadOrderGroup, LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                         LPCSTR /*password*/) {
  const auto object = serviceObjectOf(manager);
  if (object == nullptr || !object->manager) return serviceFailed<SC_HANDLE>(ERROR_INVALID_HANDLE);
  if ((object->access & SC_MANAGER_CREATE_SERVICE) == 0) return serviceFailed<SC_HANDLE>(ERROR_ACCESS_DENIED);
  // The empty name is excluded as well; the slashes matter beyond syntax, since the name is later
  // used in a log file's path.
  if (serviceName == nullptr || *serviceName == '\0' || std::strlen(serviceName) > 256 ||
      std::strpbrk(serviceName, "/\\") != nullptr) {
    return serviceFailed<SC_HANDLE>(ERROR_INVALID_NAME);
  }
  // The start and error-control values count up from 0 and are unsigned, so an upper bound is
  // enough for each.
  if ((serviceType != SERVICE_WIN32_OWN_PROCESS && serviceType != SERVICE_WIN32_SHARE_PROCESS) ||
      startType > SERVICE_DISABLED || errorControl > SERVICE_ERROR_CRITICAL || binaryPathName == nullptr ||
      *binaryPathName == '\0') {
    return serviceFailed<SC_HANDLE>(ERROR_INVALID_PARAMETER);
  }
  if (const DWORD fault = sim::faultFor("CreateServiceA", [serviceName] { return std::string(serviceName); }))
    return serviceFailed<SC_HANDLE>(fault);
  sim::ServiceRecord service;
  service.name = serviceName;
  service.display = displayName != nullptr && *displayName != '\0' ? displayName : serviceName;
  service.type = serviceType;
  service.start = startType;
  service.errorControl = errorControl;
  service.binaryPath = binaryPathName;
  service.loadOrderGroup = loadOrderGroup != nullptr ? loadOrderGroup : "";
  // The input is a list of NUL-terminated names closed by an empty one. Each name is stored with
  // its NUL but without the closing one: "A\0B\0\0" becomes "A\0B\0". QueryServiceConfigA adds the
  // last NUL again.
  for (const char* d = dependencies; d != nullptr && *d != '\0'; d += std::strlen(d) + 1) {
    service.dependencies += d;
    service.dependencies += '\0';
  }
  service.account = serviceStartName != nullptr && *serviceStartName != '\0' ? serviceStartName : "LocalSystem";
  DWORD access = 0;
  // Settled before the insert, so a caller refused these rights does not leave a registered
  // service behind.
  if (const DWORD error = serviceRights(desiredAccess, SERVICE_ALL_ACCESS, kServiceEveryone, access))
    return serviceFailed<SC_HANDLE>(error);
  try {
    if (const DWORD error = sim::insertService(service)) return serviceFailed<SC_HANDLE>(error);
  } catch (const std::exception&) {
    return serviceFailed<SC_HANDLE>(ERROR_INVALID_FUNCTION);
  }
  // No tags are assigned; QueryServiceConfigA also answers 0.
  if (tagId != nullptr) *tagId = 0;
  return handOutService(false, access, service.name);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess) {
  const auto object = serviceObjectOf(manager);
  if (object == nullptr || !object->manager) return serviceFailed<SC_HANDLE>(ERROR_INVALID_HANDLE);
  if (serviceName == nullptr) return serviceFailed<SC_HANDLE>(ERROR_INVALID_NAME);
  if (const DWORD fault = sim::faultFor("OpenServiceA", [serviceName] { return std::string(serviceName); }))
    return serviceFailed<SC_HANDLE>(fault);
  std::optional<sim::ServiceRecord> service;
  try {
    service = sim::findService(serviceName);
  } catch (const std::exception&) {
    return serviceFailed<SC_HANDLE>(ERROR_INVALID_FUNCTION);
  }
  if (!service) return serviceFailed<SC_HANDLE>(ERROR_SERVICE_DOES_NOT_EXIST);
  // A service marked for deletion can still have a record, so finding one is not enough.
  if (service->deleted) return serviceFailed<SC_HANDLE>(ERROR_SERVICE_MARKED_FOR_DELETE);
  DWORD access = 0;
  if (const DWORD error = serviceRights(desiredAccess, SERVICE_ALL_ACCESS, kServiceEveryone, access))
    return serviceFailed<SC_HANDLE>(error);
  // Keeps the name from the record, not the caller's spelling, for the later lookups.
  return handOutService(false, access, service->name);
}

BOOL QueryServiceConfigA(SC_HANDLE handle, LPQUERY_SERVICE_CONFIGA config, DWORD bufferSize, LPDWORD bytesNeeded) {
  const auto object = serviceOf(handle, SERVICE_QUERY_CONFIG);
  if (object == nullptr) return FALSE;
  if (bytesNeeded == nullptr) return serviceFailed<BOOL>(ERROR_INVALID_PARAMETER);
  if (const DWORD fault = sim::faultFor("QueryServiceConfigA", [&object] { return object->name; }))
    return serviceFailed<BOOL>(fault);
  const auto service = sim::findService(object->name);
  if (!service) return serviceFailed<BOOL>(ERROR_SERVICE_DOES_NOT_EXIST);
  // The texts after the record, each with its NUL; the dependencies end with an empty name.
  const std::string dependencies = service->dependencies + '\0';
  // The order fixes the meaning of pointers[0] to pointers[4] below; changing one without the
  // other would mix up the fields.
  const std::string* texts[] = {&service->binaryPath, &service->loadOrderGroup, &dependencies, &service->account,
                                &service->display};
  std::size_t needed = sizeof(QUERY_SERVICE_CONFIGA);
  // With the path "C:\a.exe", no group, no dependencies, the account "LocalSystem" and the display
  // name "Demo", the texts add 9 + 1 + 2 + 12 + 5 = 29 bytes to the record. Empty dependencies
  // take two, the closing NUL and the one added to each text.
  for (const std::string* t : texts) needed += t->size() + 1;
  *bytesNeeded = static_cast<DWORD>(needed);
  // The needed size is already stored, so a first call with a null buffer is the way to learn it.
  if (config == nullptr || bufferSize < needed) return serviceFailed<BOOL>(ERROR_INSUFFICIENT_BUFFER);
  char* at = reinterpret_cast<char*>(config) + sizeof(QUERY_SERVICE_CONFIGA);
  LPSTR pointers[5];
  for (std::size_t i = 0; i < 5; ++i) {
    // The texts are written straight into the caller's buffer, so the pointers remain valid as
    // long as that buffer does.
    pointers[i] = at;
    std::memcpy(at, texts[i]->data(), texts[i]->size());
    at[texts[i]->size()] = '\0';
    at += texts[i]->size() + 1;
  }
  *config = QUERY_SERVICE_CONFIGA{service->type, service->start, service->errorControl, pointers[0], pointers[1], 0,
                                  pointers[2],   pointers[3],    pointers[4]};
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE handle, LPSERVICE_STATUS status) {
  const auto object = serviceOf(handle, SERVICE_QUERY_STATUS);
  if (object == nullptr) return FALSE;
  if (status == nullptr) return serviceFailed<BOOL>(ERROR_INVALID_PARAMETER);
  if (const DWORD fault = sim::faultFor("QueryServiceStatus", [&object] { return object->name; }))
    return serviceFailed<BOOL>(fault);
  const auto service = sim::findService(object->name);
  if (!service) return serviceFailed<BOOL>(ERROR_SERVICE_DOES_NOT_EXIST);
  putServiceStatus(*service, status);
  return TRUE;
}

BOOL DeleteService(SC_HANDLE handle) {
  const auto object = serviceOf(handle, DELETE);
  if (object == nullptr) return FALSE;
  if (const DWORD fault = sim::faultFor("DeleteService", [&object] { return object->name; })) return serviceFailed<BOOL>(fault);
  try {
    // Only marks the service; from then on OpenServiceA and StartServiceA refuse it for as long as
    // its record remains.
    if (const DWORD error = sim::markServiceDeleted(object->name)) return serviceFailed<BOOL>(error);
  } catch (const std::exception&) {
    return serviceFailed<BOOL>(ERROR_INVALID_FUNCTION);
  }
  return TRUE;
}

// Starts the program and returns only when it has connected, ended or run out of time. The sign of
// a connection is a nonzero birth in the service's record while the record still carries the pid
// started here. The two arguments for the service's main function are not passed on.
BOOL StartServiceA(SC_HANDLE handle, DWORD /*argc*/, LPCSTR* /*argv*/) {
  const auto object = serviceOf(handle, SERVICE_START);
  if (object == nullptr) return FALSE;
  if (const DWORD fault = sim::faultFor("StartServiceA", [&object] { return object->name; })) return serviceFailed<BOOL>(fault);
  const auto service = sim::findService(object->name);
  if (!service) return serviceFailed<BOOL>(ERROR_SERVICE_DOES_NOT_EXIST);
  if (service->deleted) return serviceFailed<BOOL>(ERROR_SERVICE_MARKED_FOR_DELETE);
  // Every state but stopped is refused, start pending included, so a second call during a slow
  // start does not launch another program.
  if (service->state != SERVICE_STOPPED) return serviceFailed<BOOL>(ERROR_SERVICE_ALREADY_RUNNING);
  if (service->start == SERVICE_DISABLED) return serviceFailed<BOOL>(ERROR_SERVICE_DISABLED);
  // Start pending before the program exists: a program quicker than this call waits for its
  // process to be recorded instead of failing to connect.
  sim::recordServiceProcess(service->name, 0, 0, SERVICE_START_PENDING);
  pid_t pid = 0;
  if (const DWORD error = startServiceProgram(*service, pid)) {
    // Takes back the start-pending state recorded above; otherwise the service would count as
    // running and could not be started again. The earlier exit code is kept.
    sim::recordServiceStatus(service->name, SERVICE_STOPPED, 0, service->exitCode, 0, 0, 0);
    return serviceFailed<BOOL>(error);
  }
  if (programStartedHook()) programStartedHook()(pid);
  sim::recordServiceProcess(service->name, pid, 0, SERVICE_START_PENDING);
  // The program is a child of this process; whoever ends first, it leaves no zombie behind.
  auto reaped = std::make_shared<std::atomic<bool>>(false);
  // Runs until the program ends, usually long after this call has returned, so it captures the pid
  // by value and shares ownership of the flag instead of referring to the stack.
  std::thread([pid, reaped] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Set before the announcement: a waiter woken first would still read false and go on waiting.
    reaped->store(true);
    sim::servicesDb().announce(sim::kServicesFacility);
  }).detach();
  const bool connected = sim::waitForServices(kServiceRequestTimeout, [&] {
    const auto now = sim::findService(service->name);
    // Ends the wait on any outcome: the program ended, the record disappeared, the program
    // connected, or another pid took its place. Which one it was is sorted out below.
    return reaped->load() || !now || now->birth != 0 || now->pid != pid;
  });
  const auto now = sim::findService(service->name);
  // Decided from a fresh record and before the timeout is considered, so a connection made just at
  // the deadline still counts as a success.
  if (now && now->pid == pid && now->birth != 0) return TRUE;
  // The program is still there but did not connect in time. It is killed so that it cannot connect
  // after the caller was told of the failure, and the thread above collects it.
  if (!connected) {
    ::kill(pid, SIGKILL);
    return serviceFailed<BOOL>(ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  // What remains is a program that ended before connecting, or a record that is gone or belongs to
  // another process.
  return serviceFailed<BOOL>(ERROR_PROCESS_ABORTED);
}

BOOL ControlService(SC_HANDLE handle, DWORD control, LPSERVICE_STATUS status) {
  // The right depends on the control, so it is worked out before the handle is opened. The default
  // is for the values 128 to 255: control 200 needs SERVICE_USER_DEFINED_CONTROL. An undefined
  // value such as 100 also gets this default but is refused below before the right is used.
  DWORD right = SERVICE_USER_DEFINED_CONTROL;
  if (control == SERVICE_CONTROL_STOP) right = SERVICE_STOP;
  if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) right = SERVICE_PAUSE_CONTINUE;
  if (control == SERVICE_CONTROL_INTERROGATE) right = SERVICE_INTERROGATE;
  const bool user = control >= 128 && control <= 255;
  if (!user && control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_PAUSE &&
      control != SERVICE_CONTROL_CONTINUE && control != SERVICE_CONTROL_INTERROGATE) {
    return serviceFailed<BOOL>(ERROR_INVALID_PARAMETER);
  }
  const auto object = serviceOf(handle, right);
  if (object == nullptr) return FALSE;
  if (status == nullptr) return serviceFailed<BOOL>(ERROR_INVALID_PARAMETER);
  if (const DWORD fault = sim::faultFor("ControlService", [&object] { return object->name; })) return serviceFailed<BOOL>(fault);
  const auto service = sim::findService(object->name);
  if (!service) return serviceFailed<BOOL>(ERROR_SERVICE_DOES_NOT_EXIST);
  // Filled in before the state checks, so that a caller refused for a stopped or pending service
  // still learns its state.
  putServiceStatus(*service, status);
  if (service->state == SERVICE_STOPPED) return serviceFailed<BOOL>(ERROR_SERVICE_NOT_ACTIVE);
  if (service->state == SERVICE_START_PENDING || service->state == SERVICE_STOP_PENDING)
    return serviceFailed<BOOL>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // Stop needs the service's stop flag, pause and continue share another; interrogate and the
  // user-defined controls pass without one.
  const bool accepted = (control == SERVICE_CONTROL_STOP && (service->accepted & SERVICE_ACCEPT_STOP) != 0) ||
                        ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
                         (service->accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) != 0) ||
                        control == SERVICE_CONTROL_INTERROGATE || user;
  if (!accepted) return serviceFailed<BOOL>(ERROR_INVALID_SERVICE_CONTROL);
  // The control is only queued here. The service takes it in its own process, and the id is what
  // ties the wait below to this one request.
  const std::int64_t id = sim::queueControl(service->name, control);
  // A service whose process ends meanwhile is found stopped, and its controls with it.
  const bool taken = sim::waitForServices(kServiceRequestTimeout, [&] {
    // The result is dropped on purpose: the lookup is made for its effect on a service whose
    // process has ended, without which the wait could last the full timeout.
    sim::findService(object->name);
    return sim::controlHandled(id);
  });
  // Replaces the earlier status with the one after the control, also when the wait timed out. If
  // the record is gone, the caller keeps the first one.
  if (const auto after = sim::findService(object->name)) putServiceStatus(*after, status);
  if (!taken) return serviceFailed<BOOL>(ERROR_SERVICE_REQUEST_TIMEOUT);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  // The type check comes first and stops the evaluation, so a handle of another kind, such as a
  // token, is refused without being released.
  if (serviceObjectOf(handle) == nullptr || !sim::releaseHandle(reinterpret_cast<HANDLE>(handle)))
    return serviceFailed<BOOL>(ERROR_INVALID_HANDLE);
  return TRUE;
}

}  // namespace win
