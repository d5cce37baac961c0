// The hand-over of a collected event to the network and file outputs, the queue callbacks of the
// rate limits and of the destinations' availability.
#include <thread>

#include "constants/settings_names.h"
#include "events/queues/event_node.h"
#include "events/queues/queue_group.h"
#include "service_fixture.h"
#include "../support/sample_event.h"

namespace Velun {
namespace {

using boost::logic::indeterminate;
using boost::logic::tribool;

std::shared_ptr<Event> sample() {
  auto event = std::make_shared<test::SampleEvent>("host", test::SampleEvent::Fields{{"n", "1"}});
  event->setTimestamp(timing::TimePoint{});
  return event;
}

// How full a queue is before the hand-over.
enum Fill { EMPTY, ONE_SLOT_LEFT, FULL };

// Puts events into the queue until it is as full as asked.
void fill(const std::shared_ptr<Queue>& queue, Fill level) {
  if (level == EMPTY) return;
  const std::size_t count = level == FULL ? queue->capacity() : queue->capacity() - 1;
  while (queue->size() < count) {
    bool full = false;
    queue->push(queue->getEventCache()->makeNode(sample(), false), full);
  }
}

class HandOverTest : public test::ServiceTest {
 protected:
  // Loads the outputs of the case and builds the event queues, with no destination running.
  void configure(bool network, bool file) {
    if (network) {
      key.set(SECTION_NETWORK, "Destination1Host", "127.0.0.1");
      key.set(SECTION_NETWORK, "Destination1Port", 9u);
    }
    if (file) key.set(SECTION_NETWORK, "FileOutput1FileName", "C:\\Output\\events.log");
    ASSERT_TRUE(key.write());
    ASSERT_TRUE(settings->load());
    makeService().setupEventQueues();
  }
};

// The network outputs' answer is the answer: an event no network queue took is offered again
// (the file outputs take it then); one that a network queue took is the file outputs' only
// offer. A full file queue is waited for as a network one is: the event is not queued at all
// while it is; once it is passed over (holding back would cost records, and a wait for it has
// lasted longer than a moment), it misses the event, counted. A full network queue passed over
// leaves the event to the file outputs alone, and misses it, counted.
TEST_F(HandOverTest, TheNetworkOutputsAnswerAndAFullFileOutputIsWaitedForOrMissesTheEvent) {
  struct Case {
    const char* name;
    bool network;
    bool file;
    Fill networkFill;  // events already queued for the network destination
    Fill fileFill;
    tribool expected;
    bool fileGetsIt;
    bool stamped;
  };
  const Case cases[] = {
      {"no destinations", false, false, EMPTY, EMPTY, false, false, false},
      {"file only", false, true, EMPTY, EMPTY, true, true, true},
      {"file only, now full", false, true, EMPTY, ONE_SLOT_LEFT, indeterminate, true, true},
      {"network refuses", true, true, FULL, EMPTY, false, false, true},
      {"network takes", true, true, EMPTY, EMPTY, true, true, true},
      {"network takes and is full now", true, true, ONE_SLOT_LEFT, EMPTY, indeterminate, true, true},
      {"network full now, file too", true, true, ONE_SLOT_LEFT, ONE_SLOT_LEFT, indeterminate, true, true},
      {"a full file output is waited for", true, true, EMPTY, FULL, false, false, true},
      {"network only", true, false, EMPTY, EMPTY, true, false, true},
  };
  for (const bool losesRecords : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (losesRecords ? ", holding back loses records" : ""));
      offering.setHoldingBackLoses(losesRecords);
      // Passed over, a full file output misses what the network outputs took, and a full network
      // queue what the file outputs take alone.
      const bool passedOver = losesRecords && c.file && c.network && c.fileFill == FULL && c.networkFill != FULL;
      const bool networkPassedOver =
          losesRecords && c.file && c.network && c.networkFill == FULL && c.fileFill != FULL;
      const tribool expectedAnswer = passedOver || networkPassedOver ? tribool(true) : c.expected;
      TearDown();
      SetUp();
      configure(c.network, c.file);
      auto networkQueue = test::findQueue(service->getEventCache(), true);
      auto fileQueue = test::findQueue(service->getEventCache(), false);
      if (networkQueue) fill(networkQueue, c.networkFill);
      if (fileQueue) fill(fileQueue, c.fileFill);
      if (passedOver || networkPassedOver) {
        // A full queue is passed over only once it has truly held the producer back: a queue
        // that has not is waited for a moment first (its destination may have kept pace until
        // now), then passed over once the wait lasts longer.
        const tribool first = service->onCoreEvent(sample(), offering);
        EXPECT_FALSE(indeterminate(first));
        EXPECT_FALSE(static_cast<bool>(first)) << "a full queue is waited for a moment";
        std::this_thread::sleep_for(QueueGroup::kPressMoment);
      }
      const auto event = sample();
      const auto before = timing::now();
      const tribool answer = service->onCoreEvent(event, offering);
      const auto after = timing::now();
      if (indeterminate(expectedAnswer)) {
        EXPECT_TRUE(indeterminate(answer));
      } else {
        EXPECT_FALSE(indeterminate(answer));
        EXPECT_EQ(static_cast<bool>(answer), static_cast<bool>(expectedAnswer));
      }
      bool fileHasIt = false;
      for (const auto& queued : test::drain(fileQueue)) fileHasIt = fileHasIt || queued == event;
      EXPECT_EQ(fileHasIt, c.fileGetsIt || networkPassedOver);
      if (networkQueue) {
        EXPECT_EQ(networkQueue->takeMissed(), networkPassedOver ? 1u : 0u);
      }
      const bool fileMissedIt = fileQueue && fileQueue->takeMissed() == 1;
      const bool taken = static_cast<bool>(answer) || indeterminate(answer);
      EXPECT_EQ(fileMissedIt, c.file && !(c.fileGetsIt || networkPassedOver) && taken);
      // The queued time is the hand-over moment, in UTC with microseconds.
      const bool stamped = event->getTimestamp() != timing::TimePoint{};
      EXPECT_EQ(stamped, c.stamped);
      if (stamped) {
        EXPECT_GE(event->getTimestamp(), before);
        EXPECT_LE(event->getTimestamp(), after);
      }
    }
  }
}

