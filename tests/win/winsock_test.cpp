/*
 * Checks the SIO_TCP_INFO record that WSAIoctl fills against real TCP connections over loopback.
 * LoopbackPair makes a connection and moves bytes without blocking, queryTcpInfo fetches the
 * sender's record, and acknowledged works out from it how much the peer's end has confirmed.
 * Acknowledgements arrive in their own time, so the tests mostly poll with waitUntil. Network
 * links and injected faults belong to the simulated host, which the fixture resets before each
 * test.
 */
#include "win/winsock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "../support/sim_host.h"
#include "../support/sim_setup.h"
#include "win/error.h"
#include "win/sim/system/network_links.h"

namespace win {
namespace {

using namespace std::chrono_literals;

// A connected pair on 127.0.0.1 whose receiving end keeps a small buffer and reads only when told.
class LoopbackPair {
 public:
  LoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set on the listening socket, because the accepted one inherits it and the size is then in
    // place before the handshake.
    const int small = 4096;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The port stays 0, so the system picks a free one at bind; getsockname then writes it back
    // into address for connect and for port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    sender = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The listen queue completes the connection by itself, so one thread can connect first and
    // accept afterwards.
    receiver = ::accept(listener, nullptr, nullptr);
    port = ntohs(address.sin_port);
    ::close(listener);
  }
  ~LoopbackPair() {
    ::close(sender);
    ::close(receiver);
  }
  // The pair owns both descriptors, and a copy would close them a second time.
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  // Writes what the sender's socket takes without waiting, up to `bytes`.
  std::uint64_t write(std::uint64_t bytes) {
    std::vector<char> block(1 << 16, 'x');
    std::uint64_t written = 0;
    while (written < bytes) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - written));
      // MSG_DONTWAIT makes a full socket end the loop instead of blocking it; MSG_NOSIGNAL turns a
      // closed peer into an error instead of SIGPIPE.
      const ssize_t n = ::send(sender, block.data(), want, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      // send may take less than it was offered, so the sum follows its answer and not want.
      written += static_cast<std::uint64_t>(n);
    }
    return written;
  }
  // Takes what has arrived so far and stops when nothing more is there, so a caller expecting more
  // must call again and add up the results.
  std::uint64_t readAll() {
    std::vector<char> block(1 << 16);
    std::uint64_t read = 0;
    for (;;) {
      const ssize_t n = ::recv(receiver, block.data(), block.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      read += static_cast<std::uint64_t>(n);
    }
    return read;
  }

  int sender = -1;
  int receiver = -1;
  std::uint16_t port = 0;
};

// The condition is tried before the clock is looked at, so it runs at least once. What its last
// run stored, such as a record in info, stays for the caller to check.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The version goes in as the input buffer and the record comes back in info. A caller can pass
// another version or size than the defaults, which fit TCP_INFO_v0.
int queryTcpInfo(int socket, TCP_INFO_v0& info, DWORD version = 0, DWORD outSize = sizeof(TCP_INFO_v0)) {
  DWORD returned = 0;
  return WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info, outSize, &returned,
                  nullptr, nullptr);
}

// What the record says the peer's end acknowledged.
std::uint64_t acknowledged(const TCP_INFO_v0& info) {
  // BytesOut counts bytes sent again a second time, so these come off, and so does what is still
  // on its way. With 1500 out, none sent again and 500 in flight, 1000 are acknowledged.
  return info.BytesOut - info.BytesRetrans - info.BytesInFlight;
}

class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }
};

TEST_F(WinsockTest, TheRecordTellsWhatThePeersEndAcknowledged) {
  LoopbackPair pair;
  TCP_INFO_v0 info{};
  ASSERT_EQ(0, queryTcpInfo(pair.sender, info));
  EXPECT_EQ(TCPSTATE_ESTABLISHED, info.State);
  EXPECT_EQ(0u, acknowledged(info)) << "the connection's SYN is no byte of its data";

  ASSERT_EQ(1000u, pair.write(1000));
  ASSERT_TRUE(waitUntil([&] { return queryTcpInfo(pair.sender, info) == 0 && acknowledged(info) == 1000; }));

  // A peer that reads nothing: its end acknowledges what its buffer took, the sender's socket
  // holds the rest, and the record never counts more than the peer's end has.
  const std::uint64_t written = 1000 + pair.write(64u << 20);
  ASSERT_LT(written, 64u << 20) << "the peer's buffer never filled";
  // Lets acknowledgements that are still on their way arrive, so the next record shows the stalled
  // state.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(0, queryTcpInfo(pair.sender, info));
  const std::uint64_t stalled = acknowledged(info);
  EXPECT_GT(stalled, 1000u);
  EXPECT_LT(stalled, written);
  // Once the peer has read everything, its end has acknowledged every byte.
  std::uint64_t read = 0;
  // The reading has to go on inside the condition: each readAll frees room in the peer's buffer,
  // which lets the sender's socket pass on more of what it holds.
  ASSERT_TRUE(waitUntil(
      [&] {
        read += pair.readAll();
        return queryTcpInfo(pair.sender, info) == 0 && acknowledged(info) == written;
      },
      10s))
      << acknowledged(info) << " of " << written;
  // The last bytes may have arrived after the final round's readAll, so one more read completes
  // the sum.
  EXPECT_EQ(written, read + pair.readAll());
}

