// The UDP destination against rsyslog and an in-process IPv6 receiver; events too large for
// a datagram, sends the system refuses and sockets that cannot be opened.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "../support/log_capture.h"
#include "destinations/udp_network_destination.h"
#include "io_thread.h"
#include "peers.h"
#include "base/timing.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

class UDPDestinationTest : public test::DestinationTest<UDPNetworkDestination> {
 protected:

  void connect(const std::string& host, unsigned short port) {
    make(host, port);
  }
};

TEST_F(UDPDestinationTest, OneDatagramPerEventToRsyslog) {
  test::Rsyslog rsyslog(test::Rsyslog::UDP);
  ASSERT_TRUE(rsyslog.ready());
  connect("127.0.0.1", rsyslog.port());
  // Usable once resolved, without any word from the collector.
  ASSERT_TRUE(test::waitUntil([&] { return connected == 1; }));
  EXPECT_EQ(destination->getStatus(), "127.0.0.1:" + std::to_string(rsyslog.port()) + ":UDP:Connected:Available:1");
  std::vector<std::string> sent;
  for (int i = 0; i < 30; ++i) {
    sent.push_back("<13>Jan  5 12:04:05 host tag: datagram " + std::to_string(i));
    ASSERT_FALSE(thread.deliver(destination, sent.back() + "\n"));
  }
  ASSERT_TRUE(rsyslog.waitForLines(sent.size()));
  EXPECT_EQ(rsyslog.lines(), sent);
  EXPECT_EQ(destination->statistics().getTotalEvents(), sent.size());
}

TEST_F(UDPDestinationTest, EventsLargerThanADatagramAreDropped) {
  LogCapture log;
  test::Rsyslog rsyslog(test::Rsyslog::UDP);
  ASSERT_TRUE(rsyslog.ready());
  connect("127.0.0.1", rsyslog.port());
  ASSERT_TRUE(test::waitUntil([&] { return connected == 1; }));
  EXPECT_EQ(destination->maxDatagramSize(), 65507u);
  EXPECT_EQ(thread.deliver(destination, std::string(65508, 'x') + "\n"), boost::asio::error::message_size);
  EXPECT_TRUE(log.contains("UDPNetworkDestination :  Event of 65509 bytes dropped, larger than one datagram to 127.0.0.1:"));
  EXPECT_TRUE(destination->isAvailable()) << "nothing to back off from";
  ASSERT_FALSE(thread.deliver(destination, "<13>after the large one\n"));
  ASSERT_TRUE(rsyslog.waitForLines(1));
  EXPECT_EQ(rsyslog.lines(), std::vector<std::string>{"<13>after the large one"});
}

// The process's one IPv4 datagram socket, the destination's; -1 unless there is exactly one.
int datagramSocket() {
  int found = -1;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int type = 0;
    int domain = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) continue;
    length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_INET) continue;
    found = fd;
    ++count;
  }
  return count == 1 ? found : -1;
}

// An event too large for a datagram is refused by the destination itself, before any send: even
// a socket that can send nothing more leaves the destination usable for the next event.
TEST_F(UDPDestinationTest, EventsLargerThanADatagramAreRefusedBeforeAnySend) {
  connect("127.0.0.1", test::freeLoopbackPort());
  ASSERT_TRUE(test::waitUntil([&] { return connected == 1; }));
  const int socket = datagramSocket();
  ASSERT_GE(socket, 0);
  // The socket's descriptor now names a file that is no socket: every send on it fails.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ASSERT_EQ(thread.call([&] { return ::dup2(null, socket); }), socket);
  ::close(null);
  EXPECT_EQ(thread.deliver(destination, std::string(65508, 'x') + "\n"), boost::asio::error::message_size);
  EXPECT_TRUE(destination->isAvailable()) << destination->getStatus();
  EXPECT_TRUE(thread.deliver(destination, "a datagram that is sent fails\n"));
  EXPECT_FALSE(destination->isAvailable());
}

TEST_F(UDPDestinationTest, SocketSpeaksTheFamilyOfTheTarget) {
  const int receiver = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  if (receiver < 0 || ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (receiver >= 0) ::close(receiver);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  socklen_t length = sizeof address;
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
  connect("::1", ntohs(address.sin6_port));
  ASSERT_TRUE(test::waitUntil([&] { return connected == 1; }));
  EXPECT_EQ(destination->maxDatagramSize(), 65527u);
  ASSERT_FALSE(thread.deliver(destination, "over IPv6\n"));
  char buffer[64] = {};
  const auto received = ::recv(receiver, buffer, sizeof buffer, 0);
  ::close(receiver);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(received > 0 ? received : 0)), "over IPv6\n");
}

TEST_F(UDPDestinationTest, RefusedSendsBackOff) {
  LogCapture log;
  // A broadcast address without the broadcast option: the system refuses every send.
  connect("255.255.255.255", 9);
  ASSERT_TRUE(test::waitUntil([&] { return connected == 1; }));
  EXPECT_TRUE(thread.deliver(destination, "refused\n"));
  EXPECT_TRUE(log.contains("UDPNetworkDestination :  Error while sending the data : "));
  ASSERT_TRUE(test::waitUntil([&] { return destination->getStatus().find(":UDP:Connect Delay (") != std::string::npos; }));
  EXPECT_THROW(destination->send("unavailable\n", [](const boost::system::error_code&) {}), std::runtime_error);
  // A new resolve follows the back-off.
  ASSERT_TRUE(test::waitUntil([&] { return connected == 2; }));
  EXPECT_EQ(destination->statistics().getTotalEvents(), 0u);
}

// The system refuses the first socket (as when it has no descriptor left).
class RefusedOnce : public UDPNetworkDestination {
 public:
  using UDPNetworkDestination::UDPNetworkDestination;

 protected:
  boost::system::error_code openSocket(const boost::asio::ip::udp& protocol) override {
    if (refusals_++ == 0) return boost::asio::error::no_descriptors;
    return UDPNetworkDestination::openSocket(protocol);
  }

 private:
  int refusals_ = 0;
};

TEST_F(UDPDestinationTest, SocketThatCannotBeOpenedBacksOff) {
  LogCapture log;
  destination = thread.makeCounted<RefusedOnce>(connected, "127.0.0.1", std::uint16_t{9});
  ASSERT_TRUE(test::waitUntil([&] { return log.contains("UDPNetworkDestination : Handle resolve destination failed 127.0.0.1:9 : "); }));
  ASSERT_TRUE(test::waitUntil([&] { return destination->getState() == NetworkDestination::CONNECT_DELAY; }));
  EXPECT_EQ(connected, 0) << "not usable without a socket";
  ASSERT_TRUE(test::waitUntil([&] { return connected == 1; })) << "a new resolve after the back-off";
  EXPECT_TRUE(destination->isAvailable());
}

}  // namespace
}  // namespace Velun
