/*
 * Keeps injected call failures in a database table and decides, call by call, which one strikes.
 * Callers ask faultsPending() first, which normally compares one shared generation number and
 * reads a cached flag without locking; a match then goes through fire(), which spends a skip or a
 * count in a write transaction. Each commit raises the generation, so this and other processes
 * reread their cached list at the next check. Methods that need both locks take mutex_ before the
 * database lock, and new ones must keep that order.
 */
#include "win/sim/host/faults.h"

#include <atomic>
#include <cctype>
#include <mutex>

#include "win/error.h"
#include "win/sim/host/case_fold.h"
#include "win/sim/host/host_control.h"
#include "win/sim/host/host_db.h"
#include "win/sim/host/text.h"

namespace win::sim {

namespace {

constexpr const char* kFaultsFacility = "faults";

// Applied steps are recorded by number and not run again, so a schema change needs a new step
// after this one.
void faultsVersion1(HostDb& db) {
  db.execute(
      "CREATE TABLE faults("
      "  id INTEGER PRIMARY KEY,"
      "  operation TEXT NOT NULL,"
      "  target TEXT NOT NULL,"
      "  error INTEGER NOT NULL,"
      "  count INTEGER NOT NULL,"
      "  skip INTEGER NOT NULL)");
}

// HostDb::require() recognises a facility by its address and keeps the pointer for reset(), so it
// must be this one static object.
const HostDb::Facility& facility() {
  static const HostDb::Facility faults{kFaultsFacility, {&faultsVersion1}};
  return faults;
}

bool sameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y && std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::u16string comparable(std::string_view path) {
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return foldCase(utf8To16(path));
}

// An ending star is a plain prefix test that keeps the backslash: A\B* matches A\B and A\BC, while
// A\B\* matches A\B\C but not A\B. Without a star, trailing backslashes are ignored on both sides.
bool targetMatches(const std::string& pattern, std::string_view target) {
  if (pattern.empty()) return true;
  if (pattern.back() == '*') {
    const std::u16string prefix = foldCase(utf8To16(std::string_view(pattern).substr(0, pattern.size() - 1)));
    return foldCase(utf8To16(target)).starts_with(prefix);
  }
  return comparable(pattern) == comparable(target);
}

// The faults as this process last read them; reread whenever any process changed them.
class FaultTable {
 public:
  static FaultTable& instance() {
    static FaultTable* const table = [] {
      HostDb& db = HostDb::instance();
      db.require(facility());
      return new FaultTable(db);
    }();
    return *table;
  }

  bool pending() {
    // reload() stores any_ before seen_, so a thread that reads the new generation here also sees
    // the flag that belongs to it.
    if (db_.generation(kFaultsFacility) == seen_.load(std::memory_order_acquire))
      return any_.load(std::memory_order_acquire);
    std::lock_guard lock(mutex_);
    reload();
    return !faults_.empty();
  }

  DWORD fire(std::string_view operation, std::string_view target) {
    std::lock_guard lock(mutex_);
    if (db_.generation(kFaultsFacility) != seen_.load(std::memory_order_acquire)) reload();
    for (const Fault& f : faults_) {
      // The lowest id that matches and still has a row decides the call; later faults are neither
      // tried nor counted.
      if (!sameAscii(f.operation, operation) || !targetMatches(f.target, target)) continue;
      // The stored counters are the truth: another process may have used this fault meanwhile.
      HostDb::WriteTransaction txn(db_, kFaultsFacility);
      Query q = db_.query("SELECT skip, count FROM faults WHERE id = ?1");
      if (!q.bind(1, f.id).step()) continue;
      const std::int64_t skip = q.integer(0);
      const std::int64_t count = q.integer(1);
      q.step();
      // With skip 1 and count 2, the first call lowers skip and succeeds, the second lowers count
      // to 1 and fails, the third deletes the row and fails, and the fourth finds nothing.
      if (skip > 0) {
        db_.query("UPDATE faults SET skip = skip - 1 WHERE id = ?1").bind(1, f.id).run();
      } else if (count == 1) {
        db_.query("DELETE FROM faults WHERE id = ?1").bind(1, f.id).run();
      } else if (count > 1) {
        db_.query("UPDATE faults SET count = count - 1 WHERE id = ?1").bind(1, f.id).run();
      } else {
        // Returning uncommitted rolls back a transaction that changed nothing and leaves the
        // generation alone, so no process rereads.
        return f.error;  // fails every call: nothing to count
      }
      txn.commit();
      return skip > 0 ? ERROR_SUCCESS : f.error;
    }
    return ERROR_SUCCESS;
  }

