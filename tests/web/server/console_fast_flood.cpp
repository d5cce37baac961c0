#include "console_fast_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <unordered_map>
#include <utility>

#include "platform/common/socket_bio.h"

namespace Velun::test {

namespace {

using Clock = std::chrono::steady_clock;

// What the drip steps send first, and then a piece at a time.
const char* const FAST_HEADERS_START = "GET /auth/login HTTP/1.1\r\nHost: console\r\n";
const char* const FAST_HEADERS_PIECE = "X-Drip: 1\r\n";
const char* const FAST_BODY_START =
    "POST /auth/validate HTTP/1.1\r\nHost: console\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 100000\r\n\r\n";
const char* const FAST_BODY_PIECE = "a";
// A body that comes fast enough to pass for a client's on a slow link: its headers announce more
// than it sends in the seconds a flood lasts.
const char* const QUICK_BODY_START =
    "POST /auth/validate HTTP/1.1\r\nHost: console\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 131000\r\n\r\n";
constexpr std::size_t QUICK_BODY_PIECE = 200;
// How much of its hello a half-started connection sends.
constexpr std::size_t HELLO_BYTES = 60;
// How much of its hello a partial record holds: the record is whole, the hello message is not.
constexpr std::size_t PARTIAL_RECORD_BYTES = 55;

// A flood's clients take any certificate and offer the console's one key-exchange group at once,
// as an attacker who knows it would: no round trip is spent on being asked for another.
ssl_ctx_st* floodContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set1_groups_list(context, "P-256");
  return context;
}

// The first bytes of the hello a client of the context sends, resuming the session when one is
// given.
std::string helloStart(ssl_ctx_st* context, std::size_t bytes, SSL_SESSION* session = nullptr) {
  SSL* ssl = SSL_new(context);
  if (session != nullptr) SSL_set_session(ssl, session);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);  // wants to read the server's answer: the hello is written
  char* data = nullptr;
  const long written = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(std::max(0L, written)));
  SSL_free(ssl);
  hello.resize(std::min(hello.size(), bytes));
  return hello;
}

// A whole handshake record that holds only the start of the hello's message, whose own header
// still announces all of it.
std::string partialHelloRecord(ssl_ctx_st* context) {
  const std::string hello = helloStart(context, std::string::npos);
  std::string record = hello.substr(0, 5 + PARTIAL_RECORD_BYTES);
  record[3] = static_cast<char>(PARTIAL_RECORD_BYTES >> 8);
  record[4] = static_cast<char>(PARTIAL_RECORD_BYTES & 0xff);
  return record;
}

sockaddr_in consoleAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A TCP socket bound to the source address, its port chosen at the connect: a flood from one
// address needs more ports than bind can spare. -1 when it cannot be made.
int socketFrom(const std::string& source, int flags);

// A session the console gave out: one request over TLS 1.3, its reply read to the end, which
// brings the console's session tickets. Null when the console gave none.
SSL_SESSION* sessionOf(ssl_ctx_st* context, std::uint16_t port);

int socketFrom(const std::string& source, int flags) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  const int late = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

SSL_SESSION* sessionOf(ssl_ctx_st* context, std::uint16_t port) {
  const int fd = socketFrom("127.0.0.1", 0);
  const sockaddr_in console = consoleAddress(port);
  if (fd < 0) return nullptr;
  SSL_SESSION* session = nullptr;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&console), sizeof console) == 0) {
    SSL* ssl = SSL_new(context);
    BIO* bio = newSocketBio(fd);
    SSL_set_bio(ssl, bio, bio);
    const std::string request = "GET /auth/login HTTP/1.1\r\nHost: console\r\nConnection: close\r\n\r\n";
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char buffer[4096];
      while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
      }
      session = SSL_get1_session(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
  }
  ::close(fd);
  return session;
}

}  // namespace

struct FastConsoleFlood::Link {
  enum class State { Connecting, Handshaking, Held };
  State state = State::Connecting;
  SSL* ssl = nullptr;
  Clock::time_point nextDrip{};
};

FastConsoleFlood::FastConsoleFlood(std::uint16_t port, Step step, std::vector<std::string> sources, std::size_t count,
                                   std::chrono::milliseconds drip)
    : port_(port),
      step_(step),
      sources_(std::move(sources)),
      count_(count),
      drip_(drip),
      context_(floodContext()),
      began_(Clock::now()),
      thread_([this] { run(); }) {}

