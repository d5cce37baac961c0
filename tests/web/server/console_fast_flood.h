// Clients of the console for its floods at full speed and for users a network away: a flood that
// one thread drives with epoll, replacing each connection the console ends at once, so that the
// console accepts as fast as it can; and a TLS client behind a relay that holds every byte for half
// a round trip each way, so that each of the console's flights is answered a round trip late.
// Self-contained (POSIX sockets and the TLS library), so that the console's benches build it too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace Velun::test {

// Connections to the console on 127.0.0.1 from the sources in turn, `count` of them open at any
// time: each one the console ends (or turns away) is replaced at once by one from the next source.
// All of them on one thread, which spends its time on nothing else. A drip comes every `drip` to
// half as much again later.
class FastConsoleFlood {
 public:
  enum class Step {
    HalfStartedTls,  // the first 60 bytes of a TLS hello, then nothing
    PartialHelloRecord,  // a whole TLS record of 55 bytes of a hello that announces some 500, then nothing
    ReplayedResumption,  // a hello resuming a session the console gave out, the same one each time, then nothing
    HeadersDrip,     // over TLS a request line and a header, then one more header line every drip
    BodyDrip,        // over TLS a post's headers announcing a large body, then one byte of it every drip
    FastBodyDrip,    // the same with 200 bytes every drip: 10 to 20 KB/s at a drip of 10 ms
    SilentHandshake,  // a whole TLS handshake resuming a session the console gave out, then nothing
  };

  FastConsoleFlood(std::uint16_t port, Step step, std::vector<std::string> sources, std::size_t count,
                   std::chrono::milliseconds drip = std::chrono::seconds(4));
  ~FastConsoleFlood();
  FastConsoleFlood(const FastConsoleFlood&) = delete;
  FastConsoleFlood& operator=(const FastConsoleFlood&) = delete;

  // Connections made so far, those that got as far as their step asks, and those the console ended.
  std::size_t opened() const { return opened_; }
  std::size_t completed() const { return completed_; }
  std::size_t closedByConsole() const { return closed_; }
  // Connections made per second since the flood began.
  double openedPerSecond() const;

 private:
  struct Link;
  std::string firstBytes() const;
  void run();

  std::uint16_t port_;
  Step step_;
  std::vector<std::string> sources_;
  std::size_t count_;
  std::chrono::milliseconds drip_;
  ssl_ctx_st* context_;
  std::chrono::steady_clock::time_point began_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> completed_{0};
  std::atomic<std::size_t> closed_{0};
  std::thread thread_;
};

// A client of the console that can only connect to an address and port, such as a browser, made to
// come from the source address: it connects to 127.0.0.1 at port(), and each of its connections is
// carried to the console from the source, made there when its first bytes come, byte for byte,
// until both ends have closed.
class ConsoleFromAddress {
 public:
  ConsoleFromAddress(std::string source, std::uint16_t consolePort);
  ~ConsoleFromAddress();
  ConsoleFromAddress(const ConsoleFromAddress&) = delete;
  ConsoleFromAddress& operator=(const ConsoleFromAddress&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  void run();

  std::string source_;
  std::uint16_t consolePort_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> carried_;
  std::thread thread_;
};

// One request over TLS from a client `roundTrip` away: a relay between the client and the console
// holds what each side sends for half the round trip, and connects to the console (from the
// source address) only when the client's first bytes arrive there, as a connection over a network
// is accepted with its first bytes. What the console answered; empty when nothing came.
std::string requestFromAfar(ssl_ctx_st* context, const std::string& source, std::uint16_t port, const std::string& path,
                            std::chrono::milliseconds roundTrip);

}  // namespace Velun::test
