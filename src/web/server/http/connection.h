// The connections of the console's HTTP server: one TCP (or TLS over TCP) connection carries one
// request and its reply, then closes. Every step has a deadline, so a client that stops sending
// or reading loses its connection, and the set of live connections is bounded, so clients that
// connect and wait cannot take the descriptors the rest of the agent needs.
//
// Included only by the server's own sources: it brings in Asio.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "web/server/http/address_use.h"
#include "web/server/http/limit_report.h"
#include "web/server/http/reply.h"
#include "web/server/http/request.h"
#include "web/server/http/request_handler.h"
#include "web/server/http/request_parser.h"

namespace http::server {

class base_connection;

// The live connections of one server, in the order they were accepted. One process-wide mutex
// guards every such set; it is held while a connection is inserted and started, or erased and
// stopped.
class connection_manager {
 public:
  // Live connections at most: a few hundred, far below the descriptors the process may open.
  static constexpr std::size_t DEFAULT_LIMIT = 256;
  // Live connections of one address (IPv6: one /64) at most: a quarter of the bound, so that one
  // source never takes every place.
  static constexpr std::size_t DEFAULT_SHARE = DEFAULT_LIMIT / 4;
  // Connections that make a busy spell: after fewer, the console has little memory to give back.
  static constexpr std::size_t BUSY_SPELL = DEFAULT_LIMIT;
  // The places a browser holds at once at most (six connections to a host, and a spare one or two
  // opened ahead): an address holding no more is not told from a browser by its places.
  static constexpr std::size_t BROWSER_PLACES = 8;
  explicit connection_manager(std::size_t limit = DEFAULT_LIMIT, std::size_t share = DEFAULT_SHARE,
                              const std::string& logChannel = "---");

  // Inserts and starts the connection. A connection from an address the request handler does not
  // serve is closed at once, before anything is read from it, and so is one over its address's
  // share (false). At the bound one connection gives way for the new one (shedCandidate says
  // which); when none may, because every live connection is being answered, the new one is
  // closed instead (false).
  bool start(const std::shared_ptr<base_connection>& connection);
  void stop(const std::shared_ptr<base_connection>& connection);
  void stop_all();
  // Called, outside the set's lock, when a busy spell begins: BUSY_SPELL connections admitted
  // since memory_given_back.
  void on_busy(std::function<void()> handler) { onBusy_ = std::move(handler); }
  // Whoever on_busy called gave memory back: the next busy spell counts from here.
  void memory_given_back();
  // Called, outside the set's lock, when a connection is turned away while none waits to be told:
  // whoever it calls then calls tell_turned_away now and then, until it returns false.
  void on_turned_away(std::function<void()> handler) { onTurnedAway_ = std::move(handler); }
  // The WARNING of the connections turned away, once their spell has passed (or has gone on for a
  // minute). True while some wait to be told.
  bool tell_turned_away() { return report_.tellDue(); }
  // Read without the lock: for a log line, and for telling when a flood has passed.
  std::size_t size() const { return count_.load(std::memory_order_relaxed); }
  // Connections admitted so far.
  std::size_t admitted() const { return admitted_.load(std::memory_order_relaxed); }

 private:
  using List = std::list<std::shared_ptr<base_connection>>;
  // What start did with a connection, as the log counts it. A connection past its reply that gave
  // way for a new one was not cut off: it is not told.
  enum Outcome : std::size_t { NOT_ALLOWED, OVER_SHARE, REFUSED_AT_BOUND, SHED_AT_BOUND, ADMITTED };

  // Under the set's lock: inserts the connection, or says why not; a connection cut off for it is
  // stopped and its address returned in `shedGroup`.
  Outcome admit(const std::shared_ptr<base_connection>& connection, std::string& shedGroup, bool& busy);
  // The connection to stop for a new one; end() when none may be.
  List::iterator shedCandidate();
  // The same by what the set knows of its connections now.
  List::iterator firstToGiveWay();
  // Connections that have got no further than their accept looked at again for one shed at most.
  static constexpr int RECHECKS = 4;
  // Where a connection that keeps up with its peer, of an address not known for a flood's, ranks
  // when the places are shared out, from the first to give way: one of an address the console has
  // not served; one of a served address.
  enum Rank : std::size_t { UNSERVED, SERVED, RANKS };
  static Rank rankOf(const base_connection& connection);
  // The least advanced, newest connection of the group; end() when it holds none that may go.
  List::iterator newestLeastAdvanced(const address_use::group* group);
  void insert(const std::shared_ptr<base_connection>& connection, address_use::group& group);
  // Takes the connection off the list; `shed` when it gives way for a new one.
  void erase(List::iterator position, bool shed);

