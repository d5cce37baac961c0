/*
 * Opens blocking TCP connections from chosen loopback addresses, runs OpenSSL clients on them, and
 * keeps a set number of such connections open from several threads. Each flood thread loops over
 * its own slots: a connection is opened as far as the step asks, watched with poll for the peer's
 * hang-up, fed its next piece when due, and its slot is queued for opening again once it ends. The
 * threads share atomic counters, the source index and one TLS context, so they must be joined
 * before that context is freed.
 */
#include "console_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "../../support/peer_helpers.h"
#include "platform/common/socket_bio.h"
#include "web/server/http/connection.h"

namespace Velun::test {

std::size_t consolePlaces() { return http::server::connection_manager::DEFAULT_LIMIT; }

int connectFrom(const std::string& source, std::uint16_t port, std::chrono::seconds patience) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // On Linux the send timeout bounds connect() too, so a full backlog cannot hold the caller for
  // longer than the patience.
  const timeval waited{static_cast<time_t>(patience.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &waited, sizeof waited);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &waited, sizeof waited);
  // The port is chosen at the connect: a flood from one address needs more than bind can spare.
  const int late = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  const sockaddr_in console = loopbackAddress(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&console), sizeof console) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool closedWithin(int fd, std::chrono::milliseconds time) {
  // Without POLLIN, unread data does not wake the poll; hang-ups and errors are reported even
  // unasked. A time of 0 just looks at the present state.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, static_cast<int>(time.count())) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

ssl_ctx_st* newClientContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  return context;
}

TlsClient::TlsClient(ssl_ctx_st* context, int fd, bool ownsSocket)
    : ssl_(SSL_new(context)), fd_(fd), ownsSocket_(ownsSocket) {
  // Written with MSG_NOSIGNAL as the agent writes: a console that closes while the client still
  // writes (as it must to a client too slow) ends the write with an error, not the test process.
  BIO* bio = newSocketBio(fd_);
  // One BIO serves both directions and its single reference passes to the SSL object, so SSL_free
  // releases it.
  SSL_set_bio(ssl_, bio, bio);
}

TlsClient::~TlsClient() {
  SSL_free(ssl_);
  if (ownsSocket_ && fd_ >= 0) ::close(fd_);
}

bool TlsClient::handshake() { return SSL_connect(ssl_) == 1; }

bool TlsClient::send(const std::string& text) {
  return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

std::string TlsClient::readUntilEnd(std::chrono::milliseconds time) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  std::string received;
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Bytes OpenSSL has already decrypted no longer show on the socket, so they are read without
    // polling, even past the deadline.
    if (SSL_pending(ssl_) == 0 && (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)) break;
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    const int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_WANT_READ) continue;
    // Set by a close alert alone: a bare end of stream or a reset gives another error and leaves
    // it false.
    closeNotified_ = error == SSL_ERROR_ZERO_RETURN;
    break;
  }
  return received;
}

bool sendOverTls(ssl_ctx_st* context, int fd, const std::string& text) {
  // The client does not own the socket, so its TLS state goes at return while the descriptor stays
  // open with no close alert sent.
  TlsClient client(context, fd, false);
  return client.handshake() && client.send(text);
}

namespace {

// What the drip steps send first, and then a piece at a time.
const char* const HEADERS_DRIP_START = "GET /auth/login HTTP/1.1\r\nHost: console\r\n";
// A complete header line but never the blank line, so the request's headers do not end.
const char* const HEADERS_DRIP_PIECE = "X-Drip: 1\r\n";
// At one byte every 4 s the announced 100000 bytes would take 400000 s, so the body stays
// unfinished.
const char* const BODY_DRIP_START =
    "POST /auth/validate HTTP/1.1\r\nHost: console\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 100000\r\n\r\n";
const char* const BODY_DRIP_PIECE = "a";

}  // namespace

ConsoleFlood::ConsoleFlood(std::uint16_t port, Step step, std::vector<std::string> sources, std::size_t count,
                           std::string request, std::chrono::milliseconds drip)
    : port_(port),
      step_(step),
      sources_(std::move(sources)),
      count_(count),
      request_(std::move(request)),
      drip_(drip),
      context_(newClientContext()) {
  for (std::size_t i = 0; i < THREADS; ++i) threads_.emplace_back([this, i] { run(i); });
}

