// The agent service's construction, its start-up (settings, the two named mutexes, the reader)
// and the control requests that reach the main loop from other threads.
#include "program/agent/veluncore_service.h"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "eventlog/objectives/core.h"
#include "eventlog/readers/channel_reader.h"
#include "eventlog/readers/classic_reader.h"
#include "eventlog/readers/windows_agent_event.h"
#include "events/queues/queue.h"
#include "fim/configuration.h"
#include "fim/driver.h"
#include "fim/file_event.h"
#include "fim/registry_event.h"
#include "logaudit/configuration.h"
#include "logaudit/driver.h"
#include "logaudit/log_event.h"
#include "base/logging.h"
#include "settings/store/settings_exception.h"
#include "settings/agent/windows_agent_configuration.h"
#include "win/error.h"
#include "win/synch.h"
#include "win/sysinfo.h"

namespace {

// Windows' "another instance" line: the operator is told which service to stop.
constexpr const char* INSTANCE_LOCK_FAILURE =
    "FATAL ERROR: I cannot create the Velun Agent 'Mutex' lock. This probably means that you already have another "
    "instance of the Velun Agent running.\nPlease stop the other incarnation of the Velun Agent (eg: net stop velun) "
    "before continuing.";
constexpr const char* USB_LOCK_FAILURE =
    "FATAL ERROR: I cannot create the Velun Agent USB 'Mutex' lock. This probably means that you already have another "
    "instance of the Velun Agent running.\nPlease stop the other incarnation of the Velun Agent (eg: net stop velun) "
    "before continuing.";

// A named mutex of the agent, not owned yet. The handle is not inherited: a program the agent
// starts must not keep the single-instance lock alive after the agent ends.
win::HANDLE createAgentMutex(const char* name) {
  win::SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(win::SECURITY_ATTRIBUTES);
  attributes.lpSecurityDescriptor = nullptr;
  attributes.bInheritHandle = win::FALSE;
  return win::CreateMutexA(&attributes, win::FALSE, name);
}

// The event-channel reader from Windows 6 on; the classic one before, or when the version
// cannot be told.
bool usesChannelReader() {
  if ((win::GetVersion() & 0x80000000u) != 0) return false;
  win::OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (!win::GetVersionExA(&version)) return false;
  return version.dwMajorVersion > 5;
}

}  // namespace

CVeluncoreService::CVeluncoreService(Velun::WindowsAgentConfiguration& settings)
    : CVeluncoreService(settings, Components()) {}

CVeluncoreService::CVeluncoreService(Velun::WindowsAgentConfiguration& settings, Components components,
                                     ReaderFactory readerFactory)
    : CNTService(settings, std::move(components)), settings_(settings), readerFactory_(std::move(readerFactory)) {
  auto& buffers = getEventBuffers();
  addModule<FIM::FileDriver>(std::make_shared<FIM::FileConfiguration>());
  buffers[Velun::TEXT_MODULE_FIM] = std::make_unique<Velun::EventBuffer<FIM::FileEvent>>(LATEST_EVENTS);
  addModule<FIM::RegistryDriver>(std::make_shared<FIM::RegistryConfiguration>());
  buffers[Velun::TEXT_MODULE_RIM] = std::make_unique<Velun::EventBuffer<FIM::RegistryEvent>>(LATEST_EVENTS);
  addModule<LogAudit::Driver>(std::make_shared<LogAudit::Configuration>(1));
  buffers[Velun::TEXT_MODULE_LOGAUDIT] = std::make_unique<Velun::EventBuffer<LogAudit::Event>>(LATEST_EVENTS);
  buffers[Velun::TEXT_MODULE_EVENTLOG] = std::make_unique<Velun::EventBuffer<WindowsAgentEvent>>(LATEST_EVENTS);
}

CVeluncoreService::~CVeluncoreService() {
  std::lock_guard lock(readerMutex_);
  reader_.reset();
}

template <class Driver>
void CVeluncoreService::addModule(std::shared_ptr<typename Driver::Configuration> configuration) {
  auto module = getModules().add<Driver>(configuration);
  std::lock_guard lock(*module);
  module->getDriver()->setEventCallback([this](const std::shared_ptr<Velun::Event>& event, Velun::Offering& offering) {
    return onCoreEvent(event, offering);
  });
  settings_.addModuleConfiguration(Driver::MODULE_NAME, std::move(configuration));
}

