// The service base under test: a service over the Windows settings on the simulated registry's
// local key, with doubles for the parts later folders provide (the agent service's own
// operations, the remote-management worker, a module driver) and, where a test asks for it, the
// real web console on loopback. Every double writes what it is asked to do into the log, so one
// log capture shows the order of a whole start or stop.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "../settings/agent/agent_settings_test_support.h"
#include "../support/log_capture.h"
#include "../support/peer_helpers.h"
#include "../support/sim_host.h"
#include "constants/settings_names.h"
#include "platform/win_certificate_store.h"
#include "platform/common/version.h"
#include "service/agent_service.h"
#include "base/timing.h"
#include "service/driver.h"
#include "settings/store/registry_source.h"
#include "web/server/web_console_setup.h"
#include "web/server/web_site.h"

namespace Velun::test {

inline const std::string LOCAL_KEY = "SOFTWARE\\Kovarent\\AuditService";

// Values of the local key, written as an administrator would.
class LocalKey {
 public:
  void set(const std::string& section, const std::string& key, const std::string& value) {
    tree_.put(boost::property_tree::ptree::path_type(section + "." + key, '.'), value);
  }
  void set(const std::string& section, const std::string& key, unsigned value) { set(section, key, std::to_string(value)); }
  // Writes the values set so far (numbers as numbers) over what the key holds.
  bool write() { return RegistrySource(LOCAL_KEY).write(merged()); }
  // Deletes the values from the key (and from what write() writes).
  bool erase(const std::string& section, const std::vector<std::string>& keys) {
    std::vector<SettingsChange> changes;
    for (const auto& key : keys) {
      changes.push_back(SettingsChange{section, key, std::nullopt});
      if (auto node = tree_.get_child_optional(boost::property_tree::ptree::path_type(section, '.'))) node->erase(key);
    }
    return RegistrySource(LOCAL_KEY).writeChanges(changes);
  }
  boost::property_tree::ptree stored() const {
    boost::property_tree::ptree tree;
    RegistrySource(LOCAL_KEY).read(tree, READ_ALL);
    return tree;
  }
  std::string value(const std::string& section, const std::string& key) const {
    return stored().get<std::string>(boost::property_tree::ptree::path_type(section + "." + key, '.'), "<missing>");
  }

 private:
  boost::property_tree::ptree merged() const {
    auto tree = stored();
    for (const auto& [section, keys] : tree_) {
      for (const auto& [key, node] : keys) {
        tree.put(boost::property_tree::ptree::path_type(section + "." + key, '.'), node.data());
      }
    }
    return tree;
  }
  boost::property_tree::ptree tree_;
};

// A worker thread double: says when it starts and stops.
class AnnouncingThread : public Thread {
 public:
  explicit AnnouncingThread(std::string name) : name_(std::move(name)) {}
  ~AnnouncingThread() override { Thread::stop(); }
  void start() override {
    VELUN_LOG("Test", info) << name_ << ".start";
    Thread::start();
  }
  void stop() override {
    VELUN_LOG("Test", info) << name_ << ".stop";
    Thread::stop();
  }

