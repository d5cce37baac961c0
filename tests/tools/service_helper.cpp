// A service program for the tests: it runs as service HELPER under the dispatcher, asks for the
// notices of every device interface and of USB devices, reports running, and writes each control
// and notice it gets to the file named by its first argument, one a line; stop and shutdown end it.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "win/devices.h"
#include "win/error.h"
#include "win/service_control.h"
#include "win/sim/host/text.h"

namespace {

using namespace win;

// Written once by main before the dispatcher starts and only read after that.
std::string logPath;
// Guards the log writes as well as stopping. It is not recursive, so neither note nor report may
// be called while it is held.
std::mutex mutex;
std::condition_variable wake;
bool stopping = false;
SERVICE_STATUS_HANDLE statusHandle = nullptr;

// Opens, appends and closes for each line, so a line has left this process's buffers when note
// returns and can be read while the service still runs.
void note(const std::string& line) {
  std::lock_guard lock(mutex);
  std::ofstream(logPath, std::ios::app) << line << "\n";
}

void report(DWORD state, DWORD accepted) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
  if (!SetServiceStatus(statusHandle, &status)) note("status error " + std::to_string(GetLastError()));
}

DWORD handlerEx(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
  if (control == SERVICE_CONTROL_DEVICEEVENT) {
    // The cast rests on both registrations in serviceMain asking for DBT_DEVTYP_DEVICEINTERFACE;
    // another device type would have a different layout.
    const auto* notice = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(eventData);
    note("device " + std::to_string(eventType) + " " + sim::utf16To8(notice->dbcc_name));
    return 0;
  }
  note("control " + std::to_string(control));
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    // Must come before the lock, since a failing report calls note, which takes the same mutex. It
    // also puts stop pending ahead of the stopped state that serviceMain reports once woken.
    report(SERVICE_STOP_PENDING, 0);
    std::lock_guard lock(mutex);
    stopping = true;
    wake.notify_all();
  }
  return 0;
}

void serviceMain(DWORD, LPSTR* argv) {
  statusHandle = RegisterServiceCtrlHandlerExA(argv[0], &handlerEx, nullptr);
  if (statusHandle == nullptr) {
    note("handler error " + std::to_string(GetLastError()));
    return;
  }
  // 32 is the structure's size: three DWORDs (12), the GUID (16) and a one-character name make 29,
  // padded to a multiple of 4.
  DEV_BROADCAST_DEVICEINTERFACE_A filter{32, DBT_DEVTYP_DEVICEINTERFACE, 0, {}, {0}};
  // The class GUID may stay empty here because DEVICE_NOTIFY_ALL_INTERFACE_CLASSES makes the call
  // disregard it.
  HDEVNOTIFY all = RegisterDeviceNotificationA(statusHandle, &filter,
                                               DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
  filter.dbcc_classguid = GUID_DEVINTERFACE_USB_DEVICE;
  HDEVNOTIFY usb = RegisterDeviceNotificationA(statusHandle, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
  if (all == nullptr || usb == nullptr) note("notification error " + std::to_string(GetLastError()));
  // Reported only after both registrations, so whoever waits for the running state can then cause
  // device notices without racing them.
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  note("running");
  {
    std::unique_lock lock(mutex);
    // The predicate lets a stop that arrived before this wait end it at once, and keeps a spurious
    // wake-up from doing so.
    wake.wait(lock, [] { return stopping; });
  }
  UnregisterDeviceNotification(all);
  UnregisterDeviceNotification(usb);
  report(SERVICE_STOPPED, 0);
}

}  // namespace

// Exits with 2 without a log file argument, 3 if the dispatcher cannot start and 0 once it has
// returned.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  logPath = argv[1];
  char name[] = "HELPER";
  const SERVICE_TABLE_ENTRYA table[] = {{name, &serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    note("dispatcher error " + std::to_string(GetLastError()));
    return 3;
  }
  note("dispatcher returned");
  return 0;
}
