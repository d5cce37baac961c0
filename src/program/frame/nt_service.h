// program/frame/: the Windows service frame: dispatcher, controls, status, command line and its
// maintenance jobs. It belongs to the top of the program, which nothing else includes; it may use
// eventlog/objectives/ (the record its device notices fill for the event-log reader, the audit
// entries its repair job mends), service/ and everything below them.
//
// The Windows service frame of the agent. It sits between the platform-neutral service base and
// the agent service and does what is particular to running as a Windows service: it holds the
// service name and status, hands the process to the service control dispatcher, runs the service
// entry, registers the control handler (with device notices when USB monitoring is on), turns
// each control into calls of its virtual operations, reports the status to the manager and writes
// the service's own events to the Application log. It is also the program's maintenance tool (the
// command line: version, install, remove, cache deletion, audit-entry repair, silent-install and
// settings export) and owns the process-wide cache that carries USB device notices to the
// event-log reader.
//
// One object per process: the static entries the manager calls reach it through instance().
//
// Threads: ServiceMain, Initialize and Run run on the service thread the dispatcher starts; the
// control handlers (and so OnStop, OnShutdown, OnSignal, OnUserControl and the device notices)
// run on the dispatcher's thread, the main thread blocked in StartDispatcher. The running flag is
// atomic and the status record is guarded by its own mutex, so either thread may report.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "service/agent_service.h"
#include "service/event_buffer.h"
#include "win/service_control.h"
#include "win/types.h"

struct _msgcache;

namespace win {
struct DEV_BROADCAST_HDR;
}  // namespace win

namespace Velun {
class SettingsPTreeSource;
class WebSite;
}  // namespace Velun

class CNTService : public Velun::AgentService {
 public:
  static constexpr const char* DEFAULT_SERVICE_NAME = "VELUN";
  // The name buffer's size: names are cut to 63 characters.
  static constexpr std::size_t SERVICE_NAME_SIZE = 64;
  static constexpr std::size_t DEVICE_NOTIFICATION_COUNT = 5;
  static constexpr std::size_t USB_CACHE_SLOTS = 100;
  // What the manager is told to wait while the agent initialises, and between the checkpoints
  // of a stop.
  static constexpr win::DWORD START_WAIT_HINT_MS = 30000;
  static constexpr win::DWORD STOP_WAIT_HINT_MS = 30000;
  // The agent's single-instance mutex: held while an agent runs, as the service or in a console.
  static constexpr const char* INSTANCE_MUTEX_NAME = "Global\\VelunAgentLock";
  // The device text a notice is worked out into.
  static constexpr std::size_t DEVICE_TEXT_SIZE = 512;

  // Service events (message identifiers of the program's own message table).
  static constexpr win::DWORD EVENT_INSTALLED = 100;
  static constexpr win::DWORD EVENT_REMOVED = 101;
  static constexpr win::DWORD EVENT_NOT_REMOVED = 102;
  static constexpr win::DWORD EVENT_CTRLHANDLER_NOT_INSTALLED = 103;
  static constexpr win::DWORD EVENT_FAILEDINIT = 104;
  static constexpr win::DWORD EVENT_STARTED = 105;
  static constexpr win::DWORD EVENT_BADREQUEST = 106;
  static constexpr win::DWORD EVENT_DEBUG = 107;
  static constexpr win::DWORD EVENT_STOPPED = 108;

  // Builds the base over the settings and creates the USB message cache (replacing one that was
  // already in place).
  explicit CNTService(Velun::AgentSettings& settings, const char* serviceName = DEFAULT_SERVICE_NAME);
  CNTService(Velun::AgentSettings& settings, Components components, const char* serviceName = DEFAULT_SERVICE_NAME);
  ~CNTService() override;
  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;

