// The TLS destination against openssl s_server, rsyslog's TLS input, the Python collector as a
// plain TLS receiver, and a listener that never answers the handshake.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <memory>
#include <future>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "../support/log_capture.h"
#include "../support/sim_host.h"
#include "destinations/tls_context.h"
#include "destinations/ssl_tcp_network_destination.h"
#include "destinations/tls_stream.h"
#include "io_thread.h"
#include "peers.h"
#include "base/timing.h"
#include "win/crypt.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::TestCertificates;
using test::trustRoot;

class TLSDestinationTest : public test::DestinationTest<SSLTCPNetworkDestination> {
 protected:
  void SetUp() override {
    test::resetSimHost();
    test::DestinationTest<SSLTCPNetworkDestination>::SetUp();
  }

  void connect(unsigned short port, std::int32_t mode, const std::string& host = "127.0.0.1") {
    make(host, port, mode);
  }

  bool waitConnected(int count = 1) { return test::waitUntil([&] { return connected >= count; }); }

  // A plain TLS collector that reads one line and then stops reading, its connection left open;
  // the destination connects to it.
  std::unique_ptr<test::PythonCollector> collectorThatStallsAfterOneLine() {
    test::PythonCollector::Options options;
    options.mode = "plain";
    options.stallAfter = 1;
    auto collector = std::make_unique<test::PythonCollector>(options);
    connect(collector->port(), NetworkConfiguration::ANY);
    return collector;
  }
};

TEST_F(TLSDestinationTest, AnyModeDeliversThroughKeyUpdates) {
  LogCapture log;
  test::OpensslServer server(TestCertificates::get().selfSigned);
  ASSERT_TRUE(server.ready());
  connect(server.port(), NetworkConfiguration::ANY);
  ASSERT_TRUE(waitConnected());
  EXPECT_EQ(destination->getStatus(), "127.0.0.1:" + std::to_string(server.port()) + ":TLS TCP:Connected:Available:1");
  EXPECT_TRUE(log.contains("Accepting Certificate (SSL_ANY set)"));
  // A collector that is not verified is said once, at the start, whatever follows.
  const auto unverified = log.matching("SSLTCPNetworkDestination :  The certificate of 127.0.0.1:" +
                                       std::to_string(server.port()) + " is not verified");
  ASSERT_EQ(unverified.size(), 1u);
  EXPECT_EQ(unverified[0].severity, Severity::warning);
  EXPECT_TRUE(log.contains("Received a certfificate with the common name for SSLTCPNetworkDestination verifyCertificate: /CN=somewhere.invalid"));
  ASSERT_FALSE(thread.deliver(destination, "first event over tls\n"));
  ASSERT_TRUE(server.waitForOutput("first event over tls"));
  // The collector renews its keys and asks for ours: the reader handles both inside TLS.
  server.command("K");
  ASSERT_TRUE(server.waitForOutput("SSL_do_handshake -> 1"));
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(thread.deliver(destination, "after key update " + std::to_string(i) + "\n"));
  ASSERT_TRUE(server.waitForOutput("after key update 4"));
  EXPECT_EQ(destination->getState(), NetworkDestination::CONNECTED);
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(destination->statistics().getTotalEvents(), 6u);
}

TEST_F(TLSDestinationTest, CollectorEndingTheConnectionIsNoticedAtOnce) {
  LogCapture log;
  test::OpensslServer server(TestCertificates::get().selfSigned);
  ASSERT_TRUE(server.ready());
  connect(server.port(), NetworkConfiguration::ANY);
  ASSERT_TRUE(waitConnected());
  server.command("q");
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("SSLTCPNetworkDestination :  Connection closed by peer"); }));
  // A new connection follows the back-off; events go through it.
  ASSERT_TRUE(test::waitUntil([&] { return destination->getState() == NetworkDestination::CONNECT_DELAY; }));
  ASSERT_TRUE(waitConnected(2));
  ASSERT_FALSE(thread.deliver(destination, "on the second connection\n"));
  ASSERT_TRUE(server.waitForOutput("on the second connection"));
}

