// The bound of the console's live connections, with the I/O context not running, so that no
// handler of any connection runs: which connection gives way is decided by what the set knows at
// the accept, and by the phases and times the test gives the connections as their handlers would.
#include "web/server/http/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include "../../support/log_capture.h"
#include "base/timing.h"
#include "web/server/http/client_hello.h"
#include "web/server/http/connection_timing.h"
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

// The hello message a TLS client sends (without its record's header), as the TLS library makes it.
std::string helloMessage() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);  // wants the server's answer: the hello is written
  char* data = nullptr;
  const long written = BIO_get_mem_data(out, &data);
  std::string record(data, static_cast<std::size_t>(written));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return record.substr(5);
}

// The message in handshake records of the sizes given (the last takes the rest); `sent` bytes of
// them, all when none is given.
std::string inRecords(const std::string& message, const std::vector<std::size_t>& sizes,
                      std::size_t sent = std::string::npos) {
  std::string records;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= sizes.size() && at < message.size(); ++i) {
    const std::size_t size = i < sizes.size() ? sizes[i] : message.size() - at;
    records += std::string{'\x16', '\x03', '\x01', static_cast<char>(size >> 8), static_cast<char>(size & 0xff)};
    records += message.substr(at, size);
    at += size;
  }
  return records.substr(0, sent);
}

// A connection whose phase the test sets, as its handlers would have once they had run, the time
// its peer last took it a step further, and for one receiving its request, when its first byte
// came and how many have come.
class Staged : public ssl_connection {
 public:
  using ssl_connection::ssl_connection;
  void stage(Phase phase, Clock::time_point progressed = Clock::now()) {
    setPhase(phase);
    progress(phase, progressed);
    if (phase == Phase::Receiving) countRequestBytes(0, progressed);
    if (phase == Phase::Greeted) noteFlightSent();
  }
  // Greeted, its hello not answered yet by the console.
  void stageUnanswered(Clock::time_point progressed = Clock::now()) {
    setPhase(Phase::Greeted);
    progress(Phase::Greeted, progressed);
  }
  void stageRequest(Clock::time_point began, std::size_t bytes, Clock::time_point last) {
    setPhase(Phase::Receiving);
    progress(Phase::Receiving, last);
    countRequestBytes(bytes, began);
  }
};

// A client on loopback and the console's end of its connection, accepted but not started.
struct Accepted {
  std::unique_ptr<tcp::socket> client;
  std::shared_ptr<Staged> connection;
};

