// The destination manager delivers queued events through recording destinations, with every
// production delay scaled down.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>

#include "../support/log_capture.h"
#include "../support/peer_helpers.h"
#include "../support/recording_destination.h"
#include "../support/sample_event.h"
#include "destinations/destination_factory.h"
#include "events/delivery/destination_manager.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue_group.h"
#include "base/timing.h"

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

  void build(const std::vector<DestinationConfiguration>& records,
             std::shared_ptr<DestinationFactory> madeBy = nullptr) {
    cache.updateQueues(group, 100, records);
    group.setCallback([this](const std::shared_ptr<Queue>&, const std::shared_ptr<Event>& e, Queue::CallbackType type) {
      std::lock_guard lock(mutex);
      reports.emplace_back(type, e);
      if (type == Queue::SENT) ++sentCount;
      // As a reader sees it: the delivery after which no destination owes the event.
      if (type == Queue::SENT && e->pendingDeliveries() == 0) completions.push_back(e);
    });
    manager = std::make_unique<DestinationManager>(cache, madeBy ? std::move(madeBy) : factory);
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

  std::vector<std::shared_ptr<Event>> completed() {
    std::lock_guard lock(mutex);
    return completions;
  }

  // Two destinations, the second down for good: the manager started, the first available.
  void startWithTheSecondDown(std::shared_ptr<test::RecordingDestination>& fast,
                              std::shared_ptr<test::RecordingDestination>& down) {
    factory->setStartAvailable(false);
    build({udp(1), udp(2)});
    manager->start();
    fast = factory->waitFor("UDP:127.0.0.1:1", 5s);
    down = factory->waitFor("UDP:127.0.0.1:2", 5s);
    ASSERT_TRUE(fast && down);
    fast->setAvailable(true);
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
  std::vector<std::shared_ptr<Event>> completions;
  std::atomic<std::size_t> sentCount{0};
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
// Each delivery is reported SENT at once, while another destination is still down; the event
// tells whether any destination still owes it, so a reading position waits for the last.
TEST_F(DestinationManagerTest, SentComesWithEachDeliveryAndTheLastOneOwesNothing) {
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
  EXPECT_TRUE(waitUntil([&] { return reported(Queue::SENT).size() == 1; })) << "the first delivery is reported";
  EXPECT_TRUE(e->isSent());
  EXPECT_TRUE(completed().empty()) << "the second destination still owes it";
  second->setAvailable(true);
  ASSERT_TRUE(second->waitForLines(1, 5s));
  EXPECT_TRUE(waitUntil([&] { return completed().size() == 1; }));
  EXPECT_EQ(reported(Queue::SENT), (std::vector{e, e}));
  EXPECT_EQ(completed(), std::vector{e});
}

// The statistics page lists the destinations as the manager gives them: the network ones by their
// registry numbers, then the file outputs by theirs, the heartbeat file (no number) last. The
// manager keeps its workers by their queues' addresses, which follow no number: the entries are
// configured out of order, and their queues made in that order and the reverse.
TEST_F(DestinationManagerTest, DestinationsAreListedByTheirRegistryNumbers) {
  const auto numbered = [](DestinationConfiguration record, std::uint32_t number) {
    record.number = number;
    return record;
  };
  const auto file = [](const std::string& path, std::uint32_t number) {
    DestinationConfiguration record;
    record.kind = DestinationConfiguration::FILE_OUTPUT;
    record.file.path = path;
    record.number = number;
    return record;
  };
  std::vector<DestinationConfiguration> records = {
      numbered(udp(3), 3), file("C:\\out\\two.log", 2), numbered(udp(1), 1), file("C:\\out\\heartbeat.log", 0),
      numbered(udp(4), 4), file("C:\\out\\one.log", 1), numbered(udp(2), 2)};
  const std::vector<std::string> expected = {"UDP:127.0.0.1:1", "UDP:127.0.0.1:2", "UDP:127.0.0.1:3",
                                             "UDP:127.0.0.1:4", "File:C:\\out\\one.log", "File:C:\\out\\two.log",
                                             "File:C:\\out\\heartbeat.log"};
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "queues made in the reverse order" : "queues made in the order configured");
    if (reversed) std::reverse(records.begin(), records.end());
    factory = std::make_shared<test::RecordingDestinationFactory>();
    build(records);
    manager->start();
    ASSERT_TRUE(waitUntil([&] { return manager->listDestinations().size() == expected.size(); }));
    std::vector<std::string> listed;
    for (const auto& entry : manager->listDestinations()) {
      for (const auto& endpoint : expected) {
        if (factory->get(endpoint) == entry.destination) listed.push_back(endpoint);
      }
    }
    EXPECT_EQ(listed, expected);
    manager.reset();
    cache.updateQueues(group, 100, {});
  }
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


// Every delivery of every sequence destination, in the order they happened.
class DeliveryLog {
 public:
  void add(const std::string& destination, std::string_view line) {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(destination, std::string(line));
  }
  std::vector<std::pair<std::string, std::string>> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<std::string> linesOf(const std::string& destination) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& [name, line] : entries_) {
      if (name == destination) lines.push_back(line);
    }
    return lines;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A destination that is always usable, writes what it delivers into the shared log, and fails
// the attempts it is told to (counted from 1), after which it is usable again at once and says
// so, as a destination that reconnected would.
class SequenceDestination : public Destination {
 public:
  SequenceDestination(boost::asio::io_context& io, std::string name, DeliveryLog& log, std::set<std::size_t> failing)
      : Destination(io), name_(std::move(name)), log_(log), failing_(std::move(failing)) {}

  bool isAvailable() const override { return true; }
  std::string getStatus() const override { return name_ + ":Sequence:Available:1"; }
  std::string getDescription() const override { return name_; }
  std::string getStatusHtml() const override { return name_; }
  void send(std::string_view text, Completion completion) override {
    if (failing_.count(++attempts_) > 0) {
      postCompletion(std::move(completion), boost::asio::error::connection_reset);
      postConnected({});
      return;
    }
    log_.add(name_, text);
    postCompletion(std::move(completion), {});
  }
  std::size_t attempts() const { return attempts_.load(); }

 private:
  std::string name_;
  DeliveryLog& log_;
  std::set<std::size_t> failing_;
  std::atomic<std::size_t> attempts_{0};
};

// Makes sequence destinations named "UDP:host:port" (every protocol makes one), each failing
// the attempts set for its name.
class SequenceFactory : public DestinationFactory {
 public:
  explicit SequenceFactory(DeliveryLog& log, std::map<std::string, std::set<std::size_t>> failing = {})
      : log_(log), failing_(std::move(failing)) {}
  std::shared_ptr<Destination> createUDP(boost::asio::io_context& io, const std::string& host,
                                         std::uint16_t port) override {
    const std::string name = "UDP:" + host + ":" + std::to_string(port);
    auto destination = std::make_shared<SequenceDestination>(io, name, log_, failing_[name]);
    std::lock_guard lock(mutex_);
    made_[name] = destination;
    return destination;
  }
  std::shared_ptr<Destination> createTCP(boost::asio::io_context& io, const std::string& host,
                                         std::uint16_t port) override {
    return createUDP(io, host, port);
  }
  std::shared_ptr<Destination> createTLS(boost::asio::io_context& io, const std::string& host, std::uint16_t port,
                                         std::int32_t) override {
    return createUDP(io, host, port);
  }
  std::shared_ptr<Destination> createTLSAuth(boost::asio::io_context& io, const std::string& host, std::uint16_t port,
                                             std::int32_t, const std::string&, const TokenExchangeSettings&) override {
    return createUDP(io, host, port);
  }
  std::shared_ptr<Destination> createFile(boost::asio::io_context& io, const FileConfiguration&) override {
    return createUDP(io, "file", 0);
  }
  std::shared_ptr<SequenceDestination> get(const std::string& name) {
    std::lock_guard lock(mutex_);
    return made_[name];
  }

 private:
  DeliveryLog& log_;
  std::map<std::string, std::set<std::size_t>> failing_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SequenceDestination>> made_;
};

std::vector<std::shared_ptr<Event>> numberedEvents(int count) {
  std::vector<std::shared_ptr<Event>> events;
  for (int i = 0; i < count; ++i) events.push_back(event(i));
  return events;
}

// Two destinations with a backlog each share the manager's thread: their deliveries take turns,
// so neither waits for the other's backlog.
TEST_F(DestinationManagerTest, TwoDestinationsWithABacklogTakeTurns) {
  DeliveryLog log;
  const auto first = udp(1);
  const auto second = udp(2);
  build({first, second}, std::make_shared<SequenceFactory>(log));
  const auto events = numberedEvents(90);
  for (const auto& e : events) ASSERT_EQ(group.push(e), 1);
  manager->start();
  ASSERT_TRUE(waitUntil([&] { return completed().size() == events.size(); }));
  EXPECT_EQ(log.linesOf("UDP:127.0.0.1:1"), linesOf(events, first));
  EXPECT_EQ(log.linesOf("UDP:127.0.0.1:2"), linesOf(events, second));
  EXPECT_EQ(completed(), events);
  // While both still owe events, no destination delivers more than twice in a row.
  std::map<std::string, std::size_t> delivered;
  std::string previous;
  std::size_t run = 0;
  std::size_t longestRun = 0;
  for (const auto& [name, line] : log.entries()) {
    if (delivered["UDP:127.0.0.1:1"] == events.size() || delivered["UDP:127.0.0.1:2"] == events.size()) break;
    ++delivered[name];
    run = name == previous ? run + 1 : 1;
    previous = name;
    longestRun = std::max(longestRun, run);
  }
  EXPECT_LE(longestRun, 2u);
}

// An event pushed into an empty queue just as the worker looks at it is delivered, never taken
// for a front entry without an event. The queue's seam pushes it at that very point: after the
// worker found no front event, before it asks whether the queue is empty.
TEST_F(DestinationManagerTest, AnEventPushedWhileTheWorkerFindsTheQueueEmptyIsDelivered) {
  const auto d = udp(1);
  build({d});
  const auto queue = group.getQueues().front();
  const auto late = event(1);
  std::atomic<int> emptyFronts{0};
  queue->setEmptyFrontHook([&] {
    if (emptyFronts.fetch_add(1) == 0) {
      EXPECT_EQ(group.push(late), 1);
    }
  });
  manager->start();
  auto destination = factory->waitFor("UDP:127.0.0.1:1", 5s);
  ASSERT_TRUE(destination);
  EXPECT_TRUE(destination->waitForLines(1, 2s)) << "the event pushed at that point was dropped unsent";
  EXPECT_EQ(destination->lines(), linesOf({late}, d));
  EXPECT_GE(emptyFronts.load(), 1);
  manager->stop();
}

// One destination that takes nothing never holds the other back: the other gets every event,
// and the manager says, with its count, how many the first missed while its queue was full.
TEST_F(DestinationManagerTest, ADestinationWhoseQueueIsFullMissesEventsAndTheCountIsLogged) {
  test::LogCapture log;
  std::shared_ptr<test::RecordingDestination> fast, down;
  ASSERT_NO_FATAL_FAILURE(startWithTheSecondDown(fast, down));
  constexpr int kTotal = 250;  // the queues hold 100 each
  std::vector<std::shared_ptr<Event>> events;
  for (int i = 0; i < kTotal; ++i) {
    events.push_back(event(i));
    // Offered again while no queue takes it, as a reader does: the fast queue drains.
    ASSERT_TRUE(waitUntil([&] { return group.push(events.back()) != 0; })) << "event " << i;
  }
  ASSERT_TRUE(fast->waitForLines(kTotal, 10s));
  EXPECT_EQ(fast->lines(), linesOf(events, udp(1)));
  manager->stop();
  std::uint64_t missed = 0;
  for (const auto& record : log.matching("missed")) {
    if (record.message.find("127.0.0.1:2") == std::string::npos) {
      ADD_FAILURE() << "only the destination that takes nothing misses events: " << record.message;
      continue;
    }
    EXPECT_EQ(record.severity, Severity::warning);
    const auto at = record.message.find(" missed ");
    missed += std::stoull(record.message.substr(at + 8));
  }
  EXPECT_EQ(missed, static_cast<std::uint64_t>(kTotal - 100)) << "every miss counted once";
  EXPECT_TRUE(down->lines().empty());
}

// A stop waits for the write in progress, then closes the connection: the line is said to be cut
// only when part of it had gone out.
TEST_F(DestinationManagerTest, AStopSaysTheLineIsCutOnlyWhenPartOfItHadGoneOut) {
  for (const bool begun : {true, false}) {
    SCOPED_TRACE(begun ? "part of the line out" : "nothing of the line out");
    EventCache runCache{1};
    QueueGroup runGroup;
    runCache.updateQueues(runGroup, 10, {udp(1)});
    auto runFactory = std::make_shared<test::RecordingDestinationFactory>();
    DestinationManager runner(runCache, runFactory);
    runner.start();
    auto destination = runFactory->waitFor("UDP:127.0.0.1:1", 5s);
    ASSERT_TRUE(destination);
    destination->holdSends(begun);
    ASSERT_EQ(runGroup.push(event(1)), 1);
    ASSERT_TRUE(waitUntil([&] { return destination->attempts() == 1; }));
    test::LogCapture log;
    runner.stop();
    const auto said = log.matching("did not take the write in progress");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].message.find("with the line cut") != std::string::npos, begun) << said[0].message;
    EXPECT_EQ(said[0].message.find("before any of the line went out") != std::string::npos, !begun) << said[0].message;
    EXPECT_EQ(runGroup.getQueues().front()->size(), 1u) << "the event stays queued";
  }
}