// The test process keeps SIGPIPE at its default, as the agent does: a write that reaches a
// collector that has gone must fail, not end the process.
TEST(TlsStream, WritesAfterTheCollectorHasGoneFailWithoutASignal) {
  test::OpensslServer server(TestCertificates::get().selfSigned);
  ASSERT_TRUE(server.ready());
  boost::asio::io_context io;
  auto stream = std::make_shared<TlsStream>(io, TLS_DESTINATION_CONTEXT->native_handle(),
                                            [](bool, X509_STORE_CTX*) { return true; });
  stream->socket().connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  std::optional<boost::system::error_code> handshake;
  stream->asyncHandshake([&](const boost::system::error_code& code) { handshake = code; });
  while (!handshake && io.run_one_for(10s) > 0) {
  }
  ASSERT_TRUE(handshake.has_value());
  ASSERT_FALSE(*handshake) << handshake->message();
  // The collector ends the connection; once its end has arrived, a first line still leaves,
  // the collector's host answers it with a reset, and the next one meets a broken pipe.
  server.command("q");
  pollfd hangUp{stream->socket().native_handle(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&hangUp, 1, 10000), 1);
  const std::string line(200, 'x');
  boost::system::error_code first;
  boost::system::error_code second;
  stream->writeNow(line.data(), line.size(), first);
  stream->writeNow(line.data(), line.size(), second);
  EXPECT_TRUE(first || second);
  const auto failure = second ? second : first;
  EXPECT_TRUE(failure == boost::system::errc::broken_pipe || failure == boost::system::errc::connection_reset)
      << failure.message();
}

TEST_F(TLSDestinationTest, CloseNotifyEndsTheConnection) {
  LogCapture log;
  test::PythonCollector::Options options;
  options.mode = "plain";
  options.closeNotifyAfter = 2;
  test::PythonCollector collector(options);
  connect(collector.port(), NetworkConfiguration::ANY, "localhost");
  ASSERT_TRUE(waitConnected());
  ASSERT_FALSE(thread.deliver(destination, "one\n"));
  ASSERT_FALSE(thread.deliver(destination, "two\n"));
  ASSERT_TRUE(collector.waitForLog("CLOSE_NOTIFY"));
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("SSLTCPNetworkDestination :  Connection closed by peer localhost:"); }));
  ASSERT_TRUE(waitConnected(2));
  ASSERT_FALSE(thread.deliver(destination, "three\n"));
  ASSERT_TRUE(collector.waitForEvents(3));
  EXPECT_EQ(collector.events(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(collector.countLog("SNI localhost"), 0u);
}

// The hello names no server, also for a host name; the collector's certificate is still checked
// against that name in STRICT mode.
TEST_F(TLSDestinationTest, NoServerNameGoesOutAndStrictStillChecksTheName) {
  const auto& certificates = TestCertificates::get();
  trustRoot(certificates.ca.certificate);
  {
    test::OpensslServer server(certificates.collector, {"-tlsextdebug"});
    ASSERT_TRUE(server.ready());
    connect(server.port(), NetworkConfiguration::STRICT, "localhost");
    ASSERT_TRUE(waitConnected());
    ASSERT_FALSE(thread.deliver(destination, "no name\n"));
    ASSERT_TRUE(server.waitForOutput("no name"));
    const std::string output = server.output();
    EXPECT_NE(output.find("TLS client extension \"supported_groups\""), std::string::npos) << output;
    EXPECT_EQ(output.find("TLS client extension \"server name\""), std::string::npos) << output;
    thread.release(destination);
  }
  // A trusted certificate of another name is refused.
  LogCapture log;
  trustRoot(certificates.selfSigned.certificate);
  test::OpensslServer other(certificates.selfSigned);
  ASSERT_TRUE(other.ready());
  connected = 0;
  connect(other.port(), NetworkConfiguration::STRICT, "localhost");
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("Validation Result for host : localhost : 0"); }));
  EXPECT_EQ(connected, 0);
}

TEST_F(TLSDestinationTest, StrictChecksTheCollectorOnceAgainstTheTrustedRoots) {
  const auto& certificates = TestCertificates::get();
  trustRoot(certificates.ca.certificate);
  // The collector sends its certificate and the root above it; and once only its own.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"-cert_chain", certificates.ca.certificate.string()}, std::vector<std::string>{}}) {
    for (const std::string host : {"localhost", "127.0.0.1"}) {
      LogCapture log;
      test::OpensslServer server(certificates.collector, extra);
      ASSERT_TRUE(server.ready());
      connected = 0;
      connect(server.port(), NetworkConfiguration::STRICT, host);
      ASSERT_TRUE(waitConnected()) << host << " " << extra.size();
      // The store checks the collector's own certificate, once per handshake.
      EXPECT_EQ(log.matching("Accepting Certificate for " + host).size(), 1u);
      EXPECT_EQ(log.matching("Validation Result for host : " + host + " : 0").size(), 0u);
      ASSERT_FALSE(thread.deliver(destination, "strict " + host + "\n"));
      ASSERT_TRUE(server.waitForOutput("strict " + host));
      thread.release(destination);
    }
  }
}

