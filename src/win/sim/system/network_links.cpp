/*
 * Answers what a connection's peer had acknowledged one round trip ago, from links in a database
 * table and readings kept in memory. The free functions at the end all go through one LinkTable
 * per process. A query first compares the table's change counter with the last one loaded. It
 * returns at once when nothing changed and no link exists, else it takes the mutex, reloads if
 * needed and consults the socket's history. Histories grow only through these queries, so an
 * answer is as fine-grained as the caller's polling.
 */
#include "win/sim/system/network_links.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "win/sim/host/host_db.h"

namespace win::sim {

namespace {

// The facility, its write transactions and the generation lookups must all use this same name, as
// it ties a committed change to the counter that readers compare.
constexpr const char* kLinksFacility = "network links";

void linksVersion1(HostDb& db) {
  db.execute(
      "CREATE TABLE network_links("
      "  address TEXT NOT NULL,"
      "  port INTEGER NOT NULL,"
      "  round_trip_ms INTEGER NOT NULL,"
      "  PRIMARY KEY(address, port))");
}

const HostDb::Facility& linksFacility() {
  static const HostDb::Facility links{kLinksFacility, {&linksVersion1}};
  return links;
}

// A connection's readings of what its end acknowledged, oldest first: enough to answer what it
// had acknowledged a round trip ago.
struct LinkHistory {
  // Tells a reused descriptor number from the connection it stood for before; 0 until the first
  // reading.
  std::uint16_t localPort = 0;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> readings;
};

// The links as this process last read them, reread whenever any process changed them, and the
// histories of the sockets connected over one.
class LinkTable {
 public:
  // Built on first use, after the facility is required, so that the table is there before any
  // query. The object is never deleted and so stays usable while the process exits. If the set-up
  // throws, the next call tries it again.
  static LinkTable& instance() {
    static LinkTable* const table = [] {
      HostDb& db = HostDb::instance();
      db.require(linksFacility());
      return new LinkTable(db);
    }();
    return *table;
  }

  std::vector<NetworkLink> list() {
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    return links_;
  }

  // Writes to the database only. The copy in links_ stays as it is until a later call sees the
  // changed generation, the same way another process learns of it.
  void set(const NetworkLink& link) {
    std::lock_guard lock(mutex_);
    HostDb::WriteTransaction txn(db_, kLinksFacility);
    if (link.roundTrip.count() <= 0) {
      db_.query("DELETE FROM network_links WHERE address = ?1 AND port = ?2")
          .bind(1, link.address)
          .bind(2, static_cast<std::int64_t>(link.port))
          .run();
    } else {
      // Address and port are the primary key, so a second link for the same peer replaces the
      // first instead of failing.
      db_.query("INSERT OR REPLACE INTO network_links(address, port, round_trip_ms) VALUES(?1, ?2, ?3)")
          .bind(1, link.address)
          .bind(2, static_cast<std::int64_t>(link.port))
          .bind(3, static_cast<std::int64_t>(link.roundTrip.count()))
          .run();
    }
    txn.commit();
  }

  std::uint64_t acknowledged(int socket, std::uint64_t now) {
    // The path without a lock, for a host without links. seen_ is loaded before any_, the reverse
    // of the order in which a reload stores them, so a matching generation comes with an any_ at
    // least as recent.
    if (db_.generation(kLinksFacility) == seen_.load(std::memory_order_acquire) && !any_.load(std::memory_order_acquire)) {
      return now;
    }
    sockaddr_storage peer{};
    socklen_t peerSize = sizeof peer;
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) {
      return now;
    }
    std::lock_guard lock(mutex_);
    reloadIfChanged();
    const auto roundTrip = roundTripTo(peer);
    if (roundTrip.count() <= 0) {
      // A history left from a removed link would otherwise mix with the readings taken after the
      // link is set again.
      histories_.erase(socket);
      return now;
    }
    LinkHistory& history = histories_[socket];
    const std::uint16_t localPort = portOf(local);
    // The kernel hands out closed descriptor numbers again, so another local port means another
    // connection, whose count must not be answered from old readings.
    if (history.localPort != localPort) history = LinkHistory{localPort, {}};
    const auto at = std::chrono::steady_clock::now();
    // Only a changed count is stored, with the time it was first seen. With a round trip of 100 ms
    // and counts 10, 20 and 30 seen at 0, 60 and 130 ms, a query at 170 ms looks back to 70 ms,
    // drops the first reading and answers 20.
    if (history.readings.empty() || history.readings.back().second != now) history.readings.emplace_back(at, now);
    // The reading a round trip old is the answer; older ones than it are of no more use.
    const auto due = at - roundTrip;
    while (history.readings.size() > 1 && history.readings[1].first <= due) history.readings.pop_front();
    // Until the oldest reading has aged a full round trip, nothing can have been acknowledged over
    // the link yet.
    return history.readings.front().first <= due ? history.readings.front().second : 0;
  }

 private:
  explicit LinkTable(HostDb& db) : db_(db) {}

  static std::uint16_t portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
  }

  // Compares addresses as text, so a stored address must have the exact form inet_ntop writes. No
  // match gives 0, which the caller takes as no link. Needs mutex_ held, as it walks links_.
  std::chrono::milliseconds roundTripTo(const sockaddr_storage& peer) const {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
    }
    const std::uint16_t port = portOf(peer);
    for (const NetworkLink& link : links_) {
      if (link.port == port && link.address == text) return link.roundTrip;
    }
    return std::chrono::milliseconds(0);
  }

  // The caller must hold mutex_. The database lock is taken inside it, and only for the read.
  void reloadIfChanged() {
    // Read before the rows: a change that lands in between leaves an older generation in seen_, so
    // the next call reloads once more rather than missing it.
    const std::uint64_t generation = db_.generation(kLinksFacility);
    if (generation == seen_.load(std::memory_order_acquire)) return;
    std::vector<NetworkLink> links;
    {
      auto held = db_.lock();
      Query q = db_.query("SELECT address, port, round_trip_ms FROM network_links ORDER BY address, port");
      while (q.step()) {
        links.push_back(NetworkLink{std::string(q.text(0)), static_cast<std::uint16_t>(q.integer(1)),
                                    std::chrono::milliseconds(q.integer(2))});
      }
    }
    links_ = std::move(links);
    any_.store(!links_.empty(), std::memory_order_release);
    // Stored last, since it tells readers without the lock that any_ is up to date for this
    // generation.
    seen_.store(generation, std::memory_order_release);
  }

  HostDb& db_;
  std::mutex mutex_;
  std::vector<NetworkLink> links_;
  std::map<int, LinkHistory> histories_;
  // Starts at the largest value so that the first call differs from the real generation and loads
  // the links.
  std::atomic<std::uint64_t> seen_{~std::uint64_t{0}};
  std::atomic<bool> any_{false};
};

}  // namespace

void setNetworkLink(const NetworkLink& link) { LinkTable::instance().set(link); }

std::vector<NetworkLink> networkLinks() { return LinkTable::instance().list(); }

std::uint64_t acknowledgedOverLink(int socket, std::uint64_t acknowledgedNow) {
  try {
    return LinkTable::instance().acknowledged(socket, acknowledgedNow);
  } catch (...) {
    return acknowledgedNow;  // a host without a readable database has no links
  }
}

}  // namespace win::sim
