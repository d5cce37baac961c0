// web/server/: the HTTPS console's server, its site, sessions, forms, controls and templates.
// http/ holds the connections, requests and replies. It may use service/console.h (the console
// interface it fills for the service core), settings/, platform/, constants/ and base/.
//
// The long-running worker that owns the console's HTTPS server: it holds the TLS context, builds
// the server on its own thread, runs it, rebuilds it after a failure, and lets the service
// pause, resume and stop it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/thread/condition_variable.hpp>

#include "base/thread.h"
#include "base/thread_synchronization.h"

struct ssl_ctx_st;

namespace boost::asio::ssl {
class context;
}

namespace http::server {
class request_handler;
class server;
}  // namespace http::server

namespace Velun {

class WebServer : public Thread, public ThreadSynchronization {
 public:
  // How long the worker waits before it builds a new server after a failure.
  static constexpr std::chrono::seconds RESTART_DELAY{10};

  // Builds the TLS context: TLS 1.2 and 1.3, or 1.3 only for restriction 1, configured once
  // here, before any connection exists. Throws a system error "context" when the TLS library
  // cannot make one. No thread starts and no socket opens.
  WebServer(const std::string& port, http::server::request_handler& handler, std::int32_t tlsRestriction,
            const std::string& address, const std::string& logChannel);
  ~WebServer() override;

  // Filled by the service with the console certificate and key before start.
  boost::asio::ssl::context& tlsContext();
  ssl_ctx_st* nativeTlsContext();

  void start() override;
  // Pause: the server's I/O stops and the worker parks until resumed (or stopped).
  void wait() override;
  // Resume.
  void signal() override;

  // The port the running server listens on; 0 while there is none.
  std::uint16_t boundPort();

 protected:
  void run() override;
  void onStop() override;

 private:
  // The handshake's mutex: guards the server pointer.
  boost::mutex& syncMutex() { return ThreadSynchronization::mutex_; }
  bool pauseInterruptibly(std::chrono::microseconds delay);

  std::string port_;
  std::unique_ptr<http::server::server> server_;  // guarded by ThreadSynchronization::mutex_
  std::string address_;
  std::string logChannel_;
  std::unique_ptr<boost::asio::ssl::context> tlsContext_;
  http::server::request_handler& handler_;
  std::int32_t tlsRestriction_;
  boost::condition_variable stopCondition_;  // wakes the restart delay on stop
};

}  // namespace Velun