// A destination that keeps missing events says so at once, then at most every ten seconds with
// what it missed since the last line, and the rest at the stop: the counts add up, and a crash
// leaves at most the last ten seconds' misses unsaid.
TEST_F(DestinationManagerTest, MissesAreSaidAtOnceThenSpacedAndTheRestAtTheStop) {
  timing::setScale(0.5);  // a check every 2.5 seconds, a line at most every five seconds
  test::LogCapture log;
  std::shared_ptr<test::RecordingDestination> fast, down;
  ASSERT_NO_FATAL_FAILURE(startWithTheSecondDown(fast, down));
  for (int i = 0; i < 100; ++i) ASSERT_NE(group.push(event(i)), 0) << "the queues hold 100 each";
  ASSERT_TRUE(fast->waitForLines(100, 10s)) << "the other destination has room again";
  const auto lines = [&] { return log.matching(" missed "); };
  // Offered once only (as agent events are): a refusal is a miss at once.
  const auto missed = [&](int count) {
    for (int i = 0; i < count; ++i) ASSERT_NE(group.push(event(1000 + i), true), 0);
  };
  // A full queue is waited for until its destination has taken nothing for a few seconds.
  ASSERT_TRUE(waitUntil([&] { return !group.holdsBack(); }, 10s)) << "the destination that takes nothing is waited for";
  const auto began = std::chrono::steady_clock::now();
  missed(1);
  ASSERT_TRUE(waitUntil([&] { return lines().size() == 1; }, 2s)) << "not said before the next check";
  EXPECT_NE(lines()[0].message.find(" missed 1 event(s)"), std::string::npos) << lines()[0].message;
  missed(3);
  ASSERT_TRUE(waitUntil([&] { return lines().size() == 2; }, 12s)) << "the next line never came";
  const auto second = std::chrono::steady_clock::now() - began;
  EXPECT_GE(second, 5s) << "two lines within the spacing";
  EXPECT_LT(second, 10s) << "the misses since the last line waited far beyond the spacing";
  EXPECT_NE(lines()[1].message.find(" missed 3 event(s)"), std::string::npos) << lines()[1].message;
  missed(2);
  manager->stop();
  const auto all = lines();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NE(all[2].message.find(" missed 2 event(s)"), std::string::npos) << all[2].message;
  for (const auto& line : all) {
    EXPECT_EQ(line.severity, Severity::warning);
    EXPECT_NE(line.message.find("127.0.0.1:2"), std::string::npos) << line.message;
  }
}