class ConnectionSetTest : public ::testing::Test {
 protected:
  // The log's clock is the test's: the WARNINGs of turned-away connections are told once their
  // spell has passed on it.
  ConnectionSetTest() : acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    Velun::timing::setNowSource([this] { return now; });
  }
  ~ConnectionSetTest() override { Velun::timing::setNowSource({}); }

  // The spell of the connections turned away so far has passed: its WARNING is told.
  void spellPassed(connection_manager& bounded) {
    now += limit_report::SPELL_PASSED;
    EXPECT_FALSE(bounded.tell_turned_away());
  }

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
  // A connection of the address that the set admitted, that got as far as the phase and ended by
  // itself (its peer closed it, or its deadline passed): what it did counts for its address. Its
  // client is kept until the test ends.
  void endAt(connection_manager& into, const char* from, base_connection::Phase phase) {
    ended_.push_back(accept(false, from, into));
    ASSERT_TRUE(into.start(ended_.back().connection));
    ended_.back().connection->stage(phase);
    into.stop(ended_.back().connection);
  }
  // Connections of the addresses, one after another in an empty set of `places` places, each of
  // which got as far as its phase and then gave way for a newcomer at the bound while every other
  // place was being answered: what each did counts for its address. Then two epochs of accepts of
  // one address that sends nothing pass, so that these accepts are no longer among the recent ones.
  void shedAt(connection_manager& into, std::size_t places,
              const std::vector<std::pair<const char*, base_connection::Phase>>& ends) {
    using Phase = base_connection::Phase;
    const auto admitted = [&](const std::string& from, Phase phase) {
      ended_.push_back(accept(false, from.c_str(), into));
      EXPECT_TRUE(into.start(ended_.back().connection)) << from;
      ended_.back().connection->stage(phase);
      return ended_.back().connection;
    };
    std::vector<std::shared_ptr<Staged>> answered;
    for (std::size_t i = 1; i < places; ++i) answered.push_back(admitted("127.0.8." + std::to_string(i), Phase::Answering));
    for (std::size_t i = 0; i < ends.size(); ++i) {
      admitted(ends[i].first, ends[i].second);
      into.stop(admitted("127.0.9." + std::to_string(i + 1), Phase::Answering));
    }
    for (const auto& connection : answered) into.stop(connection);
    for (std::size_t i = 0; i < 4 * places; ++i) into.stop(admitted("127.0.7.1", Phase::Waiting));
  }
  // After the newcomer of step `step` (from 0): of the first `count` connections, exactly those
  // that `order` names up to that step are closed.
  static void expectGoneInOrder(const std::vector<Accepted>& accepted, std::size_t count, const std::size_t* order,
                                std::size_t step) {
    for (std::size_t i = 0; i < count; ++i) {
      const bool gone = std::find(order, order + step + 1, i) != order + step + 1;
      EXPECT_EQ(closed(*accepted[i].client), gone) << "after " << step + 1 << " newcomers: connection " << i;
    }
  }
  // Whether the console closed the client's connection (it reads the end of the stream).
  static bool closed(tcp::socket& client) {
    client.non_blocking(true);
    char byte = 0;
    boost::system::error_code error;
    client.read_some(boost::asio::buffer(&byte, 1), error);
    return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
  }

  Velun::timing::TimePoint now{std::chrono::seconds(1700000000)};
  boost::asio::io_context io;  // never run: no connection's handler runs
  boost::asio::io_context clients;
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
  NoPages pages;
  connection_manager set{3};
  tcp::acceptor acceptor;
  std::vector<Accepted> ended_;  // connections endAt ended
  std::vector<Accepted> answering_;  // connections a test keeps being answered
};

// When a peer whose turn it is to send stalls: one that has not sent its whole hello a moment after
// its accept, and one whose request, past a moment's grace, has come slower than a client sends at
// any link's speed since its first byte, however recent its last byte. A peer that waits for the
// console's flight or its request never does. Judged at exact times.
TEST_F(ConnectionSetTest, APeerStallsByThePaceOfWhatItOwes) {
  using Phase = base_connection::Phase;
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    Phase phase;
    std::size_t bytes;  // of its request, for one receiving it
    milliseconds after;  // since its accept, or its request's first byte
    bool stalled;
  };
  const Case cases[] = {
      {"its hello not come a moment after its accept", Phase::Waiting, 0, milliseconds(19), false},
      {"its hello not come past that moment", Phase::Waiting, 0, milliseconds(21), true},
      {"a request's first line alone, within the grace", Phase::Receiving, 41, milliseconds(19), false},
      {"a body dripped a byte every 10 ms", Phase::Receiving, 130 + 100, milliseconds(1000), true},
      {"headers dripped a line every 10 ms", Phase::Receiving, 41 + 1100, milliseconds(1000), true},
      {"a body coming at a slow link's speed", Phase::Receiving, 8000, milliseconds(1000), false},
      {"a first window of a body from 200 ms away, waiting for the next", Phase::Receiving, 14600,
       milliseconds(200), false},
      {"a peer owing its answer to the console's flight, however long", Phase::Greeted, 0, milliseconds(60000), false},
      {"a peer whose request is yet to come, however long", Phase::Secured, 0, milliseconds(60000), false},
  };
  const auto then = base_connection::Clock::now();
  for (const Case& c : cases) {
    Staged connection(io, context, set, pages);
    if (c.phase == Phase::Receiving) {
      connection.stageRequest(then, c.bytes, then);
    } else {
      connection.stage(c.phase, then);
    }
    EXPECT_EQ(connection.stalled(then + c.after), c.stalled) << c.what;
  }
}

