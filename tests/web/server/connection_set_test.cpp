// The bound of the console's live connections, with the I/O context not running, so that no
// handler of any connection runs: which connection gives way is decided by what the set knows at
// the accept alone.
#include "web/server/http/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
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

// Serves no page, and no client of the one address it refuses.
class NoPages : public request_handler {
 public:
  void handleRequest(const request&, reply&) override {}
  void probeRemoteAddress(const request&) override {}
  bool admits(const std::string& address) const override { return address != REFUSED; }

  static constexpr const char* REFUSED = "127.0.0.9";
};

// A connection whose phase the test sets, as its handlers would have once they had run.
class Staged : public ssl_connection {
 public:
  using ssl_connection::ssl_connection;
  void stage(Phase phase) { setPhase(phase); }
};

// A client on loopback and the console's end of its connection, accepted but not started.
struct Accepted {
  std::unique_ptr<tcp::socket> client;
  std::shared_ptr<Staged> connection;
};

class ConnectionSetTest : public ::testing::Test {
 protected:
  ConnectionSetTest() : acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}

  // The client connects from the address and, when asked, sends its first bytes before the
  // console accepts.
  Accepted accept(bool sendsFirst, const char* from = "127.0.0.1") { return accept(sendsFirst, from, set); }
  Accepted accept(bool sendsFirst, const char* from, connection_manager& into) {
    Accepted made{std::make_unique<tcp::socket>(clients), std::make_shared<Staged>(io, context, into, pages)};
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

// At the bound, what a place is held for decides which connection gives way for a new one, never
// the address that holds it: the oldest past its reply first, then the one that has waited longest
// for the rest of its handshake or request (silent or not); one being answered never. A browser's
// burst of connections from one address therefore outlasts attackers that hold a place or two
// from each of many addresses.
TEST_F(ConnectionSetTest, AtTheBoundWhatAPlaceIsHeldForDecidesWhoGivesWay) {
  using Phase = base_connection::Phase;
  struct Held {
    const char* from;
    Phase phase;
  };
  struct Case {
    const char* what;
    std::vector<Held> live;  // in the order accepted; the set is full with them
    const char* newcomer;
    std::optional<std::size_t> givesWay;  // none: the newcomer is closed instead
  };
  const Case cases[] = {
      {"past its reply first, the oldest of those, whoever holds it",
       {{"127.0.0.2", Phase::Waiting}, {"127.0.0.3", Phase::Receiving}, {"127.0.0.4", Phase::Closing},
        {"127.0.0.5", Phase::Closing}},
       "127.0.0.6", 2},
      {"then the one waiting longest, one that sent something or not",
       {{"127.0.0.2", Phase::Answering}, {"127.0.0.3", Phase::Receiving}, {"127.0.0.4", Phase::Waiting}}, "127.0.0.5", 1},
      {"a browser's burst from one address outlasts older connections of many addresses",
       {{"127.0.0.2", Phase::Receiving}, {"127.0.0.3", Phase::Waiting}, {"127.0.0.1", Phase::Receiving},
        {"127.0.0.1", Phase::Receiving}, {"127.0.0.1", Phase::Waiting}},
       "127.0.0.4", 0},
      {"the newcomer's own address holds no privilege either",
       {{"127.0.0.2", Phase::Waiting}, {"127.0.0.3", Phase::Waiting}}, "127.0.0.3", 0},
      {"one being answered never gives way: the newcomer is closed",
       {{"127.0.0.2", Phase::Answering}, {"127.0.0.3", Phase::Answering}}, "127.0.0.4", std::nullopt},
  };
  for (const Case& c : cases) {
    io.restart();  // the previous case ran it out of work
    connection_manager bounded(c.live.size());
    std::vector<Accepted> accepted;
    for (const Held& held : c.live) {
      accepted.push_back(accept(false, held.from, bounded));
      ASSERT_TRUE(bounded.start(accepted.back().connection)) << c.what;
      accepted.back().connection->stage(held.phase);
    }
    accepted.push_back(accept(false, c.newcomer, bounded));
    EXPECT_EQ(bounded.start(accepted.back().connection), c.givesWay.has_value()) << c.what;
    EXPECT_EQ(bounded.size(), c.live.size()) << c.what;
    // The stops run on the connections' strands.
    io.poll();
    for (std::size_t i = 0; i < c.live.size(); ++i) {
      EXPECT_EQ(closed(*accepted[i].client), c.givesWay == i) << c.what << ": connection " << i;
    }
    EXPECT_EQ(closed(*accepted.back().client), !c.givesWay) << c.what << ": the newcomer";
    bounded.stop_all();
    io.poll();
  }
}

// A client of an address the request handler does not serve is closed at the accept: it holds no
// place, however many it opens, and the others' places stay theirs.
TEST_F(ConnectionSetTest, AnAddressNotServedIsClosedAtTheAcceptHoldingNoPlace) {
  Velun::test::LogCapture log;
  connection_manager bounded(2);
  std::vector<Accepted> accepted;
  accepted.push_back(accept(false, "127.0.0.1", bounded));
  ASSERT_TRUE(bounded.start(accepted.back().connection));
  for (int i = 0; i < 10; ++i) {
    accepted.push_back(accept(true, NoPages::REFUSED, bounded));
    EXPECT_FALSE(bounded.start(accepted.back().connection)) << i;
  }
  EXPECT_EQ(bounded.size(), 1u);
  accepted.push_back(accept(false, "127.0.0.2", bounded));
  EXPECT_TRUE(bounded.start(accepted.back().connection));
  io.poll();
  EXPECT_FALSE(closed(*accepted.front().client));
  for (std::size_t i = 1; i <= 10; ++i) EXPECT_TRUE(closed(*accepted[i].client)) << i;
  EXPECT_FALSE(closed(*accepted.back().client));
  const auto warnings = log.matching("The console turned connections away");
  ASSERT_EQ(warnings.size(), 1u) << "the first at once, the rest counted for the next";
  EXPECT_EQ(warnings[0].message, "The console turned connections away: 1 from addresses not allowed, from 1 address; "
                                 "top addresses: 127.0.0.9 (1)");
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
  ASSERT_TRUE(connect("127.0.0.4")) << "the oldest connection, 127.0.0.2's, gives way";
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