  List connections_;
  // Guarded by the set's mutex.
  address_use use_;
  std::size_t limit_;
  std::size_t share_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> admitted_{0};
  limit_report report_;
  // Connections admitted since memory was last given back; guarded by the set's mutex.
  std::size_t admittedSinceGiveBack_ = 0;
  std::function<void()> onBusy_;
  std::function<void()> onTurnedAway_;
  // Notes a connection turned away for the WARNING.
  void noteTurnedAway(Outcome outcome, const std::string& group);
};

class base_connection : public std::enable_shared_from_this<base_connection> {
 public:
  using error_code = boost::system::error_code;
  using tcp = boost::asio::ip::tcp;

  base_connection(boost::asio::io_context& io, connection_manager& manager, request_handler& handler);
  virtual ~base_connection() = default;
  base_connection(const base_connection&) = delete;
  base_connection& operator=(const base_connection&) = delete;

  // Where the connection stands with its one request, from the least advanced on.
  enum class Phase {
    Waiting,    // accepted; nothing received yet, or only part of a TLS hello
    Greeted,    // a whole TLS hello came: the handshake goes on, its next step the peer's answer
    Secured,    // the TLS session is set up: the request is the peer's next step
    Receiving,  // part of the request has come
    Answering,  // the request is complete: handled and written
    Closing,    // the reply is with the kernel: the close exchange, bounded in time
  };
  using Clock = std::chrono::steady_clock;

  virtual void start() = 0;
  // Closes the socket, which ends the pending operations; runs on the connection's strand.
  void stop();
  // The TCP socket that the accept fills.
  virtual tcp::socket& socket() = 0;
  Phase phase() const { return phase_.load(std::memory_order_relaxed); }
  // When the peer last took the connection a step further (its accept, a whole TLS hello, an
  // answer to the console's flight, bytes of its request).
  Clock::time_point progressed() const {
    return Clock::time_point(Clock::duration(progressed_.load(std::memory_order_relaxed)));
  }
  // What its peer has sent that its handlers have not taken yet counts, whenever they get to run:
  // a connection that has got no further than its accept may move on, and a request's bytes
  // waiting count for its pace. True when anything waits. Called by the set under its lock (at
  // the insert, and before a connection whose peer has its turn to send is shed), from any thread:
  // it only peeks.
  virtual bool notePendingBytes();
  // Whether the peer, whose turn it is to send, has stalled by `now`: it has not sent its whole
  // hello within a moment of its accept, or its request comes slower than a client's at any link's
  // speed (connection_timing.h). A peer that waits for the console, or is being answered, never.
  bool stalled(Clock::time_point now) const;
  // Since when the peer has owed what it is sending: its accept, or the first byte of its request.
  Clock::time_point owedSince() const;

 protected:
  using ReadHandler = std::function<void(const error_code&, std::size_t)>;
  using WriteHandler = std::function<void(const error_code&)>;

  // Start the transfer; its handler runs on the connection's strand.
  virtual void asyncRead(boost::asio::mutable_buffer buffer, ReadHandler handler) = 0;
  virtual void asyncWrite(std::vector<boost::asio::const_buffer> buffers, WriteHandler handler) = 0;
  // Ends the connection after its reply was written.
  virtual void finish() = 0;
  // A read or write that failed.
  virtual void onTransferError(const error_code& error);
  void setPhase(Phase phase) { phase_.store(phase, std::memory_order_relaxed); }
  // The peer took the connection a step further, to the phase given or within the one it is in;
  // a phase is never left for an earlier one, and one answered is past the peer's steps.
  void progress(Phase phase, Clock::time_point at = Clock::now());
  // The console has answered the peer's hello with its flight: the peer owes its answer.
  void noteFlightSent() { flightSent_.store(true, std::memory_order_relaxed); }
  bool flightSent() const { return flightSent_.load(std::memory_order_relaxed); }
  // Counts bytes of the request, the first of them starting its pace.
  void countRequestBytes(std::size_t bytes, Clock::time_point at);

