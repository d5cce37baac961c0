/*
 * Answers the console's HTTP requests. handleRequest checks the caller's address and passes on to
 * dispatch, which checks the path, finds or creates the session, sets its cookie, and then asks in
 * turn the authentication hook, the file provider, the exact routes and the regular-expression
 * routes; the first that takes the request ends the search. Handlers get the session and may
 * replace or end it through logIn and endSession, which rewrite the cookie already in the reply.
 * An exception becomes a stock 500 reply, and finish puts the frame options on the reply last.
 */
#include "web/server/web_site.h"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/regex.hpp>

#include "base/logging.h"
#include "web/server/http/address_group.h"
#include "web/server/http/cookie_header.h"

namespace Velun {

using http::server::reply;
using http::server::request;

struct WebSite::RegexRoute {
  std::string mimeType;
  RegexHandler handler;
  boost::regex pattern;
  std::int32_t methods = ANY_METHOD;
  Enabled enabled;
};

namespace {

// Methods are bits: with a mask of 3, method 2 gives 2 and passes, while method 4 gives 0 and is
// refused. The mask -1 lets everything through, even a method of 0.
bool methodAllowed(std::int32_t methods, std::int32_t method) { return methods == -1 || (methods & method) != 0; }

// Drops everything but the security flags the connection set: a stock reply replaces the page.
void installStock(reply& rep, std::int32_t status) {
  const bool secure = rep.secure;
  // This also removes the session cookie and the frame options set so far, so finish has to run
  // after it.
  rep = reply::make_stock_reply(status);
  rep.secure = secure;
}

bool isLoopback(const std::string& address) {
  boost::system::error_code error;
  const auto parsed = boost::asio::ip::make_address(address, error);
  if (error) return false;
  // An IPv4 loopback address in its IPv6-mapped form is not the IPv6 loopback, so it is unwrapped
  // to IPv4 before the test.
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6()).is_loopback();
  }
  return parsed.is_loopback();
}

}  // namespace

WebSite::WebSite(std::string cookieName)
    : cookieName_(std::move(cookieName)), siteNotifications_("NOTIFICATIONAREA_PERSIST", "NOTIFICATIONAREA_NPERSIST") {}

// Defined here, where RegexRoute is complete: destroying the unique_ptrs in regexRoutes_ needs the
// full type.
WebSite::~WebSite() = default;

void WebSite::addContent(const std::string& path, const void* bytes, std::size_t count, const std::string& mimeType,
                         Enabled enabled) {
  Route route;
  route.kind = Route::CONTENT;
  route.content.assign(static_cast<const char*>(bytes), count);
  route.mimeType = mimeType;
  route.enabled = std::move(enabled);
  // A second registration of a path replaces the first, of whatever kind it was.
  routes_[path] = std::move(route);
}

void WebSite::addStaticContent(const std::string& path, std::string_view bytes, const std::string& mimeType,
                               Enabled enabled) {
  Route route;
  route.kind = Route::CONTENT;
  route.staticContent = bytes;
  route.mimeType = mimeType;
  route.enabled = std::move(enabled);
  routes_[path] = std::move(route);
}

void WebSite::addHandler(const std::string& path, Handler handler, const std::string& mimeType, Enabled enabled,
                         std::int32_t methods) {
  Route route;
  route.kind = Route::HANDLER;
  route.handler = std::move(handler);
  route.mimeType = mimeType;
  route.methods = methods;
  route.enabled = std::move(enabled);
  routes_[path] = std::move(route);
}

void WebSite::addRedirect(const std::string& path, const std::string& target, Enabled enabled) {
  Route route;
  route.kind = Route::REDIRECT;
  route.target = target;
  route.enabled = std::move(enabled);
  routes_[path] = std::move(route);
}

void WebSite::addRegexRoute(const std::string& pattern, RegexHandler handler, const std::string& mimeType,
                            std::int32_t methods, Enabled enabled) {
  auto route = std::make_unique<RegexRoute>();
  route->mimeType = mimeType;
  route->handler = std::move(handler);
  route->pattern = boost::regex(pattern);
  route->methods = methods;
  route->enabled = std::move(enabled);
  regexRoutes_.push_back(std::move(route));
}

void WebSite::setAuthenticationHook(AuthenticationHook hook) { authenticationHook_ = std::move(hook); }
// The site does not own the provider: it must outlive its use here, and null turns file serving
// off.
void WebSite::setFileProvider(FileProvider* provider) { fileProvider_ = provider; }
void WebSite::addPageRefresh(const std::string& path, PageRefresh refresh) { pageRefreshes_[path] = std::move(refresh); }

std::string WebSite::getPageRefreshUrl(const std::string& path) const {
  const auto it = pageRefreshes_.find(path);
  return it == pageRefreshes_.end() ? std::string() : it->second.url;
}

