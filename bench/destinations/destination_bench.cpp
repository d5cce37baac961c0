// Sustained delivery of 500-byte events, one in flight at a time as the destination worker
// sends them, to receivers on the loopback that only count what arrives: a TCP reader, a TLS
// server (OpenSSL, the collector's certificate made at start), a UDP reader, and a file.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "../../tests/support/test_pki.h"
#include "destinations/file_destination.h"
#include "destinations/ssl_tcp_network_destination.h"
#include "destinations/tcp_network_destination.h"
#include "destinations/udp_network_destination.h"
#include "destinations/destination_configuration.h"
#include "base/logging.h"
#include "win/file_system.h"

namespace Velun::bench {
namespace {

// 499 bytes and a line feed make 500. With one line feed in each event, the lines a receiver
// counts can be set against the events sent.
const std::string event = std::string(499, 'e') + "\n";

// The destinations' I/O context on a thread of its own.
class IoRunner {
 public:
  // Members are built in declaration order: io, then the guard, then the thread. The guard has to
  // exist before run() starts, or run() would return at once for want of work.
  IoRunner() : work_(boost::asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
  // stop() ends run() without waiting for handlers still queued, so whatever must happen on the
  // I/O thread, such as dropping a destination, has to go through call() first.
  ~IoRunner() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  // Runs the function on the I/O thread and blocks until it has a result; an exception it throws
  // comes out of get() here. Calling it from the I/O thread itself would deadlock, as that thread
  // would wait for a task only it can run.
  template <typename F>
  auto call(F function) -> decltype(function()) {
    std::packaged_task<decltype(function())()> task(std::move(function));
    auto result = task.get_future();
    // The task is captured by reference because it cannot be copied; it stays on this stack frame
    // while get() waits.
    boost::asio::post(io, [&task] { task(); });
    return result.get();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Sends `count` events back to back, the next one from the completion of the one before.
class Pump {
 public:
  Pump(Destination& destination, std::size_t count) : destination_(destination), left_(count) {}
  // Good for one call per Pump, since a promise gives out its future only once. The Pump must stay
  // alive until that future is ready, as the posted handler and each completion hold `this`.
  std::future<bool> start(boost::asio::io_context& io) {
    boost::asio::post(io, [this] { next(); });
    return done_.get_future();
  }

 private:
  // With a count of 2, two calls send and the third finds left_ at 0 and reports true, so success
  // is reported only after the last completion. The first error reports false and leaves the
  // remaining events unsent.
  void next() {
    if (left_ == 0) {
      done_.set_value(true);
      return;
    }
    --left_;
    destination_.send(event, [this](const boost::system::error_code& code) {
      if (code) {
        done_.set_value(false);
        return;
      }
      next();
    });
  }
  Destination& destination_;
  std::size_t left_;
  std::promise<bool> done_;
};

// The address leaves the port at 0, so the system picks a free one; getsockname() then reads it
// back for the caller. Datagram sockets need no listen().
int listenOn(int type, unsigned short& port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  if (type == SOCK_STREAM) ::listen(fd, 4);
  return fd;
}

std::size_t countLines(const char* data, std::size_t size) {
  std::size_t lines = 0;
  // Only line feeds count, so an event split over two reads is counted once, in the read that
  // holds its end. For "ee\ne\n" (5 bytes) the hits are at 2 and 4; p then stands at 5 with 0
  // bytes left, and memchr() returns null.
  for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', size - (p - data)))) != nullptr; ++p) {
    ++lines;
  }
  return lines;
}

// Accepts one connection and counts the lines it reads, in clear or through TLS.
class CountingReceiver {
 public:
  explicit CountingReceiver(SSL_CTX* tls = nullptr) : tls_(tls) {
    listener_ = listenOn(SOCK_STREAM, port_);
    // Started last, once listener_ and port_ are set, as the thread uses the listener at once.
    thread_ = std::thread([this] { run(); });
  }
  // Shutting the listener down wakes an accept() still waiting, but does not touch a connection
  // already accepted. The join then lasts until the sender closes its end, so the destination has
  // to be gone before the receiver.
  ~CountingReceiver() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  unsigned short port() const { return port_; }
  std::size_t lines() const { return lines_.load(); }

 private:
  void run() {
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    std::vector<char> buffer(256 * 1024);
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, connection);
      if (SSL_accept(ssl) != 1) return;
    }
    for (;;) {
      const long n = ssl != nullptr ? SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))
                                    : ::read(connection, buffer.data(), buffer.size());
      if (n <= 0) break;
      lines_ += countLines(buffer.data(), static_cast<std::size_t>(n));
    }
    if (ssl != nullptr) SSL_free(ssl);
    ::close(connection);
  }
  SSL_CTX* tls_;
  int listener_ = -1;
  unsigned short port_ = 0;
  // Written by the receiving thread while the benchmark's thread reads it through lines().
  std::atomic<std::size_t> lines_{0};
  std::thread thread_;
};