// How much of a client's hello the bytes at the start of a connection hold: the hello message by
// its own length, across the records it spans, not a record that is whole.
TEST_F(ConnectionSetTest, AHelloIsWholeWhenItsMessageIsWholeAcrossRecords) {
  const std::string hello = helloMessage();
  ASSERT_GT(hello.size(), 200u);
  struct Case {
    const char* what;
    std::string bytes;
    hello_state told;
  };
  const Case cases[] = {
      {"the hello in one record", inRecords(hello, {}), hello_state::Whole},
      {"a whole record of 55 bytes of it", inRecords(hello, {55}, 5 + 55), hello_state::Partial},
      {"the hello in three records", inRecords(hello, {55, 100}), hello_state::Whole},
      {"all but its last byte", inRecords(hello, {55, 100}).substr(0, inRecords(hello, {55, 100}).size() - 1),
       hello_state::Partial},
      {"a record's header alone", inRecords(hello, {}, 3), hello_state::Partial},
      {"a plain request", "GET / HTTP/1.1\r\n", hello_state::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clientHelloIn(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.told) << c.what;
  }
}

// At the bound, among addresses holding no more places than a browser, what a place is held for
// decides which connection gives way for a new one, then what its peer has done: the oldest past
// its reply first; then, of those whose peer has its turn to send (a hello, a request) and stalls,
// the one that has owed it longest; then, of those that keep up (waiting for their peer's answer
// to the console's flight or for their request, accepted a moment ago, or with a request coming at
// a link's speed), the one held longest, whatever its peer sent last; one being answered never. A
// browser's burst of connections from one address therefore outlasts attackers that hold a place or
// two from each of many addresses, and a peer a round trip away, whose answer comes late, outlasts
// newer ones that send nothing or drip their requests.
TEST_F(ConnectionSetTest, AtTheBoundWhatAPlaceIsHeldForAndWhatItsPeerDidDecideWhoGivesWay) {
  using Phase = base_connection::Phase;
  constexpr int JUST_NOW = 120;
  const std::string hello = helloMessage();
  struct Request {
    int began;  // its first byte, in seconds of the test
    std::size_t bytes;
  };
  struct Held {
    const char* from;
    Phase phase;
    int progressed;  // when its peer last took it a step further, in seconds of the test
    std::string afterAccept = {};  // arrives once it is listed, its handlers not run
    std::optional<Request> request = std::nullopt;  // of one receiving its request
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
       {{"127.0.0.2", Phase::Waiting, 0, inRecords(hello, {})}, {"127.0.0.3", Phase::Waiting, 1},
        {"127.0.0.4", Phase::Receiving, 2}},
       "127.0.0.5", 1},
      {"so does one whose hello came in records of its own",
       {{"127.0.0.2", Phase::Waiting, 0, inRecords(hello, {55, 100})}, {"127.0.0.3", Phase::Waiting, 1},
        {"127.0.0.4", Phase::Receiving, 2}},
       "127.0.0.5", 1},
      {"a whole record of part of a hello is no hello: its peer still owes it",
       {{"127.0.0.2", Phase::Waiting, 0, inRecords(hello, {55}, 5 + 55)}, {"127.0.0.3", Phase::Greeted, 1}},
       "127.0.0.4", 0},
      {"a request dripped, its last byte just now, goes before a peer owing its answer",
       {{"127.0.0.2", Phase::Greeted, 0}, {"127.0.0.3", Phase::Receiving, JUST_NOW, {}, Request{1, 200}}},
       "127.0.0.4", 1},
      {"a request coming at a link's speed buys no place: held longer, it goes before a peer owing its answer",
       {{"127.0.0.3", Phase::Receiving, 3, {}, Request{0, 1000000}}, {"127.0.0.2", Phase::Greeted, 1}},
       "127.0.0.4", 0},
      {"a peer that owes the answer to the console's flight outlasts one that sends nothing, older or not",
       {{"127.0.0.2", Phase::Greeted, 0}, {"127.0.0.3", Phase::Secured, 1}, {"127.0.0.4", Phase::Waiting, 9}},
       "127.0.0.5", 2},
      {"one silent for a moment only, its hello maybe on its way, goes after those owing their answer",
       {{"127.0.0.2", Phase::Secured, 0}, {"127.0.0.3", Phase::Waiting, JUST_NOW}, {"127.0.0.4", Phase::Greeted, 1}},
       "127.0.0.5", 0},
      {"of those owing their answer, the one held longest, whatever its peer did last",
       {{"127.0.0.2", Phase::Secured, 5}, {"127.0.0.3", Phase::Greeted, 2}, {"127.0.0.4", Phase::Answering, 0}},
       "127.0.0.5", 0},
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
      Staged& connection = *accepted.back().connection;
      const auto progressed = began + std::chrono::seconds(held.progressed);
      if (held.request) {
        connection.stageRequest(began + std::chrono::seconds(held.request->began), held.request->bytes, progressed);
      } else {
        connection.stage(held.phase, progressed);
      }
      if (!held.afterAccept.empty()) boost::asio::write(*accepted.back().client, boost::asio::buffer(held.afterAccept));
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
  spellPassed(bounded);
  const auto warnings = log.matching("The console turned connections away");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "The console turned connections away: 3 shed at the bound, from 1 address; top addresses: 127.0.0.2 (3)");
  bounded.stop_all();
  io.restart();
  io.poll();
}

