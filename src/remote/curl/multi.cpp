#include "remote/curl/multi.h"

#include <chrono>
#include <new>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "remote/curl/curl_library.h"
#include "remote/curl/curl_error.h"
#include "remote/curl/easy.h"

namespace Curl {

Multi::Multi(boost::asio::io_context& io) : io_(io), timer_(io), initer_(Velun::acquireCurlGlobalIniter()) {
  handle_ = Velun::curlLibrary().multi_init();
  if (handle_ == nullptr) throw std::bad_alloc();
  Velun::curlLibrary().multi_setopt(handle_, CURLMOPT_SOCKETFUNCTION, &Multi::socketCallback);
  Velun::curlLibrary().multi_setopt(handle_, CURLMOPT_SOCKETDATA, this);
  Velun::curlLibrary().multi_setopt(handle_, CURLMOPT_TIMERFUNCTION, &Multi::timerCallback);
  Velun::curlLibrary().multi_setopt(handle_, CURLMOPT_TIMERDATA, this);
}

Multi::~Multi() {
  stop();
  Velun::curlLibrary().multi_cleanup(handle_);
}

void Multi::stop() {
  timer_.cancel();
  while (!requests_.empty()) (*requests_.begin())->cancel();
}

CURLMcode Multi::add(Easy& request) {
  requests_.insert(&request);
  return Velun::curlLibrary().multi_add_handle(handle_, request.handle());
}

void Multi::remove(Easy& request) {
  if (requests_.erase(&request) == 0) return;
  Velun::curlLibrary().multi_remove_handle(handle_, request.handle());
}

Easy* Multi::findRequest(CURL* easy) const {
  char* data = nullptr;
  if (Velun::curlLibrary().easy_getinfo(easy, CURLINFO_PRIVATE, &data) != CURLE_OK || data == nullptr) return nullptr;
  auto* request = reinterpret_cast<Easy*>(data);
  return requests_.count(request) != 0 ? request : nullptr;
}

int Multi::socketCallback(CURL* easy, curl_socket_t socket, int what, void* self, void* perSocket) {
  auto* multi = static_cast<Multi*>(self);
  Easy* request = multi->findRequest(easy);
  if (request == nullptr) return 0;
  request->watchSocket(socket, what);
  if (what != CURL_POLL_REMOVE && perSocket == nullptr) Velun::curlLibrary().multi_assign(multi->handle_, socket, request);
  return 0;
}

int Multi::timerCallback(CURLM* /*multi*/, long timeoutMs, void* self) {
  auto* multi = static_cast<Multi*>(self);
  multi->timer_.cancel();
  // libcurl refuses calls made from inside its callbacks, so even a time-out of 0 runs on the
  // next turn of the context; -1 only removes the timer.
  if (timeoutMs == 0) {
    boost::asio::post(multi->io_, [multi] { multi->onTimeout({}); });
  } else if (timeoutMs > 0) {
    multi->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
    multi->timer_.async_wait([multi](const boost::system::error_code& error) { multi->onTimeout(error); });
  }
  return 0;
}

void Multi::onTimeout(const boost::system::error_code& error) {
  if (error) return;
  socketAction(CURL_SOCKET_TIMEOUT, 0);
  checkCompleted();
}

void Multi::socketAction(curl_socket_t socket, int eventMask) {
  Velun::curlLibrary().multi_socket_action(handle_, socket, eventMask, &running_);
  if (running_ <= 0) timer_.cancel();
}

void Multi::checkCompleted() {
  int left = 0;
  while (CURLMsg* message = Velun::curlLibrary().multi_info_read(handle_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const CURLcode result = message->data.result;
    Easy* request = findRequest(message->easy_handle);
    if (request == nullptr) continue;
    remove(*request);
    request->complete(result == CURLE_OK ? boost::system::error_code() : makeCurlError(result));
  }
}

}  // namespace Curl
