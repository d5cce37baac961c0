/*
 * Keeps services in two tables of the host database: one row per service with its configuration,
 * last status and process, and one row per control not yet handed over. A run begins with
 * recordServiceProcess, goes on with recordServiceStatus, and ends at SERVICE_STOPPED, which
 * clears the process and its queued controls. Changes are made in write transactions on the
 * services facility, whose generation waitForServices watches. findService also checks that the
 * recorded process is alive and records a stop if it is not, so a lookup can write.
 */
#include "win/sim/services/service_store.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "win/error.h"
#include "win/service_control.h"
#include "win/sim/host/host_db.h"
#include "win/sim/sync/sync_domain.h"

namespace win::sim {

namespace {

void servicesVersion1(HostDb& db) {
  // NOCASE on the name columns lets later queries match "Alpha" and "ALPHA" without folding the
  // case themselves. The default state 1 is SERVICE_STOPPED, which insertService relies on because
  // it sets no status columns.
  db.execute(
      "CREATE TABLE services("
      "  name TEXT PRIMARY KEY COLLATE NOCASE,"
      "  display TEXT NOT NULL COLLATE NOCASE,"
      "  type INTEGER NOT NULL, start INTEGER NOT NULL, error_control INTEGER NOT NULL,"
      "  binary_path TEXT NOT NULL, load_order_group TEXT NOT NULL, dependencies BLOB NOT NULL,"
      "  account TEXT NOT NULL,"
      "  deleted INTEGER NOT NULL DEFAULT 0,"  // marked for deletion: goes when it stops
      "  state INTEGER NOT NULL DEFAULT 1, accepted INTEGER NOT NULL DEFAULT 0,"
      "  exit_code INTEGER NOT NULL DEFAULT 0, specific_exit INTEGER NOT NULL DEFAULT 0,"
      "  checkpoint INTEGER NOT NULL DEFAULT 0, wait_hint INTEGER NOT NULL DEFAULT 0,"
      "  pid INTEGER NOT NULL DEFAULT 0, birth INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE service_controls("  // sent, not yet handed over; a row goes once it is
      "  id INTEGER PRIMARY KEY,"
      "  service TEXT NOT NULL COLLATE NOCASE,"
      "  control INTEGER NOT NULL);");
}

// One service's record, by its name (compared without regard to case).
constexpr const char* kServiceByName =
    "SELECT name, display, type, start, error_control, binary_path, load_order_group, dependencies, account, deleted, "
    "state, accepted, exit_code, specific_exit, checkpoint, wait_hint, pid, birth FROM services WHERE name = ?1";

// Columns are read by position, so this and the SELECT in kServiceByName must change together. The
// query must already stand on a row.
ServiceRecord readService(const Query& q) {
  ServiceRecord s;
  s.name = q.text(0);
  s.display = q.text(1);
  s.type = static_cast<DWORD>(q.integer(2));
  s.start = static_cast<DWORD>(q.integer(3));
  s.errorControl = static_cast<DWORD>(q.integer(4));
  s.binaryPath = q.text(5);
  s.loadOrderGroup = q.text(6);
  // Read as a blob because the list has NULs inside it, and a blob keeps its full length.
  const auto dependencies = q.blob(7);
  s.dependencies.assign(dependencies.begin(), dependencies.end());
  s.account = q.text(8);
  s.deleted = q.integer(9) != 0;
  s.state = static_cast<DWORD>(q.integer(10));
  s.accepted = static_cast<DWORD>(q.integer(11));
  s.exitCode = static_cast<DWORD>(q.integer(12));
  s.specificExitCode = static_cast<DWORD>(q.integer(13));
  s.checkPoint = static_cast<DWORD>(q.integer(14));
  s.waitHint = static_cast<DWORD>(q.integer(15));
  s.pid = q.integer(16);
  s.birth = static_cast<std::uint64_t>(q.integer(17));
  return s;
}

bool serviceProcessRuns(const ServiceRecord& s) {
  // The birth time tells the service's process from a later one that was given the same pid.
  if (s.birth != 0) return sync::isAlive(sync::ProcessId{static_cast<std::int32_t>(s.pid), s.birth});
  // Before the dispatcher connects there is only the pid. Signal 0 sends nothing and just tests
  // for existence; EPERM means the process exists but belongs to someone else. The pid must not be
  // 0, which would address the caller's own process group; settledService rules that out.
  return ::kill(static_cast<pid_t>(s.pid), 0) == 0 || errno == EPERM;
}

// The end of a service's run: its process gone, its controls dropped, a deleted service removed.
void recordStopped(HostDb& db, const std::string& name, bool deleted, DWORD exitCode) {
  // Runs inside the caller's transaction, so the service row and its controls change together.
  if (deleted) {
    db.query("DELETE FROM services WHERE name = ?1").bind(1, name).run();
  } else {
    // The specific exit code is not touched here; recordServiceStatus writes it afterwards.
    db.query(
          "UPDATE services SET state = ?2, accepted = 0, exit_code = ?3, checkpoint = 0, wait_hint = 0, pid = 0, "
          "birth = 0 WHERE name = ?1")
        .bind(1, name)
        .bind(2, std::int64_t{SERVICE_STOPPED})
        .bind(3, static_cast<std::int64_t>(exitCode))
        .run();
  }
  // Nothing will hand these over any more. Removing them makes controlHandled true, which releases
  // anyone waiting for one.
  db.query("DELETE FROM service_controls WHERE service = ?1").bind(1, name).run();
}

// Returns the row as stored, without checking the process. Code that already has a write
// transaction open uses this one, not findService, which may open its own.
std::optional<ServiceRecord> serviceByName(HostDb& db, std::string_view name) {
  auto lock = db.lock();
  Query q = db.query(kServiceByName);
  q.bind(1, name);
  if (!q.step()) return std::nullopt;
  return readService(q);
}

// A service whose process ended without saying so is stopped, as the manager finds it.
std::optional<ServiceRecord> settledService(HostDb& db, std::optional<ServiceRecord> service) {
  // A pid of 0 is left alone even in SERVICE_START_PENDING: the start may simply not have recorded
  // its process yet, a state the dispatcher waits on.
  if (!service || service->pid == 0 || service->state == SERVICE_STOPPED || serviceProcessRuns(*service)) return service;
  {
    HostDb::WriteTransaction txn(db, kServicesFacility);
    recordStopped(db, service->name, service->deleted, ERROR_PROCESS_ABORTED);
    txn.commit();
  }
  // Read again, so the caller sees the stopped record, or nothing if the service was marked for
  // deletion and has just been removed.
  return serviceByName(db, service->name);
}

}  // namespace

HostDb& servicesDb() {
  // The initializer runs once, on first use, and requires the facility before any caller gets the
  // database.
  static HostDb& db = []() -> HostDb& {
    static const HostDb::Facility facility{kServicesFacility, {&servicesVersion1}};
    HostDb& db = HostDb::instance();
    db.require(facility);
    return db;
  }();
  return db;
}

std::optional<ServiceRecord> findService(std::string_view name) {
  HostDb& db = servicesDb();
  return settledService(db, serviceByName(db, name));
}

std::vector<ServiceRecord> listServices() {
  HostDb& db = servicesDb();
  // Names are gathered first, so the lock and the query are finished before findService, which may
  // write, runs for each one.
  std::vector<std::string> names;
  {
    auto lock = db.lock();
    Query q = db.query("SELECT name FROM services ORDER BY name");
    while (q.step()) names.emplace_back(q.text(0));
  }
  std::vector<ServiceRecord> list;
  for (const std::string& name : names) {
    // A service that has gone since the names were read is left out.
    if (auto service = findService(name)) list.push_back(std::move(*service));
  }
  return list;
}

DWORD insertService(const ServiceRecord& s) {
  HostDb& db = servicesDb();
  HostDb::WriteTransaction txn(db, kServicesFacility);
  // An early return leaves the transaction without a commit. A service still waiting to be deleted
  // keeps its name taken until it stops.
  if (auto existing = serviceByName(db, s.name)) return existing->deleted ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
  {
    // Names and display names share one space. If "Alpha" is shown as "Alpha Service", a new
    // service displayed as "alpha" is refused by the second test, and one named "alpha service" by
    // the third.
    Query q = db.query("SELECT 1 FROM services WHERE display = ?1 OR name = ?1 OR display = ?2");
    if (q.bind(1, s.display).bind(2, s.name).step()) return ERROR_DUPLICATE_SERVICE_NAME;
  }
  const std::vector<std::uint8_t> dependencies(s.dependencies.begin(), s.dependencies.end());
  db.query(
        "INSERT INTO services(name, display, type, start, error_control, binary_path, load_order_group, "
        "dependencies, account) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
      .bind(1, s.name)
      .bind(2, s.display)
      .bind(3, static_cast<std::int64_t>(s.type))
      .bind(4, static_cast<std::int64_t>(s.start))
      .bind(5, static_cast<std::int64_t>(s.errorControl))
      .bind(6, s.binaryPath)
      .bind(7, s.loadOrderGroup)
      .bindBlob(8, dependencies)
      .bind(9, s.account)
      .run();
  txn.commit();
  return ERROR_SUCCESS;
}

DWORD markServiceDeleted(std::string_view name) {
  HostDb& db = servicesDb();
  // Going through findService settles a dead process first, so a crashed service counts as stopped
  // and its row is removed at once.
  const auto service = findService(name);
  if (!service) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (service->deleted) return ERROR_SERVICE_MARKED_FOR_DELETE;
  HostDb::WriteTransaction txn(db, kServicesFacility);
  if (service->state == SERVICE_STOPPED) {
    db.query("DELETE FROM services WHERE name = ?1").bind(1, service->name).run();
  } else {
    // The row stays while the service runs; recordStopped removes it when the run ends.
    db.query("UPDATE services SET deleted = 1 WHERE name = ?1").bind(1, service->name).run();
  }
  txn.commit();
  return ERROR_SUCCESS;
}

void recordServiceProcess(std::string_view name, std::int64_t pid, std::uint64_t birth, DWORD state) {
  HostDb& db = servicesDb();
  HostDb::WriteTransaction txn(db, kServicesFacility);
  // Clears whatever the previous run reported, so old exit codes and checkpoints do not show up in
  // the new one. A name without a row changes nothing.
  db.query(
        "UPDATE services SET pid = ?2, birth = ?3, state = ?4, accepted = 0, exit_code = 0, specific_exit = 0, "
        "checkpoint = 0, wait_hint = 0 WHERE name = ?1")
      .bind(1, name)
      .bind(2, pid)
      .bind(3, static_cast<std::int64_t>(birth))
      .bind(4, static_cast<std::int64_t>(state))
      .run();
  txn.commit();
}

void recordServiceStatus(std::string_view name, DWORD state, DWORD accepted, DWORD exitCode, DWORD specificExitCode,
                         DWORD checkPoint, DWORD waitHint) {
  HostDb& db = servicesDb();
  HostDb::WriteTransaction txn(db, kServicesFacility);
  // Read inside the transaction to get the stored name and the deletion mark that recordStopped
  // acts on.
  const auto service = serviceByName(db, name);
  // A report for a service that has no row is dropped without an error.
  if (!service) return;
  if (state == SERVICE_STOPPED) {
    recordStopped(db, service->name, service->deleted, exitCode);
    // Must follow recordStopped, which needs the row's deletion mark settled first. For a deleted
    // service the row is gone by now, and this update matches nothing.
    db.query("UPDATE services SET specific_exit = ?2 WHERE name = ?1")
        .bind(1, service->name)
        .bind(2, static_cast<std::int64_t>(specificExitCode))
        .run();
  } else {
    // The pid and birth are left as they are, since a status report does not change which process
    // runs the service.
    db.query(
          "UPDATE services SET state = ?2, accepted = ?3, exit_code = ?4, specific_exit = ?5, checkpoint = ?6, "
          "wait_hint = ?7 WHERE name = ?1")
        .bind(1, service->name)
        .bind(2, static_cast<std::int64_t>(state))
        .bind(3, static_cast<std::int64_t>(accepted))
        .bind(4, static_cast<std::int64_t>(exitCode))
        .bind(5, static_cast<std::int64_t>(specificExitCode))
        .bind(6, static_cast<std::int64_t>(checkPoint))
        .bind(7, static_cast<std::int64_t>(waitHint))
        .run();
  }
  txn.commit();
}

// Only stores the control; whether the service exists or accepts it is not looked at here. The
// returned id is what controlHandled takes.
std::int64_t queueControl(std::string_view name, DWORD control) {
  HostDb& db = servicesDb();
  HostDb::WriteTransaction txn(db, kServicesFacility);
  db.query("INSERT INTO service_controls(service, control) VALUES(?1, ?2)")
      .bind(1, name)
      .bind(2, static_cast<std::int64_t>(control))
      .run();
  // Read before the commit, while the insert above is still the latest one.
  const std::int64_t id = db.lastInsertId();
  txn.commit();
  return id;
}

std::vector<PendingControl> pendingControls(std::string_view name) {
  HostDb& db = servicesDb();
  auto lock = db.lock();
  // Ids grow with each insert while earlier rows are queued, so this order is the order of
  // sending. Rows stay until markControlHandled or a stop removes them.
  Query q = db.query("SELECT id, control FROM service_controls WHERE service = ?1 ORDER BY id");
  q.bind(1, name);
  std::vector<PendingControl> list;
  while (q.step()) list.push_back({q.integer(0), static_cast<DWORD>(q.integer(1))});
  return list;
}

void markControlHandled(std::int64_t id) {
  HostDb& db = servicesDb();
  HostDb::WriteTransaction txn(db, kServicesFacility);
  db.query("DELETE FROM service_controls WHERE id = ?1").bind(1, id).run();
  txn.commit();
}

bool controlHandled(std::int64_t id) {
  HostDb& db = servicesDb();
  auto lock = db.lock();
  Query q = db.query("SELECT 1 FROM service_controls WHERE id = ?1");
  // A missing row means handled, so an id that was never queued also gives true.
  return !q.bind(1, id).step();
}

bool waitForServices(std::chrono::milliseconds timeout, const std::function<bool()>& condition) {
  HostDb& db = servicesDb();
  // The steady clock keeps the deadline right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Taken before the condition is tested, so a change made during the test ends the wait below
    // at once.
    const std::uint64_t seen = db.generation(kServicesFacility);
    if (condition()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Comes after the condition, so even a zero timeout tests it once.
    if (left.count() <= 0) return false;
    // The cap covers a process that dies without raising the generation. With 600 ms and no
    // wake-up the waits are about 250, 250 and 100 ms, with the condition tested after each.
    db.waitForChange(kServicesFacility, seen, std::min(left, std::chrono::milliseconds(250)));
  }
}

}  // namespace win::sim
