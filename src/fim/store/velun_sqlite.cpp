#include "fim/store/velun_sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "base/logging.h"
#include "base/timing.h"
#include "win/file_system.h"

namespace Velun {

namespace {

// How long a statement waits inside SQLite for another connection's write to end before it
// answers busy; the stores retry on top of it.
constexpr std::chrono::seconds kSqliteBusyWait{5};

int sqliteBusyMilliseconds() {
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timing::scaled(kSqliteBusyWait)).count();
  return static_cast<int>(std::max<long long>(1, wait));
}

// The connection-wide settings every connection of a store has: cascades on, commits without a
// wait for the disk after each one (the write-ahead log keeps the database consistent), room for
// the pages of a large scan's indexes (a scan of a large tree inserts all over them; the room is
// taken only as pages are read, and given back when the connection closes), and the wait for a
// busy database.
void configureSqliteConnection(sqlite3* handle) {
  sqlite3_exec(handle, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384;", nullptr,
               nullptr, nullptr);
  sqlite3_busy_timeout(handle, sqliteBusyMilliseconds());
}

// SQLite counts every allocation it makes under one process-wide lock unless told not to, and a
// scan makes more than a dozen per file; nothing here reads those counts. The setting counts
// only before the library's first use, so it is made while the program starts.
const bool kSqliteAllocationsUncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

}  // namespace

VelunSQLite::VelunSQLite() = default;

VelunSQLite::VelunSQLite(const std::string& path) : path_(path) { checkResult(reopen(), ""); }

int VelunSQLite::reopen() {
  close();
  const int code = open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  runPragmas();
  return code;
}

VelunSQLite::~VelunSQLite() {
  std::lock_guard lock(mutex_);
  close();
}

int VelunSQLite::open(int flags) {
  const std::filesystem::path native = win::toNativePath(path_);
  if ((flags & SQLITE_OPEN_CREATE) != 0) {
    // The database is the agent's own: created for its account alone, never through a link.
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  const int code = sqlite3_open_v2(native.c_str(), &handle_, flags | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    sqlite3_close(handle_);
    handle_ = nullptr;
    return code;
  }
  configureSqliteConnection(handle_);
  return code;
}

std::shared_ptr<VelunSQLite> VelunSQLite::connect(const std::string& path, int* code) {
  auto connection = std::make_shared<VelunSQLite>();
  connection->path_ = path;
  const int opened = connection->open(SQLITE_OPEN_READWRITE);
  if (code != nullptr) {
    *code = opened;
  } else {
    checkResult(opened, "");
  }
  return connection;
}

void VelunSQLite::applyPragmas() {
  std::lock_guard lock(mutex_);
  runPragmas();
}

void VelunSQLite::runPragmas() {
  // The page size counts only while the database has no table yet, that is when it was just made.
  executeStatement("PRAGMA page_size = 8192;");
  executeStatement("PRAGMA journal_mode = WAL;");
}

int VelunSQLite::executeStatement(const std::string& sql) {
  VELUN_LOG("---", trace) << "executeStatement: " << sql;
  if (handle_ == nullptr) return SQLITE_MISUSE;
  char* message = nullptr;
  const int code = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message);
  sqlite3_free(message);
  return code;
}

int VelunSQLite::compileStatement(const std::string& sql, sqlite3_stmt*& statement) {
  VELUN_LOG("---", debug) << "compileStatement: " << sql;
  statement = nullptr;
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) throw std::overflow_error("SQL text too long");
  if (handle_ == nullptr) return SQLITE_MISUSE;
  return sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
}

sqlite3_stmt* VelunSQLite::keptStatement(const std::string& sql, int& code) {
  if (const auto found = kept_.find(sql); found != kept_.end()) {
    code = SQLITE_OK;
    sqlite3_reset(found->second);
    sqlite3_clear_bindings(found->second);
    return found->second;
  }
  sqlite3_stmt* statement = nullptr;
  code = compileStatement(sql, statement);
  if (code != SQLITE_OK || statement == nullptr) {
    if (statement != nullptr) sqlite3_finalize(statement);
    return nullptr;
  }
  kept_.emplace(sql, statement);
  return statement;
}

void VelunSQLite::checkpointElsewhere(std::function<void()> due, int pages) {
  if (handle_ == nullptr) return;
  checkpointDue_ = std::move(due);
  checkpointPages_ = pages;
  // Replaces SQLite's own automatic checkpoint, which would run inside the commit.
  sqlite3_wal_hook(handle_, &VelunSQLite::onWalCommit, this);
}

