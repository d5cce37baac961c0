/*
 * Runs the life of one scan at a time on a worker thread and gives access to the stored results.
 * The sequence is isReady, then launch, whose body is meant to call runScan, which walks, stores
 * or discards, and at last clears current_. Completed scans are then read with fetchChanges and
 * nextChanges and settled with commitChanges or dropScan. current_ is shared between threads under
 * currentMutex_, and each store operation opens its own connection through withConnection.
 * Operations on a scan already read compare the database generation before they touch the store.
 */
#include "fim/scanner.h"

#include <sqlite3.h>

#include <system_error>

#include "fim/store/scan.h"
#include "fim/scan_directive.h"
#include "base/logging.h"

namespace Velun {

Command::~Command() = default;

}  // namespace Velun

namespace FIM {

namespace {

// Times are cut to whole seconds, downwards: 12:00:05.9 becomes 12:00:05.
Velun::timing::TimePoint scannerSecondNow() {
  return std::chrono::floor<std::chrono::seconds>(Velun::timing::now());
}

}  // namespace

Scanner::Scanner(std::shared_ptr<ScanDirective> directive, std::shared_ptr<Store> store)
    : directive_(std::move(directive)), store_(std::move(store)) {}

Scanner::~Scanner() {
  // The worker holds a reference to its scanner, so a scanner going away is never that thread.
  if (thread_.joinable()) thread_.join();
}

bool Scanner::withConnection(const char* channel,
                             const std::function<bool(const Store::ConnectionLock&, const Store::Connection&)>& operation) {
  const Store::Connection connection = store_->openConnection(channel);
  if (!connection) return false;
  // Declared after the connection, so it is released before this function's reference to the
  // connection goes.
  Store::ConnectionLock lock(*connection);
  return operation(lock, connection);
}

// Refuses while a scan is alive, then makes room before it compares with the limit. With 50 scans
// held and a limit of 50, two incomplete ones deleted leave 48 and the answer is true; if nothing
// can be deleted it is false.
bool Scanner::isReady() {
  {
    // The block ends the lock before the store is opened, so a slow database does not hold up
    // threads that want current_.
    std::lock_guard lock(currentMutex_);
    if (!current_.expired()) return false;
  }
  std::int64_t count = 0;
  return withConnection("---", [&](const Store::ConnectionLock&, const Store::Connection& connection) {
    // A count that cannot be read holds the scan back, and is said as every failing statement is.
    if (!store_->countScans(connection, count)) return false;
    // What fails from here on (a full disk) fails the scan that follows too, which says it once.
    connection->holdReports();
    if (count > 0) {
      std::int64_t deleted = 0;
      if (store_->deleteIncompleteScans(connection, deleted) && deleted > 0) {
        count -= deleted;
        VELUN_LOG("Scanner", warning) << "Deleted " << deleted << " incomplete abandoned scans.";
      }
    }
    if (const int failure = connection->heldFailure()) {
      VELUN_LOG("Scanner", debug) << "Abandoned scans of directive " << directive_->uuid << " not deleted now ("
                                  << sqlite3_errstr(failure) << ")";
    }
    return count < static_cast<std::int64_t>(directive_->getMaxScans());
  });
}

void Scanner::join() {
  if (!thread_.joinable()) return;
  // A thread that waited for itself would never end, so the call from the worker fails with an
  // error instead.
  if (thread_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  thread_.join();
}

void Scanner::launch(const std::shared_ptr<Scan>& scan, std::function<void()> body) {
  // start() runs only after isReady() found no scan alive: the previous worker is at its end.
  if (thread_.joinable()) thread_.join();
  {
    // The scan counts as running from here, so that the scheduler never starts a second one.
    std::lock_guard lock(currentMutex_);
    // This is a weak reference: the body must hold the scan itself, or the scan expires and
    // isReady takes the scanner for idle.
    current_ = scan;
  }
  try {
    thread_ = std::thread(std::move(body));
  } catch (...) {
    // No worker will clear the mark, so it is taken back here before the error goes on to the
    // caller.
    std::lock_guard lock(currentMutex_);
    current_.reset();
    throw;
  }
}

void Scanner::abortStore() {
  std::lock_guard lock(*store_);
  store_->abort();
}

void Scanner::runScan(const std::shared_ptr<Scan>& scan, const std::function<Walk()>& walk, const std::string& root) {
  scan->setStartTime(scannerSecondNow());
  const Walk result = walk();
  scan->setEndTime(scannerSecondNow());
  bool stored = false;
  // Asked before the walk's result counts: with the root away, even a walk that returned COMPLETE
  // is discarded, so an empty result cannot pass for mass deletion.
  if (const auto& reason = scan->getRootUnavailable()) {
    noteRoot(true, root, *reason);
    scan->discard();
  } else {
    noteRoot(false, root, {});
    // The chain stops at the first step that fails, so the scan is marked complete only after
    // flush and keepUnseen have succeeded. A stopped walk runs none of these steps and goes
    // straight to discard.
    stored = result == Walk::COMPLETE && scan->flush() && scan->keepUnseen() && scan->markComplete() &&
             scan->writeSummary();
    if (!stored) scan->discard();
  }
  noteStore(scan->storeFailure(), stored, root);
  scan->close();
  // Cleared last, after the scan is closed: until then isReady answers false and no second scan is
  // started over this one.
  std::lock_guard lock(currentMutex_);
  current_.reset();
}

void Scanner::noteRoot(bool unavailable, const std::string& root, const std::string& reason) {
  // The exchange stores the new state and yields the old one in a single step. Going away gives a
  // warning, staying away a debug line, coming back an info line, and a root that was there before
  // and still is gives none.
  const bool before = rootUnavailable_.exchange(unavailable);
  if (unavailable && !before) {
    // One notice while the root stays away: no scan is made of it, so nothing is reported as
    // deleted now and nothing as new when it returns.
    VELUN_LOG("Scanner", warning) << "Scan root unavailable, scans are discarded until it returns: " << root << " ("
                                  << reason << ")";
  } else if (unavailable) {
    VELUN_LOG("Scanner", debug) << "Scan root still unavailable: " << root;
  } else if (before) {
    VELUN_LOG("Scanner", info) << "Scan root available again: " << root;
  }
}

// The low byte of an SQLite result is its primary code, so the mask also recognises extended forms
// of an interrupt.
void Scanner::noteStore(int failure, bool stored, const std::string& root) {
  // An interrupted statement is the agent's own stop, no failure of the store.
  if ((failure & 0xFF) == SQLITE_INTERRUPT) failure = 0;
  const std::string named = "directive " + directive_->uuid + " (" + root + ")";
  if (failure == 0) {
    // No failure, yet nothing stored: the root was away or the walk stopped. That proves nothing
    // about the store, so the count of failures is left for a scan that is really stored.
    if (!stored) return;
    if (const std::uint64_t failures = storeFailures_.succeeded()) {
      VELUN_LOG("Scanner", info) << "The scans of " << named << " are stored again after " << failures
                                 << (failures == 1 ? " scan" : " scans") << " the store could not keep";
    }
    return;
  }
  const auto line = storeFailures_.failed();
  // The failure has been counted, but no line is due yet.
  if (!line) return;
  if (line->first) {
    VELUN_LOG("Scanner", error) << "The scan of " << named << " could not be stored (" << sqlite3_errstr(failure)
                                << "): it is discarded, and the directive is scanned again on its schedule";
  } else {
    VELUN_LOG("Scanner", error) << "The scans of " << named << " could not be stored (" << sqlite3_errstr(failure)
                                << "): " << line->failures << " more discarded";
  }
}

std::shared_ptr<ChangeSet> Scanner::fetchChanges(std::int64_t after) {
  auto changes = std::make_shared<ChangeSet>();
  changes->criticality = directive_->getCriticality();
  const bool found = withConnection("---", [&](const Store::ConnectionLock& lock, const Store::Connection& connection) {
    // Read on the open connection, so that the generation and the first page belong to the same
    // database.
    changes->generation = store_->generation();
    return store_->compareCompletedScan(lock, connection, *changes, after);
  });
  return found ? changes : nullptr;
}

bool Scanner::nextChanges(ChangeSet& changes) {
  return withConnection("---", [&](const Store::ConnectionLock& lock, const Store::Connection& connection) {
    // Each page has a new connection, and the database may have been replaced between two pages;
    // the generation is therefore compared before the store is asked.
    return !isReplacedSince(changes.generation) && store_->nextChanges(lock, connection, changes);
  });
}

bool Scanner::withHeldReports(std::uint64_t generation, std::string* failure,
                              const std::function<bool(const Store::Connection&)>& operation) {
  const bool done = withConnection("---", [&](const Store::ConnectionLock&, const Store::Connection& connection) {
    if (isReplacedSince(generation)) {
      if (failure != nullptr) *failure = "its database was replaced";
      return false;
    }
    // Without a place for the reason, reports are not held and the operation runs as it is.
    if (failure == nullptr) return operation(connection);
    connection->holdReports();
    if (operation(connection)) return true;
    // Zero means that the operation returned false without an SQLite error, so there is no SQLite
    // text to give.
    const int code = connection->heldFailure();
    *failure = code == 0 ? "the store refused it" : sqlite3_errstr(code);
    return false;
  });
  // The text is still empty here when the operation never ran for lack of a connection. This works
  // only if the caller passes in an empty string.
  if (!done && failure != nullptr && failure->empty()) *failure = "no connection to the store";
  return done;
}

bool Scanner::saveProgress(std::int64_t scanId, std::uint64_t generation, std::int64_t lastNode,
                           std::string* failure) {
  return withHeldReports(generation, failure, [&](const Store::Connection& connection) {
    return store_->saveDeliveryProgress(connection, scanId, lastNode);
  });
}

bool Scanner::commitChanges(std::int64_t scanId, std::uint64_t generation, std::string* failure) {
  return withHeldReports(generation, failure,
                         [&](const Store::Connection& connection) { return store_->commitScan(connection, scanId); });
}

bool Scanner::dropScan(std::int64_t scanId, std::uint64_t generation) {
  std::string failure;
  // Passing a string holds the store's reports back, so that a failure appears only in the debug
  // line below.
  if (withHeldReports(generation, &failure,
                      [&](const Store::Connection& connection) { return store_->deleteScan(connection, scanId); })) {
    return true;
  }
  // Nothing is lost: the scan is delivered (it has nothing new) and committed in its turn.
  VELUN_LOG("Scanner", debug) << "Scan " << scanId << " of directive " << directive_->uuid << " not dropped (" << failure
                              << "); it is committed in its turn";
  return false;
}

std::optional<std::int64_t> Scanner::scansHeld() {
  std::int64_t count = 0;
  const bool read = withConnection("---", [&](const Store::ConnectionLock&, const Store::Connection& connection) {
    return store_->countScans(connection, count);
  });
  // An unreadable store gives no value, which a caller can tell from a count of 0.
  return read ? std::optional(count) : std::nullopt;
}

void Scanner::getStatus(ScanInfo& info) {
  info.status = ScanInfo::IDLE;
  std::int64_t count = 0;
  const bool read = withConnection("---", [&](const Store::ConnectionLock&, const Store::Connection& connection) {
    store_->readScanInfo(connection, info);
    // A count that cannot be read is taken as 0, so it does not show the store as full.
    if (!store_->countScans(connection, count)) count = 0;
    return true;
  });
  if (!read) return;
  std::shared_ptr<Scan> running;
  {
    std::lock_guard lock(currentMutex_);
    // The shared pointer keeps the scan alive while its start time is read outside the mutex, even
    // if the worker finishes meanwhile.
    running = current_.lock();
  }
  // A running scan is shown as RUNNING even when the store has reached its limit.
  if (running) {
    info.runningSince = running->getStartTime();
    info.status = ScanInfo::RUNNING;
  } else if (count >= static_cast<std::int64_t>(directive_->getMaxScans())) {
    info.status = ScanInfo::FULL;
  }
}

}  // namespace FIM
