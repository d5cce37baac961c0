// The connections of the console's HTTP server: one TCP (or TLS over TCP) connection carries
// requests one after the other, each answered before the next is read. Every step has a
// deadline, so a client that stops sending or reading loses its connection.
//
// Included only by the server's own sources: it brings in Asio.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "web/server/http/reply.h"
#include "web/server/http/request.h"
#include "web/server/http/request_handler.h"
#include "web/server/http/request_parser.h"

namespace http::server {

class base_connection;

// The set of live connections of one server. One process-wide mutex guards every such set; it is
// held while a connection is inserted and started, or erased and stopped.
class connection_manager {
 public:
  void start(const std::shared_ptr<base_connection>& connection);
  void stop(const std::shared_ptr<base_connection>& connection);
  void stop_all();
  // Read without the lock: for a log line only.
  std::size_t size() const { return count_; }

 private:
  std::set<std::shared_ptr<base_connection>> connections_;
  std::size_t count_ = 0;
};

class base_connection : public std::enable_shared_from_this<base_connection> {
 public:
  using error_code = boost::system::error_code;
  using tcp = boost::asio::ip::tcp;

  base_connection(boost::asio::io_context& io, connection_manager& manager, request_handler& handler);
  virtual ~base_connection() = default;
  base_connection(const base_connection&) = delete;
  base_connection& operator=(const base_connection&) = delete;

  virtual void start() = 0;
  // Closes the socket, which ends the pending operations; runs on the connection's strand.
  void stop();
  // The TCP socket that the accept fills.
  virtual tcp::socket& socket() = 0;

 protected:
  using ReadHandler = std::function<void(const error_code&, std::size_t)>;
  using WriteHandler = std::function<void(const error_code&)>;

  virtual void asyncRead(boost::asio::mutable_buffer buffer, ReadHandler handler) = 0;
  virtual void asyncWrite(std::vector<boost::asio::const_buffer> buffers, WriteHandler handler) = 0;
  // Ends the connection after its last reply was written.
  virtual void finish() = 0;
  // A fresh reply for the next request.
  virtual void resetReply();
  virtual void onReadError(const error_code& error);

  // Takes the peer's address; false (after stopping the connection) when it cannot be had.
  bool takeRemoteAddress();
  void readRequest();
  // Arms the deadline; when it passes, the connection is stopped.
  void armDeadline(std::chrono::microseconds timeout);
  void stopSelf();
  void closeSocket();

  template <typename Handler>
  auto onStrand(Handler handler) {
    return boost::asio::bind_executor(strand_, std::move(handler));
  }

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer deadline_;
  request request_;
  reply reply_;

 private:
  void handleRead(const error_code& error, std::size_t bytes);
  void processBuffered();
  void answer(request_parser::result_type result);
  void handleWrite(const error_code& error);

  std::array<char, 8192> buffer_{};
  std::string wire_;  // the reply being written
  std::size_t bufferedBegin_ = 0;
  std::size_t bufferedEnd_ = 0;
  request_parser parser_;
  connection_manager& manager_;
  request_handler& handler_;
  std::string remoteAddress_;
  bool stopped_ = false;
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
// accept and never changed by a connection.
class ssl_connection : public base_connection {
 public:
  ssl_connection(boost::asio::io_context& io, boost::asio::ssl::context& context, connection_manager& manager,
                 request_handler& handler);
  void start() override;
  tcp::socket& socket() override { return stream_.next_layer(); }

 private:
  void handleHandshake(const error_code& error);
  void answerPlainRequest();
  void asyncRead(boost::asio::mutable_buffer buffer, ReadHandler handler) override;
  void asyncWrite(std::vector<boost::asio::const_buffer> buffers, WriteHandler handler) override;
  void finish() override;
  void resetReply() override;
  void onReadError(const error_code& error) override;

  boost::asio::ssl::stream<tcp::socket> stream_;
};

}  // namespace http::server
