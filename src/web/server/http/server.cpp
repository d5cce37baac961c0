#include "web/server/http/server.h"

#include <openssl/ssl.h>

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "base/timing.h"
#include "web/server/http/connection.h"
#include "web/server/http/connection_timing.h"
#include "web/server/http/free_memory.h"

namespace http::server {

namespace {

using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

void check(const error_code& error, const char* step) {
  if (error) throw boost::system::system_error(error, step);
}

// ECDHE before DHE: the elliptic-curve exchange is the quicker and the better studied one.
constexpr const char* CIPHERS_TLS12 =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA256:DHE-RSA-AES128-SHA256:"
    "!CAMELLIA:!CBC:!DES-CBC3-SHA:!aNULL:!eNULL:!EXPORT:!DES:!RC4:!MD5:!PSK:!aECDH:!EDH-DSS-DES-CBC3-SHA:"
    "!EDH-RSA-DES-CBC3-SHA:!KRB5-DES-CBC3-SHA";
constexpr const char* CIPHERS_TLS13 = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";

}  // namespace

void configureTlsContext(ssl_ctx_st* context, std::int32_t restriction) {
  // The server's order decides, so the preference for ECDHE holds whatever order a client offers.
  SSL_CTX_set_options(context, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_dh_auto(context, 1);
  if (SSL_CTX_set1_groups_list(context, "P-256") != 1) {
    VELUN_LOG("---", error)
        << "Could not set EC DH Parameters. This is not a critical error, but will restrict the available ciphers";
  }
  if (restriction == 0) {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(context, CIPHERS_TLS12) != 1) VELUN_LOG("---", error) << "Failed to set SSL ciphers.";
  } else if (restriction == 1) {
    if (SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) == 1) {
      VELUN_LOG("---", info) << "SSL set to TLS1.3 as minimum version.";
    } else {
      VELUN_LOG("---", error) << "Failed to set TLS1.3 as minimum version.";
    }
  } else {
    // Fails closed: nothing below TLS 1.3 is offered for a restriction nobody defined.
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    VELUN_LOG("---", error) << "Invalid TLSRestriction";
  }
  SSL_CTX_set_ciphersuites(context, CIPHERS_TLS13);
}

struct server::impl {
  impl(request_handler& handler, boost::asio::ssl::context* context, bool tls, const std::string& channel)
      : acceptorStrand(boost::asio::make_strand(io)),
        acceptor(acceptorStrand),
        backoff(acceptorStrand),
        quiet(acceptorStrand),
        telling(acceptorStrand),
        context(context),
        connections(connection_manager::DEFAULT_LIMIT, connection_manager::DEFAULT_SHARE, channel),
        tls(tls),
        handler(handler),
        channel(channel) {
    connections.on_busy([this] { boost::asio::post(acceptorStrand, [this] { awaitQuiet(connections.admitted()); }); });
    connections.on_turned_away([this] { boost::asio::post(acceptorStrand, [this] { awaitTelling(); }); });
    handler.onTellDue([this] { boost::asio::post(acceptorStrand, [this] { awaitTelling(); }); });
  }

  void startAccept();
  // A busy spell has begun: once it has passed (for a moment the console took and held only a few
  // connections, whether or not one lingers), the threads are renewed and the memory the spell's
  // connections used goes back to the system. `admitted` is the set's count of connections
  // admitted when the moment began.
  void awaitQuiet(std::size_t admitted);
  // Connections were turned away, or the handler's limits turned something away: their WARNINGs
  // are told once their spell has passed, looked at every moment until then.
  void awaitTelling();
  void runIo();
  // Unless the server is held or stopped: the I/O context restarted and a pool started on it.
  bool startPool();
  // After the I/O context stopped: for a renewal, the pool's threads joined and the memory they
  // and the busy spell freed given back to the system (true); for a pause or a stop, false.
  bool renewPool();
  void handleAccept(const std::shared_ptr<base_connection>& pending, const error_code& error);

  boost::asio::io_context io;
  std::vector<std::thread> pool;
  // The acceptor, its back-off timer and their handlers run on one strand: the pool runs handlers
  // on many threads, and a stop's close must never run while an accept is being started.
  boost::asio::strand<boost::asio::io_context::executor_type> acceptorStrand;
  tcp::acceptor acceptor;
  boost::asio::steady_timer backoff;
  boost::asio::steady_timer quiet;
  boost::asio::steady_timer telling;
  bool tellingArmed = false;  // on the acceptor's strand
  boost::asio::ssl::context* context;
  connection_manager connections;
  bool tls;
  request_handler& handler;
  std::string channel;
  std::mutex poolMutex;  // the pool list and the hold: run adds, pause and stop hold, stop joins
  // Set by pause and stop, cleared by resume: a run that comes after them returns at once, so a
  // pause or stop that overtakes the worker's way into run is never undone by run's restart.
  bool held = false;
  bool stopped = false;
  // Set by the quiet timer when it stops the I/O context for new threads: each thread keeps a
  // cache of the blocks it freed last, and a flood's blocks, held by dozens of threads all over
  // the heap, would keep many pages of it resident. Its threads' ends hand them back.
  bool renewing = false;
};

server::server(const std::string& address, const std::string& port, request_handler& handler,
               boost::asio::ssl::context* context, bool tls, const std::string& logChannel)
    : impl_(std::make_unique<impl>(handler, context, tls, logChannel)) {
  tcp::resolver resolver(impl_->io);
  const tcp::endpoint endpoint = *resolver.resolve(address, port).begin();
  error_code error;
  impl_->acceptor.open(endpoint.protocol(), error);
  check(error, "open");
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  check(error, "set_option");
  impl_->acceptor.bind(endpoint, error);
  check(error, "bind");
  impl_->acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
  check(error, "listen");
  VELUN_LOG(impl_->channel.c_str(), trace) << "Server accepting connections";
  impl_->startAccept();
}

