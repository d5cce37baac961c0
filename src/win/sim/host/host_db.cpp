#include "win/sim/host/host_db.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "win/sim/host/host_root.h"

namespace win::sim {

namespace {

constexpr int kBusyTimeoutMs = 15000;
constexpr unsigned kSlots = 64;
// The counters, then per slot the number of threads blocked on it (so a commit makes a wake-up
// call only when someone waits).
constexpr std::size_t kGenerationFileSize = kSlots * sizeof(std::uint64_t) + kSlots * sizeof(std::uint32_t);
constexpr int kCheckpointPages = 1000;
// The write-ahead log is cut back to this size after a checkpoint, so a bulk write does not leave
// a large file behind.
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit=67108864";

}  // namespace

// The generation numbers: one 64-bit counter per slot in a file that every process maps shared.
// Counters only ever grow; a process compares the value it last saw with the current one.
class HostDb::Generations {
 public:
  explicit Generations(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw HostDbError(SQLITE_CANTOPEN, "cannot open " + file + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(kGenerationFileSize) &&
                                  ::ftruncate(fd, static_cast<off_t>(kGenerationFileSize)) != 0)) {
      const int err = errno;
      ::close(fd);
      throw HostDbError(SQLITE_IOERR, "cannot size " + file + ": " + std::strerror(err));
    }
    void* map = ::mmap(nullptr, kGenerationFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) throw HostDbError(SQLITE_IOERR, "cannot map " + file + ": " + std::strerror(errno));
    counters_ = static_cast<std::uint64_t*>(map);
    waiters_ = reinterpret_cast<std::uint32_t*>(counters_ + kSlots);
  }

  std::uint64_t load(unsigned slot) const noexcept {
    return std::atomic_ref<std::uint64_t>(counters_[slot % kSlots]).load(std::memory_order_acquire);
  }
  std::uint64_t raise(unsigned slot) noexcept {
    const std::uint64_t now =
        std::atomic_ref<std::uint64_t>(counters_[slot % kSlots]).fetch_add(1, std::memory_order_seq_cst) + 1;
    if (std::atomic_ref<std::uint32_t>(waiters_[slot % kSlots]).load(std::memory_order_seq_cst) > 0) {
      ::syscall(SYS_futex, lowWord(slot), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
    return now;
  }

  // The waiter counts first, then the counter: a commit either sees the waiter or the waiter sees
  // the commit's new value, so no wake-up is lost.
  std::uint64_t wait(unsigned slot, std::uint64_t seen, std::chrono::milliseconds timeout) const noexcept {
    std::atomic_ref<std::uint32_t> waiters(waiters_[slot % kSlots]);
    waiters.fetch_add(1, std::memory_order_seq_cst);
    std::uint64_t now = load(slot);
    if (now == seen && timeout > std::chrono::milliseconds::zero()) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
      const timespec relative{static_cast<time_t>(seconds.count()),
                              static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
      // The futex word is the counter's low half (the file is little-endian, as the machine).
      ::syscall(SYS_futex, lowWord(slot), FUTEX_WAIT, static_cast<std::uint32_t>(seen), &relative, nullptr, 0);
      now = load(slot);
    }
    waiters.fetch_sub(1, std::memory_order_seq_cst);
    return now;
  }

  std::uint32_t waiting(unsigned slot) const noexcept {
    return std::atomic_ref<std::uint32_t>(waiters_[slot % kSlots]).load(std::memory_order_seq_cst);
  }

 private:
  std::uint32_t* lowWord(unsigned slot) const noexcept { return reinterpret_cast<std::uint32_t*>(counters_ + slot % kSlots); }

  std::uint64_t* counters_ = nullptr;
  std::uint32_t* waiters_ = nullptr;
};

static_assert(std::endian::native == std::endian::little, "the futex word is the low half of a counter");

static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free, "generations are shared between processes");

// Copies the write-ahead log back into the database on a connection and thread of its own once
// the log has grown, so the disk synchronisation of a checkpoint never holds up a commit. A
// passive checkpoint does not block the writers of any process.
class HostDb::Checkpointer {
 public:
  explicit Checkpointer(std::string path) : path_(std::move(path)) {}

  static int onCommit(void* self, sqlite3*, const char*, int pages) {
    if (pages >= kCheckpointPages) static_cast<Checkpointer*>(self)->request();
    return SQLITE_OK;
  }

