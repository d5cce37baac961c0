// A TLS client connection on one TCP socket, driven without ever blocking: the TLS library
// reads and writes the socket itself (writes without SIGPIPE, through our socket BIO), and the
// reactor only waits when the library asks for it. So an event goes out in one system call, with no copy besides its encryption, and every
// byte the collector sends passes through the TLS layer (close_notify, session tickets, key
// updates). Every operation runs on the I/O context's thread; the handlers of pending waits
// hold the stream, so it lives until they have run.
#pragma once

#include <openssl/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace Velun {

class TlsStream : public std::enable_shared_from_this<TlsStream> {
 public:
  // The certificate check: the library's verdict and the verification context of the
  // certificate under examination.
  using Verify = std::function<bool(bool preverified, X509_STORE_CTX* context)>;
  using Handler = std::function<void(const boost::system::error_code&)>;
  using IoHandler = std::function<void(const boost::system::error_code&, std::size_t)>;

  TlsStream(boost::asio::io_context& io, SSL_CTX* context, Verify verify);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // The client handshake on the connected socket; its hello names no server.
  void asyncHandshake(Handler handler);
  // Writes all of the bytes, which stay in place until the handler has run. When they go out
  // at once (the common case) the handler runs before this returns.
  void asyncWrite(const char* data, std::size_t size, IoHandler handler);
  // Writes all of the bytes now or fails; would_block when the connection cannot take them now.
  void writeNow(const char* data, std::size_t size, boost::system::error_code& error);
  // The bytes the connection has written to the socket so far, records and handshake included.
  std::uint64_t bytesWritten() const;
  // Reads what has arrived, at most `size` bytes, waiting for it when there is none; the handler
  // is always posted. The end of the connection is eof after close_notify, an error otherwise.
  void asyncReadSome(char* data, std::size_t size, IoHandler handler);

 private:
  // One step of the library: its result code mapped to success, would_block (with the wait the
  // library needs in `wait`), or the error that ended the connection.
  boost::system::error_code step(int result, int& wait);
  void await(int wait, std::function<void()> retry, IoHandler handler);
  void retryHandshake(Handler handler);
  void retryWrite(const char* data, std::size_t size, IoHandler handler);
  boost::system::error_code writeOnce(const char* data, std::size_t size, int& wait);
  void retryRead(char* data, std::size_t size, IoHandler handler);
  bool attach();
  static int verifyCallback(int preverified, X509_STORE_CTX* context);

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<SSL, void (*)(SSL*)> ssl_;
  Verify verify_;
  bool attached_ = false;
};

}  // namespace Velun
