// Heartbeats and the agent's own events, as a collector receives them (rsyslog on loopback), and
// the heartbeat clock with its notices and counted records.
#include <algorithm>

#include "../destinations/peers.h"
#include "constants/settings_names.h"
#include "events/rendering/heartbeat_event.h"
#include "service_fixture.h"
#include "../support/sample_event.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;

class AgentEventsTest : public test::ServiceTest {
 protected:
  // One network destination, no file output; heartbeats every `minutes`.
  void configure(unsigned port, unsigned minutes) {
    key.set(SECTION_CONFIG, KEY_HEART_BEAT, minutes);
    key.set(SECTION_NETWORK, "Destination1Host", "127.0.0.1");
    key.set(SECTION_NETWORK, "Destination1Port", port);
    key.set(SECTION_NETWORK, "Destination1SocketType", 1u);  // TCP
    key.set(SECTION_NETWORK, KEY_NOTIFY_MSG_LIMIT, 1u);
    key.set(SECTION_NETWORK, KEY_NOTIFY_MSG_LIMIT_FREQUENCY, 1u);
    key.set(SECTION_NETWORK, KEY_RATE_LIMIT, 5000u);
    ASSERT_TRUE(key.write());
  }
  // Waits until the agent log sink has handled a record whose message contains the text.
  // The agent log's sink takes records on its own thread: waits until it has taken `times` of them.
  bool handled(const std::string& text, std::size_t times = 1) {
    return test::waitUntil([&] {
      std::list<AgentLogEntry> records;
      std::list<AgentLogEntry> errors;
      service->getRecentLogMessages(records, errors);
      const auto has = [&](const AgentLogEntry& e) { return e.message.find(text) != std::string::npos; };
      return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), has) +
                                      std::count_if(errors.begin(), errors.end(), has)) >= times;
    });
  }
  static bool received(const test::Rsyslog& peer, const std::string& text, std::size_t times = 1) {
    return test::waitUntil([&] {
      const auto lines = peer.lines();
      return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
               return line.find(text) != std::string::npos;
             })) >= times;
    });
  }
};

TEST_F(AgentEventsTest, HeartbeatsNoticesAndForwardedRecordsReachTheCollector) {
  test::Rsyslog peer(test::Rsyslog::TCP);
  ASSERT_TRUE(peer.ready());
  configure(peer.port(), 1);
  auto& service = makeService();
  service.startService();
  EXPECT_TRUE(received(peer, "Mark - Heartbeats have been enabled and will be sent every 1 minutes(s)"));

  // Errors leave at once; a repetition once more with a note, then it is only counted.
  for (int i = 0; i < 3; ++i) VELUN_LOG("Test", error) << "disk on fire";
  for (int i = 0; i < 2; ++i) VELUN_LOG("Test", warning) << "low on space";
  ASSERT_TRUE(handled("low on space", 2));
  EXPECT_TRUE(received(peer, "][Test][error] disk on fire"));
  EXPECT_TRUE(received(peer, "disk on fire (repetitive: blocked for up to 600 seconds)"));

  // A due heartbeat sends "Mark" and the counted records below error.
  advance(61s);
  service.updateHeartBeat(1, false);
  EXPECT_TRUE(received(peer, "Mark", 2)) << "the enabled notice and the heartbeat";
  EXPECT_TRUE(received(peer, "low on space (2 times)"));

  // The events-per-second notice.
  advance(2min);
  service.onQueueEvent(test::findQueue(service.getEventCache(), true), nullptr, Queue::RATE_LIMITED);
  EXPECT_TRUE(received(peer, "EPS event occured 1 times with EPS = 5000"));

  // Ten minutes on, the next error first reports the counted ones, then leaves in full.
  advance(601s);
  VELUN_LOG("Test", error) << "disk on fire";
  EXPECT_TRUE(received(peer, "disk on fire (3 times)"));
  EXPECT_TRUE(received(peer, "][Test][error] disk on fire", 3)) << "first, repeated, and in full again";

  // Switching heartbeats off is announced before the agent-event queues go.
  key.set(SECTION_CONFIG, KEY_HEART_BEAT, 0u);
  ASSERT_TRUE(key.write());
  service.stopService();
  service.startService();
  EXPECT_TRUE(received(peer, "Heartbeats have been disabled"));
  service.stopService();
}

TEST_F(AgentEventsTest, WithoutHeartbeatsNoAgentEventLeaves) {
  test::Rsyslog peer(test::Rsyslog::TCP);
  ASSERT_TRUE(peer.ready());
  configure(peer.port(), 0);
  auto& service = makeService();
  service.startService();
  VELUN_LOG("Test", error) << "nobody hears this";
  VELUN_LOG("Test", warning) << "nor this";
  ASSERT_TRUE(handled("nor this"));
  advance(1h);
  service.updateHeartBeat(0, false);
  EXPECT_FALSE(service.sendInternalEvent("explicit", "INFO"));
  // A collected event queued after them arrives: everything before it would have arrived too.
  ASSERT_TRUE(service.queueEvent(std::make_shared<test::SampleEvent>("h", test::SampleEvent::Fields{{"a", "collected"}}), offering));
  ASSERT_TRUE(received(peer, "collected"));
  service.stopService();
  for (const auto& line : peer.lines()) {
    EXPECT_EQ(line.find("nobody hears this"), std::string::npos) << line;
    EXPECT_EQ(line.find("nor this"), std::string::npos) << line;
    EXPECT_EQ(line.find("Mark"), std::string::npos) << line;
    EXPECT_EQ(line.find("explicit"), std::string::npos) << line;
  }
  EXPECT_EQ(service.getLastInternalEvent(), nullptr);
}

