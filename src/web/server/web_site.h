// The request handler of the console: refuses callers whose address is not allowed, finds or
// creates the caller's session from its cookie, lets the authentication hook answer first, then
// serves the request from its routes (static content, page handlers, redirects, regular
// expressions). Everything else gets a stock reply; nothing a handler throws leaves it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/timing.h"
#include "web/server/http/reply.h"
#include "web/server/http/request.h"
#include "web/server/http/request_handler.h"
#include "web/server/login_throttle.h"
#include "web/server/login_ticket.h"
#include "web/server/notification_area.h"
#include "web/server/session.h"

namespace Velun {

struct PageRefresh {
  std::uint16_t seconds = 0;  // idle time given to the session by the page
  std::string url;            // the address the page's own refresh loads
};

class WebSite : public http::server::request_handler {
 public:
  using SessionPtr = std::shared_ptr<Session>;
  using Handler = std::function<void(const http::server::request&, http::server::reply&, SessionPtr)>;
  // The groups of the match: [0] the whole path, then each sub-expression.
  using RegexHandler = std::function<void(const http::server::request&, http::server::reply&, SessionPtr,
                                          const std::vector<std::string>&)>;
  using Enabled = std::function<bool()>;
  using AuthenticationHook = std::function<bool(const http::server::request&, http::server::reply&, SessionPtr)>;

  static constexpr std::int32_t ANY_METHOD = -1;

  struct Route {
    enum Kind : std::int32_t { CONTENT = 0, HANDLER = 1, REDIRECT = 2 };
    std::int32_t kind = CONTENT;
    std::string content;
    // Program data served as it is (the embedded files): no copy of it is kept per route.
    std::string_view staticContent;
    std::string mimeType;
    Handler handler;
    std::string target;
    std::int32_t methods = ANY_METHOD;
    Enabled enabled;
  };

  class FileProvider {
   public:
    virtual ~FileProvider() = default;
    virtual bool exists(const std::string& path) = 0;
    // Throws std::runtime_error when the file cannot be read.
    virtual std::string read(const std::string& path) = 0;
  };

  explicit WebSite(std::string cookieName);
  ~WebSite() override;

  void addContent(const std::string& path, const void* bytes, std::size_t count, const std::string& mimeType,
                  Enabled enabled = {});
  // The same for bytes that live as long as the program (the embedded files): they are served
  // from where they are, so an idle agent holds no second copy of its static files.
  void addStaticContent(const std::string& path, std::string_view bytes, const std::string& mimeType,
                        Enabled enabled = {});
  void addHandler(const std::string& path, Handler handler, const std::string& mimeType = "text/html; charset=utf-8",
                  Enabled enabled = {}, std::int32_t methods = ANY_METHOD);
  void addRedirect(const std::string& path, const std::string& target, Enabled enabled = {});
  // A route for every path that the whole expression matches (tried in insertion order).
  void addRegexRoute(const std::string& pattern, RegexHandler handler, const std::string& mimeType,
                     std::int32_t methods = ANY_METHOD, Enabled enabled = {});
  void setAuthenticationHook(AuthenticationHook hook);
  void setFileProvider(FileProvider* provider);
  void addPageRefresh(const std::string& path, PageRefresh refresh);
  std::string getPageRefreshUrl(const std::string& path) const;

  bool isHandlerRoute(const std::string& path) const;
  // The paths of the page and redirect routes, in path order: what a walk over the whole console
  // visits.
  std::vector<std::string> routePaths() const;
  bool isAutoRefreshRequest(const http::server::request& req) const;
  bool isAddressAllowed(const http::server::request& req) const { return isAddressAllowed(req.remoteAddress); }
  bool isAddressAllowed(const std::string& address) const;

  // Restricts the console to the addresses the hosts resolve to. When none resolves, every
  // address is refused: a restriction that lost its list fails closed.
  void resolveAllowedHosts(const std::vector<std::string>& hosts);
  // Only loopback callers are answered (while no console password is set).
  void setLoopbackOnly(bool loopbackOnly) { loopbackOnly_ = loopbackOnly; }

  void handleRequest(const http::server::request& req, http::server::reply& rep) override;
  void probeRemoteAddress(const http::server::request&) override {}
  // The server closes the connection of any other address at the accept: it holds no place, no
  // TLS state and no session.
  bool admits(const std::string& address) const override { return isAddressAllowed(address); }
  void onTellDue(std::function<void()> wake) override { sessions_.onUntold(std::move(wake)); }
  bool tellDue() override { return sessions_.tellDue(); }
  void dispatch(const http::server::request& req, http::server::reply& rep, timing::TimePoint now);

  // The login: the session gets a new id (so an id known before the login is worth nothing after
  // it) and is logged in as the user, and the reply sets the new cookie; the new session.
  SessionPtr logIn(const SessionPtr& session, http::server::reply& rep, const std::string& user);
  // Ends the session (logout): it is dropped and the reply's cookie expires it.
  void endSession(const SessionPtr& session, http::server::reply& rep);

  SessionList& sessions() { return sessions_; }
  LoginThrottle& loginThrottle() { return loginThrottle_; }
  const LoginTicket& loginTicket() const { return loginTicket_; }
  // Notices every session sees (service state); pages show them with the session's own.
  NotificationArea& siteNotifications() { return siteNotifications_; }
  const std::string& cookieName() const { return cookieName_; }
  // The cookie of the login page's ticket.
  std::string loginCookieName() const { return cookieName_ + "_Login"; }

 private:
  struct RegexRoute;

  void serveRoute(const Route& route, const http::server::request& req, http::server::reply& rep,
                  const SessionPtr& session);
  void serveRegexRoutes(const http::server::request& req, http::server::reply& rep, const SessionPtr& session);
  void touchSession(const std::string& decodedPath, const http::server::request& req, const SessionPtr& session);
  void setSessionCookie(http::server::reply& rep, const Session& session) const;
  void finish(http::server::reply& rep) const;

  std::string cookieName_;
  AuthenticationHook authenticationHook_;
  FileProvider* fileProvider_ = nullptr;
  http::server::frame_options defaultFrameOptions_;
  std::map<std::string, Route> routes_;
  std::vector<std::unique_ptr<RegexRoute>> regexRoutes_;
  std::vector<std::string> allowedAddresses_;
  bool restricted_ = false;
  bool loopbackOnly_ = false;
  SessionList sessions_;
  std::map<std::string, PageRefresh> pageRefreshes_;
  LoginThrottle loginThrottle_;
  LoginTicket loginTicket_;
  NotificationArea siteNotifications_;
};

}  // namespace Velun
