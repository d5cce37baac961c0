// The TCP destination against rsyslog and against listeners that close, refuse, chatter or
// never answer, with every production delay scaled down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <vector>

#include "../support/log_capture.h"
#include "destinations/tcp_network_destination.h"
#include "io_thread.h"
#include "peers.h"
#include "base/timing.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

class TCPDestinationTest : public test::DestinationTest<TCPNetworkDestination> {
 protected:

  void connect(unsigned short port, const std::string& host = "127.0.0.1") {
    make(host, port);
  }

  // Connects the destination to a plain listening socket on loopback that the test reads from
  // as it likes; the accepted side in `peer`. Both are the test's to close.
  void connectToRawPeer(int& listener, int& peer) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = test::loopbackAddress(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    connect(ntohs(address.sin_port));
    peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(test::waitUntil([&] { return connected == 1; }));
  }

  // Starts a write of lines on the destination's thread: its result, and how much of the text
  // the connection took.
  std::future<std::pair<boost::system::error_code, std::size_t>> sendLines(const std::string& text) {
    auto promise = std::make_shared<std::promise<std::pair<boost::system::error_code, std::size_t>>>();
    auto result = promise->get_future();
    thread.call([&] {
      destination->sendLines(text, [promise](const boost::system::error_code& code, std::size_t taken) {
        promise->set_value({code, taken});
      });
    });
    return result;
  }
};

TEST_F(TCPDestinationTest, DeliversEveryEventInOrderToRsyslog) {
  test::Rsyslog rsyslog(test::Rsyslog::TCP);
  ASSERT_TRUE(rsyslog.ready());
  connect(rsyslog.port());
  EXPECT_EQ(destination->getStatus().rfind("127.0.0.1:" + std::to_string(rsyslog.port()) + ":TCP:", 0), 0u);
  ASSERT_TRUE(test::waitUntil([&] { return connected == 1; }));
  EXPECT_EQ(destination->getStatus(), "127.0.0.1:" + std::to_string(rsyslog.port()) + ":TCP:Connected:Available:1");
  std::vector<std::string> sent;
  double bytes = 0;
  for (int i = 0; i < 50; ++i) {
    sent.push_back("<13>Jan  5 12:04:05 host tag: event number " + std::to_string(i));
    bytes += static_cast<double>(sent.back().size() + 1);
    ASSERT_FALSE(thread.deliver(destination, sent.back() + "\n"));
  }
  ASSERT_TRUE(rsyslog.waitForLines(sent.size()));
  EXPECT_EQ(rsyslog.lines(), sent);
  EXPECT_EQ(destination->statistics().getTotalEvents(), sent.size());
  EXPECT_DOUBLE_EQ(destination->statistics().getTotalBytes(), bytes);
  EXPECT_TRUE(destination->isAvailable());
}

// The plain TCP destination with its socket in reach, to ask the system what it still holds.
class ExposedTCPDestination : public TCPNetworkDestination {
 public:
  using TCPNetworkDestination::socket;
  using TCPNetworkDestination::TCPNetworkDestination;
};

class TCPUnsentTest : public test::DestinationTest<ExposedTCPDestination> {
 protected:
  // Sends the line and answers how many bytes the system still holds unsent, on the I/O thread.
  int unsentAfter(const std::string& line) {
    return thread.call([&] {
      destination->send(line + "\n", [](const boost::system::error_code&) {});
      int unsent = -1;
      ::ioctl(destination->socket().native_handle(), SIOCOUTQNSD, &unsent);
      return unsent;
    });
  }
};

// The connection has no delay: each event leaves as it is written, even one sent right after
// another, and the collector gets every line in order.
TEST_F(TCPUnsentTest, EachEventLeavesAsItIsWritten) {
  test::Rsyslog rsyslog(test::Rsyslog::TCP);
  ASSERT_TRUE(rsyslog.ready());
  make("127.0.0.1", rsyslog.port());
  ASSERT_TRUE(test::waitUntil([&] { return connected == 1; }));
  const std::vector<std::string> lines = {"<13>Jan  5 12:04:05 host tag: first", "<13>Jan  5 12:04:05 host tag: second",
                                          "<13>Jan  5 12:04:05 host tag: third"};
  for (const std::string& line : lines) EXPECT_EQ(unsentAfter(line), 0) << line;
  ASSERT_TRUE(rsyslog.waitForLines(3));
  EXPECT_EQ(rsyslog.lines(), lines);
}