// A peer behind one of the host's network links acknowledges a round trip late: the record tells
// what its end had acknowledged then, though its end on this machine has it all at once. Other
// peers are told of as they are, and a link removed tells the present again.
TEST_F(WinsockTest, APeerBehindALinkAcknowledgesARoundTripLate) {
  LoopbackPair far;
  LoopbackPair near;
  constexpr auto kRoundTrip = 300ms;
  // A link is found by address and port, so near, on the same address but another port, has none.
  sim::setNetworkLink({"127.0.0.1", far.port, kRoundTrip});
  ASSERT_EQ(1u, sim::networkLinks().size());
  TCP_INFO_v0 info{};
  ASSERT_EQ(0, queryTcpInfo(far.sender, info));
  // Taken before the write, so the time measured below covers the whole round trip.
  const auto wrote = std::chrono::steady_clock::now();
  ASSERT_EQ(1000u, far.write(1000));
  ASSERT_EQ(1000u, near.write(1000));
  ASSERT_TRUE(waitUntil([&] { return queryTcpInfo(near.sender, info) == 0 && acknowledged(info) == 1000; }))
      << "a peer without a link acknowledges at once";
  ASSERT_TRUE(waitUntil([&] { return queryTcpInfo(far.sender, info) == 0 && acknowledged(info) == 1000; }));
  EXPECT_GE(std::chrono::steady_clock::now() - wrote, kRoundTrip);
  EXPECT_EQ(info.BytesOut - info.BytesRetrans, 1000u);

  ASSERT_EQ(500u, far.write(500));
  // A single query and no poll: it has to come within 300 ms of the write, while the 500 bytes
  // still count as in flight.
  ASSERT_EQ(0, queryTcpInfo(far.sender, info));
  EXPECT_EQ(acknowledged(info), 1000u) << "the new bytes' acknowledgement is on its way";
  EXPECT_EQ(info.BytesInFlight, 500u);
  // A round trip of zero removes the link.
  sim::setNetworkLink({"127.0.0.1", far.port, 0ms});
  EXPECT_TRUE(sim::networkLinks().empty());
  // The bound of 100 ms is shorter than the round trip of 300 ms, so success shows that the delay
  // is gone and hasn't merely run out.
  ASSERT_TRUE(waitUntil([&] { return queryTcpInfo(far.sender, info) == 0 && acknowledged(info) == 1500; }, 100ms))
      << "without its link the peer's end tells what it has";
}

TEST_F(WinsockTest, WrongCallsFailWithTheirSocketErrors) {
  LoopbackPair pair;
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int file = ::open("/dev/null", O_RDONLY);
  TCP_INFO_v0 info{};
  DWORD version = 0;
  DWORD returned = 0;
  const auto call = [&](int socket, DWORD code, LPVOID in, DWORD inSize, DWORD outSize) {
    return WSAIoctl(static_cast<SOCKET>(socket), code, in, inSize, &info, outSize, &returned, nullptr, nullptr);
  };
  DWORD one = 1;
  struct Case {
    const char* what;
    // Kept as a function, so that the call runs inside the loop, under its own trace and right
    // before its error is read.
    std::function<int()> call;
    int error;
  };
  const Case cases[] = {
      {"version 1", [&] { return call(pair.sender, SIO_TCP_INFO, &one, sizeof one, sizeof info); }, WSAEINVAL},
      {"buffer too small", [&] { return call(pair.sender, SIO_TCP_INFO, &version, sizeof version, sizeof info - 1); },
       WSAEFAULT},
      {"no version", [&] { return call(pair.sender, SIO_TCP_INFO, nullptr, 0, sizeof info); }, WSAEFAULT},
      {"another control code", [&] { return call(pair.sender, 0x4004667F, &version, sizeof version, sizeof info); },
       WSAEOPNOTSUPP},
      {"no socket", [&] { return call(file, SIO_TCP_INFO, &version, sizeof version, sizeof info); }, WSAENOTSOCK},
      {"not TCP", [&] { return call(udp, SIO_TCP_INFO, &version, sizeof version, sizeof info); }, WSAEINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SOCKET_ERROR, c.call());
    EXPECT_EQ(c.error, WSAGetLastError());
  }
  ::close(udp);
  ::close(file);
  // The same socket answers a correct call, so the rows that used it failed over their arguments
  // and not over the connection.
  EXPECT_EQ(0, call(pair.sender, SIO_TCP_INFO, &version, sizeof version, sizeof info));
  EXPECT_EQ(sizeof info, returned);
}

TEST_F(WinsockTest, InjectedFailureIsReturned) {
  LoopbackPair pair;
  // The fault hits one call only: the same query on the same socket succeeds right after it.
  Velun::test::injectFault("WSAIoctl", WSAENOTSOCK);
  TCP_INFO_v0 info{};
  EXPECT_EQ(SOCKET_ERROR, queryTcpInfo(pair.sender, info));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  EXPECT_EQ(0, queryTcpInfo(pair.sender, info));
}

}  // namespace
}  // namespace win
