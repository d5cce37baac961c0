#include "web/agent/agent_web_site.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "../../settings/agent/agent_settings_test_support.h"
#include "constants/settings_names.h"
#include "settings/store/settings_tree.h"
#include "page_site.h"
#include "web/server/login_throttle.h"
#include "web/server/login_ticket.h"
#include "platform/common/password_auth.h"

namespace Velun {
namespace {

using http::server::reply;
using http::server::request;
using test::PageService;
using test::PageSite;

using test::FRIDAY;
using test::PASSWORD;
using Rows = test::AgentSiteTest::Rows;

class AgentWebSiteTest : public test::AgentSiteTest {};

TEST_F(AgentWebSiteTest, FrameMenusScriptsAndPendingConfiguration) {
  build(false);
  site->scripts = "<script>window.pageScript = 1;</script>";
  reply page = get("/status");
  ASSERT_EQ(page.status, 200) << page.content;
  const std::string& html = page.content;
  for (const char* expected :
       {"<p>status of the agent</p>", "<li><a href=\"/objective\">Audit Policy Configuration</a></li>",
        "window.pageScript = 1;", "Velun Audit Edition for Windows by Kovarent", "5.8.1-93z2264o7", "2026 Kovarent", "vendor-KV", "os-WINDOWS",
        "item.classList[2] === 'applied'"}) {
    EXPECT_NE(html.find(expected), std::string::npos) << expected;
  }
  for (const char* absent : {"/general\"", "/log\"", "/filter\"", "/fim\"", "/rim\"", "/UsersAndMembers", "@@@"}) {
    EXPECT_EQ(html.find(absent), std::string::npos) << absent;
  }
  // The page's scripts were for that render only.
  site->scripts.clear();
  EXPECT_NE(get("/status").content.find(AgentWebSite::NO_SCRIPTS), std::string::npos);

  site->addGeneralMenu(true);
  site->addFimMenu(true);
  site->setConfigurationStatus(true);
  for (int render = 0; render < 2; ++render) {
    const std::string pending = get("/status").content;
    EXPECT_NE(pending.find("<li><a href=\"/general\">General Configuration</a></li>"), std::string::npos);
    EXPECT_NE(pending.find("<li><a href=\"/fim\">File Integrity Monitoring</a></li>"), std::string::npos);
    EXPECT_NE(pending.find(AgentWebSite::PENDING_NOTICE), std::string::npos) << "render " << render;
    EXPECT_NE(pending.find("item.classList[2] === 'pending'"), std::string::npos);
  }
  // Foreign text in a notice is text, and a one-shot notice shows once.
  site->getNotifications().addOnce("<script>alert(1)</script>", NotificationArea::WARNING);
  const std::string warned = get("/status").content;
  EXPECT_NE(warned.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(warned.find("<script>alert(1)"), std::string::npos);
  EXPECT_EQ(get("/status").content.find("alert(1)"), std::string::npos);
}

TEST_F(AgentWebSiteTest, RoutesAndStaticFiles) {
  build(false);
  struct Case {
    std::string target;
    std::int32_t status;
    std::string locationOrType;
  };
  const Case cases[] = {
      {"/", 302, "/status"},
      {"/auth/login", 302, "/"},
      {"/auth", 302, "/"},
      {"/auth_style.css", 302, "/"},
      {"/style.css", 200, "text/css"},
      {"/libs_with_rickshaw.js", 200, "text/javascript"},
      {"/html5shiv.js", 200, "text/javascript"},
      {"/velun_logo.svg", 200, "image/svg+xml"},
      {"/fontawesome_webfont.woff2", 200, "application/font-woff2"},
      {"/fontawesome_webfont.eot", 200, "application/vnd.ms-fontobject"},
      {"/fontawesome_webfont.svg", 200, "image/svg+xml"},
      {"/FontAwesome.otf", 200, "application/x-font-opentype"},
      {"/velun_logo.png", 200, "image/png"},
      {"/select_arrow.png", 200, "image/png"},
      {"/favicon.ico", 200, "image/x-icon"},
      {"/network", 200, "text/html; charset=utf-8"},
      {"/no-such-page", 404, ""},
  };
  for (const Case& c : cases) {
    const reply rep = get(c.target);
    EXPECT_EQ(rep.status == -1 ? 200 : rep.status, c.status) << c.target;
    if (c.status == 302) {
      EXPECT_EQ(rep.location, c.locationOrType) << c.target;
    } else if (c.status == 200) {
      EXPECT_EQ(rep.contentType, c.locationOrType) << c.target;
    }
    EXPECT_TRUE(rep.strictTransportSecurity) << c.target;
  }
}

TEST_F(AgentWebSiteTest, PasswordProtectedPaths) {
  build(true);
  struct Case {
    std::string target;
    std::string outcome;  // the redirect's target, or <status>
  };
  const Case before[] = {
      {"/status", "/auth/login"}, {"/style.css", "/auth/login"}, {"/", "/auth/login"},
      {"/auth_style.css", "<200>"}, {"/auth_login.js", "<200>"},   {"/auth/login", "<200>"},
      {"/auth/validate", "/"},  // a GET of the form check
  };
  for (const Case& c : before) EXPECT_EQ(location(get(c.target)), c.outcome) << c.target;
  EXPECT_EQ(get("/auth_login.js").contentType, "text/javascript");
  EXPECT_EQ(get("/auth_velun_logo.svg").contentType, "image/svg+xml");
  const std::string loginPage = get("/auth/login").content;
  EXPECT_NE(loginPage.find("maxlength=\"256\""), std::string::npos);
  EXPECT_NE(loginPage.find("maxlength=\"128\""), std::string::npos);

  const std::string anonymous = cookie;
  EXPECT_EQ(location(login("VELUN", PASSWORD)), "/");
  EXPECT_NE(cookie, anonymous) << "the session id changes at login";
  const Case after[] = {{"/status", "<200>"}, {"/auth/login", "/"}, {"/style.css", "<200>"}};
  for (const Case& c : after) EXPECT_EQ(location(get(c.target)), c.outcome) << c.target;
  EXPECT_EQ(stored(SECTION_STATE, KEY_LOGIN_ATTEMPTS), "1");
}

// A login post is judged only with the ticket of a login page the console showed within the
// page's lifetime, in the form and in the login cookie alike. Nothing else is judged or counted:
// neither a post without it, nor a page of another site (whose post carries no strict same-site
// cookie), nor a ticket of another site or a stale one, nor a ticket spent by an earlier post.
TEST_F(AgentWebSiteTest, LoginPostsNeedTheLoginPagesTicket) {
  build(true);
  const LoginTicket otherSite;
  struct Case {
    const char* what;
    // Shows the login page as the browser does, then makes the post's form nonce and login cookie.
    std::function<std::pair<std::string, std::string>()> post;
  };
  const Case cases[] = {
      {"no nonce", [&] { loginNonce(); return std::pair{std::string(), loginCookie}; }},
      {"another nonce", [&] { loginNonce(); return std::pair{std::string("1797011499-00-00"), loginCookie}; }},
      {"the page's nonce without its cookie: a page of another site",
       [&] { return std::pair{loginNonce(), std::string()}; }},
      {"the page's nonce with another page's cookie", [&] {
         const std::string first = loginNonce();
         loginNonce();
         return std::pair{first, loginCookie};
       }},
      {"a ticket of another site", [&] {
         const std::string other = otherSite.issue(now);
         return std::pair{other, other};
       }},
      {"a ticket past the login page's lifetime", [&] {
         const std::string nonce = loginNonce();
         now += LoginTicket::LIFETIME + std::chrono::seconds(1);
         return std::pair{nonce, loginCookie};
       }},
  };
  const std::string attempts = stored(SECTION_STATE, KEY_LOGIN_ATTEMPTS);
  for (const Case& c : cases) {
    cookie.clear();
    const auto [nonce, ticketCookie] = c.post();
    loginCookie = ticketCookie;
    std::vector<std::pair<std::string, std::string>> body = {{"username", "velun"}, {"password", PASSWORD}};
    if (!nonce.empty()) body.emplace_back("nonce", nonce);
    EXPECT_EQ(location(get("/auth/validate", request::POST, body)), "/auth/login") << c.what;
    EXPECT_EQ(location(get("/status")), "/auth/login") << c.what;
    EXPECT_EQ(stored(SECTION_STATE, KEY_LOGIN_ATTEMPTS), attempts) << c.what;
  }
  // A ticket counts once: the console expires its cookie with the post, and the replay of a
  // failed post is not judged again.
  const std::string nonce = loginNonce();
  const std::vector<std::pair<std::string, std::string>> wrong = {{"nonce", nonce}, {"username", "nobody"}, {"password", "x"}};
  EXPECT_EQ(location(get("/auth/validate", request::POST, wrong)), "/auth/login?failed");
  EXPECT_EQ(loginCookie, "") << "the login cookie expired";
  EXPECT_EQ(location(get("/auth/validate", request::POST, wrong)), "/auth/login");
  EXPECT_EQ(stored(SECTION_STATE, KEY_LOGIN_ATTEMPTS), "2");
}

// The attacker who holds the session list: a thousand addresses whose cookies came back once each,
// then a stream of new sessions, so that the login page's session is gone long before its post.
// The post still logs in within the page's lifetime, and the logged-in session stays while the
// stream goes on.
TEST_F(AgentWebSiteTest, ALoginPostWithinThePagesLifetimeLogsInWhenThePagesSessionIsGone) {
  build(true);
  // Another client's request, with the session cookie given: the cookie it gets.
  const auto visit = [this](const std::string& from, const std::string& path, const std::string& withCookie) {
    const auto saved = std::tuple(address, cookie, loginCookie);
    address = from;
    cookie = withCookie;
    get(path);
    const std::string given = cookie;
    std::tie(address, cookie, loginCookie) = saved;
    return given;
  };
  const auto attacker = [](std::size_t i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
  for (std::size_t i = 0; i < SessionList::MAX_SESSIONS; ++i) {
    visit(attacker(i), "/auth_style.css", visit(attacker(i), "/auth/login", ""));
  }
  const std::string nonce = loginNonce();
  const std::string pageSession = cookie;
  const auto stream = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) visit("10.2.0." + std::to_string(i % 250), "/auth/login", "");
  };
  stream(2);
  ASSERT_EQ(site->sessions().find(pageSession), nullptr) << "the stream pushed the login page's session out";
  now += LoginTicket::LIFETIME;
  EXPECT_EQ(location(get("/auth/validate", request::POST, {{"nonce", nonce}, {"username", "velun"}, {"password", PASSWORD}})),
            "/");
  stream(SessionList::MAX_SESSIONS);
  EXPECT_EQ(location(get("/status")), "<200>") << "the logged-in session outlasts the stream";
}

TEST_F(AgentWebSiteTest, ConsecutiveFailuresLockTheConsoleUntilTheLockEnds) {
  build(true, {{SECTION_REMOTE, KEY_MAX_FAIL_ATTEMPT, "3"}, {SECTION_REMOTE, KEY_LOCK_TIME, "15"}});
  // A trailing blank makes another name: each of these fails without a password check.
  EXPECT_EQ(location(login("velun ", PASSWORD)), "/auth/login?failed");
  // A request that merely says "locked" does not reset the counter of an unlocked console.
  EXPECT_EQ(location(get("/auth/login?locked")), "<200>");
  EXPECT_EQ(location(login("admin", PASSWORD)), "/auth/login?failed");
  EXPECT_EQ(stored(SECTION_STATE, KEY_LOGIN_ATTEMPTS), "3");
  EXPECT_EQ(location(login("root", PASSWORD)), "/auth/login?locked");
  EXPECT_EQ(stored(SECTION_STATE, KEY_AGENT_LOCKED), "1");
  EXPECT_EQ(stored(SECTION_STATE, KEY_AGENT_LOCK_END_TIME), "2026-Dec-11 18:06:39");

  now += std::chrono::seconds(1);
  EXPECT_EQ(location(get("/status")), "/auth/login?locked");
  EXPECT_EQ(location(get("/auth/login")), "/auth/login?locked");
  const reply lockedPage = get("/auth/login?locked");
  EXPECT_NE(lockedPage.content.find("Try after 14 minutes and 59 seconds."), std::string::npos) << lockedPage.content;
  // The right password does not open a locked console.
  const std::string nonce = loginNonce("/auth/login?locked");
  ASSERT_FALSE(nonce.empty());
  EXPECT_EQ(location(get("/auth/validate", request::POST, {{"nonce", nonce}, {"username", "velun"}, {"password", PASSWORD}})),
            "/auth/login?locked");

  // A site built now (a restart of the components) is locked as well.
  site = std::make_unique<PageSite>(service.get(), agent->settings.get());
  EXPECT_EQ(location(get("/status")), "/auth/login?locked");

  now += std::chrono::minutes(15);
  EXPECT_EQ(location(get("/status")), "/auth/login?locked");
  EXPECT_EQ(location(get("/auth/login?locked")), "/auth/login");
  EXPECT_EQ(stored(SECTION_STATE, KEY_AGENT_LOCKED), "0");
  EXPECT_EQ(stored(SECTION_STATE, KEY_LOGIN_ATTEMPTS), "1");
  EXPECT_EQ(location(login("Velun", PASSWORD)), "/");
}

// Eight right passwords in a minute from one address: five get in, the rest are asked to try
// again shortly, and nothing counts toward the lock-out; neither does a wrong password that the
// throttle turned away. In the next minute the third wrong password in a row locks the console.
TEST_F(AgentWebSiteTest, ThrottledLoginsAreNeitherCheckedNorCountedTowardTheLockOut) {
  build(true, {{SECTION_REMOTE, KEY_MAX_FAIL_ATTEMPT, "3"}, {SECTION_REMOTE, KEY_LOCK_TIME, "15"}});
  std::vector<std::string> answers;
  for (int i = 0; i < 8; ++i) {
    cookie.clear();  // a browser of its own each time
    answers.push_back(location(login("velun", PASSWORD)));
  }
  const std::vector<std::string> expected = {"/", "/", "/", "/", "/", "/auth/login?retry", "/auth/login?retry",
                                             "/auth/login?retry"};
  EXPECT_EQ(answers, expected);
  cookie.clear();
  EXPECT_EQ(location(login("velun", "wrong")), "/auth/login?retry");
  EXPECT_EQ(stored(SECTION_STATE, KEY_LOGIN_ATTEMPTS), "1");
  EXPECT_EQ(stored(SECTION_STATE, KEY_AGENT_LOCKED), "0");
  // The login page says why it came back.
  EXPECT_NE(get("/auth/login?retry").content.find("id=\"notification-retry-login\""), std::string::npos);

  now += LoginThrottle::WINDOW;
  cookie.clear();
  EXPECT_EQ(location(login("velun", "wrong")), "/auth/login?failed");
  EXPECT_EQ(location(login("velun", "wrong")), "/auth/login?failed");
  EXPECT_EQ(location(login("velun", "wrong")), "/auth/login?locked");
  EXPECT_EQ(stored(SECTION_STATE, KEY_AGENT_LOCKED), "1");
  EXPECT_EQ(stored(SECTION_STATE, KEY_AGENT_LOCK_END_TIME), "2026-Dec-11 18:07:39");
}

// The login page is where the throttle stands: the sixth post of a minute from one address is
// turned away without its password being checked (the right one included), while a post from
// another address is checked as usual.
TEST_F(AgentWebSiteTest, TheLoginPageThrottlesEachAddress) {
  build(true);
  for (int i = 0; i < 5; ++i) {
    cookie.clear();
    EXPECT_EQ(location(login("velun", PASSWORD)), "/") << i;
  }
  cookie.clear();
  EXPECT_EQ(location(login("velun", PASSWORD)), "/auth/login?retry");
  EXPECT_EQ(location(get("/status")), "/auth/login") << "not logged in";
  address = "10.0.0.8";
  cookie.clear();
  EXPECT_EQ(location(login("velun", PASSWORD)), "/");
}

TEST_F(AgentWebSiteTest, RestartAppliesOnceAndRefusesEverythingAfter) {
  build(false, {{SECTION_REMOTE, KEY_WEB_PORT, "6161"}});
  site->setConfigurationStatus(true);
  const reply restart = get("/restart");
  EXPECT_EQ(restart.status, 200);
  EXPECT_NE(restart.content.find("var futurePort = 6161;"), std::string::npos);
  EXPECT_NE(restart.content.find("'https' + ':'"), std::string::npos);
  EXPECT_EQ(site->applied, 1);
  EXPECT_EQ(service->restarts, 1);
  EXPECT_EQ(site->getFrameTemplate().render().find("item.classList[2] === 'applied'") != std::string::npos, true);
  for (const char* target : {"/restart", "/status", "/style.css"}) {
    EXPECT_EQ(get(target).status, 503) << target;
  }
  EXPECT_EQ(site->applied, 1);

  // A failed apply says why on the latest-events page.
  build(false);
  site->applyError = "disk full";
  const reply failed = get("/restart");
  EXPECT_EQ(location(failed), "/eventlog");
  EXPECT_EQ(service->restarts, 0);
  // No restart is under way after a failed apply: the console answers and shows why, and a
  // second try applies again.
  const reply shown = get("/status");
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.content.find("Failed to apply changes: disk full"), std::string::npos);
  site->applyError.clear();
  EXPECT_EQ(get("/restart").status, 200);
  EXPECT_EQ(site->applied, 2);
  EXPECT_EQ(service->restarts, 1);
}

TEST_F(AgentWebSiteTest, SharedPieces) {
  struct ListCase {
    std::string text;
    std::string list;
    bool valid;
  };
  const ListCase lists[] = {
      {" 4624 , ,4625,,  , *", "4624,4625,*", true},
      {"4624,\t,4625", "4624,4625", false},
      {"", "", true},
      {"1;2", "1;2", false},
      {"12a", "12a", false},
      {std::string(300, '7'), std::string(256, '7'), true},
  };
  for (const ListCase& c : lists) {
    EXPECT_EQ(AgentWebSite::eventIdList(c.text), c.list) << c.text;
    EXPECT_EQ(AgentWebSite::isEventIdListValid(c.text), c.valid) << c.text;
  }
  EXPECT_EQ(AgentWebSite::architectureText(), "AMD64 binary on 64 bit arch");
  EXPECT_EQ(AgentWebSite::statusSpan("LR", false), "<span class='success'>LR</span>");
  EXPECT_EQ(AgentWebSite::statusSpan("D", false), "D");
  EXPECT_EQ(AgentWebSite::statusSpan("Remote", false),
            "<span class='error'><i class='fa fa-exclamation-triangle'></i>Remote</span>");
  EXPECT_EQ(AgentWebSite::statusSpan("SGP", true), "SGP");
  EXPECT_EQ(AgentWebSite::eyeToggle("Password"),
            "<span id=\"Password_EYE\" name=\"Password_EYE\" toggle=\"#Password\" class =\"fa fa-fw fa-eye eye-icon "
            "toggle-password\"/>");
  const std::pair<std::int64_t, const char*> durations[] = {
      {0, "0 seconds"}, {59, "59 seconds"}, {60, "1 minutes"}, {899, "14 minutes and 59 seconds"}, {900, "15 minutes"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(AgentWebSite::durationText(seconds), text);
}

TEST_F(AgentWebSiteTest, TimeTextsFollowUseUtcAndTheZone) {
  struct Case {
    const char* zone;
    const char* useUtc;
    std::string offset;
    std::string eventTime;
    std::string stamp;
  };
  const Case cases[] = {
      {"<+10>-10", "0", "UTC+10:00", "Sat, 2026-Dec-12 03:51:39 ", "2024-01-31 10:00:00"},
      {"<+10>-10", "1", "UTC+10:00", "Fri, 2026-Dec-11 17:51:39 UTC+10:00", "2024-01-31 10:00:00 UTC+10:00"},
      {"<-0330>+3:30", "1", "UTC-03:30", "Fri, 2026-Dec-11 17:51:39 UTC-03:30", "2024-01-31 10:00:00 UTC-03:30"},
      {"UTC0", "1", "UTC+00:00", "Fri, 2026-Dec-11 17:51:39 UTC+00:00", "2024-01-31 10:00:00 UTC+00:00"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    build(false, {{SECTION_CONFIG, KEY_USE_UTC, c.useUtc}});
    EXPECT_EQ(utcOffsetText(), c.offset) << c.zone;
    EXPECT_EQ(site->eventTimeText(FRIDAY), c.eventTime) << c.zone;
    EXPECT_EQ(site->formatTimestamp("2024-01-31 10:00:00"), c.stamp) << c.zone;
    const std::string converted =
        site->convertTimestamp("Wed Jan 31 10:00:00 2024", "%a %b %d %H:%M:%S %Y", "%a, %Y-%b-%d %H:%M:%S");
    EXPECT_EQ(converted, std::string("Wed, 2024-Jan-31 10:00:00") + (c.useUtc[0] == '1' ? " " + c.offset : ""));
  }
}

TEST_F(AgentWebSiteTest, StatusBlocksEscapeWhatOthersWrote) {
  build(false, {{SECTION_STATE, KEY_AGENT_ID, "agent-1"},
                {SECTION_STATE, KEY_CONFIG_GROUP_ID, "g1"},
                {SECTION_STATE, KEY_CONFIG_GROUP_NAME, "<b>group</b>"},
                {SECTION_STATE, KEY_MASTER_CONFIG_ID, "m1"},
                {SECTION_STATE, KEY_MASTER_CONFIG_NAME, "master"},
                {SECTION_STATE, KEY_MASTER_CONFIG_VERSION, "1.2.3"},
                {SECTION_CONFIG, KEY_HEART_BEAT, "0"}});
  const std::string rows = site->remoteManagerGroupRows();
  EXPECT_NE(rows.find("<td>&lt;b&gt;group&lt;/b&gt;</td>"), std::string::npos) << rows;
  EXPECT_NE(rows.find("master : 1.2.3"), std::string::npos) << rows;
  const std::string block = site->destinationsStatusTable();
  EXPECT_NE(block.find("<td colspan='3'>No destinations are defined.</td>"), std::string::npos);
  EXPECT_NE(block.find("<p>Heartbeats are disabled</p>"), std::string::npos);

  struct GroupCase {
    Rows rows;
    std::string text;
  };
  const GroupCase groups[] = {
      {{}, "Off"},
      {{{SECTION_STATE, KEY_AGENT_ID, "a"}}, "Velun is not assigned a configuration group"},
      {{{SECTION_STATE, KEY_AGENT_ID, "a"}, {SECTION_STATE, KEY_CONFIG_GROUP_ID, "g"}, {SECTION_STATE, KEY_CONFIG_GROUP_NAME, "n"},
        {SECTION_STATE, KEY_MASTER_CONFIG_ID, "m"}, {SECTION_STATE, KEY_MASTER_CONFIG_NAME, "n"},
        {SECTION_STATE, KEY_MASTER_CONFIG_VERSION, "0.0.0"}},
       "Velun is not assigned a master configuration"},
  };
  for (const GroupCase& c : groups) {
    build(false, c.rows);
    EXPECT_EQ(site->remoteManagerGroupRows(), c.text);
  }
  build(false, {{SECTION_CONFIG, KEY_HEART_BEAT, "1"}});
  EXPECT_NE(site->destinationsStatusTable().find("<p>No heartbeat has been sent as yet</p>"), std::string::npos);

  // The module choice only ever names a registered module.
  for (const char* query : {"FIM", "<script>", ""}) {
    request req;
    req.query = query;
    reply rep;
    EXPECT_EQ(site->moduleView(req, rep, nullptr), "EventLog") << query;
    ASSERT_EQ(rep.cookies.size(), 1u);
    EXPECT_EQ(rep.cookies[0].name, "Windows_ModuleView");
    EXPECT_EQ(rep.cookies[0].value, "EventLog");
  }
}

}  // namespace
}  // namespace Velun
