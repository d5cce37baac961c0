// Queued events reach real receivers through the destination manager and the agent's own
// destinations; while a receiver is down they wait in their queue, and none is lost.
#include <gtest/gtest.h>

#include <mutex>

#include "../support/log_capture.h"
#include "../support/sample_event.h"
#include "../support/sim_host.h"
#include "constants/security_constants.h"
#include "destinations/destination.h"
#include "destinations/destination_factory.h"
#include "destinations/ssl_tcp_network_destination.h"
#include "destinations/destination_configuration.h"
#include "events/delivery/destination_manager.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue_group.h"
#include "io_thread.h"
#include "peers.h"
#include "base/timing.h"
#include "win/file_system.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;
using test::SampleEvent;

// Builds a record for one network receiver. It asks for mode ANY, so a test that wants the
// certificate checked must set STRICT afterwards. The token key is left for the caller to fill in.
DestinationConfiguration network(std::int32_t protocol, unsigned short port, const std::string& host = "127.0.0.1") {
  DestinationConfiguration d;
  d.network.protocol = protocol;
  d.network.verificationMode = NetworkConfiguration::ANY;
  d.network.host = host;
  d.network.port = port;
  d.format.setDelimiter(",");
  return d;
}

// Runs one destination record through cache, queue group and manager. A test calls start() first
// and push() after it, because start() makes the queue and stores the format that push() uses.
// Then it waits on the receiver for what arrived and on delivered() for what the queue reported as
// sent.
class DeliveryTest : public ::testing::Test {
 protected:
  // The scale is shared by the whole process, so TearDown has to set it back to 1.0. Tests that
  // need more time raise it before start().
  void SetUp() override { timing::setScale(0.01); }
  void TearDown() override {
    // The manager is null when a test stopped before start(). It goes first because it works on
    // the cache and because the group's callback uses the mutex and the list of this fixture.
    if (manager) manager->stop();
    manager.reset();
    timing::setScale(1.0);
  }

  void start(const DestinationConfiguration& record) {
    record_ = record;
    cache.updateQueues(group, 10000, {record});
    // Set before the manager starts, so that no sent event is missed. The lock pairs with
    // delivered(), which reads the same list from the test's thread.
    group.setCallback([this](const std::shared_ptr<Queue>&, const std::shared_ptr<Event>& e, Queue::CallbackType type) {
      std::lock_guard lock(mutex);
      // Other callback types are ignored, so a dropped event does not count as delivered.
      if (type == Queue::SENT) sent.push_back(e);
    });
    manager = std::make_unique<DestinationManager>(cache);
    manager->start();
  }

