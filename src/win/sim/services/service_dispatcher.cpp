// The dispatcher of a service process: ServiceMain on a thread of its own, the handler the service
// registers, the status it reports, and the controls and device notices handed to it on the
// dispatcher's thread.
#include "win/sim/services/service_dispatcher.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win/devices.h"
#include "win/error.h"
#include "win/guid.h"
#include "win/service_control.h"
#include "win/sim/host/case_fold.h"
#include "win/sim/system/device_store.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/host_db.h"
#include "win/sim/services/service_store.h"
#include "win/sim/sync/sync_domain.h"
#include "win/sim/host/text.h"

namespace win::sim {

namespace {

// The id is what removeDeviceRegistration looks for; the filter decides which device events count
// for this registration.
struct DeviceRegistration {
  std::uintptr_t id;
  DeviceFilter filter;
};

// The one service this process runs. Lock order: this mutex, then the database's.
struct Dispatcher {
  std::mutex mutex;
  bool active = false;
  std::string name;
  // At most one of the two handlers is set, because each register call passes null for the other
  // kind.
  LPHANDLER_FUNCTION handler = nullptr;
  LPHANDLER_FUNCTION_EX handlerEx = nullptr;
  LPVOID context = nullptr;
  std::vector<DeviceRegistration> registrations;
  // Starts at 1 because addDeviceRegistration returns 0 for failure. clearDispatcher leaves it
  // running, so an id from an earlier run cannot match a later registration.
  std::uintptr_t nextRegistration = 1;
};

// Back to no service; the caller holds the lock.
void clearDispatcher(Dispatcher& d, bool active, std::string name) {
  d.active = active;
  d.name = std::move(name);
  d.handler = nullptr;
  d.handlerEx = nullptr;
  d.context = nullptr;
  d.registrations.clear();
}

// Allocated once and never freed, so the object and its address, which doubles as the status
// handle, stay valid until the process ends.
Dispatcher& dispatcher() {
  static Dispatcher* const instance = new Dispatcher();
  return *instance;
}

// The handle is an address used for comparison. It is the same for every run, so a match counts
// only together with the active flag.
SERVICE_STATUS_HANDLE dispatcherStatusHandle() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&dispatcher()); }

// Signals become controls: the handler only notes them and wakes the dispatcher's thread.
constexpr int kStopSignalled = 1;
// One bit per signal, so both can wait at once: 1 | 2 = 3 gives a stop and then a shutdown. The
// same signal arriving twice before the loop looks gives one control.
constexpr int kShutdownSignalled = 2;
std::atomic<int> dispatcherSignalled{0};
std::atomic<HostDb*> dispatcherSignalledDb{nullptr};

// SIGINT becomes a shutdown and SIGTERM a stop. The bit is set before the announce, so the loop
// finds it when it wakes.
extern "C" void onServiceSignal(int number) {
  dispatcherSignalled.fetch_or(number == SIGINT ? kShutdownSignalled : kStopSignalled);
  if (HostDb* db = dispatcherSignalledDb.load()) db->announce(kServicesFacility);
}

class SignalControls {
 public:
  // The database pointer is stored before the handlers are installed, so a signal that arrives
  // right after has something to announce on.
  explicit SignalControls(HostDb& db) {
    dispatcherSignalledDb.store(&db);
    struct sigaction action {};
    action.sa_handler = &onServiceSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, &previousTerm_);
    ::sigaction(SIGINT, &action, &previousInt_);
  }
  // Gives SIGTERM and SIGINT back the handling they had before the dispatcher ran.
  ~SignalControls() {
    ::sigaction(SIGTERM, &previousTerm_, nullptr);
    ::sigaction(SIGINT, &previousInt_, nullptr);
  }
  SignalControls(const SignalControls&) = delete;
  SignalControls& operator=(const SignalControls&) = delete;

 private:
  struct sigaction previousTerm_ {};
  struct sigaction previousInt_ {};
};

// A copy of the handler fields, so the service's code can be called without the dispatcher's
// mutex. A handler normally calls SetServiceStatus, which takes that same non-recursive mutex and
// would deadlock.
struct Handlers {
  LPHANDLER_FUNCTION handler = nullptr;
  LPHANDLER_FUNCTION_EX handlerEx = nullptr;
  LPVOID context = nullptr;
  bool any() const { return handler != nullptr || handlerEx != nullptr; }
};

