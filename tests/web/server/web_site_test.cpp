#include "web/server/web_site.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../../support/log_capture.h"
#include "web/server/http/request_parser.h"

namespace Velun {
namespace {

using http::server::reply;
using http::server::request;

request makeRequest(const std::string& path, const std::string& cookie = {}, std::int32_t method = request::GET,
                    const std::string& address = "127.0.0.1") {
  request req;
  req.method = method;
  req.path = path;
  req.remoteAddress = address;
  if (!cookie.empty()) req.cookies["Windows"] = cookie;
  return req;
}

std::string cookieOf(const reply& rep) {
  for (const auto& c : rep.cookies) {
    if (c.name == "Windows") return c.value;
  }
  return {};
}

const timing::TimePoint NOON{std::chrono::seconds(1700000000)};

class WebSiteTest : public ::testing::Test {
 protected:
  WebSiteTest() : site("Windows") {
    site.addHandler("/page", [this](const request&, reply& rep, WebSite::SessionPtr) {
      ++calls;
      rep.content = "page";
    });
    site.addHandler("/eventlog", [](const request&, reply&, WebSite::SessionPtr) {});
    site.addHandler("/eventlogAutoRefresh", [](const request&, reply&, WebSite::SessionPtr) {});
    site.addHandler("/post", [](const request&, reply&, WebSite::SessionPtr) {}, "text/plain", {}, request::POST);
    site.addHandler("/throws", [](const request&, reply&, WebSite::SessionPtr) { throw std::runtime_error("bad"); });
    site.addHandler("/off", [](const request&, reply&, WebSite::SessionPtr) {}, "text/html", [] { return false; });
    site.addContent("/a.css", "body{}", 6, "text/css");
    site.addRedirect("/", "/status");
    site.addPageRefresh("/eventlog", PageRefresh{900, "/eventlogAutoRefresh"});
    site.addRegexRoute("/api/item/([0-9]+)", [this](const request&, reply& rep, WebSite::SessionPtr,
                                                    const std::vector<std::string>& groups) {
      rep.content = groups.at(1);
    }, "application/json", request::GET);
  }

  reply serve(const request& req, timing::TimePoint now = NOON) {
    reply rep;
    rep.secure = true;
    timing::setNowSource([now] { return now; });
    site.handleRequest(req, rep);
    timing::setNowSource({});
    return rep;
  }

