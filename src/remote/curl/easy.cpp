/*
 * Runs HTTPS requests, one after the other, on a libcurl easy handle whose sockets belong to
 * Boost.Asio. perform gives the handle to the Multi; openSocket then supplies the socket,
 * watchSocket turns libcurl's polling wishes into waits, and onWait reports their results back
 * through the Multi. Reply bytes gather in response_, and complete posts the outcome to the I/O
 * context. Headers and body are kept in members because libcurl holds only pointers to them while
 * the transfer runs.
 */
#include "remote/curl/easy.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "remote/curl/curl_library.h"
#include "remote/curl/curl_error.h"
#include "remote/curl/multi.h"

namespace Curl {

Easy::Easy(Multi& multi) : multi_(multi) {
  handle_ = Velun::curlLibrary().easy_init();
  if (handle_ == nullptr) throw std::bad_alloc();
  setDefaultOptions();
}

// The reset comes first: a handle must leave its multi handle before it is cleaned up.
Easy::~Easy() {
  reset();
  Velun::curlLibrary().easy_cleanup(handle_);
}

void Easy::setDefaultOptions() {
  const auto& curl = Velun::curlLibrary();
  curl.easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Easy::writeCallback);
  curl.easy_setopt(handle_, CURLOPT_WRITEDATA, this);
  curl.easy_setopt(handle_, CURLOPT_PRIVATE, this);
  curl.easy_setopt(handle_, CURLOPT_OPENSOCKETFUNCTION, &Easy::openSocket);
  curl.easy_setopt(handle_, CURLOPT_OPENSOCKETDATA, this);
  curl.easy_setopt(handle_, CURLOPT_CLOSESOCKETFUNCTION, &Easy::closeSocket);
  curl.easy_setopt(handle_, CURLOPT_CLOSESOCKETDATA, this);
  // HTTP 1.0 together with the ban on reuse gives each transfer a connection of its own, closed
  // when it ends.
  curl.easy_setopt(handle_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl.easy_setopt(handle_, CURLOPT_FORBID_REUSE, 1L);
  curl.easy_setopt(handle_, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl.easy_setopt(handle_, CURLOPT_HEADER, 0L);
  // Must stay on: without peer verification OpenSSL would carry on with the handshake even after
  // verifyCertificate returned 0.
  curl.easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
  // The host name is checked by the verification function, with the chain.
  curl.easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 0L);
  // The verification function decides on every certificate, against the host's trusted roots:
  // the system's bundle is never used, and a machine without one would fail every handshake if
  // libcurl were left to load it.
  curl.easy_setopt(handle_, CURLOPT_CAINFO, nullptr);
  curl.easy_setopt(handle_, CURLOPT_CAPATH, nullptr);
  curl.easy_setopt(handle_, CURLOPT_SSL_CTX_FUNCTION, &Easy::sslContextCallback);
  curl.easy_setopt(handle_, CURLOPT_SSL_CTX_DATA, this);
  // The connection carries the console's key and the configuration the agent applies: nothing
  // below TLS 1.2, whatever the machine's OpenSSL settings allow.
  curl.easy_setopt(handle_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // openSocket refuses any family but AF_INET, so looking up IPv6 addresses would only yield
  // failed attempts.
  curl.easy_setopt(handle_, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl.easy_setopt(handle_, CURLOPT_PROXY, "");
  // Otherwise libcurl ignores SIGPIPE for the whole process around each of its calls, under every
  // other thread of the agent, and times name look-ups out with alarm signals where its resolver
  // has no thread of its own.
  curl.easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
}

void Easy::setUrl(const std::string& url) { Velun::curlLibrary().easy_setopt(handle_, CURLOPT_URL, url.c_str()); }

void Easy::setVerifyCallback(VerifyFunction verify) { verify_ = std::move(verify); }

void Easy::addHeader(const std::string& name, const std::string& value) {
  const std::string line = name + ": " + value;
  // slist_append returns null on failure and leaves the old list intact, so headers_ is replaced
  // only on success; the header is then left out.
  if (curl_slist* list = Velun::curlLibrary().slist_append(headers_, line.c_str())) headers_ = list;
  applyHeaders();
}

void Easy::applyHeaders() { Velun::curlLibrary().easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_); }

void Easy::setBody(const std::string& body) {
  body_ = body;
  // The explicit size lets a body with zero bytes go out whole. libcurl does not copy POSTFIELDS,
  // hence the pointer into body_ and not into the caller's string.
  Velun::curlLibrary().easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  Velun::curlLibrary().easy_setopt(handle_, CURLOPT_POSTFIELDS, body_.c_str());
}

void Easy::setJsonRequest(const std::string& body, const std::string& method) {
  addHeader("Accept", "application/json");
  addHeader("Content-Type", "application/json");
  addHeader("charsets", "utf-8");
  // Replaces only the method word, for example PUT; setting POSTFIELDS in setBody still makes
  // libcurl send the request as a POST with a body.
  Velun::curlLibrary().easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method.c_str());
  setBody(body);
}

void Easy::clearRequest() {
  if (headers_ != nullptr) {
    Velun::curlLibrary().easy_setopt(handle_, CURLOPT_POSTFIELDS, nullptr);
    Velun::curlLibrary().easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    Velun::curlLibrary().slist_free_all(headers_);
    headers_ = nullptr;
    Velun::curlLibrary().easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    Velun::curlLibrary().easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, nullptr);
    // Setting POSTFIELDS selects POST, even with null, so GET is chosen again after it. HTTPGET
    // does not undo CUSTOMREQUEST, which is why that is cleared separately.
    Velun::curlLibrary().easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
  }
  Velun::curlLibrary().easy_setopt(handle_, CURLOPT_HEADER, 0L);
  body_.clear();
}