  // ---- Process-wide state ----
  // The one service object (set by StartDispatcher; null before).
  static CNTService* instance();
  // The console flag: set by "-c"; main runs the agent in the console instead of the
  // dispatcher. Setting it also turns on the readers' console diagnostics.
  static bool isConsole();
  static void setConsole(bool on);
  // The ring of USB device notices waiting for the event-log reader; lives as long as the
  // service object (null outside that time). Push and drain under its lock.
  static Velun::EventBuffer<_msgcache>* usbMessageCache();

  // ---- Dispatcher and service entry ----
  // Connects the process to the manager; returns when the service has stopped. False when the
  // dispatcher could not start: the status then carries that error as its exit code.
  bool StartDispatcher();
  // The service entry the manager calls on its thread; the arguments are not used.
  static void ServiceMain(win::DWORD argc, win::LPSTR* argv);
  // True when the service runs; on false the status carries ERROR_SERVICE_SPECIFIC_ERROR and
  // the event identifier of the failure as the service-specific code.
  bool Initialize();
  // Reports a new current state: a pending state keeps its wait hint and advances the
  // checkpoint, a settled one clears both.
  void SetStatus(win::DWORD state);
  // The same with the wait hint the manager is to allow while the state is pending.
  void SetStatus(win::DWORD state, win::DWORD waitHintMs);

  // The control handlers the manager calls (through instance()).
  static void Handler(win::DWORD control);
  static win::DWORD HandlerEx(win::DWORD control, win::DWORD eventType, win::LPVOID eventData, win::LPVOID context);
  // Their bodies: what one control does to this service. onControl answers the result of the
  // status report; onControlEx ERROR_SUCCESS, or ERROR_CALL_NOT_IMPLEMENTED for a code it does not
  // handle.
  win::BOOL onControl(win::DWORD control);
  win::DWORD onControlEx(win::DWORD control, win::DWORD eventType, win::LPVOID eventData);

  // ---- Operations of the agent service ----
  // A new request handler of the web console, made at each console set-up (the program gives the
  // service a console that asks for it).
  virtual std::shared_ptr<Velun::WebSite> createWebSite() = 0;
  // The default main loop: waits while the running flag is set.
  virtual void Run();
  // True when the service may start; called before Run on the service thread.
  virtual bool OnInit() = 0;
  virtual void OnShutdown() = 0;
  virtual void OnStop() {}
  virtual void OnInterrogate() {}
  virtual void OnPause() {}
  virtual void OnContinue() {}
  // Called for pause, continue, interrogate and every control the frame does not handle itself.
  virtual void OnSignal() {}
  // True when the user control (128-255) was handled; the base handles none.
  virtual bool OnUserControl(win::DWORD control);
  // Told after a successful OnInit whether USB monitoring is on; answers the stored switch.
  virtual bool setUSBEnabled(bool enabled) = 0;

  // ---- Command line ----
  // 0: go on and run the service (in the console when "-c" was given); 1: a job has run, end
  // the process with exitCode().
  int HandleCommandLine(int argc, char** argv);

  // ---- Installation and the service's events ----
  bool QueryInstalled();
  // On false the thread's last error says why.
  bool InstallService();
  bool RemoveService();
  // Writes one event (type EVENTLOG_INFORMATION_TYPE or EVENTLOG_ERROR_TYPE) to the Application
  // log through the service's event source; text may be null.
  void ReportServiceEvent(win::WORD type, win::DWORD messageId, const char* text = nullptr);

  // ---- Silent-install export ----
  // The "-x" job: argv[switchIndex] is the switch (the output file joined to it or following
  // it). False when the export failed.
  bool ExportSilentInstall(int argc, char** argv, int switchIndex);
  // Writes one settings section's block; false (nothing written) when its registry key could not
  // be read.
  bool RegToSilentInstall(const std::string& section, std::ostream& out, Velun::SettingsPTreeSource& exported);

  // ---- Audit-entry repair ----
  // direction 1 ("-s") puts ANONYMOUS LOGON in place of Everyone, 0 ("-r") the reverse, in the
  // audit entries of every file below the folder. True when the whole folder was walked.
  bool RepairWindowsSacls(const std::string& folder, int direction);