TEST_F(TCPDestinationTest, RefusedConnectionsBackOffWithOneLinePerPass) {
  LogCapture log;
  const test::HeldPort held;
  const unsigned short port = held.port();
  connect(port);
  const std::string failed = "TCPNetworkDestination :  Handle connect failed 127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(test::waitUntil([&] { return log.contains(failed); }));
  // The back-off shows its countdown in production seconds.
  ASSERT_TRUE(test::waitUntil([&] { return destination->getStatus().find(":TCP:Connect Delay (2") != std::string::npos; }));
  EXPECT_FALSE(destination->isAvailable());
  ASSERT_TRUE(test::waitUntil([&] { return log.matching(failed).size() >= 2; })) << "a new resolve after the back-off";
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(thread.deliver(destination, "x\n"), boost::asio::error::not_connected);
  EXPECT_EQ(destination->statistics().getTotalEvents(), 0u);
}

TEST_F(TCPDestinationTest, UnresolvableHostBacksOff) {
  LogCapture log;
  connect(9, "no-such-host.invalid");
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("TCPNetworkDestination :  Handle resolve destination failed no-such-host.invalid:9"); }));
  ASSERT_TRUE(test::waitUntil([&] { return destination->getStatus().find("Resolve Delay (") != std::string::npos; }));
  EXPECT_EQ(destination->getStatusHtml().rfind("<span class='error'>Resolve Delay (", 0), 0u);
}

TEST_F(TCPDestinationTest, PeerThatClosesIsFailedAtOnceAndReconnectedAfterTheBackOff) {
  LogCapture log;
  test::TcpListener listener(test::TcpListener::CLOSE);
  timing::setScale(1.0);  // the pause before closing the connection lasts a whole second
  connect(listener.port());
  const std::string closed = "TCPNetworkDestination :  Connection closed by peer 127.0.0.1:" + std::to_string(listener.port());
  ASSERT_TRUE(test::waitUntil([&] { return log.contains(closed); }));
  EXPECT_FALSE(destination->isAvailable()) << destination->getStatus();
  // As after a failed send: "Connect Failed" for a second, then the back-off.
  EXPECT_EQ(destination->getState(), NetworkDestination::CONNECT_FAILED) << destination->getStatus();
  // Nothing counts as delivered on a connection known to be closed.
  EXPECT_EQ(thread.deliver(destination, "lost\n"), boost::asio::error::not_connected);
  EXPECT_EQ(destination->statistics().getTotalEvents(), 0u);
  timing::setScale(0.01);
  ASSERT_TRUE(test::waitUntil([&] { return destination->getState() == NetworkDestination::CONNECT_DELAY; }));
  ASSERT_TRUE(test::waitUntil([&] { return listener.accepted() >= 2; }));
  EXPECT_EQ(log.matching("Handle connect failed").size(), 0u);
}

// The line that the collector closed is written once the state shows it: whoever reads it (an
// operator on the console's log page, a test waiting for it) finds the destination already failed.
TEST_F(TCPDestinationTest, ThePeerClosedLineIsWrittenOnceTheStateShowsIt) {
  // Declared before the capture, which may still call the hook for a later connection's close.
  std::atomic<std::int32_t> stateAtLine{-1};
  LogCapture log;
  int listener = -1, peer = -1;
  // The collector closes only once the destination is made: its first line cannot come before.
  ASSERT_NO_FATAL_FAILURE(connectToRawPeer(listener, peer));
  log.onRecord([&, seen = destination.get()](const test::CapturedRecord& record) {
    std::int32_t none = -1;
    if (record.message.find("Connection closed by peer") != std::string::npos) {
      stateAtLine.compare_exchange_strong(none, seen->getState());
    }
  });
  ::close(peer);
  ASSERT_TRUE(test::waitUntil([&] { return stateAtLine != -1; }));
  EXPECT_EQ(stateAtLine, NetworkDestination::CONNECT_FAILED);
  ::close(listener);
}