// Of the connections that keep up, those of an address whose connections again and again gave way
// at the bound without a request answered after the console had answered their hello (their peers
// left its flight unanswered, or finished the handshake and sent nothing) give way first, then
// those of addresses the console has not served, the one held longest first, then those of served
// ones: hellos replayed, or handshakes finished and left silent, as fast as the console accepts
// would otherwise make every place last less than a far peer's round trip. One such end proves
// nothing (a user's connection shed while it waited); a hello the console had not answered when its
// connection ended, and a connection that ended by itself (a browser's opened ahead and closed
// unused, or left to its deadline), count neither way.
TEST_F(ConnectionSetTest, AnAddressWhoseConnectionsAgainAndAgainEndWithoutARequestGivesWayFirst) {
  using Phase = base_connection::Phase;
  // Room enough that no address takes far more than its share of the accepts: four places of the
  // sixteen are being answered.
  connection_manager bounded(16);
  // How each address's earlier connections ended.
  endAt(bounded, "127.0.0.1", Phase::Closing);
  endAt(bounded, "127.0.0.1", Phase::Answering);
  // A browser's connections opened ahead and closed unused, or left to their deadline: they took
  // no one's place.
  endAt(bounded, "127.0.0.6", Phase::Secured);
  endAt(bounded, "127.0.0.6", Phase::Secured);
  endAt(bounded, "127.0.0.6", Phase::Greeted);
  shedAt(bounded, 16,
         {{"127.0.0.1", Phase::Greeted},  // a user's, shed once before its answer came
          {"127.0.0.4", Phase::Greeted},  // a first-time user's, shed once before its answer came
          {"127.0.0.2", Phase::Greeted},
          {"127.0.0.2", Phase::Greeted},
          {"127.0.0.5", Phase::Secured},  // handshakes finished, then silence
          {"127.0.0.5", Phase::Secured}});
  // Never answered by the console: 127.0.0.3 has no record.
  for (int i = 0; i < 2; ++i) {
    ended_.push_back(accept(false, "127.0.0.3", bounded));
    ASSERT_TRUE(bounded.start(ended_.back().connection));
    ended_.back().connection->stageUnanswered();
    bounded.stop(ended_.back().connection);
  }
  io.poll();
  const auto began = base_connection::Clock::now() - std::chrono::minutes(1);
  std::vector<Accepted> accepted;
  for (const char* from : {"127.0.0.1", "127.0.0.4", "127.0.0.3", "127.0.0.2", "127.0.0.6", "127.0.0.5", "127.0.0.7",
                           "127.0.0.8", "127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"}) {
    accepted.push_back(accept(false, from, bounded));
    ASSERT_TRUE(bounded.start(accepted.back().connection));
    accepted.back().connection->stage(Phase::Greeted, began + std::chrono::seconds(accepted.size()));
  }
  for (const char* from : {"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24"}) {
    answering_.push_back(accept(false, from, bounded));
    ASSERT_TRUE(bounded.start(answering_.back().connection));
    answering_.back().connection->stage(Phase::Answering);
  }
  // 127.0.0.2's and 127.0.0.5's first, then the first-time ones, 127.0.0.4's held longest.
  const std::size_t order[] = {3, 5, 1, 2};
  const char* const newcomers[] = {"127.0.0.10", "127.0.0.15", "127.0.0.16", "127.0.0.17"};
  for (std::size_t step = 0; step < std::size(order); ++step) {
    accepted.push_back(accept(false, newcomers[step], bounded));
    EXPECT_TRUE(bounded.start(accepted.back().connection));
    accepted.back().connection->stage(Phase::Greeted);
    io.restart();
    io.poll();
    expectGoneInOrder(accepted, 12, order, step);
  }
  bounded.stop_all();
  io.poll();
}

