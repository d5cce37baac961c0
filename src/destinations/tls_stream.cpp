/*
 * Runs a TLS client over a non-blocking socket. Handshake, write and read each make one library
 * call, step() sorts its result, and when the library lacks data or room await() parks the
 * operation until the reactor reports the socket ready, then repeats the same call. Whichever
 * operation comes first attaches the socket to the library, so the socket has to be open by then.
 * Pending operations hold a shared pointer to the stream, so a shared pointer must own it.
 */
#include "destinations/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <stdexcept>

#include "platform/common/socket_bio.h"

namespace Velun {

namespace {

// The socket readiness the library asks for, which need not match the operation: a read can have
// to wait for room to write.
enum Wait { NONE, READ, WRITE };

// Where each connection keeps its stream for the certificate callback.
int streamIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

TlsStream::TlsStream(boost::asio::io_context& io, SSL_CTX* context, Verify verify)
    : socket_(io), ssl_(SSL_new(context), &SSL_free), verify_(std::move(verify)) {
  if (!ssl_) throw std::runtime_error("No TLS connection could be made: " + std::to_string(ERR_get_error()));
  SSL_set_ex_data(ssl_.get(), streamIndex(), this);
  SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, &TlsStream::verifyCallback);
  // A waiting write may be repeated from another address; the library still expects the same bytes
  // and length.
  SSL_set_mode(ssl_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// The TLS connection goes before the socket, and never closes it: the socket is its own.
TlsStream::~TlsStream() = default;

// Runs for the certificates of the collector's chain during the handshake. Its return value
// replaces the library's own verdict, so verify_ can accept what the library refused; with no
// stream or no verify_ the answer is 0, which ends the handshake.
int TlsStream::verifyCallback(int preverified, X509_STORE_CTX* context) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl != nullptr ? static_cast<TlsStream*>(SSL_get_ex_data(ssl, streamIndex())) : nullptr;
  return self != nullptr && self->verify_ && self->verify_(preverified != 0, context) ? 1 : 0;
}

bool TlsStream::attach() {
  // The library holds the descriptor number only while the socket holds it: a closed socket's
  // number may already belong to another.
  if (!socket_.is_open()) return false;
  if (attached_) return true;
  boost::system::error_code error;
  socket_.non_blocking(true, error);
  if (error) return false;
  // Our socket BIO, whose writes never raise SIGPIPE when the collector has gone.
  BIO* bio = newSocketBio(socket_.native_handle());
  if (bio == nullptr) return false;
  // The library now owns the BIO, used for both directions, and frees it with the connection.
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_connect_state(ssl_.get());
  attached_ = true;
  return true;
}

boost::system::error_code TlsStream::step(int result, int& wait) {
  // Read first, because the calls below may change errno. SSL_get_error also looks at the thread's
  // error queue, so callers clear both before the library call.
  const int systemError = errno;
  wait = NONE;
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_NONE:
      return {};
    case SSL_ERROR_WANT_READ:
      wait = READ;
      return boost::asio::error::would_block;
    case SSL_ERROR_WANT_WRITE:
      wait = WRITE;
      return boost::asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      // close_notify: the collector ended the connection properly.
      return boost::asio::error::eof;
    case SSL_ERROR_SYSCALL:
      // A queued library error says the most, then errno; with neither, the connection ended
      // without close_notify.
      if (const unsigned long error = ERR_get_error(); error != 0) {
        return {static_cast<int>(error), boost::asio::error::get_ssl_category()};
      }
      if (systemError != 0) return {systemError, boost::system::system_category()};
      return boost::asio::ssl::error::stream_truncated;
    default:
      if (const unsigned long error = ERR_get_error(); error != 0) {
        return {static_cast<int>(error), boost::asio::error::get_ssl_category()};
      }
      return boost::asio::ssl::error::stream_truncated;
  }
}

void TlsStream::await(int wait, std::function<void()> retry, IoHandler handler) {
  socket_.async_wait(wait == READ ? boost::asio::ip::tcp::socket::wait_read : boost::asio::ip::tcp::socket::wait_write,
                     [self = shared_from_this(), retry = std::move(retry), handler = std::move(handler)](
                         const boost::system::error_code& error) {
                       if (error) {
                         handler(error, 0);
                       } else {
                         retry();
                       }
                     });
}

void TlsStream::asyncHandshake(Handler handler) {
  if (!attach()) {
    boost::asio::post(socket_.get_executor(), [handler] { handler(boost::asio::error::bad_descriptor); });
    return;
  }
  boost::asio::post(socket_.get_executor(),
                    [self = shared_from_this(), handler = std::move(handler)] { self->retryHandshake(handler); });
}

void TlsStream::retryHandshake(Handler handler) {
  // The socket may have been closed between the moment this call was queued and now.
  if (!socket_.is_open()) {
    handler(boost::asio::error::operation_aborted);
    return;
  }
  ERR_clear_error();
  errno = 0;
  int wait = NONE;
  const auto error = step(SSL_do_handshake(ssl_.get()), wait);
  if (error == boost::asio::error::would_block) {
    await(
        wait, [self = shared_from_this(), handler] { self->retryHandshake(handler); },
        [handler](const boost::system::error_code& failed, std::size_t) { handler(failed); });
    return;
  }
  handler(error);
}

std::uint64_t TlsStream::bytesWritten() const {
  const BIO* bio = attached_ ? SSL_get_wbio(ssl_.get()) : nullptr;
  return bio == nullptr ? 0 : BIO_number_written(const_cast<BIO*>(bio));
}

void TlsStream::asyncWrite(const char* data, std::size_t size, IoHandler handler) {
  retryWrite(data, size, std::move(handler));
}

// Passes the same pointer and size on each attempt, as the library demands of a repeated write.
// The count reported is all or nothing: 400 bytes give 400 on success and 0 on an error.
void TlsStream::retryWrite(const char* data, std::size_t size, IoHandler handler) {
  int wait = NONE;
  const auto error = writeOnce(data, size, wait);
  if (error == boost::asio::error::would_block) {
    await(
        wait, [self = shared_from_this(), data, size, handler] { self->retryWrite(data, size, handler); }, handler);
    return;
  }
  handler(error, error ? 0 : size);
}

// After would_block the library may still hold a record it could not send, so the next write must
// offer the same bytes.
void TlsStream::writeNow(const char* data, std::size_t size, boost::system::error_code& error) {
  int wait = NONE;
  error = writeOnce(data, size, wait);
}

boost::system::error_code TlsStream::writeOnce(const char* data, std::size_t size, int& wait) {
  if (!attach()) return boost::asio::error::bad_descriptor;
  ERR_clear_error();
  errno = 0;
  // Without partial writes the library takes all of it or nothing that counts.
  return step(SSL_write(ssl_.get(), data, static_cast<int>(size)), wait);
}

void TlsStream::asyncReadSome(char* data, std::size_t size, IoHandler handler) {
  // Posting keeps a handler that starts the next read from nesting deeper with each read when data
  // is already there.
  retryRead(data, size, [self = shared_from_this(), handler = std::move(handler)](const boost::system::error_code& error,
                                                                                 std::size_t bytes) {
    boost::asio::post(self->socket_.get_executor(), [handler, error, bytes] { handler(error, bytes); });
  });
}

void TlsStream::retryRead(char* data, std::size_t size, IoHandler handler) {
  if (!attach()) {
    handler(boost::asio::error::operation_aborted, 0);
    return;
  }
  ERR_clear_error();
  errno = 0;
  // Tried before any wait: the library may hold decrypted bytes while the socket itself has
  // nothing to read, and a wait would then stall.
  const int result = SSL_read(ssl_.get(), data, static_cast<int>(size));
  int wait = NONE;
  const auto error = step(result, wait);
  if (error == boost::asio::error::would_block) {
    await(
        wait, [self = shared_from_this(), data, size, handler] { self->retryRead(data, size, handler); }, handler);
    return;
  }
  handler(error, error ? 0 : static_cast<std::size_t>(result));
}

}  // namespace Velun
