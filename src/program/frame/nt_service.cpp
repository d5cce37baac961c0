/*
 * Runs the agent as a Windows service and keeps the service manager informed of its state.
 * StartDispatcher publishes the object and gives the thread to the manager, which calls
 * ServiceMain; that runs Initialize, stays in Run until the running flag is cleared, and reports
 * STOPPED last. State changes pass through setStatusLocked and sendStatusLocked with statusMutex_
 * held, so check points and states reach the manager in order. The running flag has its own mutex
 * and condition variable. Exit codes are only stored when set, and travel with the next status
 * that is sent.
 */
#include "program/frame/nt_service.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "eventlog/objectives/msg_cache.h"
#include "platform/common/system_error.h"
#include "base/logging.h"
#include "base/timing.h"
#include "service/console_mode.h"
#include "settings/agent/agent_settings.h"
#include "settings/agent/windows_utilities.h"
#include "win/error.h"
#include "win/eventlog.h"

namespace {

// The manager calls ServiceMain as a plain function without an object, so it finds the service
// through this pointer.
std::atomic<CNTService*> ntServiceInstance{nullptr};
std::atomic<bool> ntServiceConsole{false};
// Made by the constructor and freed by the destructor: a pointer from usbMessageCache() must not
// be used after the service object has gone, and is null then.
std::unique_ptr<Velun::EventBuffer<_msgcache>> ntServiceUsbCache;

bool ntServicePending(win::DWORD state) {
  return state == win::SERVICE_START_PENDING || state == win::SERVICE_STOP_PENDING ||
         state == win::SERVICE_CONTINUE_PENDING || state == win::SERVICE_PAUSE_PENDING;
}

}  // namespace

CNTService::CNTService(Velun::AgentSettings& settings, const char* serviceName)
    : CNTService(settings, Components{}, serviceName) {}

CNTService::CNTService(Velun::AgentSettings& settings, Components components, const char* serviceName)
    : Velun::AgentService(settings, std::move(components)) {
  // strncpy leaves no terminator when the name fills the space, hence the explicit one on the next
  // line. A null name selects the default.
  std::strncpy(serviceName_, serviceName == nullptr ? DEFAULT_SERVICE_NAME : serviceName, SERVICE_NAME_SIZE - 1);
  serviceName_[SERVICE_NAME_SIZE - 1] = '\0';
  status_.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = win::SERVICE_STOPPED;
  status_.dwControlsAccepted = win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN;
  ntServiceUsbCache = std::make_unique<Velun::EventBuffer<_msgcache>>(USB_CACHE_SLOTS);
}

CNTService::~CNTService() {
  VELUN_LOG("Service", trace) << "CNTService::~CNTService()";
  closeEventSource();
  // The exchange needs a local it may overwrite. It clears the pointer only if it still refers to
  // this object, so destroying an object that was never dispatched leaves another one's entry
  // alone.
  CNTService* self = this;
  ntServiceInstance.compare_exchange_strong(self, nullptr);
  ntServiceUsbCache.reset();
}

CNTService* CNTService::instance() { return ntServiceInstance.load(); }

bool CNTService::isConsole() { return ntServiceConsole.load(); }

// Keeps the flag here and the console mode of the rest of the agent in step; set both through this
// method.
void CNTService::setConsole(bool on) {
  ntServiceConsole.store(on);
  Velun::setConsoleMode(on);
}

Velun::EventBuffer<_msgcache>* CNTService::usbMessageCache() { return ntServiceUsbCache.get(); }

bool CNTService::StartDispatcher() {
  // Must precede the dispatcher call, because ServiceMain returns at once, doing nothing, when it
  // finds no instance.
  ntServiceInstance.store(this);
  // The pair of nulls marks the end of the table.
  win::SERVICE_TABLE_ENTRYA table[] = {{serviceName_, &CNTService::ServiceMain}, {nullptr, nullptr}};
  VELUN_LOG("Service", trace) << "Calling StartServiceCtrlDispatcher()";
  // Blocks for as long as the service runs; ServiceMain is run on another thread meanwhile.
  const win::BOOL started = win::StartServiceCtrlDispatcherA(table);
  if (!started) {
    // Read at once, before logging can make a system call that changes it.
    const win::DWORD error = win::GetLastError();
    VELUN_LOG("Service", fatal) << "Failed to start service:" << Velun::formatWindowsError(error);
    // A process that could not become the service ends with the reason, not with success.
    setExitCode(error == 0 ? win::ERROR_SERVICE_SPECIFIC_ERROR : error);
  }
  VELUN_LOG("Service", trace) << "Returned from StartServiceCtrlDispatcher()";
  return started != 0;
}