  WebSite site;
  int calls = 0;
};

TEST_F(WebSiteTest, DispatchTable) {
  struct Case {
    std::string path;
    std::int32_t method;
    std::int32_t status;
    std::string content;
  };
  const Case cases[] = {
      {"/page", request::GET, 200, "page"},
      {"/page", request::POST, 200, "page"},
      {"/a.css", request::GET, 200, "body{}"},
      {"/", request::DELETE, 302, ""},
      {"/post", request::GET, 404, ""},
      {"/post", request::POST, 200, ""},
      {"/throws", request::GET, 500, ""},
      {"/off", request::GET, 404, ""},
      {"/missing", request::GET, 404, ""},
      {"/%70age", request::GET, 404, ""},
      {"/x/../page", request::GET, 400, ""},
      {"/x..y", request::GET, 400, ""},
      {"page", request::GET, 400, ""},
      {"", request::GET, 400, ""},
      {"/%zz", request::GET, 400, ""},
      {"/api/item/42", request::GET, 200, "42"},
      {"/api/item/42", request::POST, 404, ""},
      {"/api/item/x", request::GET, 404, ""},
  };
  for (const Case& c : cases) {
    const reply rep = serve(makeRequest(c.path, "", c.method));
    EXPECT_EQ(rep.status, c.status) << c.path << " " << c.method;
    if (c.status == 200) {
      EXPECT_EQ(rep.content, c.content) << c.path;
    }
    if (c.status >= 400) {
      EXPECT_TRUE(rep.cookies.empty()) << "a stock reply carries no session cookie: " << c.path;
    }
    EXPECT_EQ(rep.frameOptions.value(), "deny");
  }
}

TEST_F(WebSiteTest, EveryExceptionBecomes500) {
  test::LogCapture log;
  site.setAuthenticationHook([](const request& req, reply&, WebSite::SessionPtr) -> bool {
    if (req.path == "/page") throw std::logic_error("hook failed");
    if (req.path == "/a.css") throw 7;
    return false;
  });
  EXPECT_EQ(serve(makeRequest("/page")).status, 500);
  EXPECT_EQ(serve(makeRequest("/a.css")).status, 500);
  EXPECT_TRUE(log.contains("Internal Website Error: hook failed"));

  // The clock failing on the request thread.
  site.setAuthenticationHook({});
  reply rep;
  timing::setNowSource([]() -> timing::TimePoint { throw std::runtime_error("could not convert calendar time to UTC time"); });
  site.handleRequest(makeRequest("/page"), rep);
  timing::setNowSource({});
  EXPECT_EQ(rep.status, 500);

  struct Failing : WebSite::FileProvider {
    bool exists(const std::string&) override { return true; }
    std::string read(const std::string&) override { throw std::runtime_error("unreadable"); }
  } provider;
  site.setFileProvider(&provider);
  EXPECT_EQ(serve(makeRequest("/file.txt")).status, 500);
  site.setFileProvider(nullptr);
}

TEST_F(WebSiteTest, SessionsAndIdleTimes) {
  // Static content makes a session that is never touched: its cookie expires at once, and the
  // next request drops it.
  const reply stat = serve(makeRequest("/a.css"));
  ASSERT_EQ(stat.cookies.size(), 1u);
  EXPECT_EQ(stat.cookies[0].expires, 1700000000);
  const reply page = serve(makeRequest("/page", cookieOf(stat)));
  EXPECT_NE(cookieOf(page), cookieOf(stat));
  const std::string id = cookieOf(page);
  EXPECT_EQ(page.cookies[0].expires, 1700000000 + 300);

  // Kept for 300 s, gone at 301.
  EXPECT_EQ(cookieOf(serve(makeRequest("/page", id), NOON + std::chrono::seconds(300))), id);
  EXPECT_NE(cookieOf(serve(makeRequest("/page", id), NOON + std::chrono::seconds(601))), id);

  // The refreshing page: 900 s; its automatic refresh touches nothing, nor does the page right
  // after its own refresh; any other page brings 300 s back.
  const std::string s = cookieOf(serve(makeRequest("/page")));
  EXPECT_EQ(serve(makeRequest("/eventlog", s)).cookies[0].expires, 1700000000 + 900);
  auto later = NOON + std::chrono::seconds(100);
  EXPECT_EQ(serve(makeRequest("/eventlogAutoRefresh", s), later).cookies[0].expires, 1700000000 + 900);
  EXPECT_EQ(serve(makeRequest("/eventlog", s), later).cookies[0].expires, 1700000000 + 900);
  EXPECT_EQ(serve(makeRequest("/page", s), later).cookies[0].expires, 1700000000 + 400);

  // The last page is kept per session: another browser's refresh does not change this one's.
  const std::string a = cookieOf(serve(makeRequest("/page")));
  const std::string b = cookieOf(serve(makeRequest("/page")));
  serve(makeRequest("/eventlogAutoRefresh", b));
  EXPECT_EQ(serve(makeRequest("/eventlog", a)).cookies[0].expires, 1700000000 + 900);
}

TEST_F(WebSiteTest, LogInAndEndSessions) {
  const reply first = serve(makeRequest("/page"));
  auto session = site.sessions().find(cookieOf(first));
  ASSERT_TRUE(session);
  session->setAttribute("Form", std::string("kept"));
  reply rep = first;
  auto renewed = site.logIn(session, rep, "velun");
  EXPECT_NE(renewed->getId(), session->getId());
  EXPECT_TRUE(renewed->isAuthenticated());
  EXPECT_FALSE(session->isAuthenticated()) << "the id known before the login is not logged in";
  EXPECT_EQ(cookieOf(rep), renewed->getId());
  EXPECT_EQ(rep.cookies.size(), 1u);
  EXPECT_EQ(site.sessions().find(session->getId()), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(renewed->getAttribute("Form")), "kept");
  site.endSession(renewed, rep);
  EXPECT_EQ(site.sessions().find(renewed->getId()), nullptr);
  EXPECT_EQ(cookieOf(rep), "");
  EXPECT_EQ(rep.cookies[0].expires, 0);
}

// Requests without a cookie, from one address or from many, never push out a session that is
// logged in, nor one whose browser is in its login (its cookie came back with the page's style
// sheet). The list stays bounded all the same, and a newcomer always has its session kept.
TEST_F(WebSiteTest, CookielessRequestsPushOutNoLoggedInSession) {
  const auto fresh = [this](const std::string& address) { return cookieOf(serve(makeRequest("/page", "", request::GET, address))); };
  const std::string atLogin = fresh("10.0.0.1");
  site.sessions().find(atLogin)->setAttribute("LoginForm", std::string("the form with its nonce"));
  serve(makeRequest("/a.css", atLogin, request::GET, "10.0.0.1"));
  const std::string loggedIn = fresh("10.0.0.2");
  site.sessions().find(loggedIn)->setAttribute(Session::USER, std::string("velun"));

  struct Flood {
    const char* name;
    std::size_t requests;
    std::function<std::string(std::size_t)> address;
    bool loginStays;  // the session in its login is still there
  };
  const Flood floods[] = {
      {"one address", 2 * SessionList::MAX_SESSIONS, [](std::size_t) { return std::string("10.9.9.9"); }, true},
      {"one IPv6 network", 2 * SessionList::MAX_SESSIONS,
       [](std::size_t i) { return "2001:db8:0:1::" + std::to_string(i % 9000 + 1); }, true},
      {"63 addresses", 63 * SessionList::MAX_ANONYMOUS_PER_CLIENT,
       [](std::size_t i) { return "10.7.0." + std::to_string(i % 63 + 1); }, true},
      // Every address holds one session, as the one in its login does, and that is the oldest;
      // but its cookie came back, theirs never did.
      {"many addresses", 2 * SessionList::MAX_SESSIONS,
       [](std::size_t i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250); }, true},
  };
  for (const Flood& flood : floods) {
    for (std::size_t i = 0; i < flood.requests; ++i) fresh(flood.address(i));
    EXPECT_LE(site.sessions().size(), SessionList::MAX_SESSIONS) << flood.name;
    EXPECT_EQ(cookieOf(serve(makeRequest("/page", atLogin, request::GET, "10.0.0.1"))) == atLogin, flood.loginStays)
        << flood.name;
    EXPECT_EQ(cookieOf(serve(makeRequest("/page", loggedIn, request::GET, "10.0.0.2"))), loggedIn) << flood.name;
    const std::string other = fresh("10.5.5.5");
    EXPECT_NE(site.sessions().find(other), nullptr) << flood.name;
  }
  // A newcomer from the flooding address is kept: that address's own oldest session gives way.
  const std::string newcomer = fresh("10.9.9.9");
  EXPECT_EQ(cookieOf(serve(makeRequest("/page", newcomer, request::GET, "10.9.9.9"))), newcomer);

