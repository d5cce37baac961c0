// Who may use the console: the authentication hook in front of every route, the login page, the
// login form's check and the lock-out after repeated failures.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <locale>
#include <memory>
#include <sstream>
#include <string>

#include "constants/settings_names.h"
#include "base/logging.h"
#include "settings/agent/agent_settings.h"
#include "web/agent/agent_web_site.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"

namespace Velun {

using http::server::reply;
using http::server::request;

namespace {

// Local times of the lock-out end, e.g. "2026-Jan-05 14:07:00".
constexpr const char* LOCK_END_FORMAT = "%Y-%b-%d %H:%M:%S";
// The login page's ticket travels back to the form check only.
constexpr const char* LOGIN_COOKIE_PATH = "/auth";
// Where a throttled login goes: the login page says to try again shortly.
constexpr const char* LOGIN_RETRY = "/auth/login?retry";

bool beginsWithAuth(const std::string& path) { return path.compare(0, 5, "/auth") == 0; }

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string lockEndText(std::chrono::system_clock::time_point end) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(end);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) throw std::runtime_error("could not convert calendar time to local time");
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::put_time(&local, LOCK_END_FORMAT);
  return text.str();
}

std::shared_ptr<Form> makeLoginCheckForm() {
  auto form = std::make_shared<Form>("login-form", "/auth/validate");
  form->fields.push_back(std::make_shared<TextField>("username", 0, AgentWebSite::USERNAME_MAX_LENGTH));
  form->fields.push_back(std::make_shared<PasswordField>("password"));
  return form;
}

std::chrono::system_clock::time_point loginNow() { return timing::now(); }

}  // namespace

std::optional<std::chrono::system_clock::time_point> AgentWebSite::lockEnd() const {
  const std::string text = settings_->getString(SECTION_STATE, KEY_AGENT_LOCK_END_TIME);
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  std::tm local{};
  in >> std::get_time(&local, LOCK_END_FORMAT);
  if (text.empty() || in.fail()) return std::nullopt;
  local.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

void AgentWebSite::saveLoginState() {
  settings_->setDWORD(SECTION_STATE, KEY_LOGIN_ATTEMPTS, loginAttempts_);
  settings_->setDWORD(SECTION_STATE, KEY_AGENT_LOCKED, locked_ ? 1 : 0);
  if (!settings_->saveChanges()) VELUN_LOG("---", error) << "The console's login state could not be saved";
}

void AgentWebSite::unlockLocked() {
  loginAttempts_ = 1;
  locked_ = false;
  saveLoginState();
}

bool AgentWebSite::authenticate(const request& req, reply& rep, const SessionPtr& session) {
  rep.setStrictTransportSecurity();
  rep.setSecure();
  const bool authPath = beginsWithAuth(req.path);
  if (passwordRequired_) {
    std::lock_guard lock(loginMutex_);
    const bool lockedQuery = endsWith(req.uri, "locked");
    // Only a console that is locked can be unlocked: a "?locked" request to an unlocked console
    // must not reset the failure counter between guesses.
    if (locked_) {
      if (!lockedQuery && !authPath) {
        rep.redirect("/auth/login?locked");
        return true;
      }
      const auto end = lockEnd();
      // A lock without a readable end (an edited store) ends at the next look, like a lapsed one.
      if (!end || *end < loginNow()) {
        unlockLocked();
        VELUN_LOG("---", info) << "The console's lock-out has ended";
        rep.redirect("/auth/login");
        return true;
      }
      if (!lockedQuery && (req.path == "/auth/login" || req.path == "/auth")) {
        rep.redirect("/auth/login?locked");
        return true;
      }
    }
    if (!session->isAuthenticated()) {
      if (!authPath) {
        rep.redirect("/auth/login");
        return true;
      }
    } else if (authPath) {
      rep.redirect("/");
      return true;
    }
  } else if (authPath) {
    rep.redirect("/");
    return true;
  }
  rep.headers.push_back({"X-UA-Compatible", "IE=edge"});
  if (isRestartInProgress()) {
    rep = reply::make_stock_reply(503);
    rep.setStrictTransportSecurity();
    rep.setSecure();
    return true;
  }
  return false;
}

std::string AgentWebSite::durationText(std::int64_t seconds) {
  const std::int64_t minutes = seconds / 60;
  if (minutes == 0) return std::to_string(seconds) + " seconds";
  if (seconds == 60 * minutes) return std::to_string(minutes) + " minutes";
  return std::to_string(minutes) + " minutes and " + std::to_string(seconds - 60 * minutes) + " seconds";
}

void AgentWebSite::showLoginPage(const request&, reply& rep, SessionPtr) {
  PageTemplate page = [this] {
    std::lock_guard lock(frameMutex_);
    return loginFrame_;
  }();
  std::string remaining;
  {
    std::lock_guard lock(loginMutex_);
    if (locked_) {
      if (const auto end = lockEnd()) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(*end - loginNow()).count();
        remaining = durationText(left < 0 ? 0 : left);
      }
    }
  }
  page.set("LOCK_TIME", remaining, PageTemplate::ONE_SHOT);
  // The form's ticket, in the page and in a cookie: a post from another site (which could lock the
  // console out) carries neither, and the browser's own post needs no session kept for it.
  const timing::TimePoint now = timing::now();
  const std::string ticket = loginTicket().issue(now);
  page.set("LOGIN_NONCE", ticket, PageTemplate::ONE_SHOT);
  rep.cookies.push_back({loginCookieName(), ticket, LOGIN_COOKIE_PATH,
                         std::chrono::duration_cast<std::chrono::seconds>((now + LoginTicket::LIFETIME).time_since_epoch()).count()});
  rep.content = page.render();
}

