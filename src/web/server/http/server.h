// web/server/http/: the console's HTTP side: listening, connections, request parsing and replies.
// It may use web/server/ (the request handler), platform/common/ (the escapes'
// hexadecimal digits), constants/ and base/.
//
// The network side of the console: listens on one address and port, accepts connections, reads
// their requests, hands each to the request handler and writes the replies. All network work runs
// on one I/O context that a pool of threads drives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>

struct ssl_ctx_st;

namespace boost::asio::ssl {
class context;
}

namespace http::server {

class request_handler;

class server : private boost::noncopyable {
 public:
  // Opens, binds and listens (throwing a system error naming the failed step: "open",
  // "set_option", "bind", "listen") and starts accepting. The TLS context must be configured
  // already (configureTlsContext) when tls is true; it is shared by every connection.
  server(const std::string& address, const std::string& port, request_handler& handler,
         boost::asio::ssl::context* context, bool tls, const std::string& logChannel);
  virtual ~server();

  // Runs the I/O context on the calling thread and on a pool of 8 threads per hardware thread;
  // returns when a pause or a stop stops it. Once the console has been quiet for a moment after a
  // busy spell, the pool is replaced by a new one and the memory the spell left free goes back to
  // the system.
  void run();
  // Stops the I/O context; connections and the listening socket stay for the next run.
  void pause();
  // Lets the next run serve again after a pause.
  void resume();
  // Closes the listening socket and every connection, stops the I/O context and joins the pool;
  // a later run returns at once. Never throws.
  void stop();

  // The port the server listens on (useful when it was given as "0").
  std::uint16_t port() const;
  std::size_t connectionCount() const;

  // The number of pool threads run starts: 8 per hardware thread.
  static std::size_t poolSize();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Applies the console's TLS settings to a context, once, before the first accept: protocol
// versions (TLS 1.2 and 1.3, or 1.3 only for restriction 1), the cipher list with ECDHE before
// DHE, the P-256 group, automatic Diffie-Hellman parameters and no compression. Logs what it
// could not set.
void configureTlsContext(ssl_ctx_st* context, std::int32_t restriction);

}  // namespace http::server
