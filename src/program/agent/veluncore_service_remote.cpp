// What other components ask of the agent service: delivered events move their log's reading
// position and enter the console's latest-event buffers; a configuration received from the
// management console is stored in the remote key; the older agent's settings are imported once;
// the console gets its site.
#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "eventlog/objectives/core.h"
#include "eventlog/readers/windows_agent_event.h"
#include "fim/driver.h"
#include "fim/file_event.h"
#include "fim/registry_event.h"
#include "logaudit/configuration.h"
#include "logaudit/driver.h"
#include "logaudit/log_event.h"
#include "logaudit/lumbra_installation.h"
#include "platform/win_registry.h"
#include "program/agent/veluncore_service.h"
#include "base/logging.h"
#include "settings/store/config_error.h"
#include "settings/store/ptree_source.h"
#include "settings/store/registry_source.h"
#include "settings/agent/windows_agent_configuration.h"
#include "web/windows/windows_velun_agent_web_site.h"
#include "web/server/web_site.h"

namespace {

const std::string REMOTE_KEY = Velun::REGPATH_MAKER + "\\AuditService-" + Velun::REGPATH_REMOTE_SUFFIX;
const std::string LOCAL_KEY = Velun::REGPATH_MAKER + "\\AuditService";
const std::string OLDER_AGENT_KEY = Velun::REGPATH_MAKER + "\\Lumbra";
constexpr std::uint32_t REMOTE_SCHEMA = 5000;

// Keeps the event in the buffer of that name when the buffer holds events of type T.
template <class T>
void pushLatestEvent(Velun::EventBuffers& buffers, const std::string& name, const std::shared_ptr<Velun::Event>& event,
                     Velun::Queue* queue) {
  auto* buffer = Velun::findEventBuffer<T>(buffers, name);
  if (buffer == nullptr) return;
  std::shared_ptr<Velun::Event> overwritten;
  {
    std::lock_guard lock(*buffer);
    overwritten = buffer->push(std::static_pointer_cast<T>(event));
  }
  // The event that leaves the buffer is released where its producer made it, as the queue's
  // delivered events are: freed here, on the destination's thread, its memory would go back
  // under the lock that the producer takes for every event it makes.
  if (queue != nullptr) queue->retire(std::move(overwritten));
}

// Tells the module's driver, when it is an integrity driver of that kind, how the queues were saved.
template <class Driver>
void integrityQueuesSaved(const std::shared_ptr<Velun::Loadable>& module, bool everyEventKept) {
  const auto typed = std::dynamic_pointer_cast<Velun::Module<Driver>>(module);
  if (!typed) return;
  std::lock_guard lock(*typed);
  typed->getDriver()->queuesSaved(everyEventKept);
}

bool sameSettingsName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The remote key as the store of a received configuration: it keeps the keys the console sent
// and drops what the settings steps filled in around them (a destination's default port,
// delimiter or key, state values), which would otherwise outrank the policy and local values of
// the same keys.
class ReceivedKeysSource : public Velun::RegistrySource {
 public:
  ReceivedKeysSource(const std::string& path, const boost::property_tree::ptree& received)
      : RegistrySource(path, 1), received_(received) {}

  bool write(const boost::property_tree::ptree& tree) override {
    boost::property_tree::ptree kept;
    for (const auto& [section, keys] : tree) {
      for (const auto& [key, value] : keys) {
        if (wasReceived(section, key)) {
          kept.put_child(boost::property_tree::ptree::path_type(section + "\x1f" + key, '\x1f'), value);
        } else {
          VELUN_LOG("Service", debug) << "Not stored in the remote key (not received): " << section << "." << key;
        }
      }
    }
    return RegistrySource::write(kept);
  }

 private:
  bool wasReceived(const std::string& section, const std::string& key) const {
    for (const auto& [receivedSection, keys] : received_) {
      if (!sameSettingsName(receivedSection, section)) continue;
      for (const auto& entry : keys) {
        if (sameSettingsName(entry.first, key)) return true;
      }
    }
    return false;
  }