Handlers currentHandlers() {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  return {d.handler, d.handlerEx, d.context};
}

void deliverControl(const Handlers& h, DWORD control) {
  // The extended handler gets event type 0 and no event data, since plain controls carry neither.
  // Its return value is not used.
  if (h.handlerEx != nullptr) {
    h.handlerEx(control, 0, nullptr, h.context);
  } else if (h.handler != nullptr) {
    h.handler(control);
  }
}

// A notice as a service gets it: the UTF-16 interface form, its size counting the path's NUL.
std::vector<DWORD> deviceBroadcast(const DeviceEvent& event) {
  const std::u16string path = utf8To16(event.path);
  // With the name at offset 28, a path of 10 UTF-16 units takes 28 + (10 + 1) * 2 = 50 bytes.
  const std::size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(WCHAR);
  // A vector of DWORDs gives the structure its alignment. The size is rounded up to whole words:
  // 50 bytes become 13 words, while dbcc_size still says 50.
  std::vector<DWORD> words((size + 3) / 4);
  auto* notice = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(words.data());
  notice->dbcc_size = static_cast<DWORD>(size);
  notice->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  notice->dbcc_reserved = 0;
  notice->dbcc_classguid = event.interfaceClass;
  std::memcpy(notice->dbcc_name, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return words;
}

// Each registration the interface matches gets the notice, as Windows sends one per registration.
void deliverDeviceEvents(const Handlers& h, std::int64_t& last) {
  const std::vector<DeviceEvent> events = deviceEventsAfter(last);
  for (const DeviceEvent& event : events) {
    // The position moves on even when no extended handler is set, so such events are dropped.
    // Controls, by contrast, wait for a handler.
    last = event.sequence;
    if (h.handlerEx == nullptr) continue;
    // Matches are counted under the lock and the handler is called after it is released, so the
    // handler can add or remove registrations. Doing so does not change the number of calls for
    // the current event.
    std::size_t matches = 0;
    {
      Dispatcher& d = dispatcher();
      std::lock_guard lock(d.mutex);
      for (const DeviceRegistration& r : d.registrations) {
        if (r.filter.allClasses || r.filter.interfaceClass == event.interfaceClass) ++matches;
      }
    }
    for (std::size_t i = 0; i < matches; ++i) {
      // Built anew for each call, because the handler gets a writable pointer and could change
      // what the next call sees.
      std::vector<DWORD> notice = deviceBroadcast(event);
      h.handlerEx(SERVICE_CONTROL_DEVICEEVENT, event.type, notice.data(), h.context);
    }
  }
}

bool sameServiceName(std::string_view a, std::string_view b) { return equalsIgnoreCase(utf8To16(a), utf8To16(b)); }

}  // namespace

bool isExtendedStatusHandle(HANDLE recipient) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  // All three are tested under one lock, so the answer describes a single moment of the run.
  return d.active && reinterpret_cast<SERVICE_STATUS_HANDLE>(recipient) == dispatcherStatusHandle() && d.handlerEx != nullptr;
}

std::uintptr_t addDeviceRegistration(const DeviceFilter& filter) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  // Registrations belong to a run: they are refused outside one and cleared at its start and end.
  if (!d.active) return 0;
  const std::uintptr_t id = d.nextRegistration++;
  d.registrations.push_back({id, filter});
  return id;
}

bool removeDeviceRegistration(std::uintptr_t id) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  const auto it = std::find_if(d.registrations.begin(), d.registrations.end(),
                               [id](const DeviceRegistration& r) { return r.id == id; });
  // Reached for an id that was never given out, was removed before, or went when its run ended.
  if (it == d.registrations.end()) return false;
  d.registrations.erase(it);
  return true;
}

}  // namespace win::sim

