#include "service/frame/nt_service.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "eventlog/objectives/msg_cache.h"
#include "service/console_mode.h"

namespace {

std::atomic<CNTService*> ntServiceInstance{nullptr};
std::atomic<bool> ntServiceConsole{false};
std::unique_ptr<Velun::EventBuffer<_msgcache>> ntServiceUsbCache;

}  // namespace

CNTService::CNTService(Velun::AgentSettings& settings, const char* serviceName)
    : CNTService(settings, Components{}, serviceName) {}

CNTService::CNTService(Velun::AgentSettings& settings, Components components, const char* serviceName)
    : Velun::AgentService(settings, std::move(components)) {
  std::strncpy(serviceName_, serviceName == nullptr ? DEFAULT_SERVICE_NAME : serviceName, SERVICE_NAME_SIZE - 1);
  serviceName_[SERVICE_NAME_SIZE - 1] = '\0';
  status_.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = win::SERVICE_STOPPED;
  status_.dwControlsAccepted = win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN;
  ntServiceUsbCache = std::make_unique<Velun::EventBuffer<_msgcache>>(USB_CACHE_SLOTS);
}

CNTService::~CNTService() {
  CNTService* self = this;
  ntServiceInstance.compare_exchange_strong(self, nullptr);
  ntServiceUsbCache.reset();
}

CNTService* CNTService::instance() { return ntServiceInstance.load(); }

bool CNTService::isConsole() { return ntServiceConsole.load(); }

void CNTService::setConsole(bool on) {
  ntServiceConsole.store(on);
  Velun::setConsoleMode(on);
}

Velun::EventBuffer<_msgcache>* CNTService::usbMessageCache() { return ntServiceUsbCache.get(); }

bool CNTService::StartDispatcher() {
  ntServiceInstance.store(this);
  return false;
}

void CNTService::ServiceMain(win::DWORD, win::LPSTR*) {}
bool CNTService::Initialize() { return false; }
void CNTService::SetStatus(win::DWORD state) {
  std::lock_guard lock(statusMutex_);
  status_.dwCurrentState = state;
}
void CNTService::SetStatus(win::DWORD state, win::DWORD) { SetStatus(state); }
void CNTService::Handler(win::DWORD) {}
win::DWORD CNTService::HandlerEx(win::DWORD, win::DWORD, win::LPVOID, win::LPVOID) { return 0; }
win::BOOL CNTService::onControl(win::DWORD) { return 0; }
win::DWORD CNTService::onControlEx(win::DWORD, win::DWORD, win::LPVOID) { return 0; }
void CNTService::Run() {}
bool CNTService::OnUserControl(win::DWORD) { return false; }
int CNTService::HandleCommandLine(int argc, char**) { return argc < 2 ? 0 : 1; }
bool CNTService::QueryInstalled() { return false; }
bool CNTService::InstallService() { return false; }
bool CNTService::RemoveService() { return false; }
void CNTService::ReportServiceEvent(win::WORD, win::DWORD, const char*) {}

win::SERVICE_STATUS CNTService::status() const {
  std::lock_guard lock(statusMutex_);
  return status_;
}

int CNTService::exitCode() const {
  const win::DWORD code = status().dwWin32ExitCode;
  if (code == 0) return 0;
  return (code & 0xFF) == 0 ? 1 : static_cast<int>(code & 0xFF);
}

void CNTService::setExitCode(win::DWORD code, win::DWORD serviceSpecificCode) {
  std::lock_guard lock(statusMutex_);
  status_.dwWin32ExitCode = code;
  status_.dwServiceSpecificExitCode = serviceSpecificCode;
}

void CNTService::setDeviceNotifications(std::unique_ptr<win::LPVOID[]> handles, std::size_t count) {
  deviceNotifications_ = std::move(handles);
  deviceNotificationCount_ = deviceNotifications_ ? count : 0;
}

void CNTService::UnregisterDeviceNotifications() {}
void CNTService::handleStop(const char*, bool) {}
void CNTService::handleUnknown(const char*, win::DWORD) {}
win::BOOL CNTService::reportCurrentStatus() { return 0; }
void CNTService::closeEventSource() {}