FastConsoleFlood::~FastConsoleFlood() {
  stop_ = true;
  thread_.join();
  SSL_CTX_free(context_);
}

double FastConsoleFlood::openedPerSecond() const {
  const double seconds = std::chrono::duration<double>(Clock::now() - began_).count();
  return seconds > 0 ? static_cast<double>(opened_) / seconds : 0;
}

// What a connection that takes no TLS step of its own sends first.
std::string FastConsoleFlood::firstBytes() const {
  switch (step_) {
    case Step::PartialHelloRecord:
      return partialHelloRecord(context_);
    case Step::ReplayedResumption: {
      SSL_SESSION* session = sessionOf(context_, port_);
      std::string hello = session != nullptr ? helloStart(context_, std::string::npos, session) : std::string();
      SSL_SESSION_free(session);
      return hello;
    }
    default:
      return helloStart(context_, HELLO_BYTES);
  }
}

void FastConsoleFlood::run() {
  const bool tls = step_ == Step::HeadersDrip || step_ == Step::BodyDrip || step_ == Step::FastBodyDrip ||
                   step_ == Step::SilentHandshake;
  const std::string hello = tls ? std::string() : firstBytes();
  // Every silent handshake resumes the one session, as fast as the console finishes them.
  SSL_SESSION* session = step_ == Step::SilentHandshake ? sessionOf(context_, port_) : nullptr;
  std::string start;
  std::string piece;
  if (step_ == Step::BodyDrip) {
    start = FAST_BODY_START;
    piece = FAST_BODY_PIECE;
  } else if (step_ == Step::FastBodyDrip) {
    start = QUICK_BODY_START;
    piece = std::string(QUICK_BODY_PIECE, 'a');
  } else if (step_ == Step::HeadersDrip) {
    start = FAST_HEADERS_START;
    piece = FAST_HEADERS_PIECE;
  }
  const sockaddr_in console = consoleAddress(port_);
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  std::unordered_map<int, Link> links;
  std::size_t nextSource = 0;

  const auto watch = [&](int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events | EPOLLRDHUP;
    event.data.fd = fd;
    ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &event);
  };
  const auto drop = [&](int fd, bool byConsole) {
    auto it = links.find(fd);
    if (it->second.ssl != nullptr) SSL_free(it->second.ssl);
    links.erase(it);
    ::close(fd);
    if (byConsole) ++closed_;
  };
  const auto open = [&]() {
    const int fd = socketFrom(sources_[nextSource++ % sources_.size()], SOCK_NONBLOCK);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&console), sizeof console) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return false;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    event.data.fd = fd;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    links.emplace(fd, Link{});
    ++opened_;
    return true;
  };
  unsigned jitter = 0;
  // The next drip: every drip to half as much again later.
  const auto nextDrip = [&](Clock::time_point now) {
    jitter = jitter * 1103515245u + 12345u;
    return now + drip_ + drip_ * static_cast<int>(jitter >> 16 & 0xff) / 512;
  };
  const auto held = [&](int fd, Link& link) {
    link.state = Link::State::Held;
    link.nextDrip = nextDrip(Clock::now());
    ++completed_;
    watch(fd, EPOLLIN);
  };
  // Takes the TLS handshake as far as it goes now; false when the console ended the connection.
  const auto handshake = [&](int fd, Link& link) {
    const int result = SSL_do_handshake(link.ssl);
    if (result == 1) {
      if (!start.empty() &&
          SSL_write(link.ssl, start.data(), static_cast<int>(start.size())) != static_cast<int>(start.size())) {
        return false;
      }
      held(fd, link);
      return true;
    }
    const int error = SSL_get_error(link.ssl, result);
    if (error == SSL_ERROR_WANT_READ) {
      watch(fd, EPOLLIN);
    } else if (error == SSL_ERROR_WANT_WRITE) {
      watch(fd, EPOLLIN | EPOLLOUT);
    } else {
      ERR_clear_error();
      return false;
    }
    return true;
  };
  // Reads whatever the console sent on a held connection; false once it has ended it.
  const auto stillOpen = [&](int fd, Link& link) {
    char buffer[4096];
    if (link.ssl == nullptr) {
      while (true) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
      }
    }
    while (true) {
      const int got = SSL_read(link.ssl, buffer, sizeof buffer);
      if (got > 0) continue;
      const bool waiting = SSL_get_error(link.ssl, got) == SSL_ERROR_WANT_READ;
      ERR_clear_error();
      return waiting;
    }
  };
  // The console's side of a connection that has just been made.
  const auto connected = [&](int fd, Link& link) {
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return false;
    if (!tls) {
      if (!sendAll(fd, hello.data(), hello.size())) return false;
      held(fd, link);
      return true;
    }
    link.ssl = SSL_new(context_);
    BIO* bio = newSocketBio(fd);
    SSL_set_bio(link.ssl, bio, bio);
    if (session != nullptr) SSL_set_session(link.ssl, session);
    SSL_set_connect_state(link.ssl);
    link.state = Link::State::Handshaking;
    return handshake(fd, link);
  };

  // Drips that come every few milliseconds are looked at as often.
  const int waitMs = static_cast<int>(std::clamp<long>(drip_.count() / 4, 1, 10));
  std::vector<epoll_event> events(1024);
  auto nextDripScan = Clock::now();
  while (!stop_) {
    // Every connection the console ended is replaced at once.
    while (links.size() < count_ && open()) {
    }
    const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), waitMs);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
      auto it = links.find(fd);
      if (it == links.end()) continue;
      Link& link = it->second;
      bool open = true;
      switch (link.state) {
        case Link::State::Connecting:
          open = connected(fd, link);
          break;
        case Link::State::Handshaking:
          open = handshake(fd, link);
          break;
        case Link::State::Held:
          open = (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0 || stillOpen(fd, link);
          break;
      }
      if (!open) drop(fd, true);
    }
    const auto now = Clock::now();
    if (!piece.empty() && now >= nextDripScan) {
      nextDripScan = now + std::min(drip_ / 4, std::chrono::milliseconds(100));
      std::vector<int> ended;
      for (auto& [fd, link] : links) {
        if (link.state != Link::State::Held || now < link.nextDrip) continue;
        link.nextDrip = nextDrip(now);
        if (SSL_write(link.ssl, piece.data(), static_cast<int>(piece.size())) != static_cast<int>(piece.size())) {
          ERR_clear_error();
          ended.push_back(fd);
        }
      }
      for (const int fd : ended) drop(fd, true);
    }
  }
  while (!links.empty()) drop(links.begin()->first, false);
  SSL_SESSION_free(session);
  ::close(poller);
}

