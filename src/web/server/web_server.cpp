/*
 * Runs the HTTPS server on a worker thread that builds it, runs it and, after an exception, waits
 * and builds a new one. Control calls may come from other threads: onStop, wait and signal reach
 * the server through server_, which the handshake mutex guards, while the worker runs it without
 * holding that mutex. Only the worker sets or resets server_. The certificate and key have to be
 * in the TLS context before start, since each server built uses that same context.
 */
#include "web/server/web_server.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/chrono/duration.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"
#include "base/timing.h"
#include "web/server/http/server.h"

namespace Velun {

namespace {

std::unique_ptr<boost::asio::ssl::context> makeContext(std::int32_t restriction) {
  try {
    auto context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    http::server::configureTlsContext(context->native_handle(), restriction);
    return context;
  } catch (const boost::system::system_error& error) {
    throw boost::system::system_error(error.code(), "context");
  }
}

}  // namespace

// makeContext takes the parameter, not tlsRestriction_: members are initialised in their declared
// order, and that one is still unset at this point.
WebServer::WebServer(const std::string& port, http::server::request_handler& handler, std::int32_t tlsRestriction,
                     const std::string& address, const std::string& logChannel)
    : port_(port),
      address_(address),
      logChannel_(logChannel),
      tlsContext_(makeContext(tlsRestriction)),
      handler_(handler),
      tlsRestriction_(tlsRestriction) {}

WebServer::~WebServer() {
  try {
    // An exception that left the destructor would end the program, so it is logged instead.
    stop();
  } catch (const std::exception& error) {
    VELUN_LOG(logChannel_.c_str(), error) << "Stopping the web server: " << error.what();
  }
}

boost::asio::ssl::context& WebServer::tlsContext() { return *tlsContext_; }
ssl_ctx_st* WebServer::nativeTlsContext() { return tlsContext_->native_handle(); }

void WebServer::start() {
  if (isRunning()) return;
  Thread::start();
}

std::uint16_t WebServer::boundPort() {
  boost::lock_guard<boost::mutex> lock(syncMutex());
  return server_ ? server_->port() : 0;
}

bool WebServer::pauseInterruptibly(std::chrono::microseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  boost::unique_lock<boost::mutex> lock(syncMutex());
  // onStop notifies under this mutex after clearing the running flag, so no wake-up is lost.
  while (isRunning()) {
    // Worked out anew at each turn, so an early wake-up does not change the total delay: woken
    // after 4 of 10 seconds, it waits 6 more.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    stopCondition_.wait_for(lock, boost::chrono::microseconds(left.count()));
  }
  return isRunning();
}

void WebServer::run() {
  VELUN_LOG(logChannel_.c_str(), debug) << "Thread Starting";
  while (isRunning()) {
    try {
      http::server::server* current = nullptr;
      {
        boost::lock_guard<boost::mutex> lock(syncMutex());
        if (!server_) {
          VELUN_LOG(logChannel_.c_str(), info)
              << "Starting HTTPS Interface. Address: " << address_ << ", Port:" << port_;
          server_ = std::make_unique<http::server::server>(address_, port_, handler_, tlsContext_.get(), true,
                                                           logChannel_);
        }
        // The plain pointer stays valid after the mutex is released, because only this thread
        // resets server_. The run call below must not hold the mutex, or onStop and wait could not
        // get in.
        current = server_.get();
      }
      // A stop that came while the server was being built found none to stop: look again.
      if (!isRunning()) break;
      // A pause leaves server_ in place, so after a resume the loop comes round to the same
      // server.
      if (isSignalled()) current->run();
      request();  // the pause checkpoint
    } catch (const std::exception& error) {
      // Mostly a port that another program holds: say which, and where the console's port is set.
      VELUN_LOG(logChannel_.c_str(), warning) << "Error in webserver, sleeping before restart: " << error.what()
                                              << " (address " << address_ << ", port " << port_
                                              << "; the console's port is WebPort of the Remote section)";
      {
        boost::lock_guard<boost::mutex> lock(syncMutex());
        if (server_) server_->stop();
      }
      if (!pauseInterruptibly(timing::scaled(RESTART_DELAY))) break;
      boost::lock_guard<boost::mutex> lock(syncMutex());
      server_.reset();
    }
  }
  {
    boost::lock_guard<boost::mutex> lock(syncMutex());
    server_.reset();
  }
  VELUN_LOG(logChannel_.c_str(), debug) << " Thread Stopping";
}

void WebServer::onStop() {
  {
    boost::lock_guard<boost::mutex> lock(syncMutex());
    if (server_) server_->stop();
    stopCondition_.notify_all();
  }
  VELUN_LOG(logChannel_.c_str(), debug) << "WebServer Shutdown request received";
  // A worker parked at its pause checkpoint is released so that it sees the stop and ends.
  ThreadSynchronization::signal();
}

void WebServer::wait() {
  boost::unique_lock<boost::mutex> lock(syncMutex());
  if (!isRunning()) return;
  // The server is paused first so that the worker leaves its run call and can reach the
  // checkpoint.
  if (server_) server_->pause();
  waitLocked(lock);
  VELUN_LOG(logChannel_.c_str(), debug) << "Thread Paused";
}

void WebServer::signal() {
  {
    boost::lock_guard<boost::mutex> lock(syncMutex());
    // Resumed before the worker is released, so that it does not go back into run on a paused
    // server.
    if (server_) server_->resume();
  }
  ThreadSynchronization::signal();
  VELUN_LOG(logChannel_.c_str(), debug) << "Thread Resumed";
}

}  // namespace Velun