  const boost::property_tree::ptree& received_;
};

// Whether the older agent's section has anything to import. A section listed without a single
// value is no data, like a missing one: its import can only answer false, and counting it as a
// failure would keep the import open for ever. A section that cannot be listed is tried.
bool olderSectionHasData(const std::string& section) {
  const Velun::WinRegistry older(win::HKEY_LOCAL_MACHINE, OLDER_AGENT_KEY + "\\" + section);
  if (!older.keyExists()) return false;
  const auto key = older.openReadOnly();
  std::vector<std::string> names;
  return !key || !older.getValueNames(key.get(), names) || !names.empty();
}

}  // namespace

void CVeluncoreService::onQueueEvent(const std::shared_ptr<Velun::Queue>& queue,
                                     const std::shared_ptr<Velun::Event>& event, Velun::Queue::CallbackType type) {
  if (type == Velun::Queue::SENT && event) {
    auto& buffers = getEventBuffers();
    const Velun::Event* kind = event.get();
    if (dynamic_cast<const WindowsAgentEvent*>(kind) != nullptr) {
      // SENT comes with every delivery; the reader's position passes the record only once every
      // network destination that took it has it (the reader asks the event).
      if (Core* reader = reader_.get()) reader->SaveBookmark(event);
      pushLatestEvent<WindowsAgentEvent>(buffers, Velun::TEXT_MODULE_EVENTLOG, event, queue.get());
    } else if (dynamic_cast<const FIM::FileEvent*>(kind) != nullptr) {
      pushLatestEvent<FIM::FileEvent>(buffers, Velun::TEXT_MODULE_FIM, event, queue.get());
    } else if (dynamic_cast<const FIM::RegistryEvent*>(kind) != nullptr) {
      pushLatestEvent<FIM::RegistryEvent>(buffers, Velun::TEXT_MODULE_RIM, event, queue.get());
    } else if (dynamic_cast<const LogAudit::Event*>(kind) != nullptr) {
      pushLatestEvent<LogAudit::Event>(buffers, Velun::TEXT_MODULE_LOGAUDIT, event, queue.get());
    }
  }
  Velun::AgentService::onQueueEvent(queue, event, type);
}

void CVeluncoreService::onEventCacheSaved(bool everyEventKept) {
  // The integrity drivers, stopped by now, keep what they handed over only when the disk cache
  // holds it; otherwise their next start hands over again what the queues held.
  for (const auto& entry : getModules().getModules()) {
    integrityQueuesSaved<FIM::FileDriver>(entry.second, everyEventKept);
    integrityQueuesSaved<FIM::RegistryDriver>(entry.second, everyEventKept);
  }
  // Without every queued event saved, the positions stay behind what the destinations have: a
  // start reads those records again rather than lose them.
  if (!everyEventKept) return;
  std::lock_guard lock(readerMutex_);
  if (reader_) reader_->KeepReadPositions();
}

std::vector<Velun::ConfigError> CVeluncoreService::applyRemoteConfiguration(const boost::property_tree::ptree& configuration,
                                                                            const Velun::Version&) {
  // A store of its own over the remote key alone: the live settings are not touched, and only
  // the keys received (and accepted) are written.
  ReceivedKeysSource remote(REMOTE_KEY, configuration);
  Velun::WindowsAgentConfiguration received;
  // The modules check their sections of what was received, as a load checks them: their
  // directives are stored, and one a module refuses is not, and the console hears of it.
  received.addModuleConfiguration(FIM::FileDriver::MODULE_NAME, std::make_shared<FIM::FileConfiguration>());
  received.addModuleConfiguration(FIM::RegistryDriver::MODULE_NAME, std::make_shared<FIM::RegistryConfiguration>());
  received.addModuleConfiguration(LogAudit::Driver::MODULE_NAME, std::make_shared<LogAudit::Configuration>(1));
  received.addSource(1, &remote, Velun::SOURCE_REMOTE, REMOTE_SCHEMA);
  Velun::PTreeSource document(configuration, Velun::SOURCE_REMOTE);
  if (!received.importFrom(document, false, true, Velun::Settings::ImportedFrom::RECEIVED)) {
    VELUN_LOG("Service", error) << "The received configuration could not be imported; the remote key is unchanged";
    throw Velun::ConfigurationNotImported("the received configuration could not be imported");
  }
  received.save();
  return received.getConfigErrors();
}