  // Queues events first to last and returns their lines as a receiver keeps them.
  std::vector<std::string> push(int first, int last, std::size_t padding = 0) {
    std::vector<std::string> lines;
    for (int i = first; i <= last; ++i) {
      auto e = std::make_shared<SampleEvent>("HOST", SampleEvent::Fields{{"N", std::to_string(i)},
                                                                          {"P", std::string(padding, 'p')}});
      // A result of 0 or less would mean that the event was not queued, and later waits would fail
      // for the wrong reason.
      EXPECT_GT(group.push(e), 0);
      std::string line = e->format(record_.format);
      // Cuts the last character of the formatted text, the line end, which the receivers' lists of
      // lines do not have.
      line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }

  // Gives null until the manager has made the destination, so the waits below test the pointer
  // before they ask for its state.
  std::shared_ptr<Destination> destination() {
    const auto all = manager->getDestinations();
    return all.empty() ? nullptr : all.front();
  }

  std::size_t delivered() {
    std::lock_guard lock(mutex);
    return sent.size();
  }

  EventCache cache{1};
  QueueGroup group;
  DestinationConfiguration record_;
  std::unique_ptr<DestinationManager> manager;
  std::mutex mutex;
  std::vector<std::shared_ptr<Event>> sent;
};

TEST_F(DeliveryTest, TcpEventsWaitOutAnOutage) {
  auto rsyslog = std::make_unique<test::Rsyslog>(test::Rsyslog::TCP);
  ASSERT_TRUE(rsyslog->ready());
  const unsigned short port = rsyslog->port();
  start(network(NetworkConfiguration::TCP, port));
  auto expected = push(1, 20);
  ASSERT_TRUE(rsyslog->waitForLines(20));
  // The receiver may have the lines before the queue has reported them as sent, so both are waited
  // for.
  ASSERT_TRUE(test::waitUntil([&] { return delivered() == 20; }));
  EXPECT_EQ(rsyslog->lines(), expected);

  rsyslog.reset();
  // The outage must be noticed before more events are pushed. An event written to a connection
  // that is already dead could count as sent and be lost.
  ASSERT_TRUE(test::waitUntil([&] { return destination() && !destination()->isAvailable(); }));
  const auto during = push(21, 60);
  expected.insert(expected.end(), during.begin(), during.end());
  // Refused, backing off: the events stay queued.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(delivered(), 20u);

  // Uses the port of the first receiver, since the record still points there.
  rsyslog = std::make_unique<test::Rsyslog>(test::Rsyslog::TCP, port);
  ASSERT_TRUE(rsyslog->ready());
  // The new receiver starts with no lines and sees only events 21 to 60, which makes 40, while
  // delivered() counts all 60. The comparison therefore skips the first 20 expected lines.
  ASSERT_TRUE(rsyslog->waitForLines(40, 20s));
  ASSERT_TRUE(test::waitUntil([&] { return delivered() == 60; }));
  auto after = rsyslog->lines();
  EXPECT_EQ(after, std::vector<std::string>(expected.begin() + 20, expected.end())) << "every one, in order";
}

TEST_F(DeliveryTest, TokenAuthenticatedEventsWaitOutAnOutage) {
  test::PythonCollector::Options options;
  options.authKey = "outage key";
  options.constant = TEXT_SILENT_EXPORT_KEY_CONSTANT;
  options.iv = TEXT_AES_DEFAULT_IV;
  options.associatedData = TEXT_AES_ASSOCIATED_DATA;
  // Started again on the same port after the outage: a port of the test's picking, which no
  // outgoing connection takes meanwhile.
  options.port = test::freeLoopbackPort();
  auto collector = std::make_unique<test::PythonCollector>(options);
  timing::setScale(0.05);  // room for the exchange under the authentication time-out
  // The record sets no exchange constants, so its defaults must agree with the values given to the
  // collector.
  auto record = network(NetworkConfiguration::TLS_AUTH, options.port, "localhost");
  record.network.authKey = options.authKey;
  start(record);
  auto expected = push(1, 10);
  ASSERT_TRUE(collector->waitForEvents(10, 20s));
  EXPECT_EQ(collector->events(), expected);

  collector.reset();
  ASSERT_TRUE(test::waitUntil([&] { return destination() && !destination()->isAvailable(); }));
  const auto during = push(11, 30);
  collector = std::make_unique<test::PythonCollector>(options);
  // The second collector gets only events 11 to 30, so its list is compared with the lines pushed
  // during the outage and not with all of them.
  ASSERT_TRUE(collector->waitForEvents(20, 30s));
  ASSERT_TRUE(test::waitUntil([&] { return delivered() == 30; }));
  EXPECT_EQ(collector->events(), during);
}

// The manager hands the destination the exchange constants of its record: a collector that uses
// other values than the built-in ones is reached.
TEST_F(DeliveryTest, TokenExchangeConstantsOfTheRecordReachTheCollector) {
  test::PythonCollector::Options options;
  options.authKey = "constants key";
  options.constant = std::string(64, '2');
  options.iv = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  options.associatedData = "OTHER";
  test::PythonCollector collector(options);
  timing::setScale(0.05);
  auto record = network(NetworkConfiguration::TLS_AUTH, collector.port(), "localhost");
  record.network.authKey = options.authKey;
  // All three values differ from the defaults, so the exchange succeeds only if the record's own
  // values are used.
  record.network.tokenExchange = {options.constant, options.iv, options.associatedData};
  start(record);
  const auto expected = push(1, 3);
  ASSERT_TRUE(collector.waitForEvents(3, 20s));
  EXPECT_EQ(collector.events(), expected);
}

// A record that names no verification mode accepts its collector's certificate, through the
// manager and the agent's factory: a self-signed collector is reached, and the start says once
// that it is not verified.
TEST_F(DeliveryTest, RecordsWithoutAModeReachASelfSignedCollectorAndSaySo) {
  test::resetSimHost();
  // Has to exist before start(), or the message about the certificate would not be captured.
  test::LogCapture log;
  test::OpensslServer server(test::TestCertificates::get().selfSigned);
  ASSERT_TRUE(server.ready());
  // Filled by hand and not through network(), which would set the verification mode.
  DestinationConfiguration record;
  record.network.protocol = NetworkConfiguration::TLS;
  record.network.host = "localhost";
  record.network.port = server.port();
  record.format.setDelimiter(",");
  start(record);
  const auto expected = push(1, 2);
  ASSERT_TRUE(server.waitForOutput(expected[1], 20s));
  ASSERT_TRUE(test::waitUntil([&] { return delivered() == 2; }));
  // The cast gives null for any other kind of destination. The raw pointer is good only as long as
  // the manager keeps the destination.
  const auto* made = dynamic_cast<SSLTCPNetworkDestination*>(destination().get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->getVerificationMode(), NetworkConfiguration::ANY);
  // Exactly one line, although two events went out.
  EXPECT_EQ(log.matching("The certificate of localhost:" + std::to_string(server.port()) + " is not verified").size(), 1u);
}

// A STRICT record checks the collector: a chain that ends at a root the host does not trust is
// refused until the host trusts it.
TEST_F(DeliveryTest, StrictRecordsVerifyTheCollectorsChain) {
  test::resetSimHost();
  test::LogCapture log;
  test::OpensslServer server(test::TestCertificates::get().collector);
  ASSERT_TRUE(server.ready());
  auto record = network(NetworkConfiguration::TLS, server.port(), "localhost");
  record.network.verificationMode = NetworkConfiguration::STRICT;
  start(record);
  const auto expected = push(1, 1);
  // Waits for a refused handshake first. Without this, the checks that nothing was delivered would
  // also pass before any attempt was made.
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("SSLTCPNetworkDestination :  Handshake failed (2)"); }));
  const auto* made = dynamic_cast<SSLTCPNetworkDestination*>(destination().get());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->getVerificationMode(), NetworkConfiguration::STRICT);
  EXPECT_TRUE(log.contains("Validation Result for host : localhost : 0"));
  EXPECT_EQ(delivered(), 0u);
  EXPECT_EQ(server.output().find(expected[0]), std::string::npos);

  // The manager keeps running and nothing is pushed again: the event that waited in the queue must
  // go out on a later attempt, now that the chain ends at a trusted root.
  test::trustRoot(test::TestCertificates::get().ca.certificate);
  ASSERT_TRUE(server.waitForOutput(expected[0], 20s));
  ASSERT_TRUE(test::waitUntil([&] { return delivered() == 1; }));
}