namespace win {

namespace {

// How long the manager waits for a program it started to connect.
constexpr auto kConnectWindow = std::chrono::seconds(30);

// Sets the last error and returns the type's zero value: FALSE for a BOOL, null for a handle.
template <typename T>
T dispatcherFailed(DWORD error) {
  SetLastError(error);
  return T{};
}

// Whether this process was started by the manager as the service it names, and still is it.
std::optional<sim::ServiceRecord> startedService() {
  const char* name = std::getenv(sim::kServiceNameVariable);
  if (name == nullptr || *name == '\0') return std::nullopt;
  std::optional<sim::ServiceRecord> service;
  // Reads the record afresh on each call and leaves it in service, where the starting test below
  // looks at it. That is why ours() has to run before starting().
  const auto ours = [&] {
    service = sim::findService(name);
    return service && service->pid == ::getpid() && service->state != SERVICE_STOPPED;
  };
  // A start in progress whose process the manager has not recorded yet: on a busy machine the
  // program can get here before the manager's start of it has returned. It is waited for within
  // the manager's own window; a program the manager is not starting fails at once.
  const auto starting = [&] { return service && service->state == SERVICE_START_PENDING && service->pid == 0; };
  if (ours()) return service;
  // The wait also ends when the start is no longer in progress, so its success does not prove the
  // record is ours. The last ours() reads it once more to decide.
  if (!starting() || !sim::waitForServices(kConnectWindow, [&] { return ours() || !starting(); }) || !ours())
    return std::nullopt;
  return service;
}

SERVICE_STATUS_HANDLE registerHandler(const char* call, LPCSTR serviceName, LPHANDLER_FUNCTION handler,
                                      LPHANDLER_FUNCTION_EX handlerEx, LPVOID context) {
  // The fault check comes before the null check, so the name is turned into an empty string when
  // it is null.
  if (const DWORD fault = sim::faultFor(call, [serviceName] { return std::string(serviceName ? serviceName : ""); }))
    return dispatcherFailed<SERVICE_STATUS_HANDLE>(fault);
  // Must come before the name comparison, which cannot take a null pointer.
  if (serviceName == nullptr || (handler == nullptr && handlerEx == nullptr))
    return dispatcherFailed<SERVICE_STATUS_HANDLE>(ERROR_INVALID_PARAMETER);
  sim::Dispatcher& d = sim::dispatcher();
  {
    std::lock_guard lock(d.mutex);
    if (!d.active || !sim::sameServiceName(serviceName, d.name)) return dispatcherFailed<SERVICE_STATUS_HANDLE>(ERROR_SERVICE_NOT_IN_EXE);
    // Both kinds are overwritten, so registering again replaces the earlier handler even when it
    // was of the other kind.
    d.handler = handler;
    d.handlerEx = handlerEx;
    d.context = context;
  }
  // Controls that came before the handler are handed over now.
  sim::servicesDb().announce(sim::kServicesFacility);
  return sim::dispatcherStatusHandle();
}

}  // namespace

// Runs the first table entry as the service named by the environment, and blocks until that
// service has stopped and its ServiceMain has returned.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* serviceTable) {
  if (serviceTable == nullptr || serviceTable[0].lpServiceName == nullptr || serviceTable[0].lpServiceProc == nullptr)
    return dispatcherFailed<BOOL>(ERROR_INVALID_PARAMETER);
  if (const DWORD fault = sim::faultFor("StartServiceCtrlDispatcherA", [] { return std::string(); }))
    return dispatcherFailed<BOOL>(fault);
  std::optional<sim::ServiceRecord> service;
  // A database failure is treated like not having been started by the manager: the caller gets the
  // connect error, not an exception.
  try {
    service = startedService();
  } catch (const std::exception&) {
    service.reset();
  }
  if (!service) return dispatcherFailed<BOOL>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  sim::Dispatcher& d = sim::dispatcher();
  {
    std::lock_guard lock(d.mutex);
    // The test and the claim happen under one lock, so of two concurrent calls only one can become
    // the dispatcher.
    if (d.active) return dispatcherFailed<BOOL>(ERROR_SERVICE_ALREADY_RUNNING);
    sim::clearDispatcher(d, true, service->name);
  }
  sim::HostDb& db = sim::servicesDb();
  // Installed before the process is recorded as connected, so a SIGTERM sent from then on becomes
  // a stop control and does not kill the process.
  const sim::SignalControls signals(db);
  // Taken before ServiceMain starts, so older events are skipped and those that arrive during
  // startup are seen by the loop.
  std::int64_t lastDevice = sim::lastDeviceEvent();
  // Connected: velun-host service start and StartService return from here on.
  sim::recordServiceProcess(service->name, ::getpid(), sim::sync::thisProcess().birth, SERVICE_START_PENDING);