  // ---- USB device notices ----
  // Registers the five device-interface notifications on the status handle (HandlerEx only).
  void RegisterDeviceNotifications();
  // Unregisters every registered notification (stop and shutdown).
  void UnregisterDeviceNotifications();
  // A device-interface notice from HandlerEx.
  void OnDeviceInterfaceEvent(const win::DEV_BROADCAST_HDR* header, win::DWORD eventType);
  // Writes the device text of the notice into output (DEVICE_TEXT_SIZE bytes).
  static void GetDeviceId(const win::DEV_BROADCAST_HDR* header, win::DWORD eventType, char* output);
  // Make and queue one notice in the USB message cache.
  static void OnDeviceArrive(const char* device, bool useUTC);
  static void OnDeviceRemove(const char* device, bool useUTC);

  // ---- Accessors ----
  const char* serviceName() const { return serviceName_; }
  // A copy of the status record as last set.
  win::SERVICE_STATUS status() const;
  // The process exit code main ends with: 0 when the status's exit code is 0, otherwise a
  // non-zero value that fits a process exit status.
  int exitCode() const;
  // Records a failed job or start: the status's exit code becomes code (non-zero).
  void setExitCode(win::DWORD code, win::DWORD serviceSpecificCode = 0);
  // The running flag: set when the service runs (by ServiceMain, or main in the console),
  // cleared by stop and shutdown.
  bool isRunning() const { return running_.load() != 0; }
  void setRunning(bool on);
  win::SERVICE_STATUS_HANDLE statusHandle() const { return statusHandle_.load(); }

 protected:
  // How long the default Run sleeps between looks at the running flag (production value;
  // scaled by the timing seam).
  static constexpr int RUN_POLL_MS = 5000;

  // Whether the extended handler was registered (device notices possible).
  bool usesHandlerEx() const { return handlerEx_; }
  // Device notification handles: null until registered.
  win::LPVOID* deviceNotifications() { return deviceNotifications_.get(); }
  std::size_t deviceNotificationCount() const { return deviceNotificationCount_; }
  void setDeviceNotifications(std::unique_ptr<win::LPVOID[]> handles, std::size_t count);

 private:
  // The jobs of the command line; false (with the exit code set) when the job failed.
  void runJob(int argc, char** argv, int index);
  void runInstallJob();
  void runRemoveJob();
  bool runCacheDeletionJob();
  bool runSettingsExportJob(int argc, char** argv, int index);
  // The steps a control shares between both handlers; handler is "Handler" or "HandlerEx".
  void handleStop(bool shutdown);
  // Pause, continue and interrogate.
  void handleSignal(const char* handler, win::DWORD control);
  // True when the service's user-control operation took the code.
  bool handleUnknown(const char* handler, win::DWORD control);
  // Sends the record to the manager under the status mutex, so reports go out in the order the
  // record changed; a stopped record goes out once.
  win::BOOL sendStatusLocked();
  void setStatusLocked(win::DWORD state, win::DWORD waitHintMs);
  win::BOOL reportCurrentStatus();
  void closeEventSource();

  char serviceName_[SERVICE_NAME_SIZE] = {};
  std::atomic<win::SERVICE_STATUS_HANDLE> statusHandle_{nullptr};
  mutable std::mutex statusMutex_;
  win::SERVICE_STATUS status_{};
  bool stoppedReported_ = false;
  std::atomic<std::int32_t> running_{0};
  // Wakes the default Run when the running flag is cleared.
  std::mutex runMutex_;
  std::condition_variable runChanged_;
  std::unique_ptr<win::LPVOID[]> deviceNotifications_;
  std::size_t deviceNotificationCount_ = 0;
  std::atomic<bool> handlerEx_{false};
  std::atomic<bool> usbEnabled_{false};
  std::mutex eventSourceMutex_;
  win::HANDLE eventSource_ = nullptr;
};