TEST_F(DeliveryTest, OversizedDatagramIsDroppedAndTheQueueMovesOn) {
  test::Rsyslog rsyslog(test::Rsyslog::UDP);
  ASSERT_TRUE(rsyslog.ready());
  start(network(NetworkConfiguration::UDP, rsyslog.port()));
  auto before = push(1, 1);
  // 70000 characters of padding are more than a UDP datagram can carry, since its length field
  // ends at 65535.
  push(2, 2, 70000);
  auto after = push(3, 3);
  ASSERT_TRUE(rsyslog.waitForLines(2));
  EXPECT_EQ(rsyslog.lines(), (std::vector<std::string>{before[0], after[0]}));
  // Two of three events count: the oversized one is never reported as sent.
  ASSERT_TRUE(test::waitUntil([&] { return delivered() == 2; }));
  // An empty queue shows that the oversized event was removed and is not being tried again.
  EXPECT_TRUE(test::waitUntil([&] { return group.getQueues().front()->empty(); }));
}

TEST_F(DeliveryTest, FileOutputThroughTheManager) {
  test::TemporaryDirectory directory;
  DestinationConfiguration record;
  record.kind = DestinationConfiguration::FILE_OUTPUT;
  record.file.path = win::toWindowsPath(directory.path() / "out.log");
  record.format.setDelimiter(",");
  start(record);
  const auto expected = push(1, 5);
  ASSERT_TRUE(test::waitUntil([&] { return delivered() == 5; }));
  std::vector<std::string> written;
  // Reads whatever files the directory holds, so the test does not depend on the name under which
  // the output was written.
  for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
    const auto lines = test::fileLines(entry.path());
    written.insert(written.end(), lines.begin(), lines.end());
  }
  EXPECT_EQ(written, expected);
}

// Makes one destination of each kind through the agent's factory and checks by the descriptions
// that host, port and protocol reached the right one.
TEST(DestinationFactory, MakesTheAgentsDestinations) {
  test::IoThread thread;
  const auto factory = defaultDestinationFactory();
  FileConfiguration file;
  file.path = "Z:\\tmp\\velun-factory-check\\x.log";
  // Made on the thread that runs the io object, and cleared there at the end, so that destinations
  // are not destroyed on the test's thread while that thread still runs.
  auto made = thread.call([&] {
    return std::vector<std::shared_ptr<Destination>>{
        factory->createUDP(thread.io, "h", 1), factory->createTCP(thread.io, "h", 2),
        factory->createTLS(thread.io, "h", 3, NetworkConfiguration::STRICT),
        factory->createTLSAuth(thread.io, "h", 4, NetworkConfiguration::STRICT, "k", TokenExchangeSettings{}),
        factory->createFile(thread.io, file)};
  });
  const std::vector<std::string> descriptions{"h:1 (UDP)", "h:2 (TCP)", "h:3 (TLS TCP)", "h:4 (TLS_AUTH TCP)"};
  for (std::size_t i = 0; i < descriptions.size(); ++i) EXPECT_EQ(made[i]->getDescription(), descriptions[i]);
  // The file destination is checked by its status; rfind from position 0 returns 0 only if the
  // text begins with the path and a colon.
  EXPECT_EQ(made[4]->getStatus().rfind(file.path + ":", 0), 0u) << made[4]->getStatus();
  thread.call([&] { made.clear(); });
}

}  // namespace
}  // namespace Velun
