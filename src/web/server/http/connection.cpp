#include "web/server/http/connection.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "constants/web_locks.h"
#include "base/logging.h"
#include "base/timing.h"
#include "web/server/http/connection_timing.h"

namespace http::server {

namespace {

std::chrono::microseconds scaled(std::chrono::microseconds production) { return Velun::timing::scaled(production); }

bool isAborted(const boost::system::error_code& error) { return error == boost::asio::error::operation_aborted; }

}  // namespace

void connection_manager::start(const std::shared_ptr<base_connection>& connection) {
  {
    std::lock_guard lock(Velun::CONNECTION_SET_MUTEX);
    connections_.insert(connection);
    count_ = connections_.size();
  }
  connection->start();
}

void connection_manager::stop(const std::shared_ptr<base_connection>& connection) {
  std::lock_guard lock(Velun::CONNECTION_SET_MUTEX);
  if (connections_.erase(connection) == 0) return;
  count_ = connections_.size();
  connection->stop();
}

void connection_manager::stop_all() {
  std::lock_guard lock(Velun::CONNECTION_SET_MUTEX);
  for (const auto& connection : connections_) connection->stop();
  connections_.clear();
  count_ = 0;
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

void base_connection::stopSelf() { manager_.stop(shared_from_this()); }

bool base_connection::takeRemoteAddress() {
  error_code error;
  // Replies go out whole at once; waiting to fill a segment only adds latency.
  socket().set_option(tcp::no_delay(true), error);
  const tcp::endpoint peer = socket().remote_endpoint(error);
  if (error) {
    stopSelf();
    return false;
  }
  remoteAddress_ = peer.address().to_string();
  request_.remoteAddress = remoteAddress_;
  return true;
}

void base_connection::armDeadline(std::chrono::microseconds timeout) {
  deadline_.expires_after(timeout);
  deadline_.async_wait(onStrand([self = shared_from_this()](const error_code& error) {
    // A deadline moved while its expiry was already queued is not a time-out.
    if (isAborted(error) || self->stopped_ || self->deadline_.expiry() > boost::asio::steady_timer::clock_type::now()) {
      return;
    }
    self->stopSelf();
  }));
}

void base_connection::readRequest() {
  bufferedBegin_ = bufferedEnd_ = 0;
  asyncRead(boost::asio::buffer(buffer_),
            onStrand([self = shared_from_this()](const error_code& error, std::size_t bytes) {
              self->handleRead(error, bytes);
            }));
}

void base_connection::onReadError(const error_code& error) {
  if (!isAborted(error)) stopSelf();
}

void base_connection::handleRead(const error_code& error, std::size_t bytes) {
  if (error) {
    onReadError(error);
    return;
  }
  bufferedBegin_ = 0;
  bufferedEnd_ = bytes;
  processBuffered();
}

void base_connection::processBuffered() {
  const char* begin = buffer_.data() + bufferedBegin_;
  const char* end = buffer_.data() + bufferedEnd_;
  const auto [result, position] = parser_.parse(request_, begin, end);
  // Bytes after a complete request are the start of the next one (pipelining).
  bufferedBegin_ = static_cast<std::size_t>(position - buffer_.data());
  if (result == request_parser::indeterminate) {
    readRequest();
    return;
  }
  answer(result);
}

void base_connection::answer(request_parser::result_type result) {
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
    reply_.keepAlive = request_.wantsKeepAlive();
  } else {
    const bool secure = reply_.secure;
    reply_ = reply::make_stock_reply(400);
    reply_.secure = secure;
    reply_.keepAlive = false;
  }
  armDeadline(scaled(WRITE_TIMEOUT));
  // One contiguous buffer: a TLS stream writes one buffer of a sequence per record, and a reply cut
  // into many small records and segments waits for the peer's delayed acknowledgements.
  wire_.clear();
  for (std::string_view piece : reply_.serialize_headers()) wire_.append(piece);
  std::vector<boost::asio::const_buffer> buffers{boost::asio::buffer(wire_)};
  asyncWrite(std::move(buffers), onStrand([self = shared_from_this()](const error_code& error) {
               self->handleWrite(error);
             }));
}

void base_connection::handleWrite(const error_code& error) {
  if (isAborted(error) || stopped_) return;
  if (error) {
    stopSelf();
    return;
  }
  if (!reply_.keepAlive) {
    finish();
    return;
  }
  request_ = request();
  request_.remoteAddress = remoteAddress_;
  resetReply();
  parser_ = request_parser();
  armDeadline(scaled(REQUEST_TIMEOUT));
  if (bufferedBegin_ < bufferedEnd_) {
    processBuffered();
  } else {
    readRequest();
  }
}

void base_connection::resetReply() { reply_.reset(); }

connection::connection(boost::asio::io_context& io, connection_manager& manager, request_handler& handler)
    : base_connection(io, manager, handler), socket_(io) {}

void connection::start() {
  boost::asio::dispatch(strand_, [self = std::static_pointer_cast<connection>(shared_from_this())] {
    if (!self->takeRemoteAddress()) return;
    self->armDeadline(scaled(REQUEST_TIMEOUT));
    self->readRequest();
  });
}

void connection::asyncRead(boost::asio::mutable_buffer buffer, ReadHandler handler) {
  socket_.async_read_some(buffer, std::move(handler));
}

void connection::asyncWrite(std::vector<boost::asio::const_buffer> buffers, WriteHandler handler) {
  boost::asio::async_write(socket_, buffers,
                           [handler = std::move(handler)](const error_code& error, std::size_t) { handler(error); });
}

void connection::finish() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  stopSelf();
}

ssl_connection::ssl_connection(boost::asio::io_context& io, boost::asio::ssl::context& context,
                               connection_manager& manager, request_handler& handler)
    : base_connection(io, manager, handler), stream_(io, context) {
  resetReply();
}

void ssl_connection::resetReply() {
  reply_.reset();
  reply_.setSecure();
  reply_.setStrictTransportSecurity();
}

void ssl_connection::start() {
  boost::asio::dispatch(strand_, [self = std::static_pointer_cast<ssl_connection>(shared_from_this())] {
    if (!self->takeRemoteAddress()) return;
    self->armDeadline(scaled(REQUEST_TIMEOUT));
    self->stream_.async_handshake(boost::asio::ssl::stream_base::server,
                                  self->onStrand([self](const error_code& error) { self->handleHandshake(error); }));
  });
}

void ssl_connection::handleHandshake(const error_code& error) {
  if (!error) {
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
  stream_.async_read_some(buffer, std::move(handler));
}

void ssl_connection::asyncWrite(std::vector<boost::asio::const_buffer> buffers, WriteHandler handler) {
  boost::asio::async_write(stream_, buffers,
                           [handler = std::move(handler)](const error_code& error, std::size_t) { handler(error); });
}

void ssl_connection::onReadError(const error_code& error) {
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
  stream_.async_shutdown(onStrand([self = std::static_pointer_cast<ssl_connection>(shared_from_this())](
                                      const error_code& error) {
    if (!isAborted(error)) self->stopSelf();
  }));
}

}  // namespace http::server