void CNTService::ServiceMain(win::DWORD, win::LPSTR*) {
  CNTService* service = instance();
  if (service == nullptr) return;
  VELUN_LOG("Service", trace) << "Entering CNTService::ServiceMain()";
  {
    std::lock_guard lock(service->statusMutex_);
    // Written directly and not sent: no status handle exists until Initialize has registered the
    // handler.
    service->status_.dwCurrentState = win::SERVICE_START_PENDING;
  }
  try {
    if (service->Initialize()) {
      service->setRunning(true);
      {
        std::lock_guard lock(service->statusMutex_);
        // Start-up has succeeded, so an exit code stored up to now must not be reported as the
        // result of the run.
        service->status_.dwWin32ExitCode = 0;
        service->status_.dwServiceSpecificExitCode = 0;
        service->status_.dwCheckPoint = 0;
        service->status_.dwWaitHint = 0;
      }
      VELUN_LOG("Service", info) << "Velun for Windows is starting";
      service->Run();
    }
  } catch (const std::exception& e) {
    // An escaping error would end the process without the manager ever hearing of the stop.
    VELUN_LOG("Service", fatal) << "The service ended on an error: " << e.what();
    service->setExitCode(win::ERROR_SERVICE_SPECIFIC_ERROR, EVENT_FAILEDINIT);
  }
  // Reached after a normal run, a failed Initialize and a caught exception alike. The exit codes
  // must be in place by now, as they go out with this status, and nothing is sent after it.
  service->SetStatus(win::SERVICE_STOPPED);
  VELUN_LOG("Service", trace) << "Leaving CNTService::ServiceMain()";
}

bool CNTService::Initialize() {
  VELUN_LOG("Service", trace) << "Entering CNTService::Initialize()";
  // The handler comes first, so that the manager hears of the start before the agent's own
  // initialisation runs and can stop it meanwhile. The extended handler is taken wherever the
  // system has it: whether device notices are wanted is known only once the settings are loaded.
  const bool extended = IsWindowsVersionAbove4();
  win::SERVICE_STATUS_HANDLE handle =
      extended ? win::RegisterServiceCtrlHandlerExA(serviceName_, &CNTService::HandlerEx, nullptr)
               : win::RegisterServiceCtrlHandlerA(serviceName_, &CNTService::Handler);
  if (handle == nullptr) {
    VELUN_LOG("Service", error) << "The control handler could not be registered: "
                                << Velun::formatWindowsError(win::GetLastError());
    ReportServiceEvent(win::EVENTLOG_ERROR_TYPE, EVENT_CTRLHANDLER_NOT_INSTALLED);
    setExitCode(win::ERROR_SERVICE_SPECIFIC_ERROR, EVENT_CTRLHANDLER_NOT_INSTALLED);
    return false;
  }
  handlerEx_.store(extended);
  // Stored before SetStatus, since sendStatusLocked sends nothing while the handle is null.
  statusHandle_.store(handle);
  SetStatus(win::SERVICE_START_PENDING, START_WAIT_HINT_MS);

  // Cleared so that the error logged after a failed OnInit is not left over from an earlier call.
  win::SetLastError(0);
  const bool initialised = OnInit();
  const win::DWORD lastError = win::GetLastError();
  {
    std::lock_guard lock(statusMutex_);
    // Drops the start-up hint, which the one-argument SetStatus would otherwise pass on with a
    // later pending state.
    status_.dwCheckPoint = 0;
    status_.dwWaitHint = 0;
  }
  if (!initialised) {
    VELUN_LOG("Service", error) << "The initialization process failed (last system error " << lastError << ")";
    ReportServiceEvent(win::EVENTLOG_ERROR_TYPE, EVENT_FAILEDINIT);
    setExitCode(win::ERROR_SERVICE_SPECIFIC_ERROR, EVENT_FAILEDINIT);
    return false;
  }

  const bool usb = getSettings().getDWORD("Config", "EnableUSB") != 0;
  // setUSBEnabled stands first so that it is called for a setting of 0 too. The flag ends up true
  // only if the setting is on and that call agreed.
  usbEnabled_.store(setUSBEnabled(usb) && usb);
  // Windows delivers device events to the extended handler alone, so registering for them with the
  // plain one would bring nothing.
  if (extended && usbEnabled_.load()) RegisterDeviceNotifications();

  ReportServiceEvent(win::EVENTLOG_INFORMATION_TYPE, EVENT_STARTED);
  SetStatus(win::SERVICE_RUNNING);
  VELUN_LOG("Service", trace) << "Leaving CNTService::Initialize()";
  return true;
}

