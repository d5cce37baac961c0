// service/: the service core the modules build on: the agent service, the module and driver
// interfaces, latest-event buffers, the agent log sink and the debug log. It may use events/,
// destinations/, settings/, remote/ and everything below them; nothing of the modules, web/ or
// program/: the program gives it the console (service/console.h).
//
// The platform-neutral service base of the agent. It owns the components that do not depend on
// Windows (the event cache and its queue groups, the destination manager, the remote-management
// worker, the modules, the latest-event buffers, the web console, the agent log sink and the
// timed debug log), starts them as one unit, stops them, and shuts them down for good. It is also
// the road of every collected event to the destinations (queueEvent), the sender of heartbeats
// and agent events, and the receiver of the agent's own log records.
//
// Threads: startService, stopService, shutdownService, updateHeartBeat and checkInternalReset run
// on the service thread; queueEvent on the service thread and the modules' threads; the queue and
// availability callbacks on the destination manager's thread; onLogRecord on the agent log sink's
// thread. Lock order: the debug log's mutex and the record mutex are never held together; neither
// is held while the settings store's mutex is taken, except the record mutex around reports,
// which push into queues (the event cache's locks come after it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/logic/tribool.hpp>

#include "events/delivery/destination_manager.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "remote/remote_managed_service.h"
#include "service/agent_log_entry.h"
#include "service/console.h"
#include "base/logging.h"
#include "base/thread.h"
#include "base/thread_synchronization.h"
#include "base/timing.h"
#include "service/event_buffer.h"
#include "service/left_out_misses.h"
#include "service/module_registry.h"

// The event-log reader of the Windows agent; other agents have none.
class Core;

namespace Velun {

class AgentLogSink;
class AgentSettings;
class DebugLog;
class DestinationFactory;
class Event;
class HeartBeatEvent;

// Remote management drives the service through RemoteManagedService: it applies received
// configurations and restarts the components.
class AgentService : public ThreadSynchronization, public RemoteManagedService {
 public:
  // Makes the remote-management worker, a thread of its own that lives as long as the service.
  using RemoteWorkerFactory = std::function<std::unique_ptr<Thread>(RemoteManagedService& service, AgentSettings& settings)>;

  // What the agent plugs in; tests plug in doubles.
  struct Components {
    // Makes the destinations; the agent's own factory when null.
    std::shared_ptr<DestinationFactory> destinationFactory;
    // The management-console client when empty.
    RemoteWorkerFactory remoteWorker;
  };

  explicit AgentService(AgentSettings& settings);
  AgentService(AgentSettings& settings, Components components);
  ~AgentService() override;

  // ---- Implemented by the agent service ----
  // restartCore and applyRemoteConfiguration come from RemoteManagedService.
  virtual bool coreExists() = 0;
  virtual bool coreAvailable() = 0;
  // The event-log reader, through which the console's audit pages read and store objectives and
  // access policies; null while there is none (and always for an agent without one).
  virtual Core* getCore() { return nullptr; }

  // ---- Components ----
  // The operator's console, given by the program before the first start; without one the agent
  // runs without a console.
  void attachConsole(std::unique_ptr<Console> console) { console_ = std::move(console); }
  // The settings were loaded just now, by the program as it starts: the next start uses them
  // as they are instead of loading them again (each load reports what it finds wrong).
  void useLoadedSettingsAtNextStart() { settingsFreshlyLoaded_ = true; }
  virtual void startService();
  // Stops the components; the web console and the queued events stay.
  virtual void stopService();
  // Stops the components and the web console and saves the queues to the disk cache.
  virtual void shutdownService();
  void stopWebServer();
  // Saves the queues to the disk cache and empties the groups; onEventCacheSaved follows.
  void saveEventCache();

