// The bound of the console's live connections, with the I/O context not running, so that no
// handler of any connection runs: which connection gives way is decided by what the set knows at
// the accept alone.
#include "web/server/http/connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include "web/server/http/reply.h"
#include "web/server/http/request.h"
#include "web/server/http/request_handler.h"

namespace http::server {
namespace {

using tcp = boost::asio::ip::tcp;

class NoPages : public request_handler {
 public:
  void handleRequest(const request&, reply&) override {}
  void probeRemoteAddress(const request&) override {}
};

// A client on loopback and the console's end of its connection, accepted but not started.
struct Accepted {
  std::unique_ptr<tcp::socket> client;
  std::shared_ptr<ssl_connection> connection;
};

class ConnectionSetTest : public ::testing::Test {
 protected:
  ConnectionSetTest() : acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}

  // The client connects and, when asked, sends its first bytes before the console accepts.
  Accepted accept(bool sendsFirst) {
    Accepted made{std::make_unique<tcp::socket>(clients), std::make_shared<ssl_connection>(io, context, set, pages)};
    made.client->connect(acceptor.local_endpoint());
    if (sendsFirst) boost::asio::write(*made.client, boost::asio::buffer("\x16\x03\x01", 3));
    acceptor.accept(made.connection->socket());
    return made;
  }
  // Whether the console closed the client's connection (it reads the end of the stream).
  static bool closed(tcp::socket& client) {
    client.non_blocking(true);
    char byte = 0;
    boost::system::error_code error;
    client.read_some(boost::asio::buffer(&byte, 1), error);
    return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
  }

  boost::asio::io_context io;  // never run: no connection's handler runs
  boost::asio::io_context clients;
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
  NoPages pages;
  connection_manager set{3};
  tcp::acceptor acceptor;
};

TEST_F(ConnectionSetTest, AtTheBoundTheOldestSilentConnectionGivesWay) {
  std::vector<Accepted> accepted;
  accepted.push_back(accept(false));  // silent
  accepted.push_back(accept(true));   // its first bytes were waiting at the accept
  accepted.push_back(accept(false));  // silent
  for (auto& a : accepted) ASSERT_TRUE(set.start(a.connection));
  accepted.push_back(accept(false));
  ASSERT_TRUE(set.start(accepted.back().connection));
  accepted.push_back(accept(false));
  ASSERT_TRUE(set.start(accepted.back().connection));
  EXPECT_EQ(set.size(), 3u);
  // The stops run on the connections' strands.
  io.poll();
  EXPECT_TRUE(closed(*accepted[0].client)) << "the oldest silent one";
  EXPECT_FALSE(closed(*accepted[1].client)) << "a client that sent something is no silent one";
  EXPECT_TRUE(closed(*accepted[2].client)) << "the next oldest silent one";
  EXPECT_FALSE(closed(*accepted[3].client));
  EXPECT_FALSE(closed(*accepted[4].client));
  set.stop_all();
  io.poll();
}

}  // namespace
}  // namespace http::server
