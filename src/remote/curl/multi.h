// The libcurl multi handle driven by one Boost.Asio I/O context: libcurl tells which sockets to
// watch and when to wake it, the context does the waiting, and finished transfers complete
// their request objects. Everything runs on the thread that runs the context; nothing here
// blocks or takes a lock.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "remote/curl/curl_global_initer.h"

namespace Curl {

class Easy;

class Multi {
 public:
  // Throws std::bad_alloc when libcurl gives no multi handle.
  explicit Multi(boost::asio::io_context& io);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // Cancels the timer and every registered request (their handlers get operation-aborted).
  // The handle stays usable.
  void stop();

  CURLMcode add(Easy& request);
  void remove(Easy& request);
  bool contains(const Easy& request) const { return requests_.count(const_cast<Easy*>(&request)) != 0; }
  Easy* findRequest(CURL* easy) const;

  boost::asio::io_context& ioContext() { return io_; }

  // Reports readiness (or an error) of one of a request's sockets to libcurl.
  void socketAction(curl_socket_t socket, int eventMask);
  // Completes every request whose transfer libcurl has finished.
  void checkCompleted();

 private:
  static int socketCallback(CURL* easy, curl_socket_t socket, int what, void* self, void* perSocket);
  static int timerCallback(CURLM* multi, long timeoutMs, void* self);
  void onTimeout(const boost::system::error_code& error);

  CURLM* handle_ = nullptr;
  boost::asio::io_context& io_;
  boost::asio::steady_timer timer_;
  std::set<Easy*> requests_;
  int running_ = 0;
  std::shared_ptr<Velun::CurlGlobalIniter> initer_;
};

}  // namespace Curl