  // A list full of logged-in sessions: a new one pushes none of them out.
  WebSite full("Windows");
  std::vector<WebSite::SessionPtr> logged;
  for (std::size_t i = 0; i < SessionList::MAX_SESSIONS; ++i) {
    logged.push_back(full.sessions().create("10.2.0." + std::to_string(i % 200)));
    logged.back()->setAttribute(Session::USER, std::string("velun"));
    logged.back()->touch(300);
  }
  full.sessions().create("10.3.0.1");
  EXPECT_EQ(full.sessions().size(), SessionList::MAX_SESSIONS);
  EXPECT_EQ(full.sessions().find(logged.front()->getId()), logged.front());
}

// 63 addresses of 16 cookie-less requests each fill the list: a newcomer's session is kept all
// the same, the oldest anonymous session of an address holding the most giving way for it. The
// full list is told in a WARNING once its spell has passed, at most one a minute, naming the
// addresses whose new sessions found it full, not those whose sessions gave way for them.
TEST_F(WebSiteTest, AFullListLetsTheBusiestAddressGiveWayForANewcomer) {
  test::LogCapture log;
  const auto fresh = [this](const std::string& address) { return cookieOf(serve(makeRequest("/page", "", request::GET, address))); };
  const std::string loggedIn = fresh("10.0.0.2");
  site.sessions().find(loggedIn)->setAttribute(Session::USER, std::string("velun"));
  std::vector<std::string> flood;
  for (std::size_t address = 1; address <= 63; ++address) {
    for (std::size_t i = 0; i < SessionList::MAX_ANONYMOUS_PER_CLIENT; ++i) {
      flood.push_back(fresh("10.7.0." + std::to_string(address)));
    }
  }
  ASSERT_EQ(site.sessions().size(), SessionList::MAX_SESSIONS);
  // Told once the spell has passed, not at its first event.
  const auto tellAt = [this](timing::TimePoint at) {
    timing::setNowSource([at] { return at; });
    const bool waiting = site.tellDue();
    timing::setNowSource({});
    return waiting;
  };
  EXPECT_TRUE(tellAt(NOON + std::chrono::seconds(1)));
  EXPECT_TRUE(log.matching("The console's session list is full").empty()) << "the spell goes on";
  EXPECT_FALSE(tellAt(NOON + http::server::limit_report::SPELL_PASSED));
  const auto warnings = log.matching("The console's session list is full");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, Severity::warning);
  EXPECT_EQ(warnings[0].message, "The console's session list is full (1000 sessions): 9 anonymous gave way, "
                                 "from 1 address; top addresses: 10.7.0.63 (9)");
  // Nine flood sessions found the list full: the first of addresses 1 to 9 gave way in turn.
  for (std::size_t address = 0; address < 9; ++address) {
    EXPECT_EQ(site.sessions().find(flood[address * 16]), nullptr) << address;
    EXPECT_NE(site.sessions().find(flood[address * 16 + 1]), nullptr) << address;
  }