ConsoleFlood::~ConsoleFlood() {
  stop_ = true;
  for (std::thread& thread : threads_) thread.join();
  SSL_CTX_free(context_);
}

ConsoleFlood::Held ConsoleFlood::open() {
  Held held;
  // The shared index takes the sources in turn across all threads: with three sources, the fourth
  // connection uses the first again. The list must not be empty.
  const int fd = connectFrom(sources_[nextSource_++ % sources_.size()], port_);
  if (fd < 0) return held;
  ++opened_;
  bool done = true;
  switch (step_) {
    case Step::Silent:
      break;
    case Step::HalfStartedTls:
      // A handshake record's header that announces more than ever comes.
      done = ::send(fd, "\x16\x03\x01\x02\x00", 5, MSG_NOSIGNAL) == 5;
      break;
    case Step::RequestAndHold:
      done = sendOverTls(context_, fd, request_);
      break;
    case Step::HeadersDrip:
    case Step::BodyDrip:
      held.tls = std::make_unique<TlsClient>(context_, fd);
      done = held.tls->handshake() && held.tls->send(step_ == Step::BodyDrip ? BODY_DRIP_START : HEADERS_DRIP_START);
      held.nextDrip = std::chrono::steady_clock::now() + drip_;
      break;
  }
  // A TLS client closes its own socket when reset; a plain one is closed here. The descriptor in
  // the result stays -1, which tells run() to keep the slot idle.
  if (!done) {
    if (!held.tls) ::close(fd);
    held.tls.reset();
    ++closed_;
    return held;
  }
  ++completed_;
  held.fd = fd;
  return held;
}

bool ConsoleFlood::drip(Held& held) {
  if (!held.tls || std::chrono::steady_clock::now() < held.nextDrip) return true;
  // Counted from the time it was due, not from now, so late ticks do not slow the pace: due at 4 s
  // and sent at 4.01 s, the next is due at 8 s.
  held.nextDrip += drip_;
  return held.tls->send(step_ == Step::BodyDrip ? BODY_DRIP_PIECE : HEADERS_DRIP_PIECE);
}

void ConsoleFlood::run(std::size_t thread) {
  // The thread's slots: every THREADS-th of the count.
  std::vector<std::size_t> idle;
  // With a count of 12 and 5 threads, thread 1 gets slots 1, 6 and 11, and thread 2 gets 2 and 7.
  for (std::size_t slot = thread; slot < count_; slot += THREADS) idle.push_back(slot);
  std::vector<pollfd> polled;
  std::vector<Held> held;
  std::vector<std::size_t> slots;
  // Removes entry i by moving the last one into its place, in all three vectors alike, since they
  // are matched by index. A TLS entry's socket closes when its client is overwritten or popped.
  const auto release = [&](std::size_t i) {
    if (!held[i].tls) ::close(held[i].fd);
    ++closed_;
    idle.push_back(slots[i]);
    polled[i] = polled.back();
    polled.pop_back();
    held[i] = std::move(held.back());
    held.pop_back();
    slots[i] = slots.back();
    slots.pop_back();
  };
  while (!stop_) {
    for (std::size_t opened = 0; !idle.empty() && opened < OPENS_PER_TICK; ++opened) {
      const std::size_t slot = idle.back();
      Held made = open();
      if (made.fd < 0) continue;  // tried again in the next tick
      idle.pop_back();
      polled.push_back({made.fd, POLLRDHUP, 0});
      held.push_back(std::move(made));
      slots.push_back(slot);
    }
    ::poll(polled.data(), polled.size(), 10);
    // Runs backwards because release() moves the last entry into i: that entry has already been
    // looked at, so none is skipped.
    for (std::size_t i = held.size(); i-- > 0;) {
      if ((polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 || !drip(held[i])) release(i);
    }
  }
  for (const Held& h : held) {
    if (!h.tls) ::close(h.fd);
  }
}

ProcessUsage usageOf(pid_t pid) {
  ProcessUsage usage;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(proc / "fd", error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    ++usage.descriptors;
  }
  std::ifstream status(proc / "status");
  std::string line;
  while (std::getline(status, line)) {
    // The number parse skips leading blanks and stops at the unit. If the process is gone, both
    // figures stay 0.
    if (line.rfind("VmRSS:", 0) == 0) usage.residentKb = std::stoul(line.substr(6));
  }
  return usage;
}

}  // namespace Velun::test
