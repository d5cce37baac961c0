// remote/curl/: asynchronous HTTPS transfers over libcurl. It may use constants/ only.
//
// One asynchronous HTTPS request object on a Multi: it owns a libcurl easy handle, the request's
// headers and body, the body received and one completion handler. The owner reuses it for one
// request after the other; every callback and completion runs on the thread of the I/O context.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace Curl {

class Multi;

class Easy {
 public:
  using Handler = std::function<void(const boost::system::error_code&)>;
  using VerifyFunction = std::function<bool(X509_STORE_CTX*)>;

  // The largest reply body kept; a longer reply fails its transfer with CURLE_WRITE_ERROR, so a
  // console cannot make the agent hold an unbounded reply.
  static constexpr std::size_t MAX_RESPONSE_BYTES = 8u << 20;

  // Throws std::bad_alloc when libcurl gives no easy handle.
  explicit Easy(Multi& multi);
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  // The libcurl handle, for the options the owner sets per request.
  CURL* handle() const { return handle_; }
  void setUrl(const std::string& url);
  // The certificate check of every TLS handshake; without one every handshake fails.
  void setVerifyCallback(VerifyFunction verify);

  void addHeader(const std::string& name, const std::string& value);
  void applyHeaders();
  void setBody(const std::string& body);
  // Accept and Content-Type application/json, charsets utf-8, the method, then the body.
  void setJsonRequest(const std::string& body, const std::string& method);
  // Back to a plain GET without headers or body.
  void clearRequest();
  void reset();
  // A fresh transfer handle with every option set so far.
  void renewHandle();

  // Starts the transfer; the handler is called exactly once, through the I/O context. A
  // transfer still pending is completed with operation-aborted first.
  void perform(Handler handler);
  void cancel();
  // True from perform until the last completion handler has run (a completed transfer whose
  // handler is still queued counts as busy).
  bool isBusy() const { return outstanding_ != 0; }

  const std::string& getResponseBody() const { return response_; }
  int getResponseCode() const;

 private:
  friend class Multi;

  static std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* self);
  static curl_socket_t openSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int closeSocket(void* self, curl_socket_t socket);
  static CURLcode sslContextCallback(CURL* easy, void* context, void* self);
  static int verifyCertificate(X509_STORE_CTX* context, void* self);

  void setDefaultOptions();
  void complete(const boost::system::error_code& error);
  // Follows libcurl's latest wish for the socket with at most one wait per direction.
  void watchSocket(curl_socket_t socket, int what);
  void startWait(bool read);
  void onWait(const boost::system::error_code& error, bool read, const std::shared_ptr<boost::asio::ip::tcp::socket>& socket);

  std::string response_;
  std::string body_;
  Multi& multi_;
  CURL* handle_ = nullptr;
  Handler handler_;
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  curl_slist* headers_ = nullptr;
  VerifyFunction verify_;
  int wanted_ = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits of the latest socket callback
  bool readWaiting_ = false;
  bool writeWaiting_ = false;
  int outstanding_ = 0;
};

}  // namespace Curl
