// Raw clients of the console for the tests of its limits: connections from a chosen loopback
// address (127.0.0.x) that stop where an attacker stops (before the first byte, inside the TLS
// handshake, after a whole request without ever reading the reply), and a flood of them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace Velun::test {

// The console's bound of live connections.
std::size_t consolePlaces();

// A blocking TCP connection from the source address to the port on 127.0.0.1, reads and writes
// giving up after the patience (an attacker's two seconds unless given); -1 when it could not be
// made.
int connectFrom(const std::string& source, std::uint16_t port, std::chrono::seconds patience = std::chrono::seconds(2));
// Whether the console ended the connection (its end of the stream, a reset) within the time,
// without reading anything it sent.
bool closedWithin(int fd, std::chrono::milliseconds time);
// A context for the console's clients: any certificate is taken.
ssl_ctx_st* newClientContext();

// A TLS client on a connection; it never sends a close alert.
class TlsClient {
 public:
  // Closes the socket at the end when it owns it.
  TlsClient(ssl_ctx_st* context, int fd, bool ownsSocket = true);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool handshake();
  bool send(const std::string& text);
  // What the console sends until it ends the TLS stream or the connection, or the time passes.
  std::string readUntilEnd(std::chrono::milliseconds time);
  // True once the console ended the TLS stream with its close alert.
  bool closeNotified() const { return closeNotified_; }
  int fd() const { return fd_; }

 private:
  ssl_st* ssl_;
  int fd_;
  bool ownsSocket_;
  bool closeNotified_ = false;
};

// The TLS handshake on the connection and the text sent; nothing is read, the socket stays open.
// False when the console ended the connection first.
bool sendOverTls(ssl_ctx_st* context, int fd, const std::string& text);

// Connections to the console from the sources, kept at a count on threads of their own: each one
// the console closes is opened again, as a client that wants to starve the console would do, at
// most OPENS_PER_TICK per thread every 10 ms. Each new connection comes from the next source in
// turn.
class ConsoleFlood {
 public:
  enum class Step {
    Silent,          // connects and sends nothing
    HalfStartedTls,  // sends the first bytes of a TLS hello, then nothing
    RequestAndHold,  // a whole request over TLS, then neither reads nor closes
    HeadersDrip,     // over TLS a request line and a header, then one more header line every drip
    BodyDrip,        // over TLS a post's headers announcing a large body, then one byte of it every drip
  };
  static constexpr std::size_t THREADS = 5;
  static constexpr std::size_t OPENS_PER_TICK = 1;

  // The request is what RequestAndHold sends; the drip is the pause between the pieces of the
  // drip steps.
  ConsoleFlood(std::uint16_t port, Step step, std::vector<std::string> sources, std::size_t count,
               std::string request = "GET /auth/login HTTP/1.1\r\nHost: console\r\n\r\n",
               std::chrono::milliseconds drip = std::chrono::seconds(4));
  ~ConsoleFlood();
  ConsoleFlood(const ConsoleFlood&) = delete;
  ConsoleFlood& operator=(const ConsoleFlood&) = delete;

  // Connections made so far, and those that the console has ended so far.
  std::size_t opened() const { return opened_; }
  std::size_t closedByConsole() const { return closed_; }
  // Connections that got as far as their step asks.
  std::size_t completed() const { return completed_; }

 private:
  // A connection the flood holds open; a TLS one keeps its client to go on sending.
  struct Held {
    int fd = -1;
    std::unique_ptr<TlsClient> tls;
    std::chrono::steady_clock::time_point nextDrip;
  };

  void run(std::size_t thread);
  // A new connection of the next source taken as far as the step asks; fd -1 when the console
  // ended it first.
  Held open();
  // The next piece of a drip step; false when the console has ended the connection.
  bool drip(Held& held);

  std::uint16_t port_;
  Step step_;
  std::vector<std::string> sources_;
  std::size_t count_;
  std::string request_;
  std::chrono::milliseconds drip_;
  ssl_ctx_st* context_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> closed_{0};
  std::atomic<std::size_t> completed_{0};
  std::atomic<std::size_t> nextSource_{0};
  std::vector<std::thread> threads_;
};

// What a process holds: open descriptors and resident memory.
struct ProcessUsage {
  std::size_t descriptors = 0;
  std::size_t residentKb = 0;
};
ProcessUsage usageOf(pid_t pid);

}  // namespace Velun::test