namespace {

// Bytes on their way across the network: each due at the far end at its time.
struct InFlight {
  Clock::time_point due;
  std::string bytes;
};

// The network between a client (its end of a socket pair) and the console: whatever either side
// sends arrives at the other half a round trip later. Runs until the console has ended the
// connection and the client has everything it sent, or the client has gone.
void relayWithDelay(int client, const std::string& source, std::uint16_t port, std::chrono::milliseconds halfTrip) {
  std::deque<InFlight> up;    // to the console
  std::deque<InFlight> down;  // to the client
  int console = -1;
  bool clientEnded = false;
  bool consoleEnded = false;
  bool upShut = false;
  const auto giveUp = Clock::now() + std::chrono::seconds(60);
  char buffer[16384];
  while (Clock::now() < giveUp) {
    auto now = Clock::now();
    while (!up.empty() && up.front().due <= now) {
      if (console < 0) {
        // The connection is made as its first bytes arrive, as one over a network is accepted
        // with them.
        console = socketFrom(source, 0);
        const sockaddr_in address = consoleAddress(port);
        if (console >= 0 && ::connect(console, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
          ::close(console);
          console = -1;
        }
        if (console < 0) break;
      }
      if (!consoleEnded && !sendAll(console, up.front().bytes.data(), up.front().bytes.size())) consoleEnded = true;
      up.pop_front();
    }
    // Refused: the client learns it as the end of its connection.
    if (!up.empty() && console < 0 && up.front().due <= now) break;
    if (clientEnded && up.empty() && console >= 0 && !upShut) {
      ::shutdown(console, SHUT_WR);
      upShut = true;
    }
    while (!down.empty() && down.front().due <= now) {
      if (!sendAll(client, down.front().bytes.data(), down.front().bytes.size())) clientEnded = true;
      down.pop_front();
    }
    if (consoleEnded && down.empty()) break;
    if (clientEnded && up.empty() && (console < 0 || consoleEnded)) break;

    pollfd watched[2] = {{clientEnded ? -1 : client, POLLIN, 0}, {console < 0 || consoleEnded ? -1 : console, POLLIN, 0}};
    auto wake = now + std::chrono::milliseconds(50);
    if (!up.empty()) wake = std::min(wake, up.front().due);
    if (!down.empty()) wake = std::min(wake, down.front().due);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    ::poll(watched, 2, static_cast<int>(std::max<long>(0, wait) + 1));
    now = Clock::now();
    if (watched[0].revents != 0) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        up.push_back({now + halfTrip, std::string(buffer, static_cast<std::size_t>(got))});
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        clientEnded = true;
      }
    }
    if (watched[1].revents != 0) {
      const ssize_t got = ::recv(console, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        down.push_back({now + halfTrip, std::string(buffer, static_cast<std::size_t>(got))});
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The end of the connection travels as its bytes do.
        consoleEnded = true;
        down.push_back({now + halfTrip, std::string()});
      }
    }
  }
  ::shutdown(client, SHUT_RDWR);
  if (console >= 0) ::close(console);
}

}  // namespace