// A run of its own for a case of a table: two queues to "UDP:127.0.0.1:1" and ":2" holding the
// same numbered events, the SENT reports, and a manager on the given factory, not yet started.
struct TwoQueueRun {
  TwoQueueRun(std::shared_ptr<DestinationFactory> factory, int count) : events(numberedEvents(count)) {
    cache.updateQueues(group, 100, {udp(1), udp(2)});
    group.setCallback([this](const std::shared_ptr<Queue>&, const std::shared_ptr<Event>& e, Queue::CallbackType type) {
      std::lock_guard lock(mutex);
      if (type == Queue::SENT && e->pendingDeliveries() == 0) sent.push_back(e);
    });
    for (const auto& e : events) EXPECT_EQ(group.push(e), 1);
    runner = std::make_unique<DestinationManager>(cache, std::move(factory));
  }
  std::vector<std::shared_ptr<Event>> reportedSent() {
    std::lock_guard lock(mutex);
    return sent;
  }
  // Starts the manager, waits until every event is reported sent by its last destination, stops it.
  bool runUntilAllSent() {
    runner->start();
    const bool all = waitUntil([this] { return reportedSent().size() == events.size(); });
    runner->stop();
    return all;
  }
  // Both destinations have every event once, in order, and each was reported sent once, in order.
  void expectDeliveredOnceInOrder(const DeliveryLog& log) {
    std::vector<std::string> expected;
    for (const auto& e : events) expected.push_back(e->format(udp(1).format));
    EXPECT_EQ(log.linesOf("UDP:127.0.0.1:1"), expected);
    EXPECT_EQ(log.linesOf("UDP:127.0.0.1:2"), expected);
    EXPECT_EQ(reportedSent(), events);
  }

