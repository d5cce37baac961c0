/*
 * Keeps sessions in a bounded list and decides which one gives way when a new one needs room. Each
 * session guards its state with its own mutex, and the list calls into sessions while holding the
 * process-wide list lock, so code that holds a session's mutex must not take the list lock. New
 * sessions and logins both pass through admit, and its outcome is reported after the list lock is
 * released. Sessions are shared pointers, so one dropped from the list lives on for requests still
 * using it.
 */
#include "web/server/session.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "web/server/web_locks.h"
#include "platform/common/uuid.h"

namespace Velun {

namespace {

timing::TimePoint wholeSecondsNow() {
  return std::chrono::time_point_cast<std::chrono::seconds>(timing::now());
}

}  // namespace

Session::Session(std::string client)
    : id_(generateUuid()), client_(std::move(client)), notifications_("NOTIFICATIONAREA_PERSIST", "NOTIFICATIONAREA_NPERSIST") {}

Session::Session(const Session& other, std::string newId)
    : id_(std::move(newId)), client_(other.client_), notifications_(other.notifications_) {
  // Only the source needs locking: no other thread can reach the session under construction.
  std::lock_guard lock(other.mutex_);
  attributes_ = other.attributes_;
  cookieReturned_.store(other.cookieReturned(), std::memory_order_relaxed);
  lastAccess_ = other.lastAccess_;
  idleTimeout_ = other.idleTimeout_;
  lastHandlerUri_ = other.lastHandlerUri_;
}

void Session::touch(std::int32_t seconds) {
  const timing::TimePoint now = wholeSecondsNow();
  std::lock_guard lock(mutex_);
  idleTimeout_ = seconds;
  lastAccess_ = now;
}

timing::TimePoint Session::getExpiry() const {
  std::lock_guard lock(mutex_);
  if (!lastAccess_) return wholeSecondsNow();
  return *lastAccess_ + std::chrono::seconds(idleTimeout_);
}

std::int64_t Session::getExpiryTime() const {
  return std::chrono::duration_cast<std::chrono::seconds>(getExpiry().time_since_epoch()).count();
}

bool Session::isExpired(timing::TimePoint time) const {
  std::lock_guard lock(mutex_);
  if (!lastAccess_) return true;
  // The last second still counts: touched at 100 with 300 idle seconds, the session is alive at
  // 400 and expired at 401.
  return *lastAccess_ + std::chrono::seconds(idleTimeout_) < time;
}

std::any Session::getAttribute(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = attributes_.find(name);
  // Hands out a copy, so the caller can use it after the lock is gone, even if the attribute is
  // removed meanwhile.
  return it == attributes_.end() ? std::any() : it->second;
}

void Session::setAttribute(const std::string& name, std::any value) {
  std::lock_guard lock(mutex_);
  // A replaced value is destroyed under the lock, so its destructor must not call back into this
  // session.
  attributes_[name] = std::move(value);
}

void Session::removeAttribute(const std::string& name) {
  std::lock_guard lock(mutex_);
  attributes_.erase(name);
}

bool Session::hasAttribute(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return attributes_.count(name) != 0;
}

std::string Session::getLastHandlerUri() const {
  std::lock_guard lock(mutex_);
  return lastHandlerUri_;
}

void Session::setLastHandlerUri(const std::string& uri) {
  std::lock_guard lock(mutex_);
  lastHandlerUri_ = uri;
}

// The labels stand in the order of FullListOutcome, whose value note() passes to the report.
SessionList::SessionList()
    : report_("---", "The console's session list is full (" + std::to_string(MAX_SESSIONS) + " sessions)",
              {"anonymous gave way", "new not kept"}, http::server::limit_report::telling::after_spell) {}

void SessionList::onUntold(std::function<void()> wake) {
  std::lock_guard lock(wakeMutex_);
  wake_ = std::move(wake);
}

void SessionList::note(const FullList& full) {
  if (!full || !report_.note(full->first, full->second)) return;
  std::lock_guard lock(wakeMutex_);
  // Runs under wakeMutex_, so the callback must not call onUntold, which takes the same mutex.
  if (wake_) wake_();
}

std::shared_ptr<Session> SessionList::create(const std::string& client) {
  return keep(std::make_shared<Session>(client));
}

// Returns the session even when a full list did not keep it; find() will then not know its id.
std::shared_ptr<Session> SessionList::keep(std::shared_ptr<Session> session) {
  FullList full;
  {
    std::lock_guard lock(SESSION_LIST_MUTEX);
    // The inner block ends the list lock before note(), so the report and the wake callback do not
    // hold up other requests.
    full = admit(session);
  }
  note(full);
  return session;
}

SessionList::FullList SessionList::admit(const std::shared_ptr<Session>& session) {
  const std::string& client = session->client();
  // The client's own share is settled first: dropping one of its sessions may already make the
  // room, and then nobody else's gives way. A logged-in session skips this step.
  if (!session->isAuthenticated()) {
    const auto own = clientsOwnOldest(client);
    if (own != sessions_.end()) sessions_.erase(own);
  }
  FullList full;
  if (sessions_.size() >= MAX_SESSIONS) {
    const auto victim = busiestClientsOldest(client);
    if (victim == sessions_.end()) {
      full.emplace(NOT_KEPT, client);
    } else {
      full.emplace(GAVE_WAY, client);
      sessions_.erase(victim);
    }
  }
  // Still full only when no victim was found; otherwise the list stays within MAX_SESSIONS.
  if (sessions_.size() < MAX_SESSIONS) sessions_.push_back(session);
  return full;
}

SessionList::List::iterator SessionList::clientsOwnOldest(const std::string& client) {
  std::size_t anonymous = 0;
  auto oldest = sessions_.end();
  auto oldestNeverReturned = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if ((*it)->client() != client || (*it)->isAuthenticated()) continue;
    // Sessions are appended at the back, so the first match is the oldest.
    if (anonymous++ == 0) oldest = it;
    if (oldestNeverReturned == sessions_.end() && !(*it)->cookieReturned()) oldestNeverReturned = it;
  }
  // With 16 held, one goes and the new one brings the count back to 16; with 15 held, nothing
  // needs to go.
  if (anonymous < MAX_ANONYMOUS_PER_CLIENT) return sessions_.end();
  return oldestNeverReturned != sessions_.end() ? oldestNeverReturned : oldest;
}