void CNTService::SetStatus(win::DWORD state) {
  std::lock_guard lock(statusMutex_);
  // Reuses the last hint, read under the same lock as the change of state.
  setStatusLocked(state, status_.dwWaitHint);
}

void CNTService::SetStatus(win::DWORD state, win::DWORD waitHintMs) {
  std::lock_guard lock(statusMutex_);
  setStatusLocked(state, waitHintMs);
}

// The caller must hold statusMutex_.
void CNTService::setStatusLocked(win::DWORD state, win::DWORD waitHintMs) {
  VELUN_LOG("Service", trace) << "CNTService::SetStatus(" << static_cast<const void*>(statusHandle_.load()) << ","
                              << state << ")";
  // A pending state tells the manager how long to wait and shows progress; a settled one has
  // neither.
  if (ntServicePending(state)) {
    // Compares with the old state, so it must run before dwCurrentState is overwritten. A first
    // STOP_PENDING after RUNNING gets check point 1, a repeated one gets 2, and STOPPED sets it
    // back to 0.
    status_.dwCheckPoint = status_.dwCurrentState == state ? status_.dwCheckPoint + 1 : 1;
    status_.dwWaitHint = waitHintMs;
  } else {
    status_.dwCheckPoint = 0;
    status_.dwWaitHint = 0;
  }
  status_.dwCurrentState = state;
  sendStatusLocked();
}

// The caller must hold statusMutex_, which also guards stoppedReported_. False means that nothing
// was sent or that the call failed.
win::BOOL CNTService::sendStatusLocked() {
  win::SERVICE_STATUS_HANDLE handle = statusHandle_.load();
  // Before the handler is registered no manager listens; once stopped the manager has let go.
  if (handle == nullptr || stoppedReported_) return win::FALSE;
  const win::BOOL sent = win::SetServiceStatus(handle, &status_);
  // Set only after a successful call, so a STOPPED that did not get through can be sent again.
  if (sent && status_.dwCurrentState == win::SERVICE_STOPPED) stoppedReported_ = true;
  return sent;
}

// Repeats the present status as it stands, without advancing the check point.
win::BOOL CNTService::reportCurrentStatus() {
  std::lock_guard lock(statusMutex_);
  return sendStatusLocked();
}

void CNTService::setRunning(bool on) {
  {
    // The flag is atomic, yet the lock is needed: without it the change could fall between the
    // test in Run and its wait, and the wake-up would be missed until the next poll.
    std::lock_guard lock(runMutex_);
    running_.store(on ? 1 : 0);
  }
  runChanged_.notify_all();
}

void CNTService::Run() {
  VELUN_LOG("Service", trace) << "Entering CNTService::Run()";
  std::unique_lock lock(runMutex_);
  while (running_.load() != 0) {
    // Gives up the mutex while waiting, so setRunning can get in. The loop tests the flag again
    // after each wake-up, be it a notification, a time-out or a spurious one.
    runChanged_.wait_for(lock, Velun::timing::scaled(std::chrono::milliseconds(RUN_POLL_MS)));
  }
  VELUN_LOG("Service", trace) << "Leaving CNTService::Run()";
}

bool CNTService::OnUserControl(win::DWORD control) {
  VELUN_LOG("Service", trace) << "CNTService::OnUserControl(" << control << ")";
  return false;
}

win::SERVICE_STATUS CNTService::status() const {
  std::lock_guard lock(statusMutex_);
  // Returns a copy made under the lock, so the fields belong together.
  return status_;
}

// Only the low byte counts: 1066 (0x42A) gives 0x2A, which is 42, and 256 gives 1 instead of 0.
int CNTService::exitCode() const {
  const win::DWORD code = status().dwWin32ExitCode;
  if (code == 0) return 0;
  // A process status keeps eight bits: a code whose low byte is 0 must still read as failure.
  return (code & 0xFF) == 0 ? 1 : static_cast<int>(code & 0xFF);
}

// Stores the codes without sending them; call it before the STOPPED status goes out. The manager
// looks at the second code only when the first is ERROR_SERVICE_SPECIFIC_ERROR.
void CNTService::setExitCode(win::DWORD code, win::DWORD serviceSpecificCode) {
  std::lock_guard lock(statusMutex_);
  status_.dwWin32ExitCode = code;
  status_.dwServiceSpecificExitCode = serviceSpecificCode;
}

// Takes over the array and releases the one held before. A null array forces the count to 0, so
// the count cannot promise handles that do not exist.
void CNTService::setDeviceNotifications(std::unique_ptr<win::LPVOID[]> handles, std::size_t count) {
  deviceNotifications_ = std::move(handles);
  deviceNotificationCount_ = deviceNotifications_ ? count : 0;
}
