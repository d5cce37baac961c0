// The one answer the web server sends for one request. Every reply, whatever produced it,
// carries the same security and cache headers, so no page can forget them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "web/server/http/request.h"

namespace http::server {

struct cookie {
  std::string name;
  std::string value;
  std::string path;
  std::int64_t expires = 0;  // seconds since 1970-01-01 00:00:00 UTC
};

// The framing policy written as X-Frame-Options: mode 1 "sameorigin", every other mode "deny".
struct frame_options {
  explicit frame_options(std::string origin = {}) : origin(std::move(origin)) {}
  std::string value() const { return mode == 1 ? "sameorigin" : "deny"; }

  std::int32_t mode = 0;
  std::string origin;  // kept with the policy, never written
};

struct reply {
  std::int32_t status = -1;  // -1: not set yet
  frame_options frameOptions;
  std::vector<header> headers;  // a page's extra headers, written after the standard ones
  std::vector<cookie> cookies;
  std::string content;
  std::string wwwAuthenticate;
  std::string refresh;
  std::string location;
  bool secure = false;  // travels over TLS: cookies carry "; secure"
  bool strictTransportSecurity = true;
  std::int32_t cacheSeconds = 0;  // 0: not cacheable
  std::string contentType;        // empty: "text/html; charset=utf-8"
  std::vector<header> outHeaders;  // built by serialize_headers; its pieces point into it

  void reset();

  static reply make_stock_reply(std::int32_t status);

  void redirect(const std::string& url);
  void setRefresh(const std::string& url);
  void setContentType(const std::string& type);
  void setContentTypeAndStatus(const std::string& type) { setContentType(type); }
  void setJson(const boost::property_tree::ptree& tree);
  void setFrameOptions(const frame_options& options);
  void setSecure() { secure = true; }
  void setStrictTransportSecurity() { strictTransportSecurity = true; }
  void disableCaching() { cacheSeconds = 0; }

  // The pieces to write, in order: status line, headers, empty line, body. They point into this
  // reply and into constants, so the reply must stay unchanged until the write completes.
  std::vector<std::string_view> serialize_headers();
};

// The stock body of a status: empty for 200, a small HTML page for the others; any code
// without a status line gives the 500 page.
std::string stock_body(std::int32_t status);
std::string_view status_line(std::int32_t status);

// Seconds since 1970 as "Thu, 01-Jan-1970 00:00:00 GMT".
std::string httpDate(std::int64_t secondsSinceEpoch);

}  // namespace http::server