  std::atomic<bool> mainReturned{false};
  // A writable copy, since argv takes char pointers. It outlives the thread because main is joined
  // before this function returns.
  std::string argument = service->name;
  std::thread main([&] {
    char* argv[] = {argument.data(), nullptr};
    serviceTable[0].lpServiceProc(1, argv);
    // Stored before the announce; the other way round, the loop could wake, find it false and go
    // back to sleep.
    mainReturned.store(true);
    db.announce(sim::kServicesFacility);
  });

  while (true) {
    // Read before anything else in the pass. If it is 7 here and a control queued during the pass
    // makes it 8, the test at the end skips the wait and the loop runs again.
    const std::uint64_t seen = db.generation(sim::kServicesFacility);
    const sim::Handlers h = sim::currentHandlers();
    // Without a handler, signals and queued controls are left where they are for a later pass.
    if (h.any()) {
      // A signal waits, like a control, until there is a handler to take it.
      const int signalledNow = sim::dispatcherSignalled.exchange(0);
      if ((signalledNow & sim::kStopSignalled) != 0) sim::deliverControl(h, SERVICE_CONTROL_STOP);
      if ((signalledNow & sim::kShutdownSignalled) != 0) sim::deliverControl(h, SERVICE_CONTROL_SHUTDOWN);
      // The list is a copy, so no database lock taken for the query is held while the handler
      // runs.
      for (const sim::PendingControl& control : sim::pendingControls(service->name)) {
        sim::deliverControl(h, control.control);
        // Only after the handler has returned, so whoever waits on controlHandled knows that the
        // control was processed, not merely seen.
        sim::markControlHandled(control.id);
      }
    }
    sim::deliverDeviceEvents(h, lastDevice);
    const auto now = sim::findService(service->name);
    // The row can be missing because a service marked for deletion is removed when it stops.
    // Another pid means the record no longer describes this process.
    const bool stopped = !now || now->state == SERVICE_STOPPED || now->pid != ::getpid();
    // Both are needed: ServiceMain may return while the service runs on through its handler, and
    // it may report SERVICE_STOPPED while it still has work to finish.
    if (stopped && mainReturned.load()) break;
    if (db.generation(sim::kServicesFacility) == seen) db.waitForChange(sim::kServicesFacility, seen, std::chrono::hours(1));
  }
  main.join();
  {
    std::lock_guard lock(d.mutex);
    // Done after the join, so ServiceMain can use its status handle to the end. Afterwards the
    // handle is refused and the dispatcher can be started again.
    sim::clearDispatcher(d, false, {});
  }
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler) {
  return registerHandler("RegisterServiceCtrlHandlerA", serviceName, handler, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR serviceName, LPHANDLER_FUNCTION_EX handler, LPVOID context) {
  return registerHandler("RegisterServiceCtrlHandlerExA", serviceName, nullptr, handler, context);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status) {
  std::string name;
  {
    sim::Dispatcher& d = sim::dispatcher();
    std::lock_guard lock(d.mutex);
    if (!d.active || statusHandle != sim::dispatcherStatusHandle()) return dispatcherFailed<BOOL>(ERROR_INVALID_HANDLE);
    // Copied so that the mutex is free before the fault check and the database write.
    name = d.name;
  }
  // The states run from SERVICE_STOPPED (1) to SERVICE_PAUSED (7), so 0 and 8 are both refused.
  // The handle was checked first, so a bad handle wins over bad data.
  if (status == nullptr || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
    return dispatcherFailed<BOOL>(ERROR_INVALID_DATA);
  if (const DWORD fault = sim::faultFor("SetServiceStatus", [&name] { return name; })) return dispatcherFailed<BOOL>(fault);
  try {
    sim::recordServiceStatus(name, status->dwCurrentState, status->dwControlsAccepted, status->dwWin32ExitCode,
                             status->dwServiceSpecificExitCode, status->dwCheckPoint, status->dwWaitHint);
  } catch (const std::exception&) {
    return dispatcherFailed<BOOL>(ERROR_INVALID_FUNCTION);
  }
  return TRUE;
}

}  // namespace win