  void request() {
    {
      std::lock_guard lock(mutex_);
      if (requested_) return;
      requested_ = true;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
  }

 private:
  // Runs until the process ends (the database object is never destroyed).
  void run() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
    } else {
      sqlite3_busy_timeout(db, kBusyTimeoutMs);
      sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
      sqlite3_exec(db, kJournalSizeLimit, nullptr, nullptr, nullptr);
    }
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return requested_; });
        // Commits made while this pass runs ask for the next one.
        requested_ = false;
      }
      // A failed checkpoint leaves the log as it is; the next request tries again.
      if (db != nullptr) sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
  }

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  std::thread thread_;
};

Query::~Query() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Query& Query::bind(int index, std::int64_t value) {
  if (const int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) db_.fail(rc, "bind");
  return *this;
}

Query& Query::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) db_.fail(rc, "bind");
  return *this;
}

Query& Query::bindBlob(int index, std::span<const std::uint8_t> bytes) {
  // An empty blob must still be a blob, not NULL: give SQLite a valid pointer.
  static const std::uint8_t none = 0;
  const void* data = bytes.empty() ? &none : bytes.data();
  const int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) db_.fail(rc, "bind");
  return *this;
}

Query& Query::bindNull(int index) {
  if (const int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) db_.fail(rc, "bind");
  return *this;
}

bool Query::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_.fail(rc, sqlite3_sql(stmt_));
}

int Query::run() {
  while (step()) {
  }
  return sqlite3_changes(sqlite3_db_handle(stmt_));
}

Query& Query::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return *this;
}

std::int64_t Query::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view Query::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return p == nullptr ? std::string_view()
                      : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::span<const std::uint8_t> Query::blob(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  return p == nullptr ? std::span<const std::uint8_t>()
                      : std::span(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Query::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

HostDb& HostDb::instance() {
  // Never destroyed: threads that outlive main's return may still use the host.
  static HostDb* const db = &open("host.db");
  return *db;
}

HostDb& HostDb::open(const std::string& fileName) {
  static std::mutex mutex;
  static auto* const databases = new std::unordered_map<std::string, HostDb*>();
  std::lock_guard lock(mutex);
  HostDb*& db = (*databases)[fileName];
  if (db == nullptr) db = new HostDb(fileName);
  return *db;
}

namespace {

// The page size a new database file is made with (nothing: SQLite's own, 4 KB). The event records
// are written in bulk, a few KB each: the log takes every page with two writes of its own, so
// larger pages make a bulk write far fewer system calls (16 KB did as well as 64 KB, with less to
// zero and read per page). A file keeps the size it was made with.
const char* hostDbPageSize(const std::string& fileName) {
  return fileName == "events.db" ? "PRAGMA page_size=16384" : nullptr;
}

}  // namespace

HostDb::HostDb(const std::string& fileName) : path_(privateHostFile(fileName).string()) {
  // SQLite gives its journal files the database's mode; files left by an earlier run are made
  // private like the database itself.
  for (const std::string& companion : {fileName + "-wal", fileName + "-shm"}) {
    std::error_code ec;
    if (std::filesystem::exists(hostRoot() / companion, ec)) privateHostFile(companion);
  }
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (const int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr); rc != SQLITE_OK) {
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw HostDbError(rc, "cannot open " + path_ + ": " + message);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db_, 1);
  try {
    // WAL lets readers and one writer of several processes work at once; NORMAL synchronisation
    // skips the fsync per commit, which a simulated host does not need.
    if (const char* pageSize = hostDbPageSize(fileName)) execute(pageSize);
    execute("PRAGMA journal_mode=WAL");
    execute("PRAGMA synchronous=NORMAL");
    execute(kJournalSizeLimit);
    execute("PRAGMA foreign_keys=ON");
    execute("CREATE TABLE IF NOT EXISTS host_schema(facility TEXT PRIMARY KEY, version INTEGER NOT NULL)");
    generations_ = std::make_unique<Generations>(privateHostFile("host.gen").string());
    // Our own hook replaces the automatic checkpoint inside the committing call.
    checkpointer_ = std::make_unique<Checkpointer>(path_);
    sqlite3_wal_hook(db_, &Checkpointer::onCommit, checkpointer_.get());
  } catch (...) {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
    throw;
  }
}

void HostDb::fail(int rc, std::string_view what) const {
  throw HostDbError(rc, std::string(what) + ": " + sqlite3_errmsg(db_));
}

Query HostDb::query(std::string_view sql) {
  auto it = statements_.find(std::string(sql));
  if (it == statements_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) fail(rc, sql);
    it = statements_.emplace(std::string(sql), stmt).first;
  }
  return Query(*this, it->second);
}

