// What the service keeps for a destination the settings leave out of the run: every event the
// queues take counts for its miss line, and its removal by the operator is a change the next
// settings check takes, after which no line counts misses for it.
#include <chrono>
#include <string>
#include <vector>

#include "constants/settings_names.h"
#include "events/queues/event_node.h"
#include "service_fixture.h"
#include "../support/sample_event.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;
using boost::logic::indeterminate;
using boost::logic::tribool;

std::shared_ptr<Event> spellEvent() {
  return std::make_shared<test::SampleEvent>("host", test::SampleEvent::Fields{{"n", "1"}});
}

const std::vector<std::string> kDestination2 = {"Destination2Host", "Destination2Port"};

// Destination 1 takes events into its queue (nothing delivers them), destination 2 is left out
// by a port out of range.
class LeftOutSpellTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    key.set(SECTION_NETWORK, "Destination1Host", "127.0.0.1");
    key.set(SECTION_NETWORK, "Destination1Port", 9u);
    key.set(SECTION_NETWORK, "Destination2Host", "127.0.0.1");
    key.set(SECTION_NETWORK, "Destination2Port", 70000u);
    ASSERT_TRUE(key.write());
  }
  // The settings loaded and the event queues built, nothing started: what the test queues stays.
  void buildQueues() {
    ASSERT_TRUE(settings->load());
    makeService().setupEventQueues();
    queue = test::findQueue(service->getEventCache(), true);
    ASSERT_NE(queue, nullptr);
  }
  std::vector<std::string> missLines(const test::LogCapture& log) const {
    std::vector<std::string> lines;
    for (const auto& record : log.matching(" missed ")) lines.push_back(record.message);
    return lines;
  }
  std::shared_ptr<Queue> queue;
};

// Every event the queues take counts, also the one that fills a queue (taken, full now); one that
// no queue took is offered again by its producer and counts when it is taken.
TEST_F(LeftOutSpellTest, EachEventTakenCountsForTheLeftOutDestinationsMissLine) {
  ASSERT_NO_FATAL_FAILURE(buildQueues());
  EXPECT_EQ(static_cast<bool>(service->onCoreEvent(spellEvent(), offering)), true);
  EXPECT_EQ(static_cast<bool>(service->onCoreEvent(spellEvent(), offering)), true);
  while (queue->size() + 1 < queue->capacity()) {
    bool full = false;
    queue->push(queue->getEventCache()->makeNode(spellEvent(), false), full);
  }
  EXPECT_TRUE(indeterminate(service->onCoreEvent(spellEvent(), offering)));
  const tribool refused = service->onCoreEvent(spellEvent(), offering);
  EXPECT_FALSE(indeterminate(refused) || static_cast<bool>(refused));
  test::LogCapture log;
  service->shutdownService();
  EXPECT_EQ(missLines(log),
            std::vector<std::string>{"Destination2 (left out now) missed 3 event(s): it was left out of the run when they came"});
}

// The operator deletes the left-out entry while the agent runs: the next settings check restarts
// the components, and no line counts misses for it, then or at the stop.
TEST_F(LeftOutSpellTest, ADeletedLeftOutDestinationIsTakenAtTheNextCheckAndMissesNothing) {
  makeService().startService();
  for (int i = 0; i < 5; ++i) service->onCoreEvent(spellEvent(), offering);
  advance(61s);
  EXPECT_FALSE(service->checkInternalReset(60)) << "nothing changed";
  ASSERT_TRUE(key.erase(SECTION_NETWORK, kDestination2));
  advance(61s);
  test::LogCapture log;
  EXPECT_TRUE(service->checkInternalReset(60));
  service->stopService();
  service->startService();
  EXPECT_TRUE(settings->getLeftOutEntries().empty());
  service->onCoreEvent(spellEvent(), offering);
  advance(61s);
  EXPECT_FALSE(service->checkInternalReset(60)) << "the removal was taken";
  service->shutdownService();
  EXPECT_EQ(missLines(log), std::vector<std::string>{});
}

// A left-out entry still there is no change: the checks do not restart the components for it.
TEST_F(LeftOutSpellTest, ALeftOutDestinationLeftAsItIsRestartsNothing) {
  makeService().startService();
  for (int i = 0; i < 3; ++i) {
    advance(61s);
    EXPECT_FALSE(service->checkInternalReset(60)) << i;
  }
}

}  // namespace
}  // namespace Velun