// When the places are full, a place is shared by address: of the addresses holding more places than
// a browser, the one holding the most gives way, its connection held longest first, whatever its
// connections send (requests at a link's speed, handshakes finished) and whatever the others do;
// a far client's connection held longer, or a browser's burst, keeps its place.
TEST_F(ConnectionSetTest, APlaceIsSharedByAddress) {
  using Phase = base_connection::Phase;
  constexpr std::size_t LIMIT = 24;
  connection_manager bounded(LIMIT, LIMIT);
  const auto began = base_connection::Clock::now() - std::chrono::minutes(1);
  std::vector<Accepted> accepted;
  const auto hold = [&](const char* from, Phase phase) {
    accepted.push_back(accept(false, from, bounded));
    ASSERT_TRUE(bounded.start(accepted.back().connection));
    if (phase == Phase::Receiving) {
      accepted.back().connection->stageRequest(began, 1000000000, base_connection::Clock::now());
    } else {
      accepted.back().connection->stage(phase, began + std::chrono::seconds(accepted.size()));
    }
  };
  hold("127.0.0.20", Phase::Greeted);  // a far client, held longest of all
  // Two attackers: 10 and 7 places of requests at a link's speed and finished handshakes.
  for (int i = 0; i < 10; ++i) hold("127.0.0.2", i % 2 == 0 ? Phase::Receiving : Phase::Secured);
  for (int i = 0; i < 7; ++i) hold("127.0.0.3", Phase::Receiving);
  for (int i = 0; i < 6; ++i) hold("127.0.0.1", Phase::Greeted);  // a browser's burst
  ASSERT_EQ(bounded.size(), LIMIT);
  // Newcomers from new addresses: 127.0.0.2 gives way, its held longest first, down to a browser's
  // eight.
  const std::size_t order[] = {1, 2};
  for (std::size_t step = 0; step < std::size(order); ++step) {
    accepted.push_back(accept(false, step == 0 ? "127.0.0.30" : "127.0.0.31", bounded));
    EXPECT_TRUE(bounded.start(accepted.back().connection));
    accepted.back().connection->stage(Phase::Answering);
    io.restart();
    io.poll();
    expectGoneInOrder(accepted, LIMIT, order, step);
  }
  bounded.stop_all();
  io.restart();
  io.poll();
}