SessionList::List::iterator SessionList::busiestClientsOldest(const std::string& client) {
  // A session whose cookie never came back was asked for once and may never be used again; one
  // whose cookie came back belongs to a browser that is using it, in its login perhaps.
  const auto neverReturned = busiestClientsOldest(client, false);
  return neverReturned != sessions_.end() ? neverReturned : busiestClientsOldest(client, true);
}

// Two passes: the first counts the matching sessions per client and finds the highest count, the
// second returns the first session in list order whose client has that count. On a tie the oldest
// session among those clients goes.
SessionList::List::iterator SessionList::busiestClientsOldest(const std::string& client, bool cookieReturned) {
  const auto counted = [cookieReturned](const Session& session) {
    return !session.isAuthenticated() && session.cookieReturned() == cookieReturned;
  };
  // The clients' names live in their sessions, which stay while the lock is held.
  std::unordered_map<std::string_view, std::size_t> anonymous;
  std::size_t most = 0;
  // Counting the newcomer turns a tie against its client: if it and another client hold 3 each, it
  // counts as 4 and loses its own oldest. The start value of 1 does no harm when nothing matches,
  // as the second pass then finds no session.
  if (!cookieReturned) most = anonymous[client] = 1;  // the new session
  for (const auto& session : sessions_) {
    if (counted(*session)) most = std::max(most, ++anonymous[session->client()]);
  }
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (counted(**it) && anonymous[(*it)->client()] == most) return it;
  }
  return sessions_.end();
}

std::shared_ptr<Session> SessionList::find(const std::string& id) const {
  std::lock_guard lock(SESSION_LIST_MUTEX);
  for (const auto& session : sessions_) {
    // The id is the whole credential of a session: compared without a timing difference.
    if (session->getId().size() == id.size() && CRYPTO_memcmp(session->getId().data(), id.data(), id.size()) == 0) {
      return session;
    }
  }
  return nullptr;
}

void SessionList::removeExpired(timing::TimePoint time) {
  std::lock_guard lock(SESSION_LIST_MUTEX);
  sessions_.remove_if([time](const std::shared_ptr<Session>& s) { return s->isExpired(time); });
}

std::shared_ptr<Session> SessionList::logIn(const std::shared_ptr<Session>& session, const std::string& user) {
  // The copy is made before the list lock is taken, and USER is set before admit sees it, so the
  // renewed session counts as logged in and is not held to the anonymous share.
  auto renewed = std::make_shared<Session>(*session, generateUuid());
  renewed->setAttribute(Session::USER, user);
  FullList full;
  {
    std::lock_guard lock(SESSION_LIST_MUTEX);
    // Removing the old session first frees its place: a full list of 1000 drops to 999 and nobody
    // gives way. If it had already left the list, this does nothing and admit may need a victim.
    sessions_.remove(session);
    full = admit(renewed);
  }
  note(full);
  return renewed;
}

void SessionList::remove(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(SESSION_LIST_MUTEX);
  sessions_.remove(session);
}

std::size_t SessionList::size() const {
  std::lock_guard lock(SESSION_LIST_MUTEX);
  return sessions_.size();
}

}  // namespace Velun
