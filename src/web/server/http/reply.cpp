/*
 * Builds the whole HTTP answer in memory. The setters only fill fields of the reply;
 * serialize_headers then settles the final status and body, builds the header list and returns
 * views of it in sending order. It therefore comes last: changing the reply afterwards can leave
 * those views dangling. Stock pages and dates come from the free functions, which the reply's
 * methods share.
 */
#include "web/server/http/reply.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "constants/http_status.h"
#include "base/timing.h"

namespace http::server {

namespace {

// Gives the words for stock pages only; the status line comes from Velun::httpStatusLine. Null for
// an unlisted code, which stock_body has to handle.
const char* reasonPhrase(std::int32_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 406: return "Not Acceptable";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return nullptr;
  }
}

// These have static storage, so the pieces that point at them stay valid after serialize_headers
// returns.
constexpr std::string_view SEPARATOR = ": ";
constexpr std::string_view CRLF = "\r\n";

}  // namespace

std::string stock_body(std::int32_t status) {
  if (status == 200) return {};
  const char* reason = reasonPhrase(status);
  // An unlisted code such as 418, or the unset -1, shows "500 Internal Server Error"; only the
  // page changes, not the status of the reply.
  if (reason == nullptr) {
    status = 500;
    reason = reasonPhrase(500);
  }
  return std::string("<html><head><title>") + reason + "</title></head><body><h1>" + std::to_string(status) + " " +
         reason + "</h1></body></html>";
}

std::string_view status_line(std::int32_t status) { return Velun::httpStatusLine(status); }

std::string httpDate(std::int64_t secondsSinceEpoch) {
  // Fixed English names keep the date independent of the process locale, which strftime would
  // follow.
  static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm parts{};
  // Fills the caller's own struct, where gmtime would use a buffer shared between threads.
  gmtime_r(&time, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d-%s-%04d %02d:%02d:%02d GMT", days[static_cast<std::size_t>(parts.tm_wday)],
                parts.tm_mday, months[static_cast<std::size_t>(parts.tm_mon)], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

// Everything returns to its default, secure included, so setSecure has to be called again after a
// reset. Pieces handed out earlier become invalid.
void reply::reset() { *this = reply(); }

reply reply::make_stock_reply(std::int32_t status) {
  reply stock;
  stock.status = status;
  stock.content = stock_body(status);
  return stock;
}

// serialize_headers writes the 302 page again while location is set, so content assigned after
// this call is not sent.
void reply::redirect(const std::string& url) {
  location = url;
  status = 302;
  content = stock_body(302);
}

// The browser loads the url 15 seconds after the page.
void reply::setRefresh(const std::string& url) { refresh = "15;url=" + url; }

// Sets the status to 200 as well, so a page that wants another status must assign it after this
// call.
void reply::setContentType(const std::string& type) {
  status = 200;
  contentType = type;
}

// property_tree writes each value as a quoted string, so a number 5 goes out as "5". Status,
// content type and cacheSeconds set earlier are overwritten.
void reply::setJson(const boost::property_tree::ptree& tree) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, true);
  content = out.str();
  setContentType("application/json; charset=utf-8");
  disableCaching();
}

void reply::setFrameOptions(const frame_options& options) { frameOptions = options; }

std::vector<std::string_view> reply::serialize_headers() {
  std::string_view statusLine = status_line(status);
  // Lets a second call start afresh instead of repeating the headers; views from the first call
  // are then invalid.
  outHeaders.clear();
  // Takes the first place now, because the redirects below may still replace the body and so
  // change its length.
  outHeaders.push_back({"Content-Length", {}});  // filled once the body is final
  if (!location.empty()) {
    content = stock_body(302);
    outHeaders.push_back({"Location", location});
  }
  if (!wwwAuthenticate.empty()) outHeaders.push_back({"WWW-Authenticate", wwwAuthenticate});
  if (strictTransportSecurity) {
    outHeaders.push_back({"Strict-Transport-Security", "max-age=31536000; includeSubDomains; preload"});
    // A reply without TLS whose status nobody set becomes a 301. The status line was read at the
    // top for -1, so it must be fetched again, and the 301 page replaces the body chosen so far.
    if (!secure && status == -1) {
      status = 301;
      content = stock_body(301);
      statusLine = status_line(301);
    }
  }
  outHeaders.push_back({"X-Frame-Options", frameOptions.value()});
  if (cacheSeconds == 0) {
    outHeaders.push_back({"Cache-Control", "no-cache, no-store, must-revalidate"});
    outHeaders.push_back({"Pragma", "no-cache"});
    outHeaders.push_back({"Expires", "0"});
  } else {
    // Both headers give the same lifetime: cacheSeconds of 3600 yields "max-age=3600" and an
    // Expires one hour from now.
    outHeaders.push_back({"Cache-Control", "max-age=" + std::to_string(cacheSeconds)});
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(Velun::timing::now().time_since_epoch()).count();
    outHeaders.push_back({"Expires", httpDate(now + cacheSeconds)});
  }
  outHeaders.push_back({"X-Content-Type-Options", "nosniff"});
  outHeaders.push_back({"X-XSS-Protection", "1; mode=block"});
  for (const cookie& c : cookies) {
    // Strict same-site: the browser never sends the session along with a request another site
    // started, so no other page can post a form in the operator's name.
    outHeaders.push_back({"Set-Cookie", c.name + "=" + c.value + "; Path=" + c.path + "; Expires=" + httpDate(c.expires) +
                                            (secure ? "; secure" : "") + "; HTTPOnly; SameSite=Strict"});
  }
  if (!refresh.empty()) outHeaders.push_back({"Refresh", refresh});
  // Appended without a look at the names above, so a page's header of the same name is sent in
  // addition and replaces nothing.
  for (const header& h : headers) outHeaders.push_back(h);
  outHeaders.push_back({"Content-Type", contentType.empty() ? "text/html; charset=utf-8" : contentType});
  // The body is final from here on; its size is counted in bytes.
  outHeaders.front().value = std::to_string(content.size());

  std::vector<std::string_view> pieces;
  // Four pieces a header, plus the status line, the empty line and the body: 10 headers need 43.
  pieces.reserve(outHeaders.size() * 4 + 3);
  // No CRLF is added after this piece, unlike the headers, so the status line's text has to bring
  // its own.
  pieces.push_back(statusLine);
  // Runs only after the last push_back, since growing the list could move the strings. The loop
  // takes references because views into a copy would dangle.
  for (const header& h : outHeaders) {
    pieces.push_back(h.name);
    pieces.push_back(SEPARATOR);
    pieces.push_back(h.value);
    pieces.push_back(CRLF);
  }
  pieces.push_back(CRLF);
  pieces.push_back(content);
  return pieces;
}

}  // namespace http::server