std::shared_ptr<Velun::WebSite> CVeluncoreService::createWebSite() {
  return std::make_shared<Velun::WindowsVelunAgentWebSite>(this, &settings_);
}

void CVeluncoreService::checkLumbraImport(std::uint32_t intervalSeconds) {
  const std::int64_t now = currentLocalSeconds();
  if (lastImportCheck_ && now < *lastImportCheck_ + static_cast<std::int64_t>(intervalSeconds)) return;
  lastImportCheck_ = now;
  if (settings_.getDWORD(Velun::SECTION_CONFIG, Velun::KEY_LUMBRA_IMPORT) == 0 ||
      settings_.getDWORD(Velun::SECTION_CONFIG, Velun::KEY_LUMBRA_IMPORT_COMPLETE) != 0) {
    return;
  }
  const LumbraInstallation installation =
      programPath_.empty() ? LumbraInstallation() : LumbraInstallation(programPath_);
  if (!installation.isInstalled()) return;

  VELUN_LOG("Service", info) << "Importing the settings of the older agent";
  Velun::RegistrySource local(LOCAL_KEY, 1);
  const Velun::WinRegistry older(win::HKEY_LOCAL_MACHINE, OLDER_AGENT_KEY);
  // A step whose data the older agent does not have is skipped; one that had data and failed
  // keeps the import open, so the next check tries again instead of marking it done.
  bool complete = true;
  const auto step = [&complete](const std::string& what, bool found, bool succeeded) {
    if (!found || succeeded) return;
    VELUN_LOG("Service", warning) << "The older agent's " << what << " could not be imported; trying again later";
    complete = false;
  };
  const struct {
    const std::string& older;
    const std::string& own;
  } lists[] = {{Velun::SECTION_LOG, Velun::SECTION_LOG},
               {Velun::SECTION_FILTER, Velun::SECTION_FILTER},
               {Velun::SECTION_OBJECTIVE, Velun::SECTION_FILTER}};
  for (const auto& list : lists) {
    const bool found = olderSectionHasData(list.older);
    step("section " + list.older, found, found && local.importListSection(OLDER_AGENT_KEY, list.older, list.own));
  }
  bool flushFound = false;
  if (const auto olderKey = older.openReadOnly()) {
    if (const auto olderConfig = older.openSubKey(olderKey.get(), Velun::SECTION_CONFIG)) {
      flushFound = older.valueExists(olderConfig.get(), Velun::KEY_IIS_LOG_FLUSH);
    }
  }
  if (flushFound) {
    const Velun::WinRegistry own(win::HKEY_LOCAL_MACHINE, LOCAL_KEY);
    if (const auto ownKey = own.openReadOnly()) {
      if (const auto ownConfig = own.openSubKey(ownKey.get(), Velun::SECTION_CONFIG)) {
        // The local value wins: there is nothing to import.
        flushFound = !own.valueExists(ownConfig.get(), Velun::KEY_IIS_LOG_FLUSH);
      }
    }
  }
  step("value " + Velun::KEY_IIS_LOG_FLUSH, flushFound, flushFound && local.importIISLogFlush(OLDER_AGENT_KEY));
  if (!complete) return;
  if (!local.markLumbraImportComplete()) {
    VELUN_LOG("Service", warning) << "The older agent's settings were imported but could not be marked as done";
  }
}