void Easy::reset() {
  cancel();
  clearRequest();
}

// The reset runs first so that the duplicate does not inherit pointers to this request's headers
// and body. The old handle is released only once the copy exists: if duplication throws, handle_
// is still valid.
void Easy::renewHandle() {
  reset();
  CURL* copy = Velun::curlLibrary().easy_duphandle(handle_);
  if (copy == nullptr) throw std::bad_alloc();
  Velun::curlLibrary().easy_cleanup(handle_);
  handle_ = copy;
}

// Cancelling first posts the old handler with its own error before handler_ is overwritten. If a
// transfer was pending, outstanding_ goes from 1 to 2, back to 1 when the aborted handler is run,
// and to 0 with the new one.
void Easy::perform(Handler handler) {
  cancel();
  response_.clear();
  handler_ = std::move(handler);
  ++outstanding_;
  if (multi_.add(*this) != CURLM_OK) {
    // A transfer libcurl did not take would never complete.
    multi_.remove(*this);
    complete(makeCurlError(CURLE_FAILED_INIT));
  }
}

// Does nothing unless the transfer is still on the Multi, so a request that has already completed
// is not completed twice.
void Easy::cancel() {
  if (!multi_.contains(*this)) return;
  complete(boost::asio::error::operation_aborted);
  multi_.remove(*this);
}

// Posting keeps the handler from running inside a libcurl callback or inside the caller's perform
// or cancel. The count drops before the handler is called, so a handler can find the object idle
// and start the next request.
void Easy::complete(const boost::system::error_code& error) {
  Handler handler = std::move(handler_);
  handler_ = nullptr;
  boost::asio::post(multi_.ioContext(), [this, handler = std::move(handler), error] {
    --outstanding_;
    if (handler) handler(error);
  });
}

// Gives 0 while no response status has been received.
int Easy::getResponseCode() const {
  long code = 0;
  Velun::curlLibrary().easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

std::size_t Easy::writeCallback(char* data, std::size_t size, std::size_t count, void* self) {
  auto* request = static_cast<Easy*>(self);
  const std::size_t n = size * count;
  // Returning fewer bytes than offered makes libcurl fail the transfer. With 8388000 bytes held, a
  // piece of 1000 would make 8389000, above the limit of 8388608, and is refused whole.
  if (n == 0 || request->response_.size() + n > MAX_RESPONSE_BYTES) return 0;
  request->response_.append(data, n);
  return n;
}

curl_socket_t Easy::openSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
  auto* request = static_cast<Easy*>(self);
  if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM) return CURL_SOCKET_BAD;
  request->socket_ = std::make_shared<boost::asio::ip::tcp::socket>(request->multi_.ioContext());
  // Wishes and flags start afresh with each socket: onWait ignores waits left over from the
  // previous one, so they would never clear these flags.
  request->wanted_ = 0;
  request->readWaiting_ = request->writeWaiting_ = false;
  if (address->family != AF_INET) return CURL_SOCKET_BAD;
  boost::system::error_code error;
  request->socket_->open(boost::asio::ip::tcp::v4(), error);
  if (error) return CURL_SOCKET_BAD;
  return request->socket_->native_handle();
}