// The heartbeat clock and its notices, read from the network queue (no destination runs).
class HeartBeatClockTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    buildQueuesOnly(5, 10);  // 640 events
  }
};

// A producer offers a refused event again while queues that took it may be rendering it: the
// second offer must not write its stamp again.
TEST_F(HeartBeatClockTest, AnEventOfferedAgainKeepsItsFirstStamp) {
  const auto event = std::make_shared<test::SampleEvent>("h", test::SampleEvent::Fields{{"a", "1"}});
  ASSERT_TRUE(service->queueEvent(event, offering));
  const auto first = event->getTimestamp();
  advance(5s);
  service->queueEvent(event, offering);
  EXPECT_EQ(event->getTimestamp(), first);
}

TEST_F(HeartBeatClockTest, NoticesAndMarksFollowTheInterval) {
  service->setupHeartBeatQueues(5);
  EXPECT_EQ(sent(), std::vector<std::string>{"Mark - Heartbeats have been enabled and will be sent every 5 minutes(s)"});
  service->updateHeartBeat(5, false);
  EXPECT_TRUE(sent().empty());
  advance(299s);
  service->updateHeartBeat(5, false);
  EXPECT_TRUE(sent().empty()) << "not due yet";
  advance(2s);
  service->updateHeartBeat(5, false);
  EXPECT_EQ(sent(), std::vector<std::string>{"Mark"});
  service->updateHeartBeat(10, false);
  EXPECT_EQ(sent(), std::vector<std::string>{"Mark - Heartbeat interval changed and will now be sent every 10 minute(s)"});

  // A stop while a heartbeat is due sends no "Mark" and keeps the clock, so the next pass does.
  advance(601s);
  service->updateHeartBeat(10, true);
  EXPECT_TRUE(sent().empty());
  service->updateHeartBeat(10, false);
  EXPECT_EQ(sent(), std::vector<std::string>{"Mark"});
  ASSERT_NE(service->getLastInternalEvent(), nullptr);
  EXPECT_EQ(service->getLastInternalEvent()->getMessage(), "Mark");
}

TEST_F(HeartBeatClockTest, AKindIsAHeartbeatWhateverItsCaseAndOnlyHeartbeatsGoToTheExportFile) {
  TearDown();
  ServiceTest::SetUp();
  key.set(SECTION_CONFIG, KEY_HEART_BEAT, 5u);
  key.set(SECTION_CONFIG, KEY_HEART_BEAT_FILE_EXPORT, 1u);
  key.set(SECTION_CONFIG, KEY_HEART_BEAT_OUTPUT_PATH, "C:\\Beats");
  key.set(SECTION_NETWORK, "FileOutput1FileName", "C:\\Output\\events.log");
  ASSERT_TRUE(key.write());
  ASSERT_TRUE(settings->load());
  auto& service = makeService();
  service.setupEventQueues();
  service.setupHeartBeatQueues(5);
  std::shared_ptr<Queue> exportFile;
  std::shared_ptr<Queue> output;
  for (const auto& [id, entry] : service.getEventCache().getQueues()) {
    (entry.queue->getDestination().file.path.find("heartbeat") != std::string::npos ? exportFile : output) = entry.queue;
  }
  ASSERT_TRUE(exportFile && output);
  test::drain(exportFile);
  test::drain(output);
  EXPECT_TRUE(service.sendInternalEvent("beat", "heartbeat"));
  EXPECT_TRUE(service.sendInternalEvent("note", "INFO"));
  EXPECT_EQ(test::drainTexts(exportFile), std::vector<std::string>{"beat"});
  EXPECT_EQ(test::drainTexts(output), (std::vector<std::string>{"beat", "note"}));
}

TEST_F(HeartBeatClockTest, ARefusedAgentEventIsNotReportedAsSent) {
  service->setupHeartBeatQueues(5);
  const auto before = service->getLastInternalEvent();
  // Fill the network queue to its capacity: it refuses the next event.
  auto queue = test::findQueue(service->getEventCache(), true);
  while (service->sendInternalEvent("filler", "INFO")) {
  }
  EXPECT_FALSE(service->sendInternalEvent("refused", "ERROR"));
  ASSERT_NE(service->getLastInternalEvent(), nullptr);
  EXPECT_EQ(service->getLastInternalEvent()->getMessage(), "filler");
  EXPECT_TRUE(queue->isFull());
}

}  // namespace
}  // namespace Velun