TEST_F(TCPDestinationTest, PeerThatNeverAnswersTimesOut) {
  LogCapture log;
  test::TcpListener listener(test::TcpListener::NEVER_ACCEPT);
  connect(listener.port());
  ASSERT_TRUE(test::waitUntil([&] { return destination->getState() == NetworkDestination::CONNECTING; }));
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("TCPNetworkDestination :  Connect timeout 127.0.0.1:"); }));
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("TCPNetworkDestination :  Handle connect failed"); }));
  EXPECT_EQ(connected, 0);
}

TEST_F(TCPDestinationTest, BytesFromThePeerAreDropped) {
  test::TcpListener listener(test::TcpListener::CHATTY);
  connect(listener.port());
  ASSERT_TRUE(test::waitUntil([&] { return connected == 1; }));
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(thread.deliver(destination, std::string(400, 'e') + "\n"));
  EXPECT_EQ(destination->getState(), NetworkDestination::CONNECTED);
  EXPECT_EQ(destination->statistics().getTotalEvents(), 100u);
}

TEST_F(TCPDestinationTest, CollectorThatStopsReadingFailsTheWriteAtItsDeadline) {
  LogCapture log;
  test::TcpListener listener(test::TcpListener::SILENT);
  connect(listener.port());
  ASSERT_TRUE(test::waitUntil([&] { return connected == 1; }));
  const auto [result, delivered] = thread.sendUntilRefused(destination);
  ASSERT_TRUE(result) << "the collector's buffers never filled";
  EXPECT_NE(result, boost::asio::error::timed_out) << "the write waited for ever";
  const auto lines = log.matching("TCPNetworkDestination :  Write timeout 127.0.0.1:" + std::to_string(listener.port()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, Severity::warning);
  EXPECT_FALSE(destination->isAvailable()) << destination->getStatus();
  EXPECT_EQ(destination->statistics().getTotalEvents(), delivered) << "the stalled event counts as not delivered";
  ASSERT_TRUE(test::waitUntil([&] { return listener.accepted() >= 2 && connected == 2; })) << "a new connection follows";
}

// The collector ends its side while a write waits for room; it reads everything afterwards, so
// the write does complete, but on a connection known to be lost: not delivered.
TEST_F(TCPDestinationTest, WriteThatEndsAfterThePeerClosedIsNotDelivered) {
  LogCapture log;
  timing::setScale(1.0);  // the lost connection is closed a whole second later
  int listener = -1;
  int peer = -1;
  ASSERT_NO_FATAL_FAILURE(connectToRawPeer(listener, peer));
  const std::string event(1 << 20, 'e');
  std::future<boost::system::error_code> pending;
  std::uint64_t delivered = 0;
  for (int i = 0; i < 64; ++i) {
    pending = thread.send(destination, event + "\n");
    if (pending.wait_for(300ms) != std::future_status::ready) break;
    ASSERT_FALSE(pending.get());
    ++delivered;
  }
  ASSERT_TRUE(pending.valid()) << "the buffers never filled";
  ::shutdown(peer, SHUT_WR);
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("TCPNetworkDestination :  Connection closed by peer"); }));
  std::vector<char> buffer(1 << 16);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pending.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    if (::recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT) <= 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(pending.get(), boost::asio::error::connection_aborted);
  EXPECT_EQ(destination->statistics().getTotalEvents(), delivered);
  ::close(peer);
  ::close(listener);
}

