// The console's connections at the edges of their time: the close after the reply, which no peer
// can stretch, and a request body that may take longer than the request line and headers.
#include <openssl/ssl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "../../support/test_pki.h"
#include "base/timing.h"
#include "console_probe.h"
#include "console_server.h"
#include "web/server/http/connection.h"

namespace Velun::test {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

class OnePage : public http::server::request_handler {
 public:
  void handleRequest(const http::server::request&, http::server::reply& rep) override {
    rep.content = "the page";
    rep.setContentType("text/plain");
  }
  void probeRemoteAddress(const http::server::request&) override {}
};

// Connections of a set of three taken from a listening socket of the test and served on a
// thread of their own.
class ServedSet {
 public:
  ServedSet() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    TestPki::Options options;
    options.subject = "/CN=127.0.0.1";
    const TestPki::Issued certificate = pki_.selfSigned("set", options);
    context_.use_certificate_chain_file(certificate.certificate.string());
    context_.use_private_key_file(certificate.key.string(), boost::asio::ssl::context::pem);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServedSet() {
    set_.stop_all();
    work_.reset();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Accepts the connection a client has just made and hands it to the set.
  std::shared_ptr<http::server::ssl_connection> accept() {
    auto connection = std::make_shared<http::server::ssl_connection>(io_, context_, set_, page_);
    acceptor_.accept(connection->socket());
    set_.start(connection);
    return connection;
  }

 private:
  TestPki pki_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  boost::asio::ssl::context context_{boost::asio::ssl::context::tls_server};
  OnePage page_;
  http::server::connection_manager set_{3};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// At the bound, a connection whose reply is written gives way before one that has asked for
// nothing yet: it has had what it came for, while its peer may hold it until the close deadline.
TEST(ConnectionCloseTest, AtTheBoundAConnectionPastItsReplyGivesWayFirst) {
  timing::setScale(20);  // the close may take 20 s: only giving way ends it within the test
  {
    ServedSet set;
    ssl_ctx_st* context = newClientContext();
    const int answered = connectFrom("127.0.0.1", set.port());
    const auto answeredConnection = set.accept();
    TlsClient client(context, answered);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: console\r\n\r\n"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (answeredConnection->phase() != http::server::base_connection::Phase::Closing &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(answeredConnection->phase(), http::server::base_connection::Phase::Closing);
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) {
      silent.push_back(connectFrom("127.0.0.1", set.port()));
      set.accept();
    }
    EXPECT_TRUE(closedWithin(answered, 2s)) << "the connection past its reply gave way";
    EXPECT_FALSE(closedWithin(silent[0], 200ms)) << "the silent ones stay";
    EXPECT_FALSE(closedWithin(silent[1], 0ms));
    for (const int fd : silent) ::close(fd);
    SSL_CTX_free(context);
  }
  timing::setScale(1.0);
}

// Once its reply is written, a connection is closed within a second whatever its peer does:
// one that reads the reply and the close alert but neither answers nor closes, and one that
// never reads at all.
TEST(LiveConsoleCloseTest, AConnectionPastItsReplyClosesWithinASecondWhateverThePeerDoes) {
  ConsoleServer console;
  ssl_ctx_st* context = newClientContext();
  for (const bool reads : {true, false}) {
    TlsClient client(context, connectFrom("127.0.0.1", console.port()));
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.send("GET /static.html HTTP/1.1\r\nHost: console\r\n\r\n"));
    const auto sent = std::chrono::steady_clock::now();
    if (reads) {
      EXPECT_EQ(client.readUntilEnd(5s).rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
      EXPECT_TRUE(client.closeNotified()) << "the close alert comes at once";
    }
    EXPECT_TRUE(closedWithin(client.fd(), 3s)) << (reads ? "a peer that read" : "a peer that never reads");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_LT(seconds, 2.5) << (reads ? "a peer that read" : "a peer that never reads");
  }
  SSL_CTX_free(context);
}

// A form post of 100 KB at 15 KB/s takes longer than the request line and headers may: it is
// answered all the same, since its bytes keep coming. A body that stops for longer than the
// headers may take, or that keeps dripping past the bound of the whole request, is cut off
// without a reply.
TEST(LiveConsoleBodyTest, ABodyRunsWhileItKeepsComingWithinTheBoundOfTheRequest) {
  constexpr double SCALE = 0.1;  // the headers within 500 ms, the whole request within 3 s
  timing::setScale(SCALE);
  {
    ConsoleServer console;
    ssl_ctx_st* context = newClientContext();
    struct Case {
      const char* what;
      std::size_t bytes;              // of the body
      std::size_t piece;              // bytes sent at once
      std::chrono::milliseconds gap;  // between pieces, in production time
      std::size_t pauseAfter;         // a pause of 8 production seconds after this many pieces; 0: none
      bool answered;
    };
    const Case cases[] = {
        {"100 KB at 15 KB/s", 100 * 1024, 1500, 100ms, 0, true},
        {"a pause of 8 s", 100 * 1024, 10 * 1024, 100ms, 3, false},
        {"1 KB a second", 100 * 1024, 1024, 1000ms, 0, false},
    };
    for (const Case& c : cases) {
      TlsClient client(context, connectFrom("127.0.0.1", console.port()));
      ASSERT_TRUE(client.handshake()) << c.what;
      const std::string head = "POST /static.html HTTP/1.1\r\nHost: console\r\n"
                               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                               std::to_string(c.bytes) + "\r\n\r\n";
      bool sent = client.send(head);
      const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(c.gap * SCALE);
      std::size_t pieces = 0;
      for (std::size_t at = 0; sent && at < c.bytes; at += c.piece) {
        std::string piece(std::min(c.piece, c.bytes - at), 'a');
        if (at == 0) piece.replace(0, 2, "a=");
        std::this_thread::sleep_for(gap);
        if (c.pauseAfter != 0 && pieces++ == c.pauseAfter) std::this_thread::sleep_for(8s * SCALE);
        sent = client.send(piece) && !closedWithin(client.fd(), 0ms);
      }
      const std::string reply = client.readUntilEnd(5s);
      EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0) == 0, c.answered) << c.what << ": " << reply;
    }
    SSL_CTX_free(context);
  }
  timing::setScale(1.0);
}

}  // namespace
}  // namespace Velun::test