TEST_F(HandOverTest, RateLimitHoldsBecomeOneNoticePerPeriodWithTheirCount) {
  key.set(SECTION_CONFIG, KEY_HEART_BEAT, 1u);
  key.set(SECTION_NETWORK, KEY_NOTIFY_MSG_LIMIT, 1u);
  key.set(SECTION_NETWORK, KEY_NOTIFY_MSG_LIMIT_FREQUENCY, 10u);
  key.set(SECTION_NETWORK, KEY_RATE_LIMIT, 500u);
  configure(true, false);
  auto& service = *this->service;
  service.setupHeartBeatQueues(1);
  auto queue = test::findQueue(service.getEventCache(), true);
  test::drain(queue);  // the enabled notice
  service.onQueueEvent(queue, nullptr, Queue::RATE_RESUMED);
  for (int i = 0; i < 3; ++i) service.onQueueEvent(queue, nullptr, Queue::RATE_LIMITED);
  EXPECT_TRUE(test::drainTexts(queue).empty()) << "no notice within the period";
  advance(std::chrono::minutes(11));
  service.onQueueEvent(queue, nullptr, Queue::RATE_LIMITED);
  EXPECT_EQ(test::drainTexts(queue), std::vector<std::string>{"EPS event occured 4 times with EPS = 500"});
  advance(std::chrono::minutes(11));
  service.onQueueEvent(queue, nullptr, Queue::RATE_LIMITED);
  EXPECT_EQ(test::drainTexts(queue), std::vector<std::string>{"EPS event occured 1 times with EPS = 500"})
      << "the count starts again after a notice";
}

TEST_F(HandOverTest, HoldsOfADestinationWithoutNoticesAreNotCounted) {
  key.set(SECTION_CONFIG, KEY_HEART_BEAT, 1u);
  key.set(SECTION_NETWORK, KEY_NOTIFY_MSG_LIMIT, 0u);
  configure(true, false);
  service->setupHeartBeatQueues(1);
  auto queue = test::findQueue(service->getEventCache(), true);
  test::drain(queue);
  advance(std::chrono::hours(2));
  service->onQueueEvent(queue, nullptr, Queue::RATE_LIMITED);
  EXPECT_TRUE(test::drainTexts(queue).empty());
}

TEST_F(HandOverTest, ModulesPauseWhileNoDestinationIsAvailable) {
  configure(true, false);
  test::LogCapture log;
  service->onDestinationsAvailability(DestinationManager::UNAVAILABLE);
  EXPECT_TRUE(log.contains("All configured destinations have become unavailable."));
  EXPECT_FALSE(log.contains("module.pause")) << "no module is loaded yet";
  service->getModules().updateModules();
  log.clear();
  service->onDestinationsAvailability(DestinationManager::UNAVAILABLE);
  service->onDestinationsAvailability(DestinationManager::AVAILABLE);
  EXPECT_TRUE(log.contains("module.pause"));
  EXPECT_TRUE(log.contains("One or more destinations have become available."));
  EXPECT_TRUE(log.contains("module.resume"));
  service->getModules().unloadModules();
}

}  // namespace
}  // namespace Velun