// Several events' lines in one write: a collector that reads takes them all; one that ends its
// side while the write waits for room leaves as taken only what the connection took at once,
// never the part written after the connection was known lost, and never nothing of it either.
TEST_F(TCPDestinationTest, ALinesWriteTellsHowMuchTheConnectionTook) {
  timing::setScale(1.0);  // the lost connection is closed a whole second later
  int listener = -1;
  int peer = -1;
  ASSERT_NO_FATAL_FAILURE(connectToRawPeer(listener, peer));
  std::vector<char> buffer(1 << 16);
  const auto readAll = [&](std::size_t bytes) {
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got < bytes && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return got;
  };

  const std::string lines = "<13>Jan  5 12:04:05 host tag: one\n<13>Jan  5 12:04:05 host tag: two\n";
  auto whole = sendLines(lines);
  ASSERT_EQ(whole.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(whole.get(), std::make_pair(boost::system::error_code{}, lines.size()));
  EXPECT_EQ(readAll(lines.size()), lines.size());
  EXPECT_EQ(destination->statistics().getTotalEvents(), 0u) << "the worker counts the events of a lines write";

  // Far more than the buffers on both ends hold: part goes at once, the rest waits for room.
  std::string large;
  for (int i = 0; large.size() < (64u << 20); ++i) large += std::string(1000, 'e') + "\n";
  auto partial = sendLines(large);
  ASSERT_EQ(partial.wait_for(300ms), std::future_status::timeout) << "the buffers never filled";
  ::shutdown(peer, SHUT_WR);
  ASSERT_TRUE(test::waitUntil([&] { return destination->getState() != NetworkDestination::SENDING; }, 5s));
  // Everything is read now, so the write does finish, on a connection known to be lost.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (partial.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    if (::recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT) <= 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(partial.wait_for(0s), std::future_status::ready);
  const auto [code, taken] = partial.get();
  EXPECT_EQ(code, boost::asio::error::connection_aborted);
  EXPECT_GT(taken, 0u) << "what the connection took at once counts";
  EXPECT_LT(taken, large.size()) << "what went after the connection was known lost does not";
  ::close(peer);
  ::close(listener);
}

// A collector that stops reading in the middle of a batch of lines: at the write time-out the
// connection is given up with a reset. Of what the connection took, the collector's end has
// acknowledged a part: that part it can still read, nothing after it ever reaches it, and the
// destination tells exactly that part as acknowledged, so that the lines after it go again on
// the next connection and none of them comes twice.
TEST_F(TCPDestinationTest, AGivenUpConnectionCountsWhatTheCollectorAcknowledgedAndSendsNothingStale) {
  timing::setScale(0.05);
  constexpr std::size_t kLine = 1001;
  std::string large;
  while (large.size() < (64u << 20)) large += std::string(kLine - 1, 'e') + "\n";
  int listener = -1;
  int peer = -1;
  ASSERT_NO_FATAL_FAILURE(connectToRawPeer(listener, peer));
  const auto mark = thread.call([&] { return destination->writeMark(); });
  auto result = sendLines(large);
  ASSERT_EQ(result.wait_for(300ms), std::future_status::timeout) << "the buffers never filled";
  // The collector reads a little and stops again: the write goes on where it waited.
  std::vector<char> buffer(1 << 16);
  std::size_t read = 0;
  while (read < (4u << 20)) {
    const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
    ASSERT_GT(n, 0);
    read += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << "the write never timed out";
  const auto [code, taken] = result.get();
  EXPECT_TRUE(code);
  EXPECT_LT(taken, large.size());
  const auto acknowledged = thread.call([&] { return destination->acknowledged(mark.connection); });
  EXPECT_TRUE(acknowledged.final) << "the connection is over";
  EXPECT_GE(acknowledged.bytes, read);
  EXPECT_LT(acknowledged.bytes, taken) << "the socket still held bytes the collector had not acknowledged";
  int ended = 0;
  for (;;) {
    const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      ended = n == 0 ? 0 : errno;
      break;
    }
    read += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(read, acknowledged.bytes) << "the collector gets what its end acknowledged, and nothing after it";
  EXPECT_EQ(ended, ECONNRESET) << "the given-up connection ends with a reset";
  ::close(peer);
  ::close(listener);
}

// A collector that reads slowly but steadily keeps its connection however long a write waits
// for it: the deadline runs only while it takes nothing. Once it stops, it is given up a
// deadline later.
TEST_F(TCPDestinationTest, TheWriteDeadlineRunsOnlyWhileTheCollectorTakesNothing) {
  timing::setScale(0.05);  // a deadline of 3 s
  LogCapture log;
  std::string large;
  while (large.size() < (64u << 20)) large += std::string(1000, 'e') + "\n";
  int listener = -1;
  int peer = -1;
  ASSERT_NO_FATAL_FAILURE(connectToRawPeer(listener, peer));
  auto result = sendLines(large);
  ASSERT_EQ(result.wait_for(300ms), std::future_status::timeout) << "the buffers never filled";
  // Three deadlines of reading 32 KiB ten times a second.
  std::vector<char> buffer(32 << 10);
  const auto slowUntil = std::chrono::steady_clock::now() + 9s;
  while (std::chrono::steady_clock::now() < slowUntil) {
    ::recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(log.contains("Write timeout")) << "a collector that kept reading was given up";
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  const auto stoppedReading = std::chrono::steady_clock::now();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << "a collector that takes nothing is never given up";
  const auto waited = std::chrono::steady_clock::now() - stoppedReading;
  EXPECT_GE(waited, 2500ms);
  EXPECT_LT(waited, 6s);
  EXPECT_EQ(log.matching("TCPNetworkDestination :  Write timeout 127.0.0.1:").size(), 1u);
  ::close(peer);
  ::close(listener);
}

// What a stop does with a lines write that waits for the collector: the write ends at the end of
// the line in progress once the connection has taken it (a line of which part went out is
// finished, the lines behind it are not sent), and when the stop waits no longer it ends where
// it stands. Either way it tells how much the connection took, and nothing more goes out.
TEST_F(TCPDestinationTest, AStopEndsAWaitingLinesWriteAtItsLineOrWhereItStands) {
  timing::setScale(1.0);
  constexpr std::size_t kLine = 1001;
  std::string large;
  for (int i = 0; large.size() < (64u << 20); ++i) large += std::string(kLine - 1, 'e') + "\n";
  for (const bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned" : "ended at its line");
    int listener = -1;
    int peer = -1;
    ASSERT_NO_FATAL_FAILURE(connectToRawPeer(listener, peer));
    auto result = sendLines(large);
    ASSERT_EQ(result.wait_for(300ms), std::future_status::timeout) << "the buffers never filled";
    bool begun = false;
    std::uint64_t progress = 0;
    thread.call([&] {
      begun = destination->sendBegun();
      progress = destination->sendProgress();
      if (abandon) {
        destination->abandonSend();
      } else {
        destination->endSendAtLine();
      }
    });
    EXPECT_GT(progress, 0u) << "what the connection took shows as progress";
    // The collector reads on: what it gets ends with the line that was in progress.
    std::vector<char> buffer(1 << 16);
    std::size_t read = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (result.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        read += static_cast<std::size_t>(n);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
    const auto [code, taken] = result.get();
    EXPECT_EQ(code, boost::asio::error::operation_aborted);
    EXPECT_LT(taken, large.size()) << "the lines behind the one in progress are not sent";
    EXPECT_GE(taken, progress);
    if (!abandon) {
      EXPECT_EQ(taken % kLine, 0u) << "the line in progress is finished, begun: " << begun;
    }
    // Nothing beyond what the write took reaches the collector.
    for (auto until = std::chrono::steady_clock::now() + 500ms; std::chrono::steady_clock::now() < until;) {
      const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        read += static_cast<std::size_t>(n);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    EXPECT_EQ(read, taken);
    ::close(peer);
    ::close(listener);
    // The next round begins on a new connection, after the back-off.
    thread.call([&] { destination.reset(); });
    connected = 0;
  }
}

}  // namespace
}  // namespace Velun