  const std::string newcomer = fresh("10.8.0.1");
  EXPECT_NE(site.sessions().find(newcomer), nullptr) << "the newcomer's login page has its session";
  EXPECT_EQ(site.sessions().find(flood[9 * 16]), nullptr) << "the oldest of an address holding 16 gave way";
  EXPECT_EQ(cookieOf(serve(makeRequest("/page", loggedIn, request::GET, "10.0.0.2"))), loggedIn);
  EXPECT_TRUE(tellAt(NOON + 2 * http::server::limit_report::SPELL_PASSED));
  EXPECT_EQ(log.matching("The console's session list is full").size(), 1u) << "at most one a minute";
}

// One cookie-less request from each of 1,500 addresses between a browser's login page and its
// post: the browser, whose cookie came back when it loaded the page's style sheet, keeps its
// session, while a client that asked for the page once and never again does not.
TEST_F(WebSiteTest, ASessionWhoseCookieCameBackOutlastsOneRequestEachFromManyAddresses) {
  const auto fresh = [this](const std::string& address) { return cookieOf(serve(makeRequest("/page", "", request::GET, address))); };
  const std::string browser = fresh("10.0.0.1");
  serve(makeRequest("/a.css", browser, request::GET, "10.0.0.1"));
  const std::string once = fresh("10.0.0.3");
  for (std::size_t i = 0; i < 1500; ++i) fresh("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  EXPECT_EQ(site.sessions().size(), SessionList::MAX_SESSIONS);
  EXPECT_EQ(cookieOf(serve(makeRequest("/post", browser, request::POST, "10.0.0.1"))), browser);
  EXPECT_EQ(site.sessions().find(once), nullptr);
}

// Who gives way in a full list (or past a client's own share) for a new anonymous session, and
// for a login (a session of the login post that the list may no longer hold): anonymous sessions
// whose cookie never came back before those whose cookie did, the busiest client's oldest first;
// a logged-in session never, whatever arrives.
TEST(SessionListTest, WhoGivesWayForANewSessionOrALogin) {
  enum class Held { Anonymous, CookieReturned, LoggedIn };
  struct Group {
    std::size_t count;
    std::function<std::string(std::size_t)> client;  // of the group's i-th session
    Held held;
  };
  struct Case {
    const char* what;
    std::vector<Group> list;  // in the order they were made
    std::string arrival;      // the new session's client
    bool login;
    std::optional<std::size_t> givesWay;  // the session that gives way, in the order made
    bool kept;
  };
  const auto distinct = [](std::size_t i) { return "10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
  const auto one = [](const char* client) { return [client](std::size_t) { return std::string(client); }; };
  constexpr std::size_t FULL = SessionList::MAX_SESSIONS;
  constexpr std::size_t SHARE = SessionList::MAX_ANONYMOUS_PER_CLIENT;
  const Case cases[] = {
      {"a new session: of those whose cookie never came back, the busiest client's oldest",
       {{1, one("10.0.0.1"), Held::Anonymous}, {FULL - 4, distinct, Held::Anonymous}, {3, one("10.4.0.1"), Held::Anonymous}},
       "10.5.0.1", false, FULL - 3, true},
      {"a new session: one whose cookie never came back before the oldest whose cookie did",
       {{FULL - 1, distinct, Held::CookieReturned}, {1, one("10.6.0.1"), Held::Anonymous}}, "10.5.0.1", false, FULL - 1, true},
      {"a new session when every cookie came back: the busiest client's oldest",
       {{10, one("10.4.0.1"), Held::CookieReturned}, {FULL - 10, distinct, Held::CookieReturned}}, "10.5.0.1", false, 0, true},
      {"a login in a list of sessions whose cookies came back once each, from as many addresses",
       {{FULL, distinct, Held::CookieReturned}}, "10.5.0.1", true, 0, true},
      {"a login: one whose cookie never came back gives way first",
       {{FULL - 1, distinct, Held::CookieReturned}, {1, one("10.6.0.1"), Held::Anonymous}}, "10.5.0.1", true, FULL - 1, true},
      {"a list full of logged-in sessions keeps no new session", {{FULL, distinct, Held::LoggedIn}}, "10.5.0.1", false,
       std::nullopt, false},
      {"nor a login", {{FULL, distinct, Held::LoggedIn}}, "10.5.0.1", true, std::nullopt, false},
      {"a client at its share: its own oldest whose cookie never came back",
       {{1, one("10.6.0.1"), Held::CookieReturned}, {SHARE - 1, one("10.6.0.1"), Held::Anonymous}}, "10.6.0.1", false, 1, true},
      {"a client at its share: its own oldest, when every cookie of its came back",
       {{SHARE, one("10.6.0.1"), Held::CookieReturned}}, "10.6.0.1", false, 0, true},
      {"a login counts in no client's share", {{SHARE, one("10.6.0.1"), Held::Anonymous}}, "10.6.0.1", true, std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    SessionList list;
    std::vector<std::shared_ptr<Session>> made;
    for (const Group& group : c.list) {
      for (std::size_t i = 0; i < group.count; ++i) {
        made.push_back(list.create(group.client(i)));
        made.back()->touch(300);
        if (group.held == Held::CookieReturned) made.back()->noteCookieReturned();
        if (group.held == Held::LoggedIn) made.back()->setAttribute(Session::USER, std::string("velun"));
      }
    }
    ASSERT_EQ(list.size(), made.size()) << c.what;
    auto arriving = std::make_shared<Session>(c.arrival);
    arriving->touch(300);
    const auto arrived = c.login ? list.logIn(arriving, "velun") : list.keep(arriving);
    EXPECT_EQ(list.find(arrived->getId()) != nullptr, c.kept) << c.what;
    EXPECT_LE(list.size(), FULL) << c.what;
    for (std::size_t i = 0; i < made.size(); ++i) {
      EXPECT_EQ(list.find(made[i]->getId()) == nullptr, c.givesWay == i) << c.what << ": session " << i;
    }
  }
}

// Page requests without a cookie from many browsers at once: each one's new session is kept,
// none is taken by a request running beside it for an untouched session and dropped.
TEST_F(WebSiteTest, ANewSessionIsNeverDroppedByARequestBesideIt) {
  constexpr int BROWSERS = 8;
  constexpr int REQUESTS = 100;
  std::vector<std::vector<std::string>> cookies(BROWSERS);
  std::vector<std::thread> browsers;
  for (int b = 0; b < BROWSERS; ++b) {
    browsers.emplace_back([this, b, &cookies] {
      for (int i = 0; i < REQUESTS; ++i) {
        reply rep;
        site.handleRequest(makeRequest("/page", "", request::GET, "10.6." + std::to_string(b) + "." + std::to_string(i)),
                           rep);
        cookies[b].push_back(cookieOf(rep));
      }
    });
  }
  for (std::thread& browser : browsers) browser.join();
  std::size_t kept = 0;
  for (const auto& made : cookies) {
    for (const std::string& cookie : made) kept += site.sessions().find(cookie) != nullptr ? 1 : 0;
  }
  EXPECT_EQ(kept, static_cast<std::size_t>(BROWSERS * REQUESTS));
}

TEST_F(WebSiteTest, AddressRestrictions) {
  test::LogCapture log;
  EXPECT_EQ(serve(makeRequest("/page", "", request::GET, "10.1.2.3")).status, 200) << "no restriction";

  WebSite restricted("Windows");
  restricted.addHandler("/page", [](const request&, reply&, WebSite::SessionPtr) {});
  restricted.resolveAllowedHosts({"127.0.0.1", "host.invalid"});
  EXPECT_TRUE(log.contains("Unable to resolve ip(s) for hostname: host.invalid - Ignoring address"));
  EXPECT_TRUE(restricted.isAddressAllowed(makeRequest("/page")));
  EXPECT_FALSE(restricted.isAddressAllowed(makeRequest("/page", "", request::GET, "127.0.0.2")));
  EXPECT_FALSE(restricted.isAddressAllowed(makeRequest("/page", "", request::GET, "::ffff:127.0.0.1")));

  // No host resolves: every address is refused, with an error in the log.
  WebSite closed("Windows");
  closed.addHandler("/page", [](const request&, reply&, WebSite::SessionPtr) {});
  closed.resolveAllowedHosts({"host.invalid"});
  EXPECT_TRUE(log.contains("None of the allowed console hosts resolved"));
  reply rep;
  closed.handleRequest(makeRequest("/page"), rep);
  EXPECT_EQ(rep.status, 403);
  EXPECT_TRUE(log.contains("Connection refused from forbidden ip: 127.0.0.1"));

  WebSite loopback("Windows");
  loopback.setLoopbackOnly(true);
  for (const auto& [address, allowed] : std::vector<std::pair<std::string, bool>>{
           {"127.0.0.1", true}, {"127.8.9.1", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
           {"10.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"fe80::1", false}, {"", false}}) {
    EXPECT_EQ(loopback.isAddressAllowed(makeRequest("/", "", request::GET, address)), allowed) << address;
    EXPECT_EQ(loopback.admits(address), allowed) << address << ": the server asks at the accept";
  }
  // The restriction holds at the accept as well.
  EXPECT_TRUE(restricted.admits("127.0.0.1"));
  EXPECT_FALSE(restricted.admits("127.0.0.2"));
  EXPECT_FALSE(closed.admits("127.0.0.1"));
}

TEST(SessionTest, ExpiryRules) {
  Session session;
  EXPECT_TRUE(session.isExpired(NOON));
  EXPECT_EQ(session.getId().size(), 36u);
  timing::setNowSource([] { return NOON + std::chrono::microseconds(700000); });
  session.touch(300);
  EXPECT_EQ(session.getExpiryTime(), 1700000000 + 300) << "whole seconds";
  timing::setNowSource({});
  EXPECT_FALSE(session.isExpired(NOON + std::chrono::seconds(300)));
  EXPECT_TRUE(session.isExpired(NOON + std::chrono::seconds(301)));

  SessionList list;
  auto a = list.create();
  auto b = list.create();
  b->touch(300);
  list.removeExpired(timing::now());
  EXPECT_EQ(list.find(a->getId()), nullptr);
  EXPECT_EQ(list.find(b->getId()), b);
  EXPECT_EQ(list.find(b->getId().substr(1)), nullptr);
}

}  // namespace
}  // namespace Velun