  // ---- Event hand-over ----
  // The entry of the event-log reader and the modules' drivers, each offering on its own terms.
  boost::logic::tribool onCoreEvent(const std::shared_ptr<Event>& event, Offering& offering) {
    return queueEvent(event, offering);
  }
  // Stamps the event and offers it to the network outputs, then to the file outputs: false when
  // no network output took it (the file outputs are not offered it then; with no network output,
  // when no file output took it), indeterminate when it went only into queues that are full now.
  boost::logic::tribool queueEvent(const std::shared_ptr<Event>& event, Offering& offering);
  // queueEvent for an event that no network queue took: the file outputs' answer once no network
  // queue is waited for.
  boost::logic::tribool fileOutputsAlone(const std::shared_ptr<Event>& event, Offering& offering);
  // Whether the run has an output to queue events for. Any thread.
  bool hasEventQueues() const { return !networkEventQueues_.empty() || !fileEventQueues_.empty(); }
  void setupEventQueues();
  // Starts, goes on with or says (mended) the count of what each entry left out of the run misses.
  void countLeftOutMisses(const std::set<std::string>& leftOut, const std::vector<DestinationConfiguration>& destinations);
  void setupHeartBeatQueues(std::uint32_t intervalMinutes);
  void buildQueueGroups(const std::vector<DestinationConfiguration>& records, QueueGroup& networkGroup,
                        QueueGroup& fileGroup);
  // After the final save of the queues: `everyEventKept` when every unsent event is in the disk
  // cache (or there was none), so that a producer need not produce any of them again.
  virtual void onEventCacheSaved(bool /*everyEventKept*/) {}
  // The network event queues' callback: turns rate-limit holds into periodic notices.
  virtual void onQueueEvent(const std::shared_ptr<Queue>& queue, const std::shared_ptr<Event>& event,
                            Queue::CallbackType type);
  // Pauses the modules while no destination is available and resumes them afterwards.
  virtual void onDestinationsAvailability(DestinationManager::State state);
  // The network destinations whose queues hold the event, as the agent's log names them,
  // separated by ", " ("" when none does). Any thread.
  std::string destinationsHolding(const Event& event);
  // The network destination whose queue has the name, as the agent's log names it ("" when
  // none). Any thread.
  std::string destinationNamed(const std::string& queueName);

  // ---- Heartbeats and agent events ----
  void updateHeartBeat(std::uint32_t intervalMinutes, bool stop);
  // True when a queue took the event; false when there is no agent-event queue or none took it.
  bool sendInternalEvent(const std::string& message, const std::string& kind);
  virtual std::shared_ptr<HeartBeatEvent> makeHeartBeatEvent(const std::string& kind, const std::string& message);
  // The last heartbeat or agent event a queue accepted (the status page shows it).
  std::shared_ptr<HeartBeatEvent> getLastInternalEvent() const;

  // ---- Agent log sink and timed debug log ----
  void setupLogSink();
  void onLogRecord(const AgentLogRecord& record);
  void getRecentLogMessages(std::list<AgentLogEntry>& records, std::list<AgentLogEntry>& errors);
  // `path` is a Windows path; false with the reason in errorText when it cannot be written.
  bool startDebugLog(const std::string& path, std::uint32_t minutes, std::string& errorText);
  void stopDebugLog();
  bool getDebugLogRemaining(std::int64_t& seconds);

  // ---- Reset check and reader status ----
  // True when the settings in the sources differ from the live ones (checked at most once per
  // interval): the caller restarts the components.
  virtual bool checkInternalReset(std::uint32_t intervalSeconds);
  void reportCoreStatus();
  // Written by the main loop after the reader was opened: 1 objectives failed, 2 some log could
  // not be subscribed (with the Windows error of each of the three main logs, 0 when it worked).
  void setCoreOpenResult(std::int32_t result, std::uint32_t applicationError, std::uint32_t systemError,
                         std::uint32_t securityError);

