// The destination manager delivers queued events through recording destinations, with every
// production delay scaled down.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "../support/log_capture.h"
#include "../support/recording_destination.h"
#include "../support/sample_event.h"
#include "events/destination_manager.h"
#include "events/event_cache.h"
#include "events/queue_group.h"
#include "service/base/timing.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;
using test::SampleEvent;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

DestinationConfiguration udp(unsigned short port) {
  DestinationConfiguration d;
  d.network.host = "127.0.0.1";
  d.network.port = port;
  d.format.setDelimiter(",");
  return d;
}

std::shared_ptr<Event> event(int i) {
  return std::make_shared<SampleEvent>("HOST", SampleEvent::Fields{{"N", std::to_string(i)}});
}

class DestinationManagerTest : public ::testing::Test {
 protected:
  // The five-second check runs every 50 ms, the one-second budget refill and retry every 10 ms.
  void SetUp() override { timing::setScale(0.01); }
  void TearDown() override {
    manager.reset();
    timing::setScale(1.0);
  }

  void build(const std::vector<DestinationConfiguration>& records) {
    cache.updateQueues(group, 100, records);
    group.setCallback([this](const std::shared_ptr<Queue>&, const std::shared_ptr<Event>& e, Queue::CallbackType type) {
      std::lock_guard lock(mutex);
      reports.emplace_back(type, e);
    });
    manager = std::make_unique<DestinationManager>(cache, factory);
    manager->setStateCallback([this](DestinationManager::State state) {
      std::lock_guard lock(mutex);
      states.push_back(state);
    });
  }

  std::vector<std::shared_ptr<Event>> reported(Queue::CallbackType type) {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Event>> events;
    for (const auto& [t, e] : reports) {
      if (t == type) events.push_back(e);
    }
    return events;
  }

  std::vector<DestinationManager::State> seenStates() {
    std::lock_guard lock(mutex);
    return states;
  }

  std::vector<std::string> linesOf(const std::vector<std::shared_ptr<Event>>& events, const DestinationConfiguration& d) {
    std::vector<std::string> lines;
    for (const auto& e : events) lines.push_back(e->format(d.format));
    return lines;
  }

  EventCache cache{1};
  QueueGroup group;
  std::shared_ptr<test::RecordingDestinationFactory> factory = std::make_shared<test::RecordingDestinationFactory>();
  std::unique_ptr<DestinationManager> manager;
  std::mutex mutex;
  std::vector<std::pair<Queue::CallbackType, std::shared_ptr<Event>>> reports;
  std::vector<DestinationManager::State> states;
};

TEST_F(DestinationManagerTest, DeliversEachEventOnceInOrder) {
  const auto d = udp(1);
  build({d});
  EXPECT_TRUE(manager->getDestinations().empty());
  std::vector<std::shared_ptr<Event>> events{event(1), event(2)};
  for (const auto& e : events) group.push(e);
  manager->start();
  auto destination = factory->waitFor("UDP:127.0.0.1:1", 5s);
  ASSERT_TRUE(destination);
  ASSERT_TRUE(destination->waitForLines(2, 5s));
  // The worker waits on its empty queue now: later events wake it.
  std::this_thread::sleep_for(20ms);
  for (int i = 3; i <= 5; ++i) {
    events.push_back(event(i));
    group.push(events.back());
  }
  ASSERT_TRUE(destination->waitForLines(5, 5s));
  EXPECT_TRUE(waitUntil([&] { return reported(Queue::SENT).size() == 5; }));
  EXPECT_EQ(destination->lines(), linesOf(events, d));
  EXPECT_EQ(reported(Queue::SENT), events);
  EXPECT_TRUE(reported(Queue::RATE_LIMITED).empty()) << "no budget without a rate limit";
  for (const auto& e : events) EXPECT_TRUE(e->isSent());
  EXPECT_TRUE(waitUntil([&] { return seenStates() == std::vector{DestinationManager::AVAILABLE}; }));
  EXPECT_EQ(manager->getDestinations().size(), 1u);
  manager->stop();
  EXPECT_TRUE(manager->getDestinations().empty());
  EXPECT_EQ(destination->attempts(), 5u);
}

TEST_F(DestinationManagerTest, RetriesAFailedSendBeforeAnyLaterEvent) {
  const auto d = udp(1);
  build({d});
  const std::vector<std::shared_ptr<Event>> events{event(1), event(2), event(3)};
  manager->start();
  auto destination = factory->waitFor("UDP:127.0.0.1:1", 5s);
  ASSERT_TRUE(destination);
  destination->failNext(2);
  for (const auto& e : events) group.push(e);
  ASSERT_TRUE(destination->waitForLines(3, 5s));
  EXPECT_TRUE(waitUntil([&] { return reported(Queue::SENT).size() == 3; }));
  EXPECT_EQ(destination->lines(), linesOf(events, d));
  EXPECT_EQ(destination->attempts(), 5u);
  EXPECT_EQ(reported(Queue::SENT), events);
}

// The destinations log a failed write at a low level; the manager shows an outage at the
// default level: its first failure as a WARNING, its end as INFO, nothing in between.
TEST_F(DestinationManagerTest, AnOutageShowsItsStartAndItsEnd) {
  test::LogCapture log;
  const auto d = udp(1);
  build({d});
  manager->start();
  auto destination = factory->waitFor("UDP:127.0.0.1:1", 5s);
  ASSERT_TRUE(destination);
  destination->failNext(3);
  group.push(event(1));
  ASSERT_TRUE(destination->waitForLines(1, 5s));
  ASSERT_TRUE(waitUntil([&] { return log.contains("resumed after"); }));
  const auto failed = log.matching("Sending to UDP:127.0.0.1:1");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].severity, Severity::warning);
  EXPECT_NE(failed[0].message.find("failed"), std::string::npos) << failed[0].message;
  EXPECT_EQ(failed[1].severity, Severity::info);
  EXPECT_NE(failed[1].message.find("resumed after 3 failed attempt(s)"), std::string::npos) << failed[1].message;
  group.push(event(2));
  ASSERT_TRUE(destination->waitForLines(2, 5s));
  EXPECT_EQ(log.matching("Sending to UDP:127.0.0.1:1").size(), 2u) << "deliveries alone log nothing";
}

