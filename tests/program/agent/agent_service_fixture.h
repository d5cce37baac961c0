// The agent service under test: the real service over the Windows settings on the simulated
// registry's local key, with recording destinations, a remote-worker double and an event-log
// reader double that counts what the main loop asks of it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "../../destinations/peers.h"
#include "../../support/recording_destination.h"
#include "../../service/service_fixture.h"
#include "eventlog/objectives/core.h"
#include "program/agent/veluncore_service.h"
#include "base/timing.h"

// Reaches what the service keeps to itself.
class CVeluncoreServiceTestAccess {
 public:
  static std::vector<win::HANDLE> mutexes(CVeluncoreService& service) {
    return {service.instanceMutex_.get(), service.usbMutex_.get()};
  }
  // The older agent's probe looks at this program path instead of the test's own.
  static void setProgramPath(CVeluncoreService& service, std::string path) { service.programPath_ = std::move(path); }
};

namespace Velun::test {

// What the loop did to the reader; outlives the reader, which the service deletes.
struct ReaderLog {
  std::atomic<int> opens{0};
  std::atomic<int> passes{0};
  std::atomic<int> closes{0};
  std::atomic<int> userCommands{0};
  std::atomic<int> bookmarkSaves{0};
  std::atomic<EventBuffer<_msgcache>*> lastUsbCache{nullptr};
  std::atomic<bool> passWithUsbCache{false};
  // While set, Open waits until the test lets it go.
  std::atomic<bool> holdOpen{false};
  std::atomic<bool> openEntered{false};
  std::mutex mutex;
  std::condition_variable released;
  // Called at each pass, on the service thread, with the reader's event hand-over.
  std::function<void(const std::function<bool(const std::shared_ptr<Event>&)>& send)> onPass;

  void releaseOpen() {
    std::lock_guard lock(mutex);
    holdOpen = false;
    released.notify_all();
  }
};

class ReaderDouble : public Core {
 public:
  ReaderDouble(WindowsAgentConfiguration* settings, EventCallback callback, std::shared_ptr<ReaderLog> log)
      : Core(settings, std::move(callback)), log_(std::move(log)) {}

  std::int32_t Open(SubscriptionErrors&) override {
    log_->openEntered = true;
    std::unique_lock lock(log_->mutex);
    log_->released.wait(lock, [this] { return !log_->holdOpen.load(); });
    ++log_->opens;
    return 0;
  }
  void ProcessEvents(EventBuffer<_msgcache>* usbCache) override {
    ++log_->passes;
    log_->lastUsbCache = usbCache;
    if (usbCache != nullptr) log_->passWithUsbCache = true;
    if (log_->onPass) log_->onPass([this](const std::shared_ptr<Event>& event) { return SendEvent(event); });
    // A pass of a real reader waits a little for records.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Close() override { ++log_->closes; }
  void UserCommand() override { ++log_->userCommands; }
  void SaveBookmark(const std::shared_ptr<Event>& event) override {
    ++log_->bookmarkSaves;
    Core::SaveBookmark(event);
  }
  std::uint32_t CheckLog(const std::u16string&, std::uint32_t) override { return 0; }
  // A log's position trail, as a real reader follows it with the records it hands over.
  using Core::Trail;

 private:
  std::shared_ptr<ReaderLog> log_;
};

class AgentServiceTest : public ::testing::Test {
 public:
  void SetUp() override {
    addCommonLogAttributes();
    resetSimHost();
    system.adapters = {{ADAPTER_A, false, {"10.0.0.5"}}};
    settings = std::make_unique<WindowsAgentConfiguration>(&system);
    settings->addSource(4, &local, SOURCE_LR, 0);
  }
  void TearDown() override {
    stopRun();
    service.reset();
    timing::setScale(1.0);
    setLoggingLevel("", Severity::info);
  }

  CVeluncoreService& makeService(bool readerFails = false) {
    AgentService::Components components;
    components.destinationFactory = destinations;
    components.remoteWorker = [](RemoteManagedService&, AgentSettings&) {
      return std::make_unique<AnnouncingThread>("remote");
    };
    auto log = reader;
    service = std::make_unique<CVeluncoreService>(
        *settings, std::move(components),
        [log, readerFails](WindowsAgentConfiguration& s, EventCallback callback) -> std::unique_ptr<Core> {
          if (readerFails) throw std::runtime_error("no reader today");
          return std::make_unique<ReaderDouble>(&s, std::move(callback), log);
        });
    return *service;
  }

  // OnInit, then Run on a thread of its own (the service thread).
  void startRun() {
    ASSERT_TRUE(service->OnInit());
    runner = std::thread([this] {
      service->Run();
      runEnded = true;
    });
  }
  void stopRun() {
    if (!runner.joinable()) return;
    reader->releaseOpen();
    service->OnStop();
    runner.join();
  }

  FakeSystem system;
  LocalKey key;
  RegistrySource local{LOCAL_KEY};
  std::unique_ptr<WindowsAgentConfiguration> settings;
  std::shared_ptr<RecordingDestinationFactory> destinations = std::make_shared<RecordingDestinationFactory>();
  std::shared_ptr<ReaderLog> reader = std::make_shared<ReaderLog>();
  std::unique_ptr<CVeluncoreService> service;
  std::thread runner;
  std::atomic<bool> runEnded{false};
};

}  // namespace Velun::test
