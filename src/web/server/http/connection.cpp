#include "web/server/http/connection.h"

#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "web/server/web_locks.h"
#include "base/logging.h"
#include "base/timing.h"
#include "web/server/http/address_group.h"
#include "web/server/http/client_hello.h"
#include "web/server/http/connection_timing.h"

namespace http::server {

namespace {

std::chrono::microseconds scaled(std::chrono::microseconds production) { return Velun::timing::scaled(production); }

bool isAborted(const boost::system::error_code& error) { return error == boost::asio::error::operation_aborted; }

}  // namespace

connection_manager::connection_manager(std::size_t limit, std::size_t share, const std::string& logChannel)
    : use_(limit),
      limit_(limit),
      share_(share),
      report_(logChannel, "The console turned connections away",
              {"from addresses not allowed", "over an address's share", "refused at the bound", "shed at the bound"},
              limit_report::telling::after_spell) {}

void connection_manager::noteTurnedAway(Outcome outcome, const std::string& group) {
  if (report_.note(outcome, group) && onTurnedAway_) onTurnedAway_();
}

bool connection_manager::start(const std::shared_ptr<base_connection>& connection) {
  boost::system::error_code error;
  connection->peer_ = connection->socket().remote_endpoint(error);
  if (error) {
    // The peer has gone already.
    connection->socket().close(error);
    return false;
  }
  connection->group_ = address_group(connection->peer_.address());
  // Judged before the connection holds anything: no place, no TLS, no session.
  if (!connection->handler_.admits(connection->peer_.address().to_string())) {
    connection->socket().close(error);
    noteTurnedAway(NOT_ALLOWED, connection->group_);
    return false;
  }
  std::string shedGroup;
  bool busy = false;
  Outcome outcome = ADMITTED;
  {
    std::lock_guard lock(Velun::CONNECTION_SET_MUTEX);
    outcome = admit(connection, shedGroup, busy);
  }
  if (busy && onBusy_) onBusy_();
  if (outcome == ADMITTED || outcome == SHED_AT_BOUND) {
    if (outcome == SHED_AT_BOUND) noteTurnedAway(outcome, shedGroup);
    connection->start();
    return true;
  }
  connection->socket().close(error);
  noteTurnedAway(outcome, connection->group_);
  return false;
}

connection_manager::Outcome connection_manager::admit(const std::shared_ptr<base_connection>& connection,
                                                      std::string& shedGroup, bool& busy) {
  address_use::group& group = use_.accepted(connection->group_);
  if (group.places >= share_) return OVER_SHARE;
  Outcome outcome = ADMITTED;
  if (connections_.size() >= limit_) {
    const List::iterator victim = shedCandidate();
    if (victim == connections_.end()) return REFUSED_AT_BOUND;
    const std::shared_ptr<base_connection> shed = *victim;
    // One past its reply has had what it came for: it was not cut off.
    if (shed->phase() != base_connection::Phase::Closing) {
      shedGroup = shed->group_;
      outcome = SHED_AT_BOUND;
    }
    erase(victim, true);
    shed->stop();
  }
  insert(connection, group);
  busy = ++admittedSinceGiveBack_ == BUSY_SPELL;
  return outcome;
}

void connection_manager::insert(const std::shared_ptr<base_connection>& connection, address_use::group& group) {
  connection->descriptor_ = connection->socket().native_handle();
  connection->progress(base_connection::Phase::Waiting);
  connection->pendingAtAccept_ = connection->notePendingBytes();
  connection->position_ = connections_.insert(connections_.end(), connection);
  connection->listed_ = true;
  connection->groupUse_ = &group;
  ++group.places;
  admitted_.fetch_add(1, std::memory_order_relaxed);
  count_.store(connections_.size(), std::memory_order_relaxed);
}

connection_manager::List::iterator connection_manager::shedCandidate() {
  // A connection that has got no further than its accept may have what it owes waiting in its
  // socket, its handlers not having run yet on a busy machine: it is looked at once more before it
  // goes, and when it has moved on, the choice is made again. The same holds for a request's
  // bytes waiting, which count for its pace.
  using Phase = base_connection::Phase;
  for (int look = 0;; ++look) {
    const List::iterator candidate = firstToGiveWay();
    if (candidate == connections_.end() || look == RECHECKS) return candidate;
    base_connection& connection = **candidate;
    const Phase phase = connection.phase();
    if (phase != Phase::Waiting && phase != Phase::Receiving) return candidate;
    const auto now = base_connection::Clock::now();
    const bool stalled = connection.stalled(now);
    connection.notePendingBytes();
    if (connection.phase() == phase && connection.stalled(now) == stalled) return candidate;
  }
}

connection_manager::Rank connection_manager::rankOf(const base_connection& connection) {
  return address_use::served(*connection.groupUse_) ? SERVED : UNSERVED;
}

connection_manager::List::iterator connection_manager::firstToGiveWay() {
  using Phase = base_connection::Phase;
  using Clock = base_connection::Clock;
  // What a place is held for decides first: a connection past its reply has had what it came for
  // and goes first; one in the middle of being answered never goes.
  //
  // Then an address that takes far more than its share of the console's accepts gives way, its
  // newest and least advanced connection first: a few addresses that open connections as fast as
  // the console accepts them would otherwise set how long everyone's place lasts.
  //
  // Then a place is shared by address: of the addresses holding more places before their reply
  // than a browser does, the one holding the most gives way, its connection held longest first,
  // whatever its connections send. A few addresses that fill the places with connections that keep up (hellos answered
  // late, handshakes finished and then silence, requests sent fast enough to pass for a link's)
  // shed only each other, and a client from any other address keeps its place.
  //
  // Then an address the console knows for a flood's gives way, whatever its connections send, the
  // one held longest first: its connections have again and again held places after the console
  // answered their hello and never brought a request it answered (address_use::fruitless).
  //
  // Then a connection whose peer has its turn to send (a hello, a request) and stalls, the one that
  // has owed it longest first: one that has not sent its whole hello a moment after its accept, or
  // whose request comes slower than any link's speed, however often its bytes come. Those of
  // addresses whose requests were answered go after the others: a browser opens connections ahead
  // of its requests and sends their hello a while later.
  //
  // Last, the connections that keep up, each rank's held longest first: those of addresses the
  // console has not served (a first-time client thus never ranks behind a flood the console knows,
  // nor behind an unserved place held longer, for seconds without a request); then those of served
  // addresses, whose browsers open connections ahead of their requests and hold them idle until a
  // page needs them. What the connection sends buys it nothing here: a request dripped as fast as
  // a link's ranks as a hello awaiting its answer does.
  const Clock::time_point now = Clock::now();
  List::iterator longestStalled = connections_.end();
  List::iterator longestStalledServed = connections_.end();
  List::iterator crowded = connections_.end();
  List::iterator longestFlood = connections_.end();
  std::size_t crowdedPlaces = BROWSER_PLACES;
  std::array<List::iterator, RANKS> longestHeld;
  longestHeld.fill(connections_.end());
  const address_use::group* heaviest = nullptr;
  std::size_t heaviestAccepts = 0;
  for (const auto& connection : connections_) connection->groupUse_->beforeReply = 0;
  for (const auto& connection : connections_) {
    if (connection->phase() < Phase::Answering) ++connection->groupUse_->beforeReply;
  }
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const base_connection& connection = **it;
    const Phase phase = connection.phase();
    if (phase == Phase::Closing) return it;
    if (phase == Phase::Answering) continue;
    const address_use::group* group = connection.groupUse_;
    if (group != heaviest && use_.heavy(*group) && use_.recentAccepts(*group) > heaviestAccepts) {
      heaviest = group;
      heaviestAccepts = use_.recentAccepts(*group);
    }
    // The list runs from the oldest: the first connection of an address is its longest held.
    if (group->beforeReply > crowdedPlaces) {
      crowded = it;
      crowdedPlaces = group->beforeReply;
    }
    if (address_use::fruitless(*group)) {
      if (longestFlood == connections_.end()) longestFlood = it;
      continue;
    }
    if (connection.stalled(now)) {
      List::iterator& oldest = address_use::served(*group) ? longestStalledServed : longestStalled;
      if (oldest == connections_.end() || connection.owedSince() < (*oldest)->owedSince()) oldest = it;
      continue;
    }
    List::iterator& held = longestHeld[rankOf(connection)];
    if (held == connections_.end()) held = it;
  }
  if (heaviest != nullptr) {
    const List::iterator own = newestLeastAdvanced(heaviest);
    if (own != connections_.end()) return own;
  }
  if (crowded != connections_.end()) return crowded;
  for (const List::iterator first : {longestFlood, longestStalled, longestStalledServed}) {
    if (first != connections_.end()) return first;
  }
  for (const List::iterator first : longestHeld) {
    if (first != connections_.end()) return first;
  }
  return connections_.end();
}