// A connection of an address the console has not served, held for seconds without its request
// answered, gives way before a first-time client's, as the one held longest: no client needs
// seconds to ask. A served address's connection opened ahead, as a browser's, keeps its rank.
TEST_F(ConnectionSetTest, APlaceHeldForSecondsWithoutARequestGivesWayBeforeAFirstTimeClient) {
  using Phase = base_connection::Phase;
  // Room enough that no address takes far more than its share of the accepts: twelve places of the
  // sixteen are being answered.
  connection_manager bounded(16, 16);
  endAt(bounded, "127.0.0.5", Phase::Closing);  // served
  io.poll();
  for (int i = 0; i < 12; ++i) {
    answering_.push_back(accept(false, ("127.0.1." + std::to_string(i + 1)).c_str(), bounded));
    ASSERT_TRUE(bounded.start(answering_.back().connection));
    answering_.back().connection->stage(Phase::Answering);
  }
  std::vector<Accepted> accepted;
  const auto hold = [&](const char* from) {
    accepted.push_back(accept(false, from, bounded));
    ASSERT_TRUE(bounded.start(accepted.back().connection));
    accepted.back().connection->stage(Phase::Secured);
  };
  hold("127.0.0.5");
  hold("127.0.0.2");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  hold("127.0.0.3");
  hold("127.0.0.4");
  // The first-time ones held for a moment are newer: the unserved one held for seconds goes, then
  // they, then the served one.
  for (const std::size_t gone : {1, 2, 3, 0}) {
    accepted.push_back(accept(false, "127.0.0.6", bounded));
    EXPECT_TRUE(bounded.start(accepted.back().connection));
    accepted.back().connection->stage(Phase::Answering);
    io.restart();
    io.poll();
    EXPECT_TRUE(closed(*accepted[gone].client)) << "connection " << gone;
    if (gone == 1) {
      for (const std::size_t kept : {0, 2, 3}) EXPECT_FALSE(closed(*accepted[kept].client)) << "connection " << kept;
    }
  }
  bounded.stop_all();
  io.restart();
  io.poll();
}

// A browser opens a connection ahead of its request and sends its hello a while later: of the
// connections whose peers stall, those of an address whose requests were answered give way after
// the others, older or not, and before those awaiting their peer's answer. An address known for a
// flood's (it left handshakes unanswered again and again) keeps no such place, whatever it was
// served: its connection goes first, stalled or not.
TEST_F(ConnectionSetTest, AStalledConnectionOfAServedAddressGivesWayAfterTheOtherStalledOnes) {
  using Phase = base_connection::Phase;
  connection_manager bounded(12);
  endAt(bounded, "127.0.0.1", Phase::Closing);  // served
  endAt(bounded, "127.0.0.3", Phase::Closing);  // served once, then left two handshakes unanswered
  shedAt(bounded, 12,
         {{"127.0.0.2", Phase::Secured},  // answered its handshake, its request never came
          {"127.0.0.3", Phase::Greeted},
          {"127.0.0.3", Phase::Greeted}});
  io.poll();
  const auto began = base_connection::Clock::now() - std::chrono::minutes(1);
  struct Live {
    const char* from;
    Phase phase;
  };
  // In the order accepted, a second apart: the served address's early connection owes longest.
  // Six more being answered fill the set (twelve places: no address takes far more than its share).
  const Live live[] = {{"127.0.0.4", Phase::Greeted},    {"127.0.0.1", Phase::Waiting},
                       {"127.0.0.2", Phase::Waiting},    {"127.0.0.3", Phase::Waiting},
                       {"127.0.0.5", Phase::Receiving},  {"127.0.0.6", Phase::Waiting},
                       {"127.0.0.20", Phase::Answering}, {"127.0.0.21", Phase::Answering},
                       {"127.0.0.22", Phase::Answering}, {"127.0.0.23", Phase::Answering},
                       {"127.0.0.24", Phase::Answering}, {"127.0.0.25", Phase::Answering}};
  std::vector<Accepted> accepted;
  for (const Live& held : live) {
    accepted.push_back(accept(false, held.from, bounded));
    ASSERT_TRUE(bounded.start(accepted.back().connection));
    accepted.back().connection->stage(held.phase, began + std::chrono::seconds(accepted.size()));
  }
  // Six newcomers while nothing moves on: the flood's, then the unserved addresses' stalled
  // connections, oldest first, then the served one's, then the one awaiting its peer's answer.
  const std::size_t order[] = {3, 2, 4, 5, 1, 0};
  const char* const newcomers[] = {"127.0.0.7", "127.0.0.8", "127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"};
  for (std::size_t step = 0; step < std::size(order); ++step) {
    accepted.push_back(accept(false, newcomers[step], bounded));
    EXPECT_TRUE(bounded.start(accepted.back().connection));
    accepted.back().connection->stage(Phase::Answering);
    io.restart();
    io.poll();
    expectGoneInOrder(accepted, std::size(live), order, step);
  }
  bounded.stop_all();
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
  const auto justNow = base_connection::Clock::now();
  connect("127.0.0.1", Phase::Closing, justNow);
  connect("127.0.0.1", Phase::Closing, justNow);
  connect("127.0.0.5", Phase::Waiting, longAgo);
  connect("127.0.0.6", Phase::Greeted, justNow);
  spellPassed(bounded);
  EXPECT_TRUE(log.matching("The console turned connections away").empty()) << "two served connections closed";
  connect("127.0.0.7", Phase::Waiting, justNow);
  io.poll();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(closed(*accepted[i].client)) << i;
  spellPassed(bounded);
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
  spellPassed(bounded);
  const auto warnings = log.matching("The console turned connections away");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "The console turned connections away: 10 from addresses not allowed, from 1 address; "
                                 "top addresses: 127.0.0.9 (10)");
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

