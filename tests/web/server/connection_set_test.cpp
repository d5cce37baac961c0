// The bound of the console's live connections, with the I/O context not running, so that no
// handler of any connection runs: which connection gives way is decided by what the set knows at
// the accept alone.
#include "web/server/http/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include "../../support/log_capture.h"
#include "base/timing.h"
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

  // The client connects from the address and, when asked, sends its first bytes before the
  // console accepts.
  Accepted accept(bool sendsFirst, const char* from = "127.0.0.1") { return accept(sendsFirst, from, set); }
  Accepted accept(bool sendsFirst, const char* from, connection_manager& into) {
    Accepted made{std::make_unique<tcp::socket>(clients), std::make_shared<ssl_connection>(io, context, into, pages)};
    made.client->open(tcp::v4());
    made.client->bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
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

// At the bound a connection of the address holding the most places gives way (the newcomer's
// address counted with it), of its connections the least advanced (silent before one that has
// sent something, then the oldest): attackers with many places make room among themselves, and an
// address with a place or two keeps it, however old and silent.
TEST_F(ConnectionSetTest, AtTheBoundTheAddressHoldingTheMostPlacesGivesWay) {
  connection_manager bounded(6);
  struct Arrival {
    const char* from;
    bool sendsFirst;
    bool givesWay;
  };
  const Arrival arrivals[] = {
      {"127.0.0.1", false, false},  // a browser's early connection, the oldest of all
      {"127.0.0.2", true, false},
      {"127.0.0.2", false, true},   // for .4: .2 holds 3 places, and this is its oldest silent one
      {"127.0.0.3", false, true},   // for .3's next: .3 then holds 3 with it, .2 two
      {"127.0.0.2", false, true},   // for .5: .2 and .3 hold two each, this one is the older silent one
      {"127.0.0.3", true, false},
      {"127.0.0.4", false, false},  // the set is full from here on
      {"127.0.0.3", false, true},   // for .6: .3 holds two, the others one
      {"127.0.0.5", false, false},
      {"127.0.0.6", false, false},
  };
  std::vector<Accepted> accepted;
  for (const Arrival& arrival : arrivals) {
    accepted.push_back(accept(arrival.sendsFirst, arrival.from, bounded));
    EXPECT_TRUE(bounded.start(accepted.back().connection)) << arrival.from << " #" << accepted.size();
  }
  EXPECT_EQ(bounded.size(), 6u);
  io.poll();
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    EXPECT_EQ(closed(*accepted[i].client), arrivals[i].givesWay) << arrivals[i].from << " #" << i;
  }
  bounded.stop_all();
  io.poll();
}

// One address holds at most its share of the places: its connection over the share is closed at
// once, whatever room the set has, while other addresses still get theirs; a place it gives up is
// its own again.
TEST_F(ConnectionSetTest, EachAddressHoldsAtMostItsShare) {
  connection_manager shared(8, 2);
  struct Case {
    const char* from;
    bool admitted;
  };
  const Case cases[] = {{"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.2", false}, {"127.0.0.3", true},
                        {"127.0.0.3", true}, {"127.0.0.3", false}, {"127.0.0.4", true}};
  std::vector<Accepted> accepted;
  for (const Case& c : cases) {
    accepted.push_back(accept(false, c.from, shared));
    EXPECT_EQ(shared.start(accepted.back().connection), c.admitted) << c.from << " #" << accepted.size();
  }
  EXPECT_EQ(shared.size(), 5u);
  io.poll();
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    EXPECT_EQ(closed(*accepted[i].client), !cases[i].admitted) << cases[i].from << " #" << i + 1;
  }
  shared.stop(accepted[0].connection);
  accepted.push_back(accept(false, "127.0.0.2", shared));
  EXPECT_TRUE(shared.start(accepted.back().connection)) << "the place given up is the address's own again";
  shared.stop_all();
  io.poll();
}

// Connections turned away are told in a WARNING: the first at once, then at most one a minute
// with the counts since the previous one and the addresses turned away most (for a connection
// that gave way, the address that held it).
TEST_F(ConnectionSetTest, TurnedAwayConnectionsAreLoggedAtMostOnceAMinute) {
  Velun::timing::TimePoint now{std::chrono::seconds(1700000000)};
  Velun::timing::setNowSource([&now] { return now; });
  Velun::test::LogCapture log;
  connection_manager shared(2, 1, "Web");
  std::vector<Accepted> accepted;
  const auto connect = [&](const char* from) {
    accepted.push_back(accept(false, from, shared));
    return shared.start(accepted.back().connection);
  };
  const auto warnings = [&log] { return log.matching("The console turned connections away"); };
  ASSERT_TRUE(connect("127.0.0.2"));
  EXPECT_FALSE(connect("127.0.0.2"));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0].severity, Velun::Severity::warning);
  EXPECT_EQ(warnings()[0].channel, "Web");
  EXPECT_EQ(warnings()[0].message,
            "The console turned connections away: 1 over an address's share, from 1 address; top addresses: 127.0.0.2 (1)");

  now += std::chrono::seconds(30);
  EXPECT_FALSE(connect("127.0.0.2"));
  ASSERT_TRUE(connect("127.0.0.3"));
  ASSERT_TRUE(connect("127.0.0.4")) << "the oldest silent connection, 127.0.0.2's, gives way";
  EXPECT_FALSE(connect("127.0.0.3"));
  EXPECT_EQ(warnings().size(), 1u) << "at most one a minute";
  now += std::chrono::seconds(30);
  EXPECT_FALSE(connect("127.0.0.4"));
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_EQ(warnings()[1].message,
            "The console turned connections away: 3 over an address's share, 1 shed at the bound in the last 60 s, "
            "from 3 addresses; top addresses: 127.0.0.2 (2), 127.0.0.3 (1), 127.0.0.4 (1)");
  shared.stop_all();
  io.poll();
  Velun::timing::setNowSource({});
}

}  // namespace
}  // namespace http::server