bool WebSite::isHandlerRoute(const std::string& path) const {
  const auto it = routes_.find(path);
  return it != routes_.end() && it->second.kind == Route::HANDLER;
}

std::vector<std::string> WebSite::routePaths() const {
  std::vector<std::string> paths;
  for (const auto& [path, route] : routes_) {
    if (route.kind != Route::CONTENT) paths.push_back(path);
  }
  return paths;
}

bool WebSite::isAutoRefreshRequest(const request& req) const {
  for (const auto& [path, refresh] : pageRefreshes_) {
    if (refresh.url == req.path) return true;
  }
  return false;
}

// Both limits apply together: in loopback-only mode a listed remote address is still refused. The
// list holds addresses as text, so the match is by exact spelling.
bool WebSite::isAddressAllowed(const std::string& address) const {
  if (loopbackOnly_ && !isLoopback(address)) return false;
  if (!restricted_) return true;
  for (const std::string& allowed : allowedAddresses_) {
    if (allowed == address) return true;
  }
  return false;
}

void WebSite::resolveAllowedHosts(const std::vector<std::string>& hosts) {
  // Set before any lookup, so a failed one cannot leave the console open. A later call adds to the
  // list rather than replacing it.
  restricted_ = true;
  boost::asio::io_context io;
  for (const std::string& host : hosts) {
    VELUN_LOG("---", debug) << "Resolving ip(s) for hostname: " << host;
    try {
      boost::asio::ip::tcp::resolver resolver(io);
      for (const auto& entry : resolver.resolve(host, "")) {
        const std::string address = entry.endpoint().address().to_string();
        VELUN_LOG("---", debug) << "Found ip: " << address;
        allowedAddresses_.push_back(address);
      }
    } catch (const std::exception&) {
      VELUN_LOG("---", warning) << "Unable to resolve ip(s) for hostname: " << host << " - Ignoring address";
    }
  }
  if (allowedAddresses_.empty()) {
    VELUN_LOG("---", error) << "None of the allowed console hosts resolved: the console refuses every address";
  }
}

void WebSite::handleRequest(const request& req, reply& rep) {
  try {
    probeRemoteAddress(req);
    if (!isAddressAllowed(req)) {
      installStock(rep, 403);
      finish(rep);
      VELUN_LOG("---", info) << "Connection refused from forbidden ip: " << req.remoteAddress;
      return;
    }
    dispatch(req, rep, std::chrono::time_point_cast<std::chrono::seconds>(timing::now()));
  } catch (const std::exception& error) {
    VELUN_LOG("---", error) << "Internal Website Error: " << error.what();
    installStock(rep, 500);
    finish(rep);
  } catch (...) {
    VELUN_LOG("---", error) << "Internal Website Error: unknown exception";
    installStock(rep, 500);
    finish(rep);
  }
}

void WebSite::finish(reply& rep) const { rep.setFrameOptions(defaultFrameOptions_); }

void WebSite::dispatch(const request& req, reply& rep, timing::TimePoint now) {
  std::string decoded;
  // The tests run on the decoded path, so "/%2e%2e/x", which decodes to "/../x", gets 400; so does
  // a name such as "/a..b". Below, the file provider and the routes are asked with req.path as it
  // came.
  if (!http::server::url_decode(req.path, decoded) || decoded.empty() || decoded.front() != '/' ||
      decoded.find("..") != std::string::npos) {
    installStock(rep, 400);
    finish(rep);
    return;
  }
  // Done before the lookup, so that the cookie of an expired session finds nothing and the caller
  // gets a new one.
  sessions_.removeExpired(now);
  SessionPtr session;
  std::string id;
  if (req.getCookie(cookieName_, id)) session = sessions_.find(id);
  if (session) {
    session->noteCookieReturned();
    touchSession(decoded, req, session);
  } else {
    auto fresh = std::make_shared<Session>(http::server::address_group(req.remoteAddress));
    touchSession(decoded, req, fresh);
    session = sessions_.keep(std::move(fresh));
  }
  // Set before the hook and the handlers run, so that a logIn or endSession called there finds
  // this cookie and replaces it.
  setSessionCookie(rep, *session);

  // True means that the hook has answered: its reply goes out and no route is tried.
  if (authenticationHook_ && authenticationHook_(req, rep, session)) {
    finish(rep);
    return;
  }
  if (fileProvider_ != nullptr && fileProvider_->exists(req.path)) {
    try {
      rep.content = fileProvider_->read(req.path);
      const std::size_t dot = req.path.rfind('.');
      rep.setContentType(dot == std::string::npos ? "text/plain" : http::server::extension_to_type(req.path.substr(dot + 1)));
    } catch (const std::runtime_error& error) {
      VELUN_LOG("---", error) << "Internal Website Error: " << error.what();
      installStock(rep, 500);
    }
    finish(rep);
    return;
  }
  const auto it = routes_.find(req.path);
  if (it != routes_.end()) {
    const Route& route = it->second;
    // A disabled route ends the search with 404, while a method that does not fit falls through to
    // the regular expressions.
    if (route.enabled && !route.enabled()) {
      installStock(rep, 404);
      finish(rep);
      return;
    }
    if (route.kind == Route::REDIRECT || methodAllowed(route.methods, req.method)) {
      serveRoute(route, req, rep, session);
      finish(rep);
      return;
    }
  }
  serveRegexRoutes(req, rep, session);
  finish(rep);
}