bool CVeluncoreService::OnInit() {
  VELUN_LOG("Main", debug) << "CVeluncoreService::OnInit()";
  try {
    // The first start takes these settings as they are: one load, so what it finds wrong is
    // said once.
    if (settings_.load(0)) useLoadedSettingsAtNextStart();
  } catch (const Velun::SettingsException& error) {
    VELUN_LOG("Service", fatal) << "Failed to load configuration from registry:" << error.what();
    return false;
  }

  // The last error is read right after each call: the logging of a success may set another.
  instanceMutex_.reset(createAgentMutex(INSTANCE_MUTEX_NAME));
  const win::DWORD instanceError = win::GetLastError();
  if (!instanceMutex_ || instanceError == win::ERROR_ALREADY_EXISTS) {
    VELUN_LOG("Main", fatal) << INSTANCE_LOCK_FAILURE;
    return false;
  }
  usbMutex_.reset(createAgentMutex(USB_MUTEX_NAME));
  if (!usbMutex_) {
    VELUN_LOG("Main", fatal) << USB_LOCK_FAILURE;
    return false;
  }

  try {
    auto reader = makeReader();
    // A position that queued events hold back is saved with the destinations that hold it.
    if (reader) {
      reader->SetDeliveryHolders([this](const Velun::Event& event) { return destinationsHolding(event); });
      reader->SetDestinationNames([this](const std::string& queueName) { return destinationNamed(queueName); });
      reader->SetDestinationsPresent([this] { return hasEventQueues(); });
    }
    std::lock_guard lock(readerMutex_);
    reader_ = std::move(reader);
  } catch (const std::runtime_error& error) {
    VELUN_LOG("Service", fatal) << "Velun Agent was unable to start";
    VELUN_LOG("Service", debug) << "The event-log reader could not be made: " << error.what();
    return false;
  }
  exitFlag_.store(false);
  VELUN_LOG("Main", info) << "VELUN Initialisation complete";
  return true;
}

std::unique_ptr<Core> CVeluncoreService::makeReader() {
  Velun::EventCallback callback = [this](const std::shared_ptr<Velun::Event>& event, Velun::Offering& offering) {
    return onCoreEvent(event, offering);
  };
  if (readerFactory_) return readerFactory_(settings_, std::move(callback));
  if (usesChannelReader()) {
    VELUN_LOG("Service", info) << "Velun 08 EventLog Processing core selected";
    return std::make_unique<Velun::Core08>(&settings_, settings_.getDWORD(Velun::SECTION_CONFIG, Velun::KEY_ENABLE_EVENT_XML) != 0,
                                    std::move(callback));
  }
  VELUN_LOG("Service", info) << "Velun 03 EventLog Processing core selected";
  return std::make_unique<Velun::Core03>(&settings_, std::move(callback));
}

void CVeluncoreService::stopReader() {
  std::lock_guard lock(readerMutex_);
  if (reader_) reader_->running.store(false);
  // A reader waiting for room in the queues looks at its flag now.
  Velun::Queue::wakeRoomWaiters();
}

void CVeluncoreService::OnStop() {
  request();
  exitFlag_.store(true);
  VELUN_LOG("Service", info) << "VELUN Stop request received";
  stopReader();
}

void CVeluncoreService::OnShutdown() {
  request();
  exitFlag_.store(true);
  VELUN_LOG("Service", info) << "VELUN Shutdown request received";
  stopReader();
}

void CVeluncoreService::restartCore() {
  request();
  stopReader();
}

void CVeluncoreService::OnSignal() { VELUN_LOG("Service", info) << "VELUN Signal request received"; }

bool CVeluncoreService::OnUserControl(win::DWORD control) {
  VELUN_LOG("Service", debug) << "CVeluncoreService::OnUserControl";
  if (control != USER_CONTROL_READER) return false;
  // A control that arrives after the reader has gone is one the agent cannot serve now.
  std::lock_guard lock(readerMutex_);
  if (!reader_) return false;
  reader_->UserCommand();
  return true;
}

bool CVeluncoreService::setUSBEnabled(bool enabled) {
  usbSwitch_.store(enabled);
  return enabled;
}

void CVeluncoreService::shutdownService() {
  Velun::AgentService::shutdownService();
  {
    std::lock_guard lock(readerMutex_);
    reader_.reset();
  }
  instanceMutex_.reset();
  usbMutex_.reset();
}

bool CVeluncoreService::coreExists() {
  std::lock_guard lock(readerMutex_);
  return reader_ != nullptr;
}

bool CVeluncoreService::coreAvailable() { return coreExists(); }