// Counts datagrams instead of lines: each recv() takes exactly one, and the buffer is larger than
// any UDP payload. The count can stay below the number sent, since UDP drops what finds the
// socket's buffer full.
class DatagramReceiver {
 public:
  DatagramReceiver() {
    socket_ = listenOn(SOCK_DGRAM, port_);
    // A request for 8 MiB to absorb bursts; the system may grant less, up to its own limit.
    int size = 8 * 1024 * 1024;
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    thread_ = std::thread([this] {
      char buffer[65536];
      while (::recv(socket_, buffer, sizeof buffer, 0) > 0) ++datagrams_;
    });
  }
  // The shutdown makes the blocked recv() return, which ends the loop and lets the join finish.
  ~DatagramReceiver() {
    ::shutdown(socket_, SHUT_RDWR);
    ::close(socket_);
    thread_.join();
  }
  unsigned short port() const { return port_; }
  std::size_t datagrams() const { return datagrams_.load(); }

 private:
  int socket_ = -1;
  unsigned short port_ = 0;
  std::atomic<std::size_t> datagrams_{0};
  std::thread thread_;
};

// Waits for the destination to become available before the timed loop, so connecting and any
// handshake stay out of the figures. Each iteration then sends one batch through a new Pump and
// blocks until its last completion.
template <typename D>
void run(benchmark::State& state, IoRunner& runner, D& destination) {
  while (!destination.isAvailable()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // One iteration is 20000 events of 500 bytes, or 10,000,000 bytes.
  constexpr std::size_t batch = 20000;
  for (auto _ : state) {
    Pump pump(destination, batch);
    if (!pump.start(runner.io).get()) state.SkipWithError("a send failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * event.size()));
}

void tcp(benchmark::State& state) {
  // The order of the locals matters: they are destroyed in reverse, so the I/O thread ends before
  // the receiver waits for its own.
  CountingReceiver receiver;
  IoRunner runner;
  auto destination = runner.call([&] { return std::make_shared<TCPNetworkDestination>(runner.io, "127.0.0.1", receiver.port()); });
  run(state, runner, *destination);
  // The destination is released on the I/O thread, where it was also made, while that thread still
  // runs.
  runner.call([&] { destination.reset(); });
  state.counters["received"] = static_cast<double>(receiver.lines());
}
// Measured in wall-clock time, as the sending is done on the I/O thread and this one mostly waits.
BENCHMARK(tcp)->UseRealTime()->Unit(benchmark::kMillisecond);

void tls(benchmark::State& state) {
  test::TestPki pki;
  const auto certificate = pki.selfSigned("collector", {"/CN=localhost", "DNS:localhost"});
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(context, certificate.certificate.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(context, certificate.key.c_str(), SSL_FILETYPE_PEM);
  {
    // The inner block ends the receiver and its thread, which creates its SSL object from this
    // context, before the context is freed.
    CountingReceiver receiver(context);
    IoRunner runner;
    auto destination = runner.call([&] {
      return std::make_shared<SSLTCPNetworkDestination>(runner.io, "127.0.0.1", receiver.port(), NetworkConfiguration::ANY);
    });
    run(state, runner, *destination);
    runner.call([&] { destination.reset(); });
    state.counters["received"] = static_cast<double>(receiver.lines());
  }
  SSL_CTX_free(context);
}
BENCHMARK(tls)->UseRealTime()->Unit(benchmark::kMillisecond);

void udp(benchmark::State& state) {
  DatagramReceiver receiver;
  IoRunner runner;
  auto destination = runner.call([&] { return std::make_shared<UDPNetworkDestination>(runner.io, "127.0.0.1", receiver.port()); });
  run(state, runner, *destination);
  runner.call([&] { destination.reset(); });
  // Covers all iterations of this run: 3 iterations send 60000 datagrams, and the difference from
  // that is what was not received by then.
  state.counters["received"] = static_cast<double>(receiver.datagrams());
}
BENCHMARK(udp)->UseRealTime()->Unit(benchmark::kMillisecond);

void file(benchmark::State& state) {
  std::string pattern = "/tmp/velun-bench-XXXXXX";
  // mkdtemp() replaces the X's in place, so from here on pattern holds the name of the directory
  // created.
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::filesystem::path directory = pattern;
  {
    FileConfiguration configuration;
    configuration.path = win::toWindowsPath(directory / "events.log");
    IoRunner runner;
    auto destination = runner.call([&] { return std::make_shared<FileDestination>(runner.io, configuration); });
    run(state, runner, *destination);
    // The destination and the I/O thread are both gone when this block ends, so the directory is
    // removed only after the writing has stopped.
    runner.call([&] { destination.reset(); });
  }
  std::filesystem::remove_all(directory);
}
BENCHMARK(file)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Velun::bench

int main(int argc, char** argv) {
  // Set before the benchmarks run, as they create the destinations.
  Velun::setLoggingLevel("", Velun::Severity::warning);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
