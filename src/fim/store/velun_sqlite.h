// One SQLite connection to a baseline database: opened with the agent's pragmas, SQL text run or
// prepared, values bound and read, and every result that is not a success reported in the log.
//
// A connection is used by one thread at a time: the caller holds its lock for a whole group of
// operations (it is BasicLockable). interrupt() may come from any thread. Statements belong to
// the caller, who finalizes them before the connection closes, except those the connection keeps
// prepared for its whole life (keptStatement).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace Velun {

class VelunSQLite {
 public:
  // An unopened connection.
  VelunSQLite();
  // Opens (creating when missing, readable by the agent's account only) the database at the
  // Windows path, given as UTF-8, and applies the pragmas. A failed open is logged; the object
  // stays usable and its statements fail with their own codes.
  explicit VelunSQLite(const std::string& path);
  ~VelunSQLite();
  VelunSQLite(const VelunSQLite&) = delete;
  VelunSQLite& operator=(const VelunSQLite&) = delete;

  // Opens (creating when missing) the database at the connection's path again, as the
  // constructor does, but leaves the failure to the caller: the SQLite code of the open. The
  // caller holds the connection's lock.
  int reopen();
  // One more connection to the same file, which must exist.
  std::shared_ptr<VelunSQLite> newConnection() const { return connect(path_); }
  // A connection to the database at the Windows path, which must exist. A failed open is logged
  // unless `code` takes its code.
  static std::shared_ptr<VelunSQLite> connect(const std::string& path, int* code = nullptr);
  void applyPragmas();

  int executeStatement(const std::string& sql);
  // Prepares one statement (null on failure); std::overflow_error for a text above 2 GiB.
  int compileStatement(const std::string& sql, sqlite3_stmt*& statement);
  // The statement of the SQL text that this connection keeps prepared until it closes, reset and
  // with its bindings cleared: a statement run for every entry of every batch of a scan is
  // prepared once. The caller never finalizes it. Null on failure, with the code in `code`.
  sqlite3_stmt* keptStatement(const std::string& sql, int& code);
  // Commits on this connection no longer copy the write-ahead log back into the database on the
  // committing thread: once the log holds `pages` pages, `due` is called instead (from inside the
  // commit, so it only passes the word on), and the checkpoint runs on another connection.
  void checkpointElsewhere(std::function<void()> due, int pages);
  // A passive checkpoint of the write-ahead log: copies back what no reader still needs, and
  // waits for no one.
  int checkpoint();
  std::int64_t lastInsertRowId() const;
  int changes() const;
  // Makes a statement running on this connection stop with SQLITE_INTERRUPT.
  void interrupt();
  void close();
  bool isOpen() const { return handle_ != nullptr; }
  const std::string& getPath() const { return path_; }

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  // Statement operations. step on a null statement gives 0 and does nothing.
  static int step(sqlite3_stmt* statement, bool reset);
  static int reset(sqlite3_stmt* statement);
  static int finalize(sqlite3_stmt* statement);
  static int bindInt64(sqlite3_stmt* statement, int index, std::int64_t value);
  static int bindText(sqlite3_stmt* statement, int index, const std::string& text);
  // The same without a copy: the text must stay unchanged until the statement is reset or the
  // binding replaced or cleared (a statement bound and stepped at once, as the scans do).
  static int bindTextInPlace(sqlite3_stmt* statement, int index, const std::string& text);
  static int bindText16(sqlite3_stmt* statement, int index, const std::u16string& text);
  // A NULL column reads as 0 or as empty text.
  static void columnInt64(sqlite3_stmt* statement, int index, std::int64_t& value);
  static void columnText(sqlite3_stmt* statement, int index, std::string& text);
  static void columnText16(sqlite3_stmt* statement, int index, std::u16string& text);
  // Logs a code that is not OK, ROW or DONE ("SQL Error : (<code>) <text>"), with the statement
  // text at DEBUG for the generic error codes.
  static void checkResult(int code, std::string_view sql);
  // checkResult for a code met on this connection, unless its reports are held (keepsFailure).
  void report(int code, std::string_view sql);
  // From here on, the first code that is not a success is kept for the caller, who reports it in
  // its own words, instead of being logged: a failure retried every second says so once, not
  // once a second.
  void holdReports() {
    reportsHeld_ = true;
    heldFailure_ = 0;
  }
  // Whether the reports are held; then the code is kept, unless one was kept before.
  bool keepsFailure(int code) {
    if (reportsHeld_ && heldFailure_ == 0) heldFailure_ = code;
    return reportsHeld_;
  }
  // The first failure kept while the reports were held (0 when none).
  int heldFailure() const { return heldFailure_; }
  // Whether the code is one of the successes OK, ROW and DONE.
  static bool succeeded(int code);
  static bool isBusy(int code);

 private:
  int open(int flags);
  void runPragmas();
  static int onWalCommit(void* self, sqlite3* handle, const char* database, int pages);

  std::mutex mutex_;
  sqlite3* handle_ = nullptr;
  std::string path_;
  std::unordered_map<std::string, sqlite3_stmt*> kept_;
  std::function<void()> checkpointDue_;
  int checkpointPages_ = 0;
  bool reportsHeld_ = false;
  int heldFailure_ = 0;
};

}  // namespace Velun
