// program/agent/: the agent service that owns every module and the main loop. It belongs to the
// top of the program, which nothing else includes; it may use every folder.
//
// The agent service of the Windows agent: the service frame completed by the event-log reader,
// the main loop and the Windows-specific answers to the service base (delivered events, received
// configurations, the older agent's settings import, the console's site).
//
// Threads: OnInit, Run, shutdownService and the import check run on the service thread (the
// dispatcher's service thread, or the main thread in the console). OnStop, OnShutdown, OnSignal
// and OnUserControl run on the control thread; restartCore and applyRemoteConfiguration on the
// remote-management thread; onQueueEvent on the destination manager's thread. The exit flag is
// atomic, the reader's running flag too; the reader pointer is replaced and deleted only on the
// service thread, under readerMutex_, which the control paths take to reach it. onQueueEvent
// reads it without the lock: the destinations run only between the reader's creation in OnInit
// and its deletion after the last stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/driver.h"
#include "program/frame/nt_service.h"
#include "win/handle.h"

class Core;

namespace Velun {
class WindowsAgentConfiguration;
}  // namespace Velun

class CVeluncoreService : public CNTService {
 public:
  // Makes the event-log reader; empty: the one the Windows version asks for. Tests plug in a
  // double.
  using ReaderFactory = std::function<std::unique_ptr<Core>(Velun::WindowsAgentConfiguration& settings,
                                                            Velun::EventCallback callback)>;

  static constexpr const char* USB_MUTEX_NAME = "Global\\VelunAgentUSBLock";
  static constexpr std::size_t WORKING_SET_MINIMUM = 1413120;
  static constexpr std::size_t WORKING_SET_MAXIMUM = 10485760;
  static constexpr win::DWORD USER_CONTROL_READER = 128;
  static constexpr std::size_t LATEST_EVENTS = 20;

  explicit CVeluncoreService(Velun::WindowsAgentConfiguration& settings);
  CVeluncoreService(Velun::WindowsAgentConfiguration& settings, Components components, ReaderFactory readerFactory = {});
  ~CVeluncoreService() override;

  // ---- Lifecycle and main loop ----
  bool OnInit() override;
  void Run() override;
  void OnStop() override;
  void OnShutdown() override;
  void OnSignal() override;
  bool OnUserControl(win::DWORD control) override;
  bool setUSBEnabled(bool enabled) override;
  void restartCore() override;
  void shutdownService() override;
  bool coreExists() override;
  bool coreAvailable() override;
  void setWorkingSetLimits();

  // ---- Delivered events, received configurations, the older agent, the console ----
  void onQueueEvent(const std::shared_ptr<Velun::Queue>& queue, const std::shared_ptr<Velun::Event>& event,
                    Velun::Queue::CallbackType type) override;
  // Every queued event is in the disk cache: the logs' positions become what was read.
  void onEventCacheSaved(bool everyEventKept) override;
  std::vector<Velun::ConfigError> applyRemoteConfiguration(const boost::property_tree::ptree& configuration,
                                                           const Velun::Version& consoleApiVersion) override;
  std::shared_ptr<Velun::WebSite> createWebSite() override;
  // Imports the older agent's settings once, when asked for and not done yet; runs at most once
  // per interval.
  void checkLumbraImport(std::uint32_t intervalSeconds);
  // The event-log reader: null before OnInit and after shutdownService.
  Core* getCore() override { return reader_.get(); }

  bool exitRequested() const { return exitFlag_.load(); }
  bool usbEnabled() const { return usbSwitch_.load(); }

  // The local wall-clock time of `when` in seconds (local time read as if it were UTC); none
  // when the C runtime cannot convert it.
  static std::optional<std::int64_t> localSeconds(std::time_t when);

 private:
  // The tests reach the mutex handles and the program path of the older-agent probe.
  friend class CVeluncoreServiceTestAccess;

  template <class Driver>
  void addModule(std::shared_ptr<typename Driver::Configuration> configuration);
  std::unique_ptr<Core> makeReader();
  // Clears the reader's running flag, when there is a reader.
  void stopReader();
  // One turn of the pass loop after the checks: false when the loop must end.
  bool runOnePass();
  // The current local time; on a failed conversion the UTC time, logged, so that the service
  // thread goes on.
  std::int64_t currentLocalSeconds();

  Velun::WindowsAgentConfiguration& settings_;
  ReaderFactory readerFactory_;
  std::mutex readerMutex_;
  std::unique_ptr<Core> reader_;
  std::atomic<bool> exitFlag_{false};
  std::atomic<bool> usbSwitch_{false};
  std::optional<std::int64_t> lastImportCheck_;
  // Logged once per spell of failed conversions, not once per loop turn.
  bool localTimeFailureLogged_ = false;
  // The program the older-agent probe looks at; empty: the running program.
  std::string programPath_;
  win::UniqueHandle instanceMutex_;
  win::UniqueHandle usbMutex_;
};