void WebSite::serveRoute(const Route& route, const request& req, reply& rep, const SessionPtr& session) {
  switch (route.kind) {
    case Route::CONTENT:
      // addStaticContent leaves a pointer here; addContent leaves it null and fills content
      // instead.
      if (route.staticContent.data() != nullptr) {
        rep.content.assign(route.staticContent);
      } else {
        rep.content = route.content;
      }
      rep.setContentType(route.mimeType);
      return;
    case Route::REDIRECT:
      rep.redirect(route.target);
      return;
    default:
      break;
  }
  rep.disableCaching();
  try {
    if (!route.handler) throw std::runtime_error("no handler for " + req.path);
    route.handler(req, rep, session);
  } catch (const std::exception& error) {
    VELUN_LOG("---", error) << "Internal Website Error: " << error.what();
    installStock(rep, 500);
    return;
  }
  // A handler that set another status keeps the type it chose.
  if (rep.status == -1) rep.setContentType(route.mimeType);
}

void WebSite::serveRegexRoutes(const request& req, reply& rep, const SessionPtr& session) {
  for (const auto& route : regexRoutes_) {
    boost::smatch match;
    if (!boost::regex_match(req.path, match, route->pattern)) continue;
    // A matching but disabled route stops the search here; one with the wrong method lets later
    // patterns try.
    if (route->enabled && !route->enabled()) {
      installStock(rep, 404);
      return;
    }
    if (!methodAllowed(route->methods, req.method)) continue;
    std::vector<std::string> groups;
    // A group that took no part gives an empty string, so positions hold: /api/(\w+)(/\d+)? on
    // "/api/log" gives "/api/log", "log" and "".
    for (const auto& group : match) groups.push_back(group.str());
    rep.disableCaching();
    try {
      route->handler(req, rep, session, groups);
    } catch (const std::exception& error) {
      VELUN_LOG("---", error) << "Internal Website REST Error: " << error.what();
      installStock(rep, 500);
      VELUN_LOG("---", error) << "Internal Website Error: " << error.what();
      return;
    }
    if (rep.status == -1) rep.setContentType(route->mimeType);
    return;
  }
  installStock(rep, 404);
}

void WebSite::touchSession(const std::string& decodedPath, const request& req, const SessionPtr& session) {
  // Static files and redirects neither extend the session nor count as its last address.
  if (!isHandlerRoute(decodedPath)) return;
  const auto refresh = pageRefreshes_.find(decodedPath);
  if (refresh != pageRefreshes_.end()) {
    // A page that keeps reloading itself must not keep its session alive. With 30 seconds and the
    // url "/log", coming from "/home" touches the session for 30 and records "/log"; the next load
    // finds "/log" as the last address and touches nothing.
    if (refresh->second.url != session->getLastHandlerUri()) session->touch(refresh->second.seconds);
  } else if (!isAutoRefreshRequest(req)) {
    session->touch(Session::DEFAULT_IDLE_SECONDS);
  }
  session->setLastHandlerUri(req.path);
}

void WebSite::setSessionCookie(reply& rep, const Session& session) const {
  http::server::cookie cookie{cookieName_, session.getId(), "/", session.getExpiryTime()};
  for (auto& existing : rep.cookies) {
    if (existing.name == cookieName_) {
      // Replaced in place, so that the reply does not carry two session cookies.
      existing = std::move(cookie);
      return;
    }
  }
  rep.cookies.push_back(std::move(cookie));
}

WebSite::SessionPtr WebSite::logIn(const SessionPtr& session, reply& rep, const std::string& user) {
  // Callers go on with the returned session: the reply's cookie now names its id.
  SessionPtr renewed = sessions_.logIn(session, user);
  setSessionCookie(rep, *renewed);
  return renewed;
}

void WebSite::endSession(const SessionPtr& session, reply& rep) {
  sessions_.remove(session);
  // Expiry 0 lies in the past, which makes the browser drop the cookie.
  http::server::cookie expired{cookieName_, "", "/", 0};
  for (auto& existing : rep.cookies) {
    if (existing.name == cookieName_) {
      existing = expired;
      return;
    }
  }
  rep.cookies.push_back(expired);
}

}  // namespace Velun
