// Web sessions: one per browser between logins, found by the session cookie's value. A session
// is shared by the requests of its browser, which may run at the same time, so it locks itself.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/timing.h"
#include "web/server/http/limit_report.h"
#include "web/server/notification_area.h"

namespace Velun {

class Session {
 public:
  static constexpr std::int32_t DEFAULT_IDLE_SECONDS = 300;
  // The attribute that marks a logged-in session.
  static constexpr const char* USER = "User";
  static constexpr const char* FORM = "Form";

  // A session for the client (the address group that asked for it).
  explicit Session(std::string client = {});
  // A session that takes over another's state under a new id (the renewal at login).
  Session(const Session& other, std::string newId);

  // Sets the idle time and the last access to now (whole seconds).
  void touch(std::int32_t seconds);
  // Last access plus idle time; now for a session never touched.
  timing::TimePoint getExpiry() const;
  std::int64_t getExpiryTime() const;
  // True for a session never touched, and when the expiry lies strictly before the time.
  bool isExpired(timing::TimePoint time) const;
  const std::string& getId() const { return id_; }
  const std::string& client() const { return client_; }
  // The session's cookie has come back with a request: a browser that loaded the page's
  // resources or posted its form, not a client that asks once and never again.
  void noteCookieReturned() { cookieReturned_.store(true, std::memory_order_relaxed); }
  bool cookieReturned() const { return cookieReturned_.load(std::memory_order_relaxed); }

  std::any getAttribute(const std::string& name) const;
  void setAttribute(const std::string& name, std::any value);
  void removeAttribute(const std::string& name);
  bool hasAttribute(const std::string& name) const;
  bool isAuthenticated() const { return hasAttribute(USER); }

  // The attribute as a shared pointer of the type, or none.
  template <typename T>
  std::shared_ptr<T> getShared(const std::string& name) const {
    const std::any value = getAttribute(name);
    const auto* pointer = std::any_cast<std::shared_ptr<T>>(&value);
    return pointer != nullptr ? *pointer : nullptr;
  }

  // The path of the latest page of this session; decides whether an automatic refresh renews it.
  std::string getLastHandlerUri() const;
  void setLastHandlerUri(const std::string& uri);

  NotificationArea& notifications() { return notifications_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::any> attributes_;
  std::optional<timing::TimePoint> lastAccess_;
  std::string id_;
  std::string client_;
  std::int32_t idleTimeout_ = DEFAULT_IDLE_SECONDS;
  std::atomic<bool> cookieReturned_{false};
  std::string lastHandlerUri_;
  NotificationArea notifications_;
};

// The site's sessions in creation order. Every operation holds the process-wide session-list
// lock for its whole run.
class SessionList {
 public:
  // The most sessions kept.
  static constexpr std::size_t MAX_SESSIONS = 1000;
  // Sessions that nobody has logged into yet that one client may hold; its newest pushes out its
  // own oldest.
  static constexpr std::size_t MAX_ANONYMOUS_PER_CLIENT = 16;

  SessionList();

  // A new session for the client. When the list is full, an anonymous session gives way for it,
  // so a newcomer's login page always has its session while anonymous ones are left: of those
  // whose cookie never came back, the oldest of the client holding the most of them (the new one
  // counted); only when there are none, the same among those whose cookie came back. A logged-in
  // session never gives way: a list full of them keeps no new session. A client's own anonymous
  // sessions past its share make room the same way, among its own.
  std::shared_ptr<Session> create(const std::string& client = {});
  // The same for a session the caller made: one touched for its request before it is kept, so
  // that a request running beside it never takes it for an untouched one and drops it.
  std::shared_ptr<Session> keep(std::shared_ptr<Session> session);
  std::shared_ptr<Session> find(const std::string& id) const;
  void removeExpired(timing::TimePoint time);
  // The login: replaces the session by one with a new id and the same state, marked logged in as
  // the user before any other request can find it; the old id finds nothing. The new session
  // takes the place of an anonymous one when the list is full, so a login always lands while
  // anonymous sessions hold the list, however many clients make them.
  std::shared_ptr<Session> logIn(const std::shared_ptr<Session>& session, const std::string& user);
  void remove(const std::shared_ptr<Session>& session);
  std::size_t size() const;
  // A full list's WARNING tells a spell once it has passed (a moment without such an event) or
  // has lasted a minute, and names the clients whose new sessions met the full list, never those
  // whose sessions gave way: a flood's oldest victims are the users who came before it. `wake` is
  // called at the first event of a spell; whoever it wakes calls tellDue now and then until it
  // returns false.
  void onUntold(std::function<void()> wake);
  bool tellDue() { return report_.tellDue(); }

 private:
  using List = std::list<std::shared_ptr<Session>>;
  // What a full list did for a new session, as the log counts it.
  enum FullListOutcome : std::size_t { GAVE_WAY, NOT_KEPT };
  using FullList = std::optional<std::pair<FullListOutcome, std::string>>;

  // Under the lock: appends the session, making room as create says; what a full list did.
  FullList admit(const std::shared_ptr<Session>& session);

  // The anonymous session to drop for a new one of the client; end() when every session is
  // logged in.
  List::iterator busiestClientsOldest(const std::string& client);
  // The same among the anonymous sessions whose cookie came back, or among those whose cookie
  // never did; end() when there is none.
  List::iterator busiestClientsOldest(const std::string& client, bool cookieReturned);
  // The client's own anonymous session to drop when it holds its share; end() below the share.
  List::iterator clientsOwnOldest(const std::string& client);

  // Notes what a full list did for a new session, waking whoever tells it at a spell's first.
  void note(const FullList& full);

  List sessions_;
  http::server::limit_report report_;
  std::mutex wakeMutex_;
  std::function<void()> wake_;  // guarded by wakeMutex_
};

}  // namespace Velun