server::~server() {
  stop();
  impl_->handler.onTellDue({});
}

void server::impl::startAccept() {
  std::shared_ptr<base_connection> pending;
  if (tls) {
    pending = std::make_shared<ssl_connection>(io, *context, connections, handler);
  } else {
    pending = std::make_shared<connection>(io, connections, handler);
  }
  acceptor.async_accept(pending->socket(), [this, pending](const error_code& error) { handleAccept(pending, error); });
}

void server::impl::handleAccept(const std::shared_ptr<base_connection>& pending, const error_code& error) {
  if (!acceptor.is_open() || error == boost::asio::error::operation_aborted) return;
  if (!error) {
    connections.start(pending);
    startAccept();
    return;
  }
  // Out of descriptors or memory: retrying at once would spin on the same error.
  VELUN_LOG(channel.c_str(), warning) << "Accepting a connection failed, pausing: " << error.message();
  backoff.expires_after(Velun::timing::scaled(ACCEPT_BACKOFF));
  backoff.async_wait([this](const error_code& waited) {
    if (!waited && acceptor.is_open()) startAccept();
  });
}

void server::impl::awaitTelling() {
  if (tellingArmed || !acceptor.is_open()) return;
  tellingArmed = true;
  telling.expires_after(Velun::timing::scaled(TURNED_AWAY_LOOK));
  telling.async_wait([this](const error_code& waited) {
    tellingArmed = false;
    if (waited) return;
    // Both are told, whichever still waits.
    const bool connectionsWait = connections.tell_turned_away();
    if (handler.tellDue() || connectionsWait) awaitTelling();
  });
}

void server::impl::awaitQuiet(std::size_t admitted) {
  if (!acceptor.is_open()) return;
  quiet.expires_after(Velun::timing::scaled(QUIET_BEFORE_MEMORY_RETURN));
  quiet.async_wait([this, admitted](const error_code& waited) {
    if (waited) return;
    const std::size_t now = connections.admitted();
    {
      std::lock_guard lock(poolMutex);
      if (stopped) return;
      // A paused server's timer waits with it: the renewal is for the run after the pause.
      if (!held && now - admitted <= QUIET_CONNECTIONS && connections.size() <= QUIET_CONNECTIONS) {
        renewing = true;
        io.stop();
        return;
      }
    }
    awaitQuiet(now);
  });
}

bool server::impl::startPool() {
  std::lock_guard lock(poolMutex);
  if (held || stopped) return false;
  io.restart();
  for (std::size_t i = 0; i < poolSize(); ++i) {
    pool.emplace_back([this] { runIo(); });
  }
  return true;
}

bool server::impl::renewPool() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(poolMutex);
    const bool renew = renewing && !held && !stopped;
    renewing = false;
    if (!renew) return false;
    ended.swap(pool);
  }
  // Their I/O context is stopped: each thread is on its way out, and takes its caches with it.
  for (std::thread& thread : ended) thread.join();
  give_back_free_memory();
  connections.memory_given_back();
  VELUN_LOG(channel.c_str(), debug) << "The console was quiet after a busy spell: new request threads, free memory given back";
  return true;
}

std::size_t server::poolSize() {
  static const std::size_t size = 8 * static_cast<std::size_t>(std::thread::hardware_concurrency());
  return size;
}

void server::impl::runIo() {
  // A handler that throws must not end the process: it is logged and the thread goes on.
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& error) {
      VELUN_LOG(channel.c_str(), error) << "Internal Website Error: " << error.what();
    }
  }
}

void server::run() {
  VELUN_LOG(impl_->channel.c_str(), trace) << "server running";
  // The calling thread runs the I/O context with the pool; after a quiet spell's renewal it starts
  // a new pool and goes on.
  while (impl_->startPool()) {
    impl_->runIo();
    if (!impl_->renewPool()) return;
  }
}

void server::pause() {
  VELUN_LOG(impl_->channel.c_str(), debug) << "pausing server, active connections:" << impl_->connections.size();
  std::lock_guard lock(impl_->poolMutex);
  impl_->held = true;
  impl_->io.stop();
}

void server::resume() {
  std::lock_guard lock(impl_->poolMutex);
  impl_->held = false;
}

void server::stop() {
  std::vector<std::thread> pool;
  {
    std::lock_guard lock(impl_->poolMutex);
    if (!impl_->stopped) {
      VELUN_LOG(impl_->channel.c_str(), debug) << "stop request, shutting down listening socket";
      impl_->stopped = true;
      // The acceptor belongs to the threads that run the I/O context: closed there, or by the
      // destructor when nothing runs it any more.
      boost::asio::post(impl_->acceptorStrand, [this] {
        error_code ignored;
        impl_->acceptor.close(ignored);
        impl_->backoff.cancel();
        impl_->quiet.cancel();
        impl_->telling.cancel();
      });
    }
    impl_->io.stop();
    pool.swap(impl_->pool);
  }
  impl_->connections.stop_all();
  for (std::thread& thread : pool) {
    if (thread.joinable()) thread.join();
  }
}

std::uint16_t server::port() const {
  error_code error;
  return impl_->acceptor.local_endpoint(error).port();
}

std::size_t server::connectionCount() const { return impl_->connections.size(); }

}  // namespace http::server
