// The server's plain (non-TLS) connections, against curl and raw sockets on 127.0.0.1: the same
// deadlines as the console's TLS ones. A client that sends no whole request loses its connection
// within seconds; a page that takes longer than a reply may take to go out is still written whole,
// since the reply's deadline starts once it is made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../../support/child_process.h"
#include "base/timing.h"
#include "console_sockets.h"
#include "web/server/http/connection_timing.h"
#include "web/server/http/request_handler.h"
#include "web/server/http/server.h"

namespace Velun::test {
namespace {

// Every request gets a page of `size` bytes; "/slow" makes it for `slowFor` first.
class SlowPages : public http::server::request_handler {
 public:
  void handleRequest(const http::server::request& req, http::server::reply& rep) override {
    if (req.path == "/slow") std::this_thread::sleep_for(slowFor);
    rep.setContentType("text/plain");
    rep.content.assign(size, 'x');
  }
  void probeRemoteAddress(const http::server::request&) override {}

  std::size_t size = 8;
  std::chrono::milliseconds slowFor{0};
};

// The server in plain mode on a port chosen at run time, its pool running until the object goes.
class PlainServer {
 public:
  explicit PlainServer(SlowPages& pages) : server_("127.0.0.1", "0", pages, nullptr, false, "Web") {
    runner_ = std::thread([this] { server_.run(); });
  }
  ~PlainServer() {
    server_.stop();
    runner_.join();
  }
  PlainServer(const PlainServer&) = delete;
  PlainServer& operator=(const PlainServer&) = delete;
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  std::uint16_t port() const { return server_.port(); }

 private:
  http::server::server server_;
  std::thread runner_;
};

// Scales the production durations for one test and back.
class PlainServerTest : public ::testing::Test {
 protected:
  void TearDown() override { timing::setScale(1.0); }
  SlowPages pages;
};

TEST_F(PlainServerTest, ConnectionsWithoutAWholeRequestCloseWithinSeconds) {
  timing::setScale(0.2);  // a production second is 200 ms
  PlainServer server(pages);
  const auto start = std::chrono::steady_clock::now();
  const int silent = connectSilently(server.port());
  const int partial = connectSilently(server.port());
  ASSERT_EQ(::send(partial, "GET /page HT", 12, MSG_NOSIGNAL), 12);
  EXPECT_EQ(readUntilClosed(silent, std::chrono::seconds(20)), std::string()) << "a client that sends nothing";
  EXPECT_EQ(readUntilClosed(partial, std::chrono::seconds(20)), std::string()) << "a client that stops sending";
  const double production = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 0.2;
  EXPECT_LT(production, 15.0) << "closed after " << production << " production seconds";
  ::close(silent);
  ::close(partial);
}

// The page outlasts every deadline that could have been armed before it was made, and its reply is
// far more than the socket takes in one write: only a deadline armed once the reply exists lets
// all of it go out.
TEST_F(PlainServerTest, ASlowLargePageIsWrittenWhole) {
  timing::setScale(0.1);  // a request must arrive within 500 ms, a reply go out within 3 s
  pages.size = 32 << 20;
  pages.slowFor = std::chrono::duration_cast<std::chrono::milliseconds>(timing::scaled(http::server::WRITE_TIMEOUT)) +
                  std::chrono::milliseconds(300);
  PlainServer server(pages);
  const ProcessResult page = runProcess({"/usr/bin/curl", "-sS", "--max-time", "30", "-o", "/dev/null", "-w",
                                         "%{http_code} %{size_download}", server.url("/slow")},
                                        std::chrono::seconds(40));
  EXPECT_EQ(page.out, "200 " + std::to_string(pages.size)) << page.err;
}

}  // namespace
}  // namespace Velun::test
