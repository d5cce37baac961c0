// win/sim/host/: the simulated host's own ground: its database, root, facts, injected faults,
// handles, text conversion and case folding. Every other facility of sim/ stands on it.
//
// The simulated host's state: one SQLite database, host.db under the host root, shared by every
// process that works on the host (the agent, velun-host, tests) through WAL mode and a busy
// time-out. Each facility (registry, faults, event channels, ...) declares its own tables as a
// list of schema steps in its own source file and asks for them with require() before first use.
//
// Change notification: every write transaction names the facility it changes; committing it
// raises that facility's generation number, kept in a small shared-memory file beside the
// database, so a process can keep a cache of a facility's state and check in a few nanoseconds
// whether any process has changed it since. A thread can also block until a facility changes
// (waitForChange): the commit wakes it, in whatever process it runs.
//
// Durability: commits hand their pages to the operating system and return; a thread of the
// process copies the write-ahead log back into the database now and then (that is when the disk
// is synchronised), so no writer waits for the disk.
//
// Lock order: a facility's own mutex, then the database's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace win::sim {

class HostDbError : public std::runtime_error {
 public:
  HostDbError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class HostDb;

// One use of a prepared statement: bind (1-based), step, read columns; the statement is reset and
// its bindings cleared when the query goes.
class Query {
 public:
  Query(HostDb& db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  Query& bind(int index, std::int64_t value);
  Query& bind(int index, std::string_view text);
  Query& bindBlob(int index, std::span<const std::uint8_t> bytes);
  Query& bindNull(int index);

  // True while a row is available; throws HostDbError on failure.
  bool step();
  // Steps to the end; the number of rows the statement changed.
  int run();
  // Makes the statement ready for another use with new bindings (a statement run for every row
  // of a bulk write is looked up once).
  Query& reset();

  std::int64_t integer(int column) const;
  std::string_view text(int column) const;
  std::span<const std::uint8_t> blob(int column) const;
  bool isNull(int column) const;

 private:
  HostDb& db_;
  sqlite3_stmt* stmt_;
};

class HostDb {
 public:
  using Lock = std::unique_lock<std::recursive_mutex>;

  // One schema step: brings a facility's tables from the version before it to the next. Steps
  // are never changed once released; a facility grows by appending steps.
  using Step = void (*)(HostDb&);
  struct Facility {
    std::string_view name;
    std::vector<Step> steps;
  };

  // A write transaction (BEGIN IMMEDIATE) on behalf of one facility; rolled back unless
  // committed. Holds the database lock while it lives.
  class WriteTransaction {
   public:
    WriteTransaction(HostDb& db, std::string_view facility);
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    ~WriteTransaction();
    // Commits and raises the facility's generation; returns the new generation number.
    std::uint64_t commit();

   private:
    HostDb& db_;
    Lock lock_;
    unsigned slot_;
    bool outermost_;
    bool done_ = false;
  };

  // The database of this process's host root, opened (and created with every defaults) on first use.
  static HostDb& instance();
  // Another database file under the host root, for a facility whose bulk writes must not hold up
  // those of host.db (the event records: events.db). Its commits raise generations in host.gen
  // like any other.
  static HostDb& open(const std::string& fileName);

  HostDb(const HostDb&) = delete;
  HostDb& operator=(const HostDb&) = delete;

  // Holds the connection for a sequence of reads.
  Lock lock() { return Lock(mutex_); }
  // A query on the cached prepared statement of that SQL text; the caller holds the lock.
  Query query(std::string_view sql);
  // Runs SQL text without results (schema statements); the caller holds the lock.
  void execute(const char* sql);
  std::int64_t lastInsertId() const;

  // Creates or upgrades the facility's tables (once per process; other processes may have done
  // it before).
  void require(const Facility& facility);

  // The current generation of a facility; changes whenever any process commits a change to it.
  std::uint64_t generation(std::string_view facility) const noexcept { return generation(slotOf(facility)); }
  std::uint64_t generation(unsigned slot) const noexcept;
  static unsigned slotOf(std::string_view facility) noexcept;
  // Blocks until the facility's generation is no longer `seen` (a commit of any process) or the
  // time-out passes; returns the generation then.
  std::uint64_t waitForChange(std::string_view facility, std::uint64_t seen, std::chrono::milliseconds timeout) const;
  // How many threads, of any process, are blocked in waitForChange on the facility's slot now
  // (for tests that must know a waiter has gone to sleep before they change what it waits for).
  std::uint32_t waiting(std::string_view facility) const noexcept;
  // Raises the facility's generation without a transaction: for facilities whose data lives in a
  // database file of their own but whose changes are announced here.
  std::uint64_t announce(std::string_view facility) noexcept { return raise(slotOf(facility)); }

  // Drops every table and runs the schema steps of the facilities this process uses again,
  // raising every generation: the host is back at its defaults (for tests).
  void reset();

  const std::string& path() const { return path_; }

  // Asks the background thread to copy the write-ahead log into the database now (a bulk writer
  // calls it when it pauses, so the log does not stay large).
  void checkpointSoon();

 private:
  explicit HostDb(const std::string& fileName);
  ~HostDb() = delete;  // lives until the process ends, so late users never meet a closed database
  friend class Query;
  [[noreturn]] void fail(int rc, std::string_view what) const;
  std::uint64_t raise(unsigned slot) noexcept;
  void applySteps(const Facility& facility);

  std::string path_;
  sqlite3* db_ = nullptr;
  mutable std::recursive_mutex mutex_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
  std::vector<const Facility*> required_;
  class Generations;
  std::unique_ptr<Generations> generations_;
  class Checkpointer;
  std::unique_ptr<Checkpointer> checkpointer_;
};

}  // namespace win::sim