// Connections turned away are told in a WARNING once their spell has passed (a moment without
// one), never while it lasts unless it has lasted a minute, and at most one a minute, with the
// counts since the previous one and the addresses turned away most (for a connection that gave
// way, the address that held it). The first of a spell may be a bystander's; what the spell was
// is known only at its end.
TEST_F(ConnectionSetTest, TurnedAwayConnectionsAreToldOnceTheirSpellHasPassedAtMostOnceAMinute) {
  Velun::test::LogCapture log;
  connection_manager shared(2, 1, "Web");
  std::vector<Accepted> accepted;
  const auto connect = [&](const char* from) {
    accepted.push_back(accept(false, from, shared));
    return shared.start(accepted.back().connection);
  };
  const auto warnings = [&log] { return log.matching("The console turned connections away"); };
  const auto tell = [&](std::chrono::seconds later) {
    now += later;
    return shared.tell_turned_away();
  };
  ASSERT_TRUE(connect("127.0.0.2"));
  EXPECT_FALSE(connect("127.0.0.2"));
  EXPECT_TRUE(tell(std::chrono::seconds(1))) << "the spell may go on";
  EXPECT_TRUE(warnings().empty());
  EXPECT_FALSE(tell(std::chrono::seconds(1)));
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
  EXPECT_TRUE(tell(limit_report::SPELL_PASSED)) << "at most one a minute";
  now += std::chrono::seconds(28);
  EXPECT_FALSE(connect("127.0.0.4"));
  EXPECT_TRUE(tell(std::chrono::seconds(0)));
  EXPECT_FALSE(tell(limit_report::SPELL_PASSED));
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_EQ(warnings()[1].message,
            "The console turned connections away: 3 over an address's share, 1 shed at the bound in the last 62 s, "
            "from 3 addresses; top addresses: 127.0.0.2 (2), 127.0.0.3 (1), 127.0.0.4 (1)");

  // A spell without a pause is told once it has lasted a minute, while it goes on.
  for (int second = 1; second <= 60; ++second) {
    EXPECT_FALSE(connect("127.0.0.4"));
    EXPECT_EQ(tell(std::chrono::seconds(1)), second < 60) << second;
  }
  ASSERT_EQ(warnings().size(), 3u);
  EXPECT_EQ(warnings()[2].message, "The console turned connections away: 60 over an address's share in the last 60 s, "
                                   "from 1 address; top addresses: 127.0.0.4 (60)");
  shared.stop_all();
  io.poll();
}

}  // namespace
}  // namespace http::server