TEST_F(TLSDestinationTest, StrictRefusesAnUntrustedCollector) {
  LogCapture log;
  test::OpensslServer server(TestCertificates::get().selfSigned);
  ASSERT_TRUE(server.ready());
  connect(server.port(), NetworkConfiguration::STRICT, "localhost");
  // Four quiet retries, then a logged failure and the back-off.
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("SSLTCPNetworkDestination :  Error while handshake localhost : "); }));
  EXPECT_EQ(log.matching("SSLTCPNetworkDestination :  Handshake failed (").size(), 4u);
  EXPECT_EQ(log.matching("Error while handshake").size(), 1u);
  // Every certificate is refused. A collector that answers later than the handshake's scaled
  // time-out (a loaded machine) ends that attempt before its certificate arrives: each of the
  // five failures is a refusal or a time-out.
  const auto refused = log.matching("Validation Result for host : localhost : 0").size();
  EXPECT_GE(refused, 1u);
  EXPECT_GE(refused + log.matching("SSLTCPNetworkDestination :  Handshake timeout").size(), 5u);
  EXPECT_EQ(log.matching("Validation Result for host : localhost : 1").size(), 0u);
  ASSERT_TRUE(test::waitUntil([&] { return destination->getState() == NetworkDestination::CONNECT_DELAY; }));
  EXPECT_EQ(connected, 0);
  EXPECT_FALSE(log.contains("is not verified")) << "a verified collector needs no warning";
}

// What the TLS destination inherits from the TCP destination logs as the TCP destination does,
// on its channel.
TEST_F(TLSDestinationTest, UnresolvableHostIsLoggedOnTheTcpChannel) {
  LogCapture log;
  connect(9, NetworkConfiguration::ANY, "no-such-host.invalid");
  const std::string failed = "TCPNetworkDestination :  Handle resolve destination failed no-such-host.invalid:9";
  ASSERT_TRUE(test::waitUntil([&] { return log.contains(failed); }));
  EXPECT_EQ(log.matching(failed).front().channel, "TCP");
  ASSERT_TRUE(test::waitUntil([&] { return destination->getStatus().find(":TLS TCP:Resolve Delay (") != std::string::npos; }));
}

TEST_F(TLSDestinationTest, SilentCollectorTimesOutTheHandshake) {
  LogCapture log;
  test::TcpListener listener(test::TcpListener::SILENT);
  connect(listener.port(), NetworkConfiguration::ANY);
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("SSLTCPNetworkDestination :  Error while handshake 127.0.0.1"); }));
  EXPECT_EQ(log.matching("SSLTCPNetworkDestination :  Handshake timeout").size(), 5u);
  EXPECT_EQ(connected, 0);
}

TEST_F(TLSDestinationTest, FirstConnectionIsNotCutShortByAReset) {
  LogCapture log;
  test::TcpListener listener(test::TcpListener::NEVER_ACCEPT);
  connect(listener.port(), NetworkConfiguration::ANY);
  EXPECT_NE(destination->getState(), NetworkDestination::INITIAL) << "resolving, not waiting for a reset";
  const std::string failed = "SSLTCPNetworkDestination :  Error while connecting to host 127.0.0.1";
  ASSERT_TRUE(test::waitUntil([&] { return log.contains(failed); }));
  // The attempt ran until its own time-out; nothing closed it after a second.
  const auto records = log.records();
  std::size_t timeout = records.size();
  std::size_t error = records.size();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (timeout == records.size() && records[i].message.find("Connect timeout") != std::string::npos) timeout = i;
    if (error == records.size() && records[i].message.find(failed) != std::string::npos) error = i;
  }
  EXPECT_LT(timeout, error);
}