  const std::vector<std::shared_ptr<Event>> events;
  EventCache cache{1};
  QueueGroup group;
  std::mutex mutex;
  std::vector<std::shared_ptr<Event>> sent;
  // Declared last: stopped before the queues it delivers from go.
  std::unique_ptr<DestinationManager> runner;
};

// A send that fails anywhere in a run of deliveries (first, inside a batch of the manager's
// thread, across the end of one, last) is retried before any later event of its destination;
// the other destination goes on, and every event is delivered once and reported once, in order.
TEST_F(DestinationManagerTest, AFailedSendAmongManyIsRetriedBeforeLaterEvents) {
  const std::vector<std::set<std::size_t>> cases{{1}, {2, 3}, {16}, {17}, {32, 33, 34}, {45}, {10, 20, 30, 40}};
  for (const auto& failing : cases) {
    std::string trace;
    for (const auto attempt : failing) trace += std::to_string(attempt) + " ";
    SCOPED_TRACE("failing attempts " + trace);
    DeliveryLog log;
    auto sequence = std::make_shared<SequenceFactory>(
        log, std::map<std::string, std::set<std::size_t>>{{"UDP:127.0.0.1:1", failing}});
    TwoQueueRun run(sequence, 45);
    ASSERT_TRUE(run.runUntilAllSent());
    run.expectDeliveredOnceInOrder(log);
    EXPECT_EQ(sequence->get("UDP:127.0.0.1:1")->attempts(), run.events.size() + failing.size());
  }
}