connection_manager::List::iterator connection_manager::newestLeastAdvanced(const address_use::group* group) {
  using Phase = base_connection::Phase;
  List::iterator chosen = connections_.end();
  // From the newest back: a later one of the same phase never replaces the one found.
  for (auto it = connections_.end(); it != connections_.begin();) {
    --it;
    const base_connection& connection = **it;
    if (connection.groupUse_ != group || connection.phase() >= Phase::Answering) continue;
    if (chosen == connections_.end() || connection.phase() < (*chosen)->phase()) chosen = it;
    if (connection.phase() == Phase::Waiting) break;
  }
  return chosen;
}

void connection_manager::erase(List::iterator position, bool shed) {
  using Phase = base_connection::Phase;
  const std::shared_ptr<base_connection>& connection = *position;
  connection->listed_ = false;
  // A connection ends: whether it was served counts for its address, and so does one that gave way
  // at the bound after the console had answered its hello, without a request answered: it held a
  // place it did not use while others waited. One that ended otherwise (its peer closed it, its
  // deadline passed) took no one's place: a browser closes the connections it opened ahead and did
  // not need, and leaves idle ones to their deadline. One whose hello the console had not answered
  // yet cost it nothing.
  const Phase phase = connection->phase();
  if (phase >= Phase::Answering) {
    ++connection->groupUse_->served;
  } else if (shed && (phase >= Phase::Secured || (phase == Phase::Greeted && connection->flightSent()))) {
    ++connection->groupUse_->fruitless;
  }
  --connection->groupUse_->places;
  connection->groupUse_ = nullptr;
  connections_.erase(position);
  count_.store(connections_.size(), std::memory_order_relaxed);
}