namespace {

// Carries bytes both ways between two sockets until both directions have ended or the stop comes:
// each end's close is passed on as a half close, and an error ends both.
void carry(int client, int console, const std::atomic<bool>& stop) {
  pollfd ends[2] = {{client, POLLIN, 0}, {console, POLLIN, 0}};
  char buffer[16384];
  while ((ends[0].fd >= 0 || ends[1].fd >= 0) && !stop) {
    if (::poll(ends, 2, 50) < 0 && errno != EINTR) break;
    for (int from = 0; from < 2; ++from) {
      if (ends[from].fd < 0 || ends[from].revents == 0) continue;
      const int to = from == 0 ? console : client;
      const ssize_t got = ::recv(ends[from].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        if (!sendAll(to, buffer, static_cast<std::size_t>(got))) return;
      } else if (got == 0) {
        ::shutdown(to, SHUT_WR);
        ends[from].fd = -1;
      } else if (errno != EAGAIN && errno != EINTR) {
        return;
      }
    }
  }
}

}  // namespace

ConsoleFromAddress::ConsoleFromAddress(std::string source, std::uint16_t consolePort)
    : source_(std::move(source)), consolePort_(consolePort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = consoleAddress(0);
  socklen_t size = sizeof local;
  if (listener_ >= 0 && ::bind(listener_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
      ::listen(listener_, 64) == 0 && ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
    port_ = ntohs(local.sin_port);
  }
  thread_ = std::thread([this] { run(); });
}

ConsoleFromAddress::~ConsoleFromAddress() {
  stop_ = true;
  thread_.join();
  for (std::thread& carried : carried_) carried.join();
  if (listener_ >= 0) ::close(listener_);
}

void ConsoleFromAddress::run() {
  pollfd listening{listener_, POLLIN, 0};
  while (!stop_ && port_ != 0) {
    if (::poll(&listening, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    carried_.emplace_back([this, client] {
      // The connection is made as the client's first bytes come, as one over a network is accepted
      // with them (requestFromAfar's relay does the same).
      pollfd first{client, POLLIN, 0};
      while (!stop_ && ::poll(&first, 1, 50) == 0) {
      }
      const int console = stop_ ? -1 : socketFrom(source_, 0);
      const sockaddr_in address = consoleAddress(consolePort_);
      if (console >= 0 && ::connect(console, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        carry(client, console, stop_);
      }
      if (console >= 0) ::close(console);
      ::close(client);
    });
  }
}

std::string requestFromAfar(ssl_ctx_st* context, const std::string& source, std::uint16_t port, const std::string& path,
                            std::chrono::milliseconds roundTrip) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  std::thread network(relayWithDelay, ends[1], source, port, roundTrip / 2);
  std::string received;
  SSL* ssl = SSL_new(context);
  BIO* bio = newSocketBio(ends[0]);
  SSL_set_bio(ssl, bio, bio);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: console\r\nConnection: close\r\n\r\n";
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
    char buffer[4096];
    while (true) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::shutdown(ends[0], SHUT_RDWR);
  network.join();
  ::close(ends[0]);
  ::close(ends[1]);
  return received;
}

}  // namespace Velun::test
