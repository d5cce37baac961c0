/*
 * Opens the host database once per process and wraps SQLite's statements and transactions in
 * objects that clean up after themselves. platformDb() creates the file and its tables on the
 * first call; a Statement is then prepared on that connection, bound, stepped and read, and
 * finalised when it goes. Failures pass through check() or exec() and leave as exceptions.
 */
#include "win/sim/platform_db.h"

#include <mutex>
#include <stdexcept>

#include "win/sim/host_root.h"

namespace win::sim {

namespace {

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied before the free, since the message belongs to SQLite.
    std::string text = message != nullptr ? message : "sqlite error";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS host_facts (
  name TEXT PRIMARY KEY COLLATE NOCASE,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS key_containers (
  name TEXT NOT NULL COLLATE NOCASE,
  machine INTEGER NOT NULL,
  private_key TEXT NOT NULL DEFAULT '',
  key_spec INTEGER NOT NULL DEFAULT 0,
  exportable INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (name, machine)
);
CREATE TABLE IF NOT EXISTS certificates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  store TEXT NOT NULL COLLATE NOCASE,
  der BLOB NOT NULL,
  sha1 BLOB NOT NULL,
  friendly_name TEXT,
  enhanced_key_usage BLOB,
  key_container TEXT,
  key_provider TEXT,
  key_provider_type INTEGER,
  key_flags INTEGER,
  key_spec INTEGER
);
CREATE INDEX IF NOT EXISTS certificates_by_store ON certificates (store, id);
)sql";

}  // namespace

sqlite3* platformDb() {
  // When the set-up throws, the static stays uninitialised and the next call tries again.
  static sqlite3* db = [] {
    sqlite3* handle = nullptr;
    const std::string path = (hostRoot() / "host.db").string();
    if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      // SQLite can hand out a handle even when opening fails. Its message is copied first, because
      // closing the handle ends it.
      std::string message = handle != nullptr ? sqlite3_errmsg(handle) : "cannot open host.db";
      sqlite3_close(handle);
      throw std::runtime_error(message);
    }
    // Set before the statements below, so they too wait up to 10 seconds for another process's
    // lock.
    sqlite3_busy_timeout(handle, 10000);
    exec(handle, "PRAGMA journal_mode=WAL;");
    exec(handle, kSchema);
    return handle;
  }();
  return db;
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // On failure SQLite leaves the statement null, so nothing is lost when the constructor throws
  // and no destructor runs.
  check(db_, sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr));
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go before step().
  check(db_, sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(db_, sqlite3_bind_int64(statement_, index, value));
  return *this;
}

Statement& Statement::bindBlob(int index, const std::vector<unsigned char>& bytes) {
  check(db_, sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bindNull(int index) {
  check(db_, sqlite3_bind_null(statement_, index));
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(statement_);
  check(db_, rc);
  return rc == SQLITE_ROW;
}

void Statement::run() {
  while (step()) {
  }
}

std::string Statement::text(int column) const {
  const auto* data = sqlite3_column_text(statement_, column);
  // The length is asked for after the text, as fetching the text may convert the column. Using it
  // keeps embedded NULs.
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data),
                                                       static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::vector<unsigned char> Statement::blob(int column) const {
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  return data == nullptr ? std::vector<unsigned char>() : std::vector<unsigned char>(data, data + size);
}

bool Statement::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

// IMMEDIATE takes the write lock at the start, so what is read inside cannot be changed by another
// writer before the commit.
Transaction::Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE;"); }

Transaction::~Transaction() {
  // Calls SQLite directly, because exec() could throw out of a destructor.
  if (!done_) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  exec(db_, "COMMIT;");
  // Reached only when COMMIT succeeded; after a failure the destructor still rolls back.
  done_ = true;
}

}  // namespace win::sim