  std::int64_t add(const Fault& f) {
    std::lock_guard lock(mutex_);
    HostDb::WriteTransaction txn(db_, kFaultsFacility);
    db_.query("INSERT INTO faults(operation, target, error, count, skip) VALUES(?1, ?2, ?3, ?4, ?5)")
        .bind(1, f.operation)
        .bind(2, f.target)
        .bind(3, static_cast<std::int64_t>(f.error))
        .bind(4, static_cast<std::int64_t>(f.count))
        .bind(5, static_cast<std::int64_t>(f.skip))
        .run();
    const std::int64_t id = db_.lastInsertId();
    txn.commit();
    return id;
  }

  bool remove(std::int64_t id) {
    std::lock_guard lock(mutex_);
    HostDb::WriteTransaction txn(db_, kFaultsFacility);
    const bool removed = db_.query("DELETE FROM faults WHERE id = ?1").bind(1, id).run() > 0;
    txn.commit();
    return removed;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    HostDb::WriteTransaction txn(db_, kFaultsFacility);
    db_.query("DELETE FROM faults").run();
    txn.commit();
  }

  std::vector<Fault> list() {
    std::lock_guard lock(mutex_);
    reload();
    return faults_;
  }

 private:
  explicit FaultTable(HostDb& db) : db_(db) {}

  void reload() {
    // Read the generation first: a change committed while we read is seen at the next check.
    const std::uint64_t generation = db_.generation(kFaultsFacility);
    std::vector<Fault> faults;
    {
      auto held = db_.lock();
      Query q = db_.query("SELECT id, operation, target, error, count, skip FROM faults ORDER BY id");
      while (q.step()) {
        faults.push_back(Fault{q.integer(0), std::string(q.text(1)), std::string(q.text(2)),
                               static_cast<DWORD>(q.integer(3)), static_cast<DWORD>(q.integer(4)),
                               static_cast<DWORD>(q.integer(5))});
      }
    }
    // Reached only after a full read: if the query throws, the old list and generation stay and
    // the next check rereads.
    faults_ = std::move(faults);
    any_.store(!faults_.empty(), std::memory_order_release);
    seen_.store(generation, std::memory_order_release);
  }

  HostDb& db_;
  std::mutex mutex_;
  std::vector<Fault> faults_;
  // Counters start at 0 in a new file, so this value forces a read at the first check.
  std::atomic<std::uint64_t> seen_{~std::uint64_t{0}};
  std::atomic<bool> any_{false};
};

}  // namespace

bool faultsPending() noexcept {
  if (isHostControl()) return false;
  try {
    return FaultTable::instance().pending();
  } catch (...) {
    return false;  // a host without a readable database has no faults to inject
  }
}

DWORD injectedFault(std::string_view operation, std::string_view target) {
  return FaultTable::instance().fire(operation, target);
}

std::int64_t addFault(const Fault& fault) { return FaultTable::instance().add(fault); }

bool removeFault(std::int64_t id) { return FaultTable::instance().remove(id); }

void clearFaults() { FaultTable::instance().clear(); }

std::vector<Fault> listFaults() { return FaultTable::instance().list(); }

}  // namespace win::sim