  // Hands the peer's address (known since the accept) to the request and arms the deadline of the
  // request line and headers.
  void begin();
  void readRequest();
  // Arms the deadline; when it passes, the connection is stopped.
  void armDeadline(std::chrono::microseconds timeout);
  void armDeadlineAt(boost::asio::steady_timer::time_point expiry);
  void stopSelf();
  void closeSocket();
  // True once the socket was closed (on the strand).
  bool stopped() const { return stopped_; }
  // The socket's descriptor, open while the connection is listed.
  int descriptor() const { return descriptor_; }
  // Whether the peer had sent something when the connection was accepted.
  bool pendingAtAccept() const { return pendingAtAccept_; }

  template <typename Handler>
  auto onStrand(Handler handler) {
    return boost::asio::bind_executor(strand_, std::move(handler));
  }

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer deadline_;
  request request_;
  reply reply_;

 private:
  friend class connection_manager;

  void handleRead(const error_code& error, std::size_t bytes);
  // A body that keeps coming keeps its connection, within the bound of the whole request.
  void extendForBody();
  // The deadline's expiry passed: the connection ends, unless its body moved the deadline on.
  void onDeadline();
  void answer(request_parser::result_type result);
  void handleWrite(const error_code& error);

  std::array<char, 8192> buffer_{};
  std::string wire_;  // the reply being written
  request_parser parser_;
  connection_manager& manager_;
  request_handler& handler_;
  std::atomic<Phase> phase_{Phase::Waiting};
  std::atomic<Clock::rep> progressed_{0};
  // The request's pace: when its first byte came, how many its handlers have read, and how many
  // more the set saw waiting in the socket since.
  std::atomic<Clock::rep> requestBegan_{0};
  std::atomic<std::size_t> requestBytes_{0};
  std::atomic<std::size_t> unreadBytes_{0};
  std::atomic<bool> flightSent_{false};
  bool stopped_ = false;
  boost::asio::steady_timer::time_point begun_{};
  // Where the body's bytes moved the request's deadline (on the strand); the timer is moved only
  // once it fires, so a body dripped a byte at a time costs no timer turn per byte.
  boost::asio::steady_timer::time_point bodyDue_{};
  // The peer and its address group, taken by the set at the accept, and what the set counts for
  // the group (guarded by the set's mutex).
  tcp::endpoint peer_;
  std::string group_;
  address_use::group* groupUse_ = nullptr;
  // The socket's descriptor, which stays open while the connection is listed, and whether its peer
  // had sent something at the accept.
  int descriptor_ = -1;
  bool pendingAtAccept_ = false;
  // The connection's place in the manager's list, while it is there; guarded by the set's mutex.
  std::list<std::shared_ptr<base_connection>>::iterator position_;
  bool listed_ = false;
};

// A connection without TLS.
class connection : public base_connection {
 public:
  connection(boost::asio::io_context& io, connection_manager& manager, request_handler& handler);
  void start() override;
  tcp::socket& socket() override { return socket_; }

 private:
  void asyncRead(boost::asio::mutable_buffer buffer, ReadHandler handler) override;
  void asyncWrite(std::vector<boost::asio::const_buffer> buffers, WriteHandler handler) override;
  void finish() override;

  tcp::socket socket_;
};

// A TLS connection on the server's shared TLS context, which is configured before the first
// accept and never changed by a connection. The TLS stream is made once the client has sent
// something, so a connection that only waits costs a socket and nothing more.
class ssl_connection : public base_connection {
 public:
  ssl_connection(boost::asio::io_context& io, boost::asio::ssl::context& context, connection_manager& manager,
                 request_handler& handler);
  void start() override;
  tcp::socket& socket() override { return stream_ ? stream_->next_layer() : socket_; }
  // A whole TLS hello waiting counts as sent: the whole handshake message, across the records it
  // spans, not the first record alone.
  bool notePendingBytes() override;

 private:
  // The most of a hello looked at before its handlers run.
  static constexpr std::size_t MAX_PEEKED_HELLO = 8192;
  // Each handshake message the peer sends takes the connection a step further.
  static void onHandshakeMessage(int written, int version, int contentType, const void* message, std::size_t size,
                                 ssl_st* ssl, void* connection);
  void awaitFirstBytes();
  void handshake();
  void handleHandshake(const error_code& error);
  void answerPlainRequest();
  void asyncRead(boost::asio::mutable_buffer buffer, ReadHandler handler) override;
  void asyncWrite(std::vector<boost::asio::const_buffer> buffers, WriteHandler handler) override;
  void finish() override;
  void onTransferError(const error_code& error) override;

  boost::asio::ssl::context& context_;
  tcp::socket socket_;  // until the stream takes it over
  std::optional<boost::asio::ssl::stream<tcp::socket>> stream_;
};

}  // namespace http::server
