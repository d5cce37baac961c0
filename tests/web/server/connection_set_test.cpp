// The bound of the console's live connections, with the I/O context not running, so that no
// handler of any connection runs: which connection gives way is decided by what the set knows at
// the accept, and by the phases and times the test gives the connections as their handlers would.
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

// A TLS record that holds a whole (empty) client hello.
constexpr char WHOLE_HELLO[] = "\x16\x03\x01\x00\x04\x01\x00\x00\x00";

// A connection whose phase the test sets, as its handlers would have once they had run, and the
// time its peer last took it a step further.
class Staged : public ssl_connection {
 public:
  using ssl_connection::ssl_connection;
  void stage(Phase phase, Clock::time_point progressed = Clock::now()) {
    setPhase(phase);
    progress(phase, progressed);
  }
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

// At the bound, what a place is held for decides which connection gives way for a new one, then
// what its peer has done, never the address that holds it or the order of the accepts: the oldest
// past its reply first; then, of those whose peer has its turn to send (a hello, a request) and
// has been silent for more than a moment, the one silent longest; then, of those waiting for their
// peer's answer to the console's flight, the one waiting longest; then one silent for a moment
// only; one being answered never. A browser's burst of connections from one address therefore
// outlasts attackers that hold a place or two from each of many addresses, and a peer a round trip
// away, whose answer comes late, outlasts newer ones that send nothing.
TEST_F(ConnectionSetTest, AtTheBoundWhatAPlaceIsHeldForAndWhatItsPeerDidDecideWhoGivesWay) {
  using Phase = base_connection::Phase;
  constexpr int JUST_NOW = 120;
  struct Held {
    const char* from;
    Phase phase;
    int progressed;  // when its peer last took it a step further, in seconds of the test
    bool helloAfterAccept = false;  // a whole TLS hello arrives once it is listed, its handlers not run
  };
  struct Case {
    const char* what;
    std::vector<Held> live;  // in the order accepted; the set is full with them
    const char* newcomer;
    std::optional<std::size_t> givesWay;  // none: the newcomer is closed instead
  };
  const Case cases[] = {
      {"past its reply first, the oldest of those, whoever holds it",
       {{"127.0.0.2", Phase::Waiting, 0}, {"127.0.0.3", Phase::Receiving, 1}, {"127.0.0.4", Phase::Closing, 2},
        {"127.0.0.5", Phase::Closing, 3}},
       "127.0.0.6", 2},
      {"then of those whose peer has its turn to send, the one silent longest, not the one accepted first",
       {{"127.0.0.2", Phase::Answering, 0}, {"127.0.0.3", Phase::Receiving, 5}, {"127.0.0.4", Phase::Waiting, 1}},
       "127.0.0.5", 2},
      {"one whose whole hello came after its accept counts as greeted, though its handlers have not run",
       {{"127.0.0.2", Phase::Waiting, 0, true}, {"127.0.0.3", Phase::Waiting, 1}, {"127.0.0.4", Phase::Receiving, 2}},
       "127.0.0.5", 1},
      {"a peer that owes the answer to the console's flight outlasts one that sends nothing, older or not",
       {{"127.0.0.2", Phase::Greeted, 0}, {"127.0.0.3", Phase::Secured, 1}, {"127.0.0.4", Phase::Waiting, 9}},
       "127.0.0.5", 2},
      {"one silent for a moment only, its hello maybe on its way, goes after those owing their answer",
       {{"127.0.0.2", Phase::Secured, 0}, {"127.0.0.3", Phase::Waiting, JUST_NOW}, {"127.0.0.4", Phase::Greeted, 1}},
       "127.0.0.5", 0},
      {"of those owing their answer, the one waiting longest",
       {{"127.0.0.2", Phase::Secured, 5}, {"127.0.0.3", Phase::Greeted, 2}, {"127.0.0.4", Phase::Answering, 0}},
       "127.0.0.5", 1},
      {"a browser's burst from one address outlasts older connections of many addresses",
       {{"127.0.0.2", Phase::Receiving, 0}, {"127.0.0.3", Phase::Waiting, 1}, {"127.0.0.1", Phase::Receiving, 2},
        {"127.0.0.1", Phase::Receiving, 3}, {"127.0.0.1", Phase::Waiting, 4}},
       "127.0.0.4", 0},
      {"the newcomer's own address holds no privilege either",
       {{"127.0.0.2", Phase::Waiting, 0}, {"127.0.0.3", Phase::Waiting, 1}}, "127.0.0.3", 0},
      {"one being answered never gives way: the newcomer is closed",
       {{"127.0.0.2", Phase::Answering, 0}, {"127.0.0.3", Phase::Answering, 1}}, "127.0.0.4", std::nullopt},
  };
  // The test's seconds began a minute ago; JUST_NOW is later than any shed of the test.
  const auto began = base_connection::Clock::now() - std::chrono::minutes(1);
  for (const Case& c : cases) {
    io.restart();  // the previous case ran it out of work
    connection_manager bounded(c.live.size());
    std::vector<Accepted> accepted;
    for (const Held& held : c.live) {
      accepted.push_back(accept(false, held.from, bounded));
      ASSERT_TRUE(bounded.start(accepted.back().connection)) << c.what;
      accepted.back().connection->stage(held.phase, began + std::chrono::seconds(held.progressed));
      if (held.helloAfterAccept) boost::asio::write(*accepted.back().client, boost::asio::buffer(WHOLE_HELLO, 9));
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

// An address that has taken far more than its share of the accepts and holds many places gives
// way first, its newest and least advanced connection first, before the connections of other
// addresses that the peers' own steps would have shed: an attacker with a few addresses who opens
// connections as fast as the console accepts them cannot set how long anyone else's place lasts.
TEST_F(ConnectionSetTest, AnAddressTakingFarMoreThanItsShareOfTheAcceptsGivesWayFirst) {
  using Phase = base_connection::Phase;
  Velun::test::LogCapture log;
  constexpr std::size_t LIMIT = 32;
  connection_manager bounded(LIMIT, LIMIT);
  const char* const ATTACKER = "127.0.0.2";
  // The attacker's connections come and go: more than two bounds' worth of accepts.
  for (std::size_t i = 0; i < 2 * LIMIT + 8; ++i) {
    Accepted gone = accept(false, ATTACKER, bounded);
    ASSERT_TRUE(bounded.start(gone.connection));
    bounded.stop(gone.connection);
  }
  io.poll();
  const auto longAgo = base_connection::Clock::now() - std::chrono::minutes(1);
  std::vector<Accepted> accepted;
  // A browser's two connections, silent longest of all.
  for (int i = 0; i < 2; ++i) {
    accepted.push_back(accept(false, "127.0.0.1", bounded));
    ASSERT_TRUE(bounded.start(accepted.back().connection));
    accepted.back().connection->stage(Phase::Waiting, longAgo);
  }
  // The attacker fills the rest; a few in the middle have got no further than their accept.
  const auto behind = [](std::size_t i) { return i >= 10 && i < 13; };
  for (std::size_t i = 2; i < LIMIT; ++i) {
    accepted.push_back(accept(false, ATTACKER, bounded));
    ASSERT_TRUE(bounded.start(accepted.back().connection));
    accepted.back().connection->stage(behind(i) ? Phase::Waiting : Phase::Greeted);
  }
  // Its own least advanced connections give way, the newest first, one for each newcomer; not the
  // browser's, nor its newer ones that got further.
  for (const std::size_t gone : {12, 11, 10}) {
    accepted.push_back(accept(false, gone == 10 ? ATTACKER : "127.0.0.3", bounded));
    EXPECT_TRUE(bounded.start(accepted.back().connection));
    io.restart();  // each poll runs it out of work
    io.poll();
    EXPECT_TRUE(closed(*accepted[gone].client)) << gone;
  }
  for (std::size_t i = 0; i < LIMIT; ++i) {
    EXPECT_EQ(closed(*accepted[i].client), behind(i)) << "connection " << i;
  }
  const auto warnings = log.matching("The console turned connections away");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "The console turned connections away: 1 shed at the bound, from 1 address; top addresses: 127.0.0.2 (1)");
  bounded.stop_all();
  io.restart();
  io.poll();
}

// A connection past its reply that gives way for a new one was not cut off: the WARNING counts
// and names only the connections shed before their reply.
TEST_F(ConnectionSetTest, OnlyConnectionsCutOffBeforeTheirReplyAreToldAsShed) {
  using Phase = base_connection::Phase;
  Velun::test::LogCapture log;
  connection_manager bounded(2);
  std::vector<Accepted> accepted;
  // The silent one has stalled for long: it is the one to shed by its peer's steps alone.
  const auto longAgo = base_connection::Clock::now() - std::chrono::minutes(1);
  const auto connect = [&](const char* from, Phase phase, base_connection::Clock::time_point progressed) {
    accepted.push_back(accept(false, from, bounded));
    EXPECT_TRUE(bounded.start(accepted.back().connection)) << from;
    accepted.back().connection->stage(phase, progressed);
  };
  const auto now = base_connection::Clock::now();
  connect("127.0.0.1", Phase::Closing, now);
  connect("127.0.0.1", Phase::Closing, now);
  connect("127.0.0.5", Phase::Waiting, longAgo);
  connect("127.0.0.6", Phase::Greeted, now);
  EXPECT_TRUE(log.matching("The console turned connections away").empty()) << "two served connections closed";
  connect("127.0.0.7", Phase::Waiting, now);
  io.poll();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(closed(*accepted[i].client)) << i;
  const auto warnings = log.matching("The console turned connections away");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "The console turned connections away: 1 shed at the bound, from 1 address; top addresses: 127.0.0.5 (1)");
  bounded.stop_all();
  io.poll();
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