 protected:
  void run() override {
    while (isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  std::string name_;
};

struct NoConfiguration {};

// A module driver double.
class AnnouncingDriver : public Driver<NoConfiguration> {
 public:
  static constexpr const char* MODULE_NAME = "LogAudit";
  using Driver::Driver;
  void start() override { VELUN_LOG("Test", info) << "module.start"; }
  void stop() override { VELUN_LOG("Test", info) << "module.stop"; }
  bool resume() override {
    VELUN_LOG("Test", info) << "module.resume";
    return std::exchange(active_, true);
  }
  bool pause() override {
    VELUN_LOG("Test", info) << "module.pause";
    return std::exchange(active_, false);
  }

 private:
  bool active_ = false;
};

class TestService : public AgentService {
 public:
  TestService(AgentSettings& settings, Components components) : AgentService(settings, std::move(components)) {}
  ~TestService() override {
    if (getDestinationManager().isRunning()) shutdownService();
  }
  void restartCore() override {}
  std::vector<ConfigError> applyRemoteConfiguration(const boost::property_tree::ptree&, const Version&) override {
    return {};
  }
  bool coreExists() override { return false; }
  bool coreAvailable() override { return false; }
  using AgentService::webServerRunning;
  // The console's site (null when none was set up), when the service has the web console.
  std::shared_ptr<WebSite> webSite() const { return webConsole ? webConsole->site() : nullptr; }

  // The web console the service was given, as the program gives it one; null without.
  WebConsoleSetup* webConsole = nullptr;

 protected:
  void setupWebConsole() override {
    VELUN_LOG("Test", info) << "webconsole.setup";
    AgentService::setupWebConsole();
  }
};

// The queue of the first network destination (or file output) of the cache; none when absent.
inline std::shared_ptr<Queue> findQueue(EventCache& cache, bool network) {
  for (const auto& [id, entry] : cache.getQueues()) {
    if (entry.queue->getDestination().isNetwork() == network) return entry.queue;
  }
  return nullptr;
}

// Takes every event out of the queue, oldest first.
inline std::vector<std::shared_ptr<Event>> drain(const std::shared_ptr<Queue>& queue) {
  std::vector<std::shared_ptr<Event>> events;
  if (!queue) return events;
  while (auto event = queue->front()) {
    bool full = false;
    queue->remove(event, full);
    events.push_back(std::move(event));
  }
  return events;
}

// The texts of the queued events (an agent event's text is its message).
inline std::vector<std::string> drainTexts(const std::shared_ptr<Queue>& queue) {
  std::vector<std::string> texts;
  for (const auto& event : drain(queue)) texts.push_back(event->toString());
  return texts;
}

// A fresh simulated host, the local key, the settings over it and the service. The clock is the
// test's own, so heartbeats and checks fall due without waiting.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program's start does: records carry their time stamps.
    addCommonLogAttributes();
    resetSimHost();
    key = LocalKey();
    timing::setNowSource([this] {
      return std::chrono::time_point_cast<std::chrono::microseconds>(timing::Clock::now()) +
             std::chrono::microseconds(offset.load());
    });
    system.adapters = {{ADAPTER_A, false, {"10.0.0.5"}}};
    settings = std::make_unique<WindowsAgentConfiguration>(&system);
    settings->addSource(4, &local, SOURCE_LR, 0);
  }
  void TearDown() override {
    service.reset();
    timing::setNowSource({});
    setLoggingLevel("", Severity::info);
  }
  // The service with the remote worker double and one module; with the web console (over the
  // simulated machine's certificate store) when asked for.
  TestService& makeService(std::shared_ptr<DestinationFactory> factory = nullptr, bool webConsole = false) {
    AgentService::Components components;
    components.destinationFactory = std::move(factory);
    components.remoteWorker = [](RemoteManagedService&, AgentSettings&) {
      return std::make_unique<AnnouncingThread>("remote");
    };
    service = std::make_unique<TestService>(*settings, std::move(components));
    if (webConsole) {
      auto console = std::make_unique<WebConsoleSetup>(*settings, certificates, [] { return std::make_shared<WebSite>("Test"); });
      service->webConsole = console.get();
      service->attachConsole(std::move(console));
    }
    service->getModules().add<AnnouncingDriver>(std::make_shared<NoConfiguration>());
    return *service;
  }
  // Switches the web console on, at a free loopback port (no console password is set, so it
  // answers on 127.0.0.1 only).
  void enableWebConsole() {
    key.set(SECTION_REMOTE, KEY_ALLOW, 1u);
    key.set(SECTION_REMOTE, KEY_WEB_PORT, static_cast<unsigned>(freeLoopbackPort()));
  }
  // One network destination that nothing delivers to (its queue is read by the test), the
  // settings loaded and the event queues built; the components are not started.
  // The queue capacity is the events of 16 KiB that fit in `cacheMegabytes` (at least 10).
  void buildQueuesOnly(unsigned heartBeatMinutes, unsigned cacheMegabytes) {
    key.set(SECTION_CONFIG, KEY_HEART_BEAT, heartBeatMinutes);
    key.set(SECTION_NETWORK, KEY_CACHE_SIZE_M, cacheMegabytes);
    key.set(SECTION_NETWORK, "Destination1Host", "127.0.0.1");
    key.set(SECTION_NETWORK, "Destination1Port", 9u);
    ASSERT_TRUE(key.write());
    ASSERT_TRUE(settings->load());
    makeService().setupEventQueues();
  }
  // The texts queued for the network destination since the last call.
  std::vector<std::string> sent() { return drainTexts(findQueue(service->getEventCache(), true)); }

  // Moves the agent's clock forward (other threads read it too).
  void advance(std::chrono::seconds by) { offset += std::chrono::duration_cast<std::chrono::microseconds>(by).count(); }

  std::atomic<std::int64_t> offset{0};
  FakeSystem system;
  LocalKey key;
  RegistrySource local{LOCAL_KEY};
  std::unique_ptr<WindowsAgentConfiguration> settings;
  WinCertificateStore certificates;
  std::unique_ptr<TestService> service;
  // The terms of the test's own offers of collected events (onCoreEvent, queueEvent).
  Offering offering;
};

}  // namespace Velun::test