  // ---- Accessors (the objects guard themselves) ----
  AgentSettings& getSettings() { return settings_; }
  EventCache& getEventCache() { return eventCache_; }
  DestinationManager& getDestinationManager() { return destinationManager_; }
  ModuleRegistry& getModules() { return modules_; }
  EventBuffers& getEventBuffers() { return eventBuffers_; }
  // The levels given on the command line; they take the place of the AgentLog setting.
  void setLogLevels(const std::string& levels) { logLevels_ = levels; }
  // Whether an agent log sink is attached now.
  bool hasLogSink() const;
  // The setting UseUTC as the components last started with it (device notices break their time
  // down by it).
  bool usesUTC() const { return stamp_.load(std::memory_order_acquire)->useUTC; }

 protected:
  // The web console's set-up, run by startService: a new site and server when the console is
  // on; its failures leave the agent running without a console.
  virtual void setupWebConsole();
  // The console's server is running.
  bool webServerRunning() const;

 private:
  // The stamp every queued event carries; replaced whole at each start, read by every producer.
  struct EventStamp {
    bool useUTC = false;
    // Shared by every event stamped with it; none when the event source id is off.
    std::shared_ptr<const std::string> eventSourceId;
  };

  void releaseLogSink();
  // Reloads the settings; false (logged) when they could not be loaded.
  bool reloadSettings();
  // Takes from the loaded settings what each start stamps on its events; false (logged) when
  // they cannot give it.
  bool takeLoadedSettings();
  void stamp(Event& event) const;
  // queueEvent's offer to the groups.
  boost::logic::tribool offerEvent(const std::shared_ptr<Event>& event, Offering& offering);
  // Under the record mutex: one agent event per table entry, then the table is emptied.
  void reportRepetitionsLocked(std::map<std::string, AgentLogEntry>& table);
  void sendErrorRecord(const AgentLogRecord& record, const AgentLogEntry& entry);
  void postConsoleNotice(const std::string& text);

  AgentSettings& settings_;
  EventCache eventCache_;
  DestinationManager destinationManager_;
  std::unique_ptr<Thread> remoteHandler_;
  ModuleRegistry modules_;
  EventBuffers eventBuffers_;
  std::string logLevels_;
  // The next start saves what the local key lacks (the defaults, once per process start).
  bool settingsSavePending_ = true;
  bool settingsFreshlyLoaded_ = false;
  // Whether the last reload succeeded: after a failed one nothing is saved, so the values of the
  // local key are never replaced by defaults or stale values.
  bool settingsLoaded_ = false;
  std::atomic<std::shared_ptr<const EventStamp>> stamp_;
  timing::TimePoint lastResetCheck_{};
  // Written by the main loop, read by the console's threads when they report the status.
  std::atomic<std::int32_t> coreOpenResult_{0};
  std::atomic<std::uint32_t> applicationError_{0};
  std::atomic<std::uint32_t> systemError_{0};
  std::atomic<std::uint32_t> securityError_{0};
  std::shared_ptr<AgentLogSink> logSink_;
  mutable std::mutex lastInternalEventMutex_;
  std::shared_ptr<HeartBeatEvent> lastInternalEvent_;
  // Holds the console's site and server; null until the program gives one.
  std::unique_ptr<Console> console_;
  QueueGroup networkEventQueues_;
  LeftOutMisses leftOutMisses_;
  QueueGroup fileEventQueues_;
  QueueGroup networkAgentEventQueues_;
  QueueGroup fileAgentEventQueues_;
  std::uint32_t heartBeatInterval_ = 0;
  // Unset until the first updateHeartBeat.
  timing::TimePoint lastHeartBeat_{};
  bool heartBeatClockStarted_ = false;
  // Touched only on the destination manager's thread.
  timing::TimePoint lastRateNotice_{};
  std::uint32_t rateHitCount_ = 0;
  std::unique_ptr<DebugLog> debugLog_;
  // Touched only on the agent log sink's thread (one sink runs at a time).
  timing::TimePoint lastErrorReport_;
  std::map<std::string, AgentLogEntry> errorRepetitions_;
  // Guards the repetition table and both recent lists.
  std::mutex recordMutex_;
  std::map<std::string, AgentLogEntry> repetitions_;
  std::list<AgentLogEntry> recentRecords_;
  std::list<AgentLogEntry> recentErrors_;
};

}  // namespace Velun