TEST_F(TLSDestinationTest, DeliversToRsyslogTlsInput) {
  trustRoot(TestCertificates::get().ca.certificate);
  test::Rsyslog rsyslog(test::Rsyslog::TLS);
  ASSERT_TRUE(rsyslog.ready());
  connect(rsyslog.port(), NetworkConfiguration::STRICT, "localhost");
  ASSERT_TRUE(waitConnected());
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back("<13>Jan  5 12:04:05 host tag: tls event " + std::to_string(i));
    ASSERT_FALSE(thread.deliver(destination, sent.back() + "\n"));
  }
  ASSERT_TRUE(rsyslog.waitForLines(sent.size()));
  EXPECT_EQ(rsyslog.lines(), sent);
}

TEST_F(TLSDestinationTest, CollectorThatStopsReadingFailsTheWriteAtItsDeadline) {
  LogCapture log;
  const auto collector = collectorThatStallsAfterOneLine();
  ASSERT_TRUE(waitConnected());
  ASSERT_FALSE(thread.deliver(destination, "the last line read\n"));
  ASSERT_TRUE(collector->waitForLog("1 STALLED"));
  const auto [result, delivered] = thread.sendUntilRefused(destination);
  ASSERT_TRUE(result) << "the collector's buffers never filled";
  EXPECT_NE(result, boost::asio::error::timed_out) << "the write waited for ever";
  const auto lines = log.matching("SSLTCPNetworkDestination :  Write timeout 127.0.0.1:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, Severity::warning);
  EXPECT_EQ(destination->statistics().getTotalEvents(), delivered + 1) << "the stalled event counts as not delivered";
  ASSERT_TRUE(waitConnected(2)) << "a new connection follows";
}

// An event over TLS counts as acknowledged only with the whole records that carry it: the
// destination tells where each write ended in the stream's own bytes (handshake and records) and
// how much of them the collector's end acknowledged. The record of a line the collector read is
// acknowledged; the records that wait in the agent's socket for a collector that reads nothing
// more are not, until it reads them.
TEST_F(TLSDestinationTest, WhatTheCollectorAcknowledgedIsCountedInWholeRecords) {
  timing::setScale(1.0);  // no write deadline within the test
  const auto collector = collectorThatStallsAfterOneLine();
  ASSERT_TRUE(waitConnected());
  const auto before = thread.call([&] { return destination->writeMark(); });
  ASSERT_FALSE(thread.deliver(destination, "the last line read\n"));
  const auto first = thread.call([&] { return destination->writeMark(); });
  EXPECT_EQ(first.connection, before.connection);
  EXPECT_GT(first.bytes, before.bytes + std::string("the last line read\n").size()) << "no record overhead counted";
  ASSERT_TRUE(collector->waitForLog("1 STALLED"));
  const auto acknowledged = [&] { return thread.call([&] { return destination->acknowledged(first.connection); }); };
  ASSERT_TRUE(test::waitUntil([&] { return acknowledged().bytes >= first.bytes; })) << acknowledged().bytes;
  EXPECT_FALSE(acknowledged().final);
  // Events of a megabyte until one waits: the socket and the collector's buffer are full.
  const std::string event(1 << 20, 'e');
  std::future<boost::system::error_code> pending;
  for (int i = 0; i < 64; ++i) {
    pending = thread.send(destination, event + "\n");
    if (pending.wait_for(500ms) != std::future_status::ready) break;
    ASSERT_FALSE(pending.get());
  }
  ASSERT_TRUE(pending.valid()) << "the buffers never filled";
  const auto waiting = thread.call([&] { return destination->writeMark(); });
  const auto stalled = acknowledged();
  EXPECT_GE(stalled.bytes, first.bytes);
  EXPECT_LT(stalled.bytes, waiting.bytes) << "records waiting in the agent's socket counted as acknowledged";
  EXPECT_FALSE(stalled.final);
}

// The destinations speak TLS 1.2 at least: a collector that takes only TLS 1.1 refuses the hello
// for its protocol version, before anything else is judged (offered TLS 1.1, the handshake would
// get as far as the collector's key exchange).
TEST_F(TLSDestinationTest, CollectorOfferingOnlyTls11IsRefused) {
  LogCapture log;
  test::OpensslServer server(TestCertificates::get().selfSigned, {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  ASSERT_TRUE(server.ready());
  connect(server.port(), NetworkConfiguration::ANY);
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("SSLTCPNetworkDestination :  Handshake failed (1)"); }));
  const auto failed = log.matching("SSLTCPNetworkDestination :  Handshake failed (1)");
  EXPECT_NE(failed[0].message.find("protocol version"), std::string::npos) << failed[0].message;
  EXPECT_EQ(connected, 0);
}

}  // namespace
}  // namespace Velun
