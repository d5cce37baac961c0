// Registration with the service control manager and the Application log, removal, the installed
// query, and the service's own events.
#include <array>
#include <string>

#include "base/logging.h"
#include "program/frame/nt_service.h"
#include "win/error.h"
#include "win/eventlog.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/service_control.h"

namespace {

// The program is its own message file: these are the texts of the events it writes.
constexpr win::MESSAGE_TABLE_ENTRY kServiceEventMessages[] = {
    {CNTService::EVENT_INSTALLED, "The %1 service was installed.\r\n"},
    {CNTService::EVENT_REMOVED, "The %1 service was removed.\r\n"},
    {CNTService::EVENT_NOT_REMOVED, "The %1 service could not be removed.\r\n"},
    {CNTService::EVENT_CTRLHANDLER_NOT_INSTALLED, "The control handler could not be installed.\r\n"},
    {CNTService::EVENT_FAILEDINIT, "The initialization process failed.\r\n"},
    {CNTService::EVENT_STARTED, "The service was started.\r\n"},
    {CNTService::EVENT_BADREQUEST, "The service received an unsupported request.\r\n"},
    {CNTService::EVENT_DEBUG, "Debug: %1\r\n"},
    {CNTService::EVENT_STOPPED, "The service was stopped.\r\n"},
};
const win::ProgramMessageTable kServiceEventTable(kServiceEventMessages);

constexpr std::size_t kInstallPathSize = 260;

std::string eventSourceKey(const char* serviceName) {
  return std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + serviceName;
}

// Removes a service just created, keeping the error that made the installation fail.
void rollBackService(win::SC_HANDLE service) {
  const win::DWORD error = win::GetLastError();
  if (!win::DeleteService(service)) {
    VELUN_LOG("Service", error) << "The half-installed service could not be removed: " << win::GetLastError();
  }
  win::SetLastError(error);
}

}  // namespace

bool CNTService::QueryInstalled() {
  // Asking whether a service exists needs no administrator: connect rights only.
  win::UniqueServiceHandle manager(win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT));
  if (!manager) return false;
  win::UniqueServiceHandle service(win::OpenServiceA(manager.get(), serviceName_, win::SERVICE_QUERY_CONFIG));
  return static_cast<bool>(service);
}

bool CNTService::InstallService() {
  win::UniqueServiceHandle manager(win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS));
  if (!manager) return false;
  std::array<char, kInstallPathSize + 1> path{};
  const win::DWORD length = win::GetModuleFileNameA(nullptr, path.data(), kInstallPathSize);
  if (length == 0 || length >= kInstallPathSize) {
    if (length != 0) win::SetLastError(win::ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  // Quoted, so that a path with blanks cannot be read as a shorter program and its arguments.
  const std::string command = "\"" + std::string(path.data(), length) + "\"";
  win::UniqueServiceHandle service(win::CreateServiceA(manager.get(), serviceName_, serviceName_, win::SERVICE_ALL_ACCESS,
                                            win::SERVICE_WIN32_OWN_PROCESS, win::SERVICE_AUTO_START,
                                            win::SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, "", nullptr,
                                            nullptr));
  if (!service) return false;

  win::UniqueHkey key;
  win::LSTATUS status =
      win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, eventSourceKey(serviceName_).c_str(), 0, nullptr,
                           win::REG_OPTION_NON_VOLATILE, win::KEY_SET_VALUE, nullptr, key.put(), nullptr);
  if (status == win::ERROR_SUCCESS) {
    // The message file value counts its terminating zero.
    status = win::RegSetValueExA(key.get(), "EventMessageFile", 0, win::REG_EXPAND_SZ,
                                 reinterpret_cast<const win::BYTE*>(path.data()), length + 1);
  }
  if (status == win::ERROR_SUCCESS) {
    const win::DWORD types = win::EVENTLOG_ERROR_TYPE | win::EVENTLOG_WARNING_TYPE | win::EVENTLOG_INFORMATION_TYPE;
    status = win::RegSetValueExA(key.get(), "TypesSupported", 0, win::REG_DWORD,
                                 reinterpret_cast<const win::BYTE*>(&types), sizeof(types));
  }
  if (status != win::ERROR_SUCCESS) {
    // A service whose events nobody can read is not installed: take it back, so that the next
    // "-i" starts clean instead of finding it "already installed".
    win::SetLastError(static_cast<win::DWORD>(status));
    rollBackService(service.get());
    return false;
  }
  key.reset();
  ReportServiceEvent(win::EVENTLOG_INFORMATION_TYPE, EVENT_INSTALLED, serviceName_);
  return true;
}

bool CNTService::RemoveService() {
  win::UniqueServiceHandle manager(win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS));
  if (!manager) return false;
  win::UniqueServiceHandle service(win::OpenServiceA(manager.get(), serviceName_, win::DELETE));
  if (!service) return false;
  const bool deleted = win::DeleteService(service.get()) != 0;
  const win::DWORD error = win::GetLastError();
  if (deleted) {
    ReportServiceEvent(win::EVENTLOG_INFORMATION_TYPE, EVENT_REMOVED, serviceName_);
  } else {
    ReportServiceEvent(win::EVENTLOG_ERROR_TYPE, EVENT_NOT_REMOVED, serviceName_);
    win::SetLastError(error);
  }
  return deleted;
}

void CNTService::ReportServiceEvent(win::WORD type, win::DWORD messageId, const char* text) {
  std::lock_guard lock(eventSourceMutex_);
  if (eventSource_ == nullptr) eventSource_ = win::RegisterEventSourceA(nullptr, serviceName_);
  // Without a source nothing is written; the next report tries again.
  if (eventSource_ == nullptr) return;
  const char* strings[] = {text};
  if (!win::ReportEventA(eventSource_, type, 0, messageId, nullptr, text == nullptr ? 0 : 1, 0,
                         text == nullptr ? nullptr : strings, nullptr)) {
    VELUN_LOG("Service", debug) << "Service event " << messageId << " not written: " << win::GetLastError();
  }
}

void CNTService::closeEventSource() {
  std::lock_guard lock(eventSourceMutex_);
  if (eventSource_ != nullptr) win::DeregisterEventSource(eventSource_);
  eventSource_ = nullptr;
}