// Stopping the manager while cycles and completions wait on its thread loses nothing and
// delivers nothing twice: what was sent before the stop is reported, the rest stays queued and
// goes out after the restart, in order.
TEST_F(DestinationManagerTest, StopWhileDeliveriesWaitOnTheThreadLosesNothing) {
  for (const std::size_t stopAfter : {1u, 7u, 40u}) {
    SCOPED_TRACE("stopped after " + std::to_string(stopAfter) + " deliveries");
    DeliveryLog log;
    TwoQueueRun run(std::make_shared<SequenceFactory>(log), 80);
    run.runner->start();
    ASSERT_TRUE(waitUntil([&] { return log.entries().size() >= stopAfter; }));
    run.runner->stop();
    const auto firstRun = log.entries().size();
    std::size_t queued = 0;
    for (const auto& [id, entry] : run.cache.getQueues()) queued += entry.queue->size();
    EXPECT_EQ(queued, 2 * run.events.size() - firstRun) << "each queue holds what its destination did not take";
    ASSERT_TRUE(run.runUntilAllSent());
    run.expectDeliveredOnceInOrder(log);
  }
}

// A collector on 127.0.0.1 that takes the connection, reads nothing until it is told to, and
// then reads every line (with its line end).
class StallingCollector {
 public:
  StallingCollector() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = test::loopbackAddress(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { collect(); });
  }
  ~StallingCollector() {
    release();
    // Ends an accept or a read still waiting, whether or not the agent is still connected.
    ::shutdown(listener_, SHUT_RDWR);
    if (const int connection = connection_.load(); connection >= 0) ::shutdown(connection, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  unsigned short port() const { return port_; }
  void release() { released_ = true; }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  void collect() {
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    connection_ = connection;
    while (!released_) std::this_thread::sleep_for(1ms);
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      std::lock_guard lock(mutex_);
      while ((end = pending.find('\n')) != std::string::npos) {
        lines_.push_back(pending.substr(0, end + 1));
        pending.erase(0, end + 1);
      }
    }
    ::close(connection);
  }

  int listener_ = -1;
  std::atomic<int> connection_{-1};
  unsigned short port_ = 0;
  std::atomic<bool> released_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A write that has to wait for the collector waits on the socket, not on the manager's thread:
// the other destination delivers everything meanwhile, and the waiting events go out, in order
// and once each, when the collector reads again.
TEST_F(DestinationManagerTest, AWriteThatWaitsHoldsOnlyItsOwnDestination) {
  // The write deadline (a minute, scaled) stays far away while the collector stalls.
  timing::setScale(0.1);
  StallingCollector stalled;
  StallingCollector reading;
  reading.release();
  auto toStalled = udp(stalled.port());
  auto toReading = udp(reading.port());
  toStalled.network.protocol = toReading.network.protocol = NetworkConfiguration::TCP;
  build({toStalled, toReading}, defaultDestinationFactory());
  std::vector<std::shared_ptr<Event>> events;
  // 10 MiB: more than the socket buffers (4 MiB at most for sending) between the agent and a
  // collector that reads nothing.
  for (int i = 0; i < 80; ++i) {
    events.push_back(std::make_shared<SampleEvent>(
        "HOST", SampleEvent::Fields{{"N", std::to_string(i)}, {"Text", std::string(128 * 1024, 'a' + i % 26)}}));
  }
  for (const auto& e : events) ASSERT_EQ(group.push(e), 1);
  manager->start();
  const auto expected = linesOf(events, toReading);
  ASSERT_TRUE(waitUntil([&] { return reading.count() == events.size(); }, 10s));
  EXPECT_TRUE(reading.lines() == expected);
  // What the socket buffers took counts as sent to the stalled collector; the rest waits.
  const auto sentWhileStalled = completed();
  EXPECT_LT(sentWhileStalled.size(), events.size()) << "the writes never had to wait";
  EXPECT_TRUE(std::equal(sentWhileStalled.begin(), sentWhileStalled.end(), events.begin()));
  stalled.release();
  ASSERT_TRUE(waitUntil([&] { return completed().size() == events.size(); }, 10s));
  ASSERT_TRUE(waitUntil([&] { return stalled.count() == events.size(); }, 10s));
  EXPECT_TRUE(stalled.lines() == expected);
  EXPECT_EQ(completed(), events);
}

}  // namespace
}  // namespace Velun