void HostDb::execute(const char* sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error != nullptr ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw HostDbError(rc, std::string(sql) + ": " + message);
  }
}

std::int64_t HostDb::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

unsigned HostDb::slotOf(std::string_view facility) noexcept {
  // FNV-1a: stable across processes and builds. Two facilities sharing a slot only see each
  // other's changes as their own, which costs a cache refill, never a stale read.
  std::uint32_t hash = 2166136261u;
  for (const char c : facility) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash % kSlots;
}

std::uint64_t HostDb::generation(unsigned slot) const noexcept { return generations_->load(slot); }

std::uint64_t HostDb::raise(unsigned slot) noexcept { return generations_->raise(slot); }

void HostDb::checkpointSoon() { checkpointer_->request(); }

std::uint64_t HostDb::waitForChange(std::string_view facility, std::uint64_t seen,
                                    std::chrono::milliseconds timeout) const {
  return generations_->wait(slotOf(facility), seen, timeout);
}

std::uint32_t HostDb::waiting(std::string_view facility) const noexcept { return generations_->waiting(slotOf(facility)); }

HostDb::WriteTransaction::WriteTransaction(HostDb& db, std::string_view facility)
    : db_(db), lock_(db.mutex_), slot_(slotOf(facility)), outermost_(sqlite3_get_autocommit(db.db_) != 0) {
  if (outermost_) db_.execute("BEGIN IMMEDIATE");
}

HostDb::WriteTransaction::~WriteTransaction() {
  if (!done_ && outermost_) sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::uint64_t HostDb::WriteTransaction::commit() {
  if (outermost_) db_.execute("COMMIT");
  done_ = true;
  return db_.raise(slot_);
}

void HostDb::applySteps(const Facility& facility) {
  WriteTransaction txn(*this, facility.name);
  std::int64_t version = 0;
  {
    Query q = query("SELECT version FROM host_schema WHERE facility = ?1");
    q.bind(1, facility.name);
    if (q.step()) version = q.integer(0);
  }
  if (version >= static_cast<std::int64_t>(facility.steps.size())) return;
  for (auto i = static_cast<std::size_t>(version); i < facility.steps.size(); ++i) facility.steps[i](*this);
  query(
      "INSERT INTO host_schema(facility, version) VALUES(?1, ?2) "
      "ON CONFLICT(facility) DO UPDATE SET version = excluded.version")
      .bind(1, facility.name)
      .bind(2, static_cast<std::int64_t>(facility.steps.size()))
      .run();
  txn.commit();
}

void HostDb::require(const Facility& facility) {
  Lock held(mutex_);
  for (const Facility* f : required_) {
    if (f == &facility) return;
  }
  applySteps(facility);
  required_.push_back(&facility);
}

void HostDb::reset() {
  Lock held(mutex_);
  // Tables refer to each other; dropping them in any order needs the checks off meanwhile.
  execute("PRAGMA foreign_keys=OFF");
  try {
    WriteTransaction txn(*this, "host");
    std::vector<std::string> tables;
    {
      Query q = query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
      while (q.step()) tables.emplace_back(q.text(0));
    }
    for (const std::string& table : tables) {
      std::string sql = "DROP TABLE \"";
      for (const char c : table) {
        sql += c;
        if (c == '"') sql += '"';
      }
      sql += '"';
      execute(sql.c_str());
    }
    execute("CREATE TABLE host_schema(facility TEXT PRIMARY KEY, version INTEGER NOT NULL)");
    txn.commit();
  } catch (...) {
    execute("PRAGMA foreign_keys=ON");
    throw;
  }
  execute("PRAGMA foreign_keys=ON");
  // Statements prepared on the dropped tables would be re-prepared anyway; start clean.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  for (const Facility* f : required_) applySteps(*f);
  for (unsigned slot = 0; slot < kSlots; ++slot) raise(slot);
}

}  // namespace win::sim
