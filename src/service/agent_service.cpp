// The service base's construction and its component start, stop and shutdown.
#include "service/agent_service.h"

#include <exception>
#include <utility>

#include "constants/settings_names.h"
#include "destinations/destination_factory.h"
#include "events/rendering/heartbeat_event.h"
#include "service/agent_log_sink.h"
#include "service/debug_log.h"
#include "remote/zorv_handler.h"
#include "settings/agent/agent_settings.h"

namespace Velun {

namespace {

std::unique_ptr<Thread> makeAgentRemoteWorker(const AgentService::RemoteWorkerFactory& factory,
                                              RemoteManagedService& service, AgentSettings& settings) {
  if (factory) return factory(service, settings);
  return std::make_unique<ZorvHandler>(service, settings);
}

}  // namespace

AgentService::AgentService(AgentSettings& settings) : AgentService(settings, Components()) {}

AgentService::AgentService(AgentSettings& settings, Components components)
    : settings_(settings),
      eventCache_(1),
      destinationManager_(eventCache_, std::move(components.destinationFactory)),
      remoteHandler_(makeAgentRemoteWorker(components.remoteWorker, *this, settings)),
      stamp_(std::make_shared<const EventStamp>()),
      debugLog_(std::make_unique<DebugLog>(settings.getOSName(), settings.getVersion(),
                                           [this] { return std::to_string(settings_.getDWORD(SECTION_CONFIG, KEY_AGENT_LOG)); })),
      lastErrorReport_(timing::now()) {
  // Each start sets both clocks again; until then no check or notice falls due.
  lastResetCheck_ = lastErrorReport_;
  lastRateNotice_ = lastErrorReport_;
  destinationManager_.setStateCallback([this](DestinationManager::State state) { onDestinationsAvailability(state); });
}

AgentService::~AgentService() {
  if (destinationManager_.isRunning()) {
    VELUN_LOG("---", debug) << "AgentService::~AgentService()";
    // The subclass is gone already: the base's own sequences.
    AgentService::stopService();
    AgentService::shutdownService();
  }
  // No sink may call into a service that is being destroyed; then the debug log's timer goes.
  releaseLogSink();
  debugLog_.reset();
  console_.reset();
}

bool AgentService::reloadSettings() {
  try {
    // The load replaces the values only once every source has been read, so a failed one keeps
    // the settings in effect: no clear beforehand.
    if (!settings_.load(0)) {
      VELUN_LOG("---", error) << "AgentService: Failed to load settings: the sources could not be read; "
                                   "the previous settings stay in effect";
      return false;
    }
    return takeLoadedSettings();
  } catch (const std::exception& error) {
    VELUN_LOG("---", error) << "AgentService: Failed to load settings:" << error.what();
    return false;
  }
}

bool AgentService::takeLoadedSettings() {
  try {
    auto stamp = std::make_shared<EventStamp>();
    stamp->useUTC = settings_.getDWORD(SECTION_CONFIG, KEY_USE_UTC) != 0;
    std::string eventSourceId;
    if (settings_.getEventSourceId(eventSourceId)) {
      stamp->eventSourceId = std::make_shared<const std::string>(std::move(eventSourceId));
    }
    stamp_.store(std::move(stamp));
    return true;
  } catch (const std::exception& error) {
    VELUN_LOG("---", error) << "AgentService: Failed to load settings:" << error.what();
    return false;
  }
}

void AgentService::startService() {
  VELUN_LOG("---", info) << "Service start request received";
  releaseLogSink();
  // The first start after the program's own load takes its settings as they are: one load per
  // start, so what it finds wrong is said once.
  settingsLoaded_ = settingsFreshlyLoaded_ ? takeLoadedSettings() : reloadSettings();
  settingsFreshlyLoaded_ = false;
  // Saving after a failed load would write defaults or stale values over the local key. The
  // start writes only what the key lacks: a value there is the operator's, whatever it is.
  if (settingsSavePending_ && settingsLoaded_) {
    settings_.saveAtStart();
    settingsSavePending_ = false;
  }
  setLoggingLevels(!logLevels_.empty() ? logLevels_
                                               : std::to_string(settings_.getDWORD(SECTION_CONFIG, KEY_AGENT_LOG)));
  setupLogSink();
  modules_.updateModules();
  setupWebConsole();
  setupEventQueues();
  setupHeartBeatQueues(settings_.getDWORD(SECTION_CONFIG, KEY_HEART_BEAT));
  const std::string cachePath = settings_.getString(SECTION_CONFIG, KEY_CACHE_PATH);
  if (!cachePath.empty()) {
    eventCache_.load(cachePath, settings_.getOSName() + "_", settings_.getCachedHostIP(), settings_.getOSName(),
                     settings_.getVersion());
  } else {
    VELUN_LOG("---", warning) << "No cache path is configured: no queued events are loaded from a disk cache";
  }
  // The clocks move before the worker threads start, so the callbacks never see them change.
  const auto now = timing::now();
  lastResetCheck_ = now;
  lastRateNotice_ = now;
  if (remoteHandler_) remoteHandler_->start();
  destinationManager_.start();
  // The level set above replaced the trace level of a running debug log.
  debugLog_->reapplyTraceLevel();
  VELUN_LOG("---", info) << "Service started";
}

void AgentService::stopService() {
  VELUN_LOG("---", info) << "Service stop request received";
  modules_.unloadModules();
  if (settingsLoaded_) {
    // Only what was changed through the store since the load: values written to the local key
    // meanwhile (an import, an administrator's edit) stay as they are.
    settings_.saveChanges();
    // A removal on the console renumbered the entries after it: their queues, and what a stop
    // saves of them, follow the numbers the next load reads.
    const DestinationRenumbering moves = settings_.takeDestinationRenumbering();
    eventCache_.renumber(moves);
    leftOutMisses_.renumber(moves);
  }
  VELUN_LOG("---", info) << "Service stopped ";
  updateHeartBeat(settings_.getDWORD(SECTION_CONFIG, KEY_HEART_BEAT), true);
  destinationManager_.stop();
  if (remoteHandler_) remoteHandler_->stop();
  releaseLogSink();
}

void AgentService::shutdownService() {
  VELUN_LOG("---", info) << "Service shutdown request received";
  stopService();
  // What the entries still left out missed in this run is said once, now.
  leftOutMisses_.sayAll();
  stopWebServer();
  VELUN_LOG("---", info) << "Service shutdown";
  saveEventCache();
  settingsSavePending_ = true;
}

void AgentService::setupWebConsole() {
  if (console_) console_->setup();
}

void AgentService::stopWebServer() {
  // Without a server the site stays as it is.
  if (!console_ || !console_->running()) return;
  console_->stop();
}

void AgentService::saveEventCache() {
  const std::string cachePath = settings_.getString(SECTION_CONFIG, KEY_CACHE_PATH);
  if (cachePath.empty()) {
    // Never into the working directory: without a path the queued events are not kept.
    VELUN_LOG("---", warning) << "No cache path is configured: the queued events are not saved to a disk cache";
  }
  const bool kept = eventCache_.save(cachePath, settings_.getOSName() + "_");
  networkEventQueues_.clear();
  fileEventQueues_.clear();
  networkAgentEventQueues_.clear();
  fileAgentEventQueues_.clear();
  onEventCacheSaved(kept);
}

bool AgentService::webServerRunning() const { return console_ && console_->running(); }

void AgentService::setCoreOpenResult(std::int32_t result, std::uint32_t applicationError, std::uint32_t systemError,
                                     std::uint32_t securityError) {
  coreOpenResult_ = result;
  applicationError_ = applicationError;
  systemError_ = systemError;
  securityError_ = securityError;
}

}  // namespace Velun