// The socket Asio owns must be closed through Asio, which also aborts its pending waits; any other
// descriptor is closed directly.
int Easy::closeSocket(void* self, curl_socket_t socket) {
  auto* request = static_cast<Easy*>(self);
  if (request->socket_ && request->socket_->native_handle() == socket) {
    boost::system::error_code ignored;  // a failed close leaves nothing to undo inside libcurl
    request->socket_->close(ignored);
    request->socket_.reset();
  } else {
    ::close(socket);
  }
  return 0;
}

CURLcode Easy::sslContextCallback(CURL* /*easy*/, void* context, void* self) {
  // Replaces OpenSSL's own chain verification entirely, so verifyCertificate's answer alone
  // decides.
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), &Easy::verifyCertificate, self);
  return CURLE_OK;
}

// Refuses by default: no peer certificate or no verify function gives 0, which fails the
// handshake.
int Easy::verifyCertificate(X509_STORE_CTX* context, void* self) {
  auto* request = static_cast<Easy*>(self);
  if (X509_STORE_CTX_get0_cert(context) == nullptr) return 0;
  if (!request->verify_) return 0;
  return request->verify_(context) ? 1 : 0;
}

// A withdrawn wish does not cancel a running wait; onWait drops its result by checking wanted_. If
// libcurl asks for both directions while a read wait is pending, only the write wait is started.
void Easy::watchSocket(curl_socket_t socket, int what) {
  if (!socket_ || socket_->native_handle() != socket) return;
  if (what == CURL_POLL_REMOVE) {
    wanted_ = 0;
    return;
  }
  wanted_ = what & CURL_POLL_INOUT;
  if ((wanted_ & CURL_POLL_IN) != 0 && !readWaiting_) startWait(true);
  if ((wanted_ & CURL_POLL_OUT) != 0 && !writeWaiting_) startWait(false);
}

void Easy::startWait(bool read) {
  (read ? readWaiting_ : writeWaiting_) = true;
  // The handler's copy keeps the socket object alive until the wait ends, and lets onWait tell
  // whether it is still the current one.
  auto socket = socket_;
  socket->async_wait(read ? boost::asio::ip::tcp::socket::wait_read : boost::asio::ip::tcp::socket::wait_write,
                     [this, read, socket](const boost::system::error_code& error) { onWait(error, read, socket); });
}

void Easy::onWait(const boost::system::error_code& error, bool read,
                  const std::shared_ptr<boost::asio::ip::tcp::socket>& socket) {
  // A wait of a socket since closed or replaced belongs to nobody.
  if (socket != socket_) return;
  (read ? readWaiting_ : writeWaiting_) = false;
  if (error == boost::asio::error::operation_aborted) return;
  const int direction = read ? CURL_POLL_IN : CURL_POLL_OUT;
  if ((wanted_ & direction) == 0) return;
  const curl_socket_t native = socket->native_handle();
  if (error) {
    // libcurl is told of the error so that it ends the transfer itself, and checkCompleted then
    // picks up the result.
    multi_.socketAction(native, CURL_CSELECT_ERR);
    multi_.checkCompleted();
    return;
  }
  multi_.socketAction(native, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
  multi_.checkCompleted();
  // A wait fires once, and libcurl does not repeat an unchanged wish, so the wait is renewed here.
  // Everything is checked again because the calls above may have ended the transfer, closed or
  // replaced the socket, changed the wish or already started a wait through watchSocket.
  if (multi_.contains(*this) && socket == socket_ && (wanted_ & direction) != 0 && !(read ? readWaiting_ : writeWaiting_)) {
    startWait(read);
  }
}

}  // namespace Curl