TEST_F(DestinationManagerTest, TellsTheServiceWhenDestinationsComeAndGo) {
  factory->setStartAvailable(false);
  build({udp(1)});
  group.push(event(1));
  manager->start();
  auto destination = factory->waitFor("UDP:127.0.0.1:1", 5s);
  ASSERT_TRUE(destination);
  std::this_thread::sleep_for(120ms);  // two checks
  EXPECT_TRUE(seenStates().empty()) << "unavailable from the start: nothing changed";
  EXPECT_TRUE(destination->lines().empty());
  destination->setAvailable(true);
  ASSERT_TRUE(destination->waitForLines(1, 5s)) << "the connected callback resumes the worker";
  EXPECT_TRUE(waitUntil([&] { return seenStates() == std::vector{DestinationManager::AVAILABLE}; }));
  destination->setAvailable(false);
  EXPECT_TRUE(waitUntil([&] {
    return seenStates() == std::vector{DestinationManager::AVAILABLE, DestinationManager::UNAVAILABLE};
  }));
  destination->setAvailable(true);
  EXPECT_TRUE(waitUntil([&] { return seenStates().size() == 3; }));
  EXPECT_EQ(seenStates().back(), DestinationManager::AVAILABLE);
}

// Each event spends one unit of the per-second budget; a refused unit is tried again a
// (scaled) second later, and the service hears of the limit once per change.
TEST_F(DestinationManagerTest, RateLimitSpendsOneUnitPerEvent) {
  auto d = udp(1);
  d.rateLimits.enabled = true;
  d.rateLimits.limit = 2;
  build({d});
  manager->start();
  auto destination = factory->waitFor("UDP:127.0.0.1:1", 5s);
  ASSERT_TRUE(destination);
  std::vector<std::shared_ptr<Event>> events;
  for (int i = 0; i < 6; ++i) events.push_back(event(i));
  const auto start = std::chrono::steady_clock::now();
  for (const auto& e : events) group.push(e);
  ASSERT_TRUE(destination->waitForLines(6, 5s));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(destination->lines(), linesOf(events, d));
  // Six events at two per refill need at least two refills of 10 ms each.
  EXPECT_GE(elapsed, 15ms);
  EXPECT_FALSE(reported(Queue::RATE_LIMITED).empty());
  EXPECT_FALSE(reported(Queue::RATE_RESUMED).empty());
  EXPECT_EQ(reported(Queue::RATE_LIMITED).size(), reported(Queue::RATE_RESUMED).size());
  for (const auto& e : reported(Queue::RATE_LIMITED)) EXPECT_EQ(e, nullptr);
}

TEST_F(DestinationManagerTest, UnknownProtocolMakesNoWorker) {
  auto d = udp(1);
  d.network.protocol = 7;
  build({d});
  test::LogCapture capture;
  manager->start();
  EXPECT_TRUE(waitUntil([&] { return capture.contains("unknown protocol code 7"); }));
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(capture.matching("unknown protocol code 7").size(), 1u) << "reported once, not at every check";
  EXPECT_EQ(factory->made(), 0u);
  EXPECT_TRUE(manager->getDestinations().empty());
}

// A delivered event is reported once every network destination that took it has it.
TEST_F(DestinationManagerTest, SentOnlyOnceEveryDestinationHasTheEvent) {
  factory->setStartAvailable(false);
  build({udp(1), udp(2)});
  const auto e = event(1);
  ASSERT_EQ(group.push(e), 1);
  manager->start();
  auto first = factory->waitFor("UDP:127.0.0.1:1", 5s);
  auto second = factory->waitFor("UDP:127.0.0.1:2", 5s);
  ASSERT_TRUE(first && second);
  first->setAvailable(true);
  ASSERT_TRUE(first->waitForLines(1, 5s));
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(reported(Queue::SENT).empty()) << "the second destination still owes it";
  EXPECT_TRUE(e->isSent());
  second->setAvailable(true);
  ASSERT_TRUE(second->waitForLines(1, 5s));
  EXPECT_TRUE(waitUntil([&] { return reported(Queue::SENT).size() == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(reported(Queue::SENT), std::vector{e});
}

TEST_F(DestinationManagerTest, RestartBuildsNewDestinations) {
  build({udp(1)});
  manager->start();
  auto before = factory->waitFor("UDP:127.0.0.1:1", 5s);
  EXPECT_TRUE(waitUntil([&] { return seenStates().size() == 1; }));
  manager->stop();
  EXPECT_TRUE(manager->getDestinations().empty());
  manager->start();
  EXPECT_TRUE(waitUntil([&] { return factory->made() == 2; }));
  EXPECT_NE(factory->get("UDP:127.0.0.1:1"), before);
  EXPECT_TRUE(waitUntil([&] { return seenStates() == std::vector{DestinationManager::AVAILABLE, DestinationManager::AVAILABLE}; }));
  const auto e = event(9);
  group.push(e);
  EXPECT_TRUE(factory->get("UDP:127.0.0.1:1")->waitForLines(1, 5s));
  EXPECT_TRUE(before->lines().empty());
}

}  // namespace
}  // namespace Velun