void AgentWebSite::validateLogin(const request& req, reply& rep, SessionPtr session) {
  if (req.method != request::POST) {
    rep.redirect("/");
    return;
  }
  // The post must carry the ticket that its cookie holds, one the site issued within the login
  // page's lifetime. Whatever the post carries, the ticket is spent with it.
  std::string ticket;
  req.getCookie(loginCookieName(), ticket);
  rep.cookies.push_back({loginCookieName(), "", LOGIN_COOKIE_PATH, 0});
  const auto form = makeLoginCheckForm();
  form->nonceField->setValue(ticket);
  form->load(req);
  if (!form->nonceValid || !loginTicket().verify(ticket, timing::now())) {
    // Not a post of our own login page: nothing is judged or counted.
    VELUN_LOG("---", info) << "A login post without the login page's nonce was refused";
    rep.redirect("/auth/login");
    return;
  }
  {
    std::lock_guard lock(loginMutex_);
    if (locked_) {
      answerLocked(rep);
      return;
    }
  }
  // The password check is slow: outside the login lock, one at a time for every caller, and not
  // run at all beyond the address's share of attempts (such an attempt is no failure). Whether the
  // console is locked is decided again in the check's turn, so a check that waited while another
  // locked the console is never judged: at most the limit of failures per lock, and no login
  // while the console is locked.
  const std::string user = form->getField("username")->getValue();
  const std::string password = form->getField("password")->getValue();
  const LoginThrottle::Verdict verdict = loginThrottle().attempt(
      req.remoteAddress, [&] { return judgeLogin(user, password, session, rep); });
  if (verdict == LoginThrottle::Verdict::Throttled) rep.redirect(LOGIN_RETRY);
}

void AgentWebSite::answerLocked(reply& rep) {
  const auto end = lockEnd();
  if (end && loginNow() < *end) {
    rep.redirect("/auth/login?locked");
  } else {
    unlockLocked();
    rep.redirect("/auth/login");
  }
}

bool AgentWebSite::judgeLogin(const std::string& user, const std::string& password, const SessionPtr& session,
                              reply& rep) {
  {
    std::lock_guard lock(loginMutex_);
    if (locked_) {
      answerLocked(rep);
      return false;
    }
  }
  const bool verified = isUserAuthorized(user, password);
  const std::uint32_t limit = settings_->getDWORD(SECTION_REMOTE, KEY_MAX_FAIL_ATTEMPT);
  const std::uint32_t lockMinutes = settings_->getDWORD(SECTION_REMOTE, KEY_LOCK_TIME);
  std::lock_guard lock(loginMutex_);
  if (verified) {
    logIn(session, rep, USER_NAME);
    rep.redirect("/");
    loginAttempts_ = 1;
    saveLoginState();
    return true;
  }
  if (loginAttempts_ < limit) {
    ++loginAttempts_;
    saveLoginState();
    rep.redirect("/auth/login?failed");
    return false;
  }
  const auto end = loginNow() + std::chrono::minutes(lockMinutes);
  locked_ = true;
  settings_->setString(SECTION_STATE, KEY_AGENT_LOCK_END_TIME,
                       lockEndText(std::chrono::time_point_cast<std::chrono::system_clock::duration>(end)));
  saveLoginState();
  VELUN_LOG("---", warning) << "The console is locked for " << lockMinutes << " minutes after " << limit
                            << " consecutive failed logins";
  rep.redirect("/auth/login?locked");
  return false;
}

bool AgentWebSite::isUserAuthorized(const std::string& user, const std::string& password) {
  const std::string expected = USER_NAME;
  bool nameMatches = user.size() == expected.size();
  const std::locale& global = std::locale();
  for (std::size_t i = 0; nameMatches && i < user.size(); ++i) {
    nameMatches = std::tolower(user[i], global) == std::tolower(expected[i], global);
  }
  if (nameMatches && passwordAuth_.verify(password)) return true;
  if (passwordAuth_.isSet()) VELUN_LOG("---", info) << "AgentWebSite::isUserAuthorized: Authentication failed";
  return false;
}

}  // namespace Velun