void connection_manager::stop(const std::shared_ptr<base_connection>& connection) {
  std::lock_guard lock(Velun::CONNECTION_SET_MUTEX);
  if (!connection->listed_) return;
  erase(connection->position_, false);
  connection->stop();
}

void connection_manager::memory_given_back() {
  std::lock_guard lock(Velun::CONNECTION_SET_MUTEX);
  admittedSinceGiveBack_ = 0;
}

void connection_manager::stop_all() {
  std::lock_guard lock(Velun::CONNECTION_SET_MUTEX);
  for (const auto& connection : connections_) {
    connection->listed_ = false;
    connection->groupUse_ = nullptr;
    connection->stop();
  }
  connections_.clear();
  use_.clear();
  count_.store(0, std::memory_order_relaxed);
}

base_connection::base_connection(boost::asio::io_context& io, connection_manager& manager, request_handler& handler)
    : strand_(boost::asio::make_strand(io)), deadline_(io), manager_(manager), handler_(handler) {}

void base_connection::stop() {
  // Sockets are not safe across threads: the close runs where the connection's handlers run.
  boost::asio::dispatch(strand_, [self = shared_from_this()] { self->closeSocket(); });
}

void base_connection::closeSocket() {
  stopped_ = true;
  deadline_.cancel();
  error_code ignored;
  socket().shutdown(tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

bool base_connection::notePendingBytes() {
  int waiting = 0;
  if (::ioctl(descriptor_, FIONREAD, &waiting) != 0 || waiting <= 0) return false;
  const Clock::time_point now = Clock::now();
  if (phase() == Phase::Waiting) countRequestBytes(0, now);
  progress(Phase::Receiving, now);
  unreadBytes_.store(static_cast<std::size_t>(waiting), std::memory_order_relaxed);
  return true;
}

bool base_connection::stalled(Clock::time_point now) const {
  switch (phase()) {
    case Phase::Waiting:
      return now - progressed() > STALL_GRACE;
    case Phase::Receiving: {
      const auto owed = std::chrono::duration_cast<std::chrono::microseconds>(now - owedSince());
      if (owed <= REQUEST_GRACE) return false;
      const std::size_t bytes =
          requestBytes_.load(std::memory_order_relaxed) + unreadBytes_.load(std::memory_order_relaxed);
      return static_cast<double>(bytes) <
             static_cast<double>(MIN_REQUEST_BYTES_PER_SECOND) * std::chrono::duration<double>(owed).count();
    }
    default:
      return false;
  }
}

base_connection::Clock::time_point base_connection::owedSince() const {
  if (phase() == Phase::Waiting) return progressed();
  return Clock::time_point(Clock::duration(requestBegan_.load(std::memory_order_relaxed)));
}

void base_connection::countRequestBytes(std::size_t bytes, Clock::time_point at) {
  Clock::rep unset = 0;
  requestBegan_.compare_exchange_strong(unset, at.time_since_epoch().count(), std::memory_order_relaxed);
  requestBytes_.fetch_add(bytes, std::memory_order_relaxed);
  unreadBytes_.store(0, std::memory_order_relaxed);
}

void base_connection::progress(Phase phase, Clock::time_point at) {
  const Phase now = this->phase();
  if (now >= Phase::Answering) return;
  if (phase > now) setPhase(phase);
  progressed_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

void base_connection::stopSelf() { manager_.stop(shared_from_this()); }

void base_connection::begin() {
  error_code ignored;
  // Replies go out whole at once; waiting to fill a segment only adds latency.
  socket().set_option(tcp::no_delay(true), ignored);
  request_.remoteAddress = peer_.address().to_string();
  begun_ = boost::asio::steady_timer::clock_type::now();
  armDeadline(scaled(REQUEST_TIMEOUT));
}

void base_connection::armDeadline(std::chrono::microseconds timeout) {
  armDeadlineAt(boost::asio::steady_timer::clock_type::now() + timeout);
}

void base_connection::armDeadlineAt(boost::asio::steady_timer::time_point expiry) {
  deadline_.expires_at(expiry);
  deadline_.async_wait(onStrand([self = shared_from_this()](const error_code& error) {
    if (!isAborted(error)) self->onDeadline();
  }));
}

void base_connection::onDeadline() {
  const auto now = boost::asio::steady_timer::clock_type::now();
  // A deadline moved while its expiry was already queued is not a time-out.
  if (stopped_ || deadline_.expiry() > now) return;
  if (phase() < Phase::Answering && bodyDue_ > now) {
    armDeadlineAt(bodyDue_);
    return;
  }
  stopSelf();
}

void base_connection::readRequest() {
  asyncRead(boost::asio::buffer(buffer_), [self = shared_from_this()](const error_code& error, std::size_t bytes) {
    self->handleRead(error, bytes);
  });
}

void base_connection::onTransferError(const error_code& error) {
  if (!isAborted(error)) stopSelf();
}

void base_connection::handleRead(const error_code& error, std::size_t bytes) {
  if (error) {
    onTransferError(error);
    return;
  }
  if (bytes != 0) {
    const Clock::time_point now = Clock::now();
    countRequestBytes(bytes, now);
    progress(Phase::Receiving, now);
  }
  // One request per connection: whatever follows a complete request is never looked at.
  const auto result = parser_.parse(request_, buffer_.data(), buffer_.data() + bytes).first;
  if (result == request_parser::indeterminate) {
    if (bytes != 0 && parser_.readingBody()) extendForBody();
    readRequest();
    return;
  }
  answer(result);
}

void base_connection::extendForBody() {
  const auto paused = boost::asio::steady_timer::clock_type::now() + scaled(BODY_PAUSE_TIMEOUT);
  bodyDue_ = std::min(paused, begun_ + scaled(BODY_TIMEOUT));
}

void base_connection::answer(request_parser::result_type result) {
  setPhase(Phase::Answering);
  // The request is complete, so its deadline is over: a slow page takes the time it needs, and the
  // reply gets its own deadline once it is made.
  deadline_.expires_at(boost::asio::steady_timer::time_point::max());
  if (result == request_parser::good) {
    try {
      handler_.handleRequest(request_, reply_);
    } catch (const std::exception& error) {
      VELUN_LOG("---", error) << "Internal Website Error: " << error.what();
      reply_ = reply::make_stock_reply(500);
    } catch (...) {
      VELUN_LOG("---", error) << "Internal Website Error: unknown exception";
      reply_ = reply::make_stock_reply(500);
    }
  } else {
    const bool secure = reply_.secure;
    reply_ = reply::make_stock_reply(400);
    reply_.secure = secure;
  }
  armDeadline(scaled(WRITE_TIMEOUT));
  // One contiguous buffer: a TLS stream writes one buffer of a sequence per record, and a reply cut
  // into many small records and segments waits for the peer's delayed acknowledgements.
  wire_.clear();
  for (std::string_view piece : reply_.serialize_headers()) wire_.append(piece);
  std::vector<boost::asio::const_buffer> buffers{boost::asio::buffer(wire_)};
  asyncWrite(std::move(buffers), [self = shared_from_this()](const error_code& error) { self->handleWrite(error); });
}

void base_connection::handleWrite(const error_code& error) {
  if (isAborted(error) || stopped_) return;
  if (error) {
    onTransferError(error);
    return;
  }
  finish();
}

connection::connection(boost::asio::io_context& io, connection_manager& manager, request_handler& handler)
    : base_connection(io, manager, handler), socket_(io) {}

void connection::start() {
  boost::asio::dispatch(strand_, [self = std::static_pointer_cast<connection>(shared_from_this())] {
    self->begin();
    self->readRequest();
  });
}

void connection::asyncRead(boost::asio::mutable_buffer buffer, ReadHandler handler) {
  socket_.async_read_some(buffer, onStrand(std::move(handler)));
}

void connection::asyncWrite(std::vector<boost::asio::const_buffer> buffers, WriteHandler handler) {
  boost::asio::async_write(
      socket_, buffers, onStrand([handler = std::move(handler)](const error_code& error, std::size_t) { handler(error); }));
}

void connection::finish() {
  setPhase(Phase::Closing);
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  stopSelf();
}

ssl_connection::ssl_connection(boost::asio::io_context& io, boost::asio::ssl::context& context,
                               connection_manager& manager, request_handler& handler)
    : base_connection(io, manager, handler), context_(context), socket_(io) {
  reply_.setSecure();
  reply_.setStrictTransportSecurity();
}

bool ssl_connection::notePendingBytes() {
  // Once its handlers have read the hello, only the request's bytes are told here (as sealed
  // records, a little more than the request itself).
  if (phase() != Phase::Waiting) return phase() == Phase::Receiving && base_connection::notePendingBytes();
  // A hello is a few hundred bytes, two thousand with the largest key shares a browser sends; one
  // larger than this is told by the handshake's own reading once its handlers run.
  unsigned char hello[MAX_PEEKED_HELLO];
  const ssize_t peeked = ::recv(descriptor(), hello, sizeof hello, MSG_PEEK | MSG_DONTWAIT);
  if (peeked <= 0) return false;
  if (clientHelloIn(hello, static_cast<std::size_t>(peeked)) == hello_state::Whole) progress(Phase::Greeted);
  return true;
}

void ssl_connection::start() {
  boost::asio::dispatch(strand_, [self = std::static_pointer_cast<ssl_connection>(shared_from_this())] {
    self->begin();
    if (self->pendingAtAccept()) {
      self->handshake();
    } else {
      self->awaitFirstBytes();
    }
  });
}

void ssl_connection::awaitFirstBytes() {
  // The handshake begins once the client has sent something: until then the connection is one
  // that may give way to a new one when the set is full.
  socket().async_wait(tcp::socket::wait_read, onStrand([self = std::static_pointer_cast<ssl_connection>(
                                                            shared_from_this())](const error_code& error) {
    if (isAborted(error) || self->stopped()) return;
    char byte = 0;
    const ssize_t peeked = ::recv(self->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // A readiness without a byte behind it is waited out again; the end of the stream ends the
    // connection.
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      self->awaitFirstBytes();
    } else if (peeked <= 0) {
      self->stopSelf();
    } else {
      self->handshake();
    }
  }));
}

void ssl_connection::handshake() {
  stream_.emplace(std::move(socket_), context_);
  SSL_set_msg_callback(stream_->native_handle(), &ssl_connection::onHandshakeMessage);
  SSL_set_msg_callback_arg(stream_->native_handle(), this);
  stream_->async_handshake(boost::asio::ssl::stream_base::server,
                          onStrand([self = std::static_pointer_cast<ssl_connection>(shared_from_this())](
                                       const error_code& error) { self->handleHandshake(error); }));
}

void ssl_connection::onHandshakeMessage(int written, int, int contentType, const void* message, std::size_t size,
                                        ssl_st*, void* connection) {
  // Called on the connection's strand, within the handshake: every message the peer sends is its
  // hello or an answer to the console's flight, and every one the console writes is of its flight.
  if (contentType != SSL3_RT_HANDSHAKE || size == 0) return;
  auto* self = static_cast<ssl_connection*>(connection);
  if (written != 0) {
    self->noteFlightSent();
    return;
  }
  const bool hello = *static_cast<const unsigned char*>(message) == SSL3_MT_CLIENT_HELLO;
  self->progress(hello ? Phase::Greeted : self->phase());
}

void ssl_connection::handleHandshake(const error_code& error) {
  if (!error) {
    progress(Phase::Secured);
    readRequest();
    return;
  }
  if (isAborted(error)) return;
  if (error.category() == boost::asio::error::get_ssl_category() && ERR_GET_REASON(error.value()) == SSL_R_HTTP_REQUEST) {
    answerPlainRequest();
    return;
  }
  stopSelf();
}

void ssl_connection::answerPlainRequest() {
  // A browser that spoke plain HTTP to the TLS port: the stock 301, unencrypted, sent at once
  // without waiting (it fits any socket buffer); a peer that has gone only ends this connection.
  reply plain = reply::make_stock_reply(301);
  plain.setSecure();
  plain.setStrictTransportSecurity();
  std::string text;
  for (std::string_view piece : plain.serialize_headers()) text.append(piece);
  const int fd = socket().native_handle();
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  stopSelf();
}

void ssl_connection::asyncRead(boost::asio::mutable_buffer buffer, ReadHandler handler) {
  stream_->async_read_some(buffer, onStrand(std::move(handler)));
}

void ssl_connection::asyncWrite(std::vector<boost::asio::const_buffer> buffers, WriteHandler handler) {
  boost::asio::async_write(
      *stream_, buffers, onStrand([handler = std::move(handler)](const error_code& error, std::size_t) { handler(error); }));
}

void ssl_connection::onTransferError(const error_code& error) {
  if (isAborted(error)) return;
  // A peer that closed or reset, or one that cut the TLS stream, gets nothing more.
  if (error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated ||
      error == boost::asio::error::connection_reset || error.category() == boost::asio::error::get_ssl_category()) {
    stopSelf();
    return;
  }
  finish();
}

void ssl_connection::finish() {
  // The close alert goes out at once; a peer that neither answers it nor closes (nor reads) keeps
  // the connection no longer than the close deadline, and may be the first to give way before it.
  setPhase(Phase::Closing);
  armDeadline(scaled(CLOSE_TIMEOUT));
  stream_->async_shutdown(onStrand([self = std::static_pointer_cast<ssl_connection>(shared_from_this())](
                                      const error_code& error) {
    if (!isAborted(error)) self->stopSelf();
  }));
}

}  // namespace http::server