int VelunSQLite::onWalCommit(void* self, sqlite3* /*handle*/, const char* /*database*/, int pages) {
  auto* connection = static_cast<VelunSQLite*>(self);
  if (pages >= connection->checkpointPages_ && connection->checkpointDue_) connection->checkpointDue_();
  return SQLITE_OK;
}

int VelunSQLite::checkpoint() {
  if (handle_ == nullptr) return SQLITE_MISUSE;
  return sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

std::int64_t VelunSQLite::lastInsertRowId() const { return handle_ == nullptr ? 0 : sqlite3_last_insert_rowid(handle_); }

int VelunSQLite::changes() const { return handle_ == nullptr ? 0 : sqlite3_changes(handle_); }

void VelunSQLite::interrupt() {
  if (handle_ != nullptr) sqlite3_interrupt(handle_);
}

void VelunSQLite::close() {
  // A statement left unfinalized would keep the connection open inside SQLite.
  for (const auto& [sql, statement] : kept_) sqlite3_finalize(statement);
  kept_.clear();
  if (handle_ == nullptr) return;
  sqlite3_close(handle_);
  handle_ = nullptr;
}

int VelunSQLite::step(sqlite3_stmt* statement, bool resetAfter) {
  if (statement == nullptr) return 0;
  const int code = sqlite3_step(statement);
  if (resetAfter) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
  return code;
}

int VelunSQLite::reset(sqlite3_stmt* statement) {
  sqlite3_reset(statement);
  return sqlite3_clear_bindings(statement);
}

int VelunSQLite::finalize(sqlite3_stmt* statement) {
  const int code = sqlite3_finalize(statement);
  checkResult(code, "");
  return code;
}

int VelunSQLite::bindInt64(sqlite3_stmt* statement, int index, std::int64_t value) {
  const int code = sqlite3_bind_int64(statement, index, value);
  checkResult(code, "");
  return code;
}

int VelunSQLite::bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  const int code = sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  checkResult(code, "");
  return code;
}

int VelunSQLite::bindTextInPlace(sqlite3_stmt* statement, int index, const std::string& text) {
  const int code = sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  checkResult(code, "");
  return code;
}

int VelunSQLite::bindText16(sqlite3_stmt* statement, int index, const std::u16string& text) {
  const int code =
      sqlite3_bind_text16(statement, index, text.data(), static_cast<int>(text.size() * 2), SQLITE_TRANSIENT);
  checkResult(code, "");
  return code;
}

void VelunSQLite::columnInt64(sqlite3_stmt* statement, int index, std::int64_t& value) {
  value = sqlite3_column_int64(statement, index);
}

void VelunSQLite::columnText(sqlite3_stmt* statement, int index, std::string& text) {
  try {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    if (bytes == nullptr) {
      text.clear();
    } else {
      text.assign(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
    }
  } catch (const std::exception& error) {
    text.clear();
    VELUN_LOG("---", error) << "Error reading string value from the database:\n" << error.what();
  }
}

void VelunSQLite::columnText16(sqlite3_stmt* statement, int index, std::u16string& text) {
  const auto* units = static_cast<const char16_t*>(sqlite3_column_text16(statement, index));
  if (units == nullptr) {
    text.clear();
  } else {
    text.assign(units, static_cast<std::size_t>(sqlite3_column_bytes16(statement, index)) / 2);
  }
}

bool VelunSQLite::succeeded(int code) { return code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE; }

bool VelunSQLite::isBusy(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

void VelunSQLite::report(int code, std::string_view sql) {
  if (!succeeded(code) && !keepsFailure(code)) checkResult(code, sql);
}

void VelunSQLite::checkResult(int code, std::string_view sql) {
  if (succeeded(code)) return;
  const char* text = sqlite3_errstr(code);
  const int primary = code & 0xFF;
  if ((primary == SQLITE_ERROR || primary == SQLITE_INTERNAL) && !sql.empty()) {
    VELUN_LOG("---", debug) << "(" << code << ") " << text << " Statement: \"" << sql << "\"";
    std::cout << "(" << code << ") " << text << " Statement: \"" << sql << "\"" << std::endl;
  }
  const Severity severity = (primary == SQLITE_FULL || primary == SQLITE_CANTOPEN) ? Severity::error : Severity::warning;
  VELUN_LOG_AT("---", severity) << "SQL Error : (" << code << ") " << text;
  std::cout << "SQL Error: " << text << std::endl;
}

}  // namespace Velun
