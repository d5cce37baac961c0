/*
 * Keeps a file-integrity baseline in SQLite: scans are stored in batches, compared page by page
 * with what came before, and finally copied into the master table. A scan starts incomplete, takes
 * entries through beginScan and continueScan, is marked complete, is read through
 * compareCompletedScan and nextChanges, and ends in commitScan. Connections come from
 * getConnection, which first makes the schema ready and replaces a removed or damaged database.
 * Statements on those connections run through retry loops that wait out a busy database and give
 * up on an abort or a pending replacement. The atomic replacement reason and the primary
 * connection's lock tie these paths together.
 */
#include "fim/store/store.h"

#include <sqlite3.h>

#include <cstdio>
#include <exception>
#include <cstdlib>
#include <thread>

#include "base/logging.h"
#include "base/timing.h"
#include "fim/store/baseline_file.h"
#include "fim/store/store_checkpointer.h"

namespace FIM {

namespace {

using Velun::VelunSQLite;

// One second between the attempts on a busy database, as the timing seam scales it.
void storeRetryPause() { std::this_thread::sleep_for(Velun::timing::scaled(std::chrono::seconds(1))); }

// The start time of a summary: the date and time of day as YYYYMMDDTHHMMSS, then "." and six
// digits of microseconds unless they are 0; "not-a-date-time" when there is none.
std::string storeTimeText(const std::optional<Velun::timing::TimePoint>& time) {
  if (!time) return "not-a-date-time";
  const auto micros = time->time_since_epoch().count();
  // floor rounds towards the past, also before 1970, where a plain cast would round towards the
  // epoch and give the next day. The time of day left over is therefore never negative.
  const auto days = std::chrono::floor<std::chrono::days>(*time);
  const std::chrono::year_month_day date{days};
  const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::seconds>(*time - days)};
  // The remainder of a negative count is negative, so it is shifted into 0 to 999999. For -1
  // microsecond, -1 becomes 999999, and with the floored parts above the text is
  // 19691231T235959.999999.
  const long fraction = static_cast<long>(((micros % 1000000) + 1000000) % 1000000);
  char text[48];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02ld%02ld%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  std::string out = text;
  if (fraction != 0) {
    std::snprintf(text, sizeof text, ".%06ld", fraction);
    out += text;
  }
  return out;
}

// Reads back what storeTimeText writes. The text for a missing time is exactly 15 characters long,
// so it passes the length check, but sscanf finds no number at its start and the result is
// nullopt.
std::optional<Velun::timing::TimePoint> storeTimeFromText(const std::string& text) {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The field widths cut the unseparated digits apart: 20240305T070809 gives 2024, 3, 5, 7, 8 and
  // 9.
  if (text.size() < 15 || std::sscanf(text.c_str(), "%4d%2u%2uT%2u%2u%2u", &year, &month, &day, &hour, &minute,
                                      &second) != 6) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  // Digits that parse may still name no calendar day, such as 30 February; sys_days needs a valid
  // date.
  if (!date.ok()) return std::nullopt;
  long fraction = 0;
  // The digits after the point are taken as a count of microseconds, which holds for the six
  // digits storeTimeText writes: ".000250" gives 250. A text that ends at the point keeps a
  // fraction of 0.
  if (text.size() > 16 && text[15] == '.') fraction = std::strtol(text.c_str() + 16, nullptr, 10);
  return Velun::timing::TimePoint{std::chrono::sys_days{date}.time_since_epoch() + std::chrono::hours{hour} +
                                  std::chrono::minutes{minute} + std::chrono::seconds{second} +
                                  std::chrono::microseconds{fraction}};
}

// A duration as [-]HH:MM:SS with ".ffffff" when the microseconds are not 0.
std::string storeDurationText(const std::optional<std::chrono::microseconds>& duration) {
  if (!duration) return "not-a-date-time";
  const bool negative = duration->count() < 0;
  // The sign is split off first so that the divisions and remainders below work on a positive
  // number and no field gets a minus of its own.
  const long long micros = negative ? -duration->count() : duration->count();
  char text[64];
  // Hours are not wrapped into days. 90061500000 microseconds give 25 hours, 1 minute and 1 second
  // with 500000 left over, written as 25:01:01.500000.
  std::snprintf(text, sizeof text, "%s%02lld:%02lld:%02lld", negative ? "-" : "", micros / 3600000000LL,
                (micros / 60000000LL) % 60, (micros / 1000000LL) % 60);
  std::string out = text;
  if (micros % 1000000 != 0) {
    std::snprintf(text, sizeof text, ".%06lld", micros % 1000000);
    out += text;
  }
  return out;
}

// Reverses storeDurationText; text that does not begin with three numbers split by colons, such as
// the one for a missing duration, gives nullopt.
std::optional<std::chrono::microseconds> storeDurationFromText(const std::string& text) {
  long long hours = 0, minutes = 0, seconds = 0;
  // The sign is read from the text and not from the hours: in -00:00:05 the hours parse as 0 and
  // the minus would be lost.
  const bool negative = !text.empty() && text[0] == '-';
  const char* start = text.c_str() + (negative ? 1 : 0);
  int consumed = 0;
  // %n stores how many characters were read without adding to the returned count, so a full match
  // is 3. It also tells where a fraction may begin.
  if (std::sscanf(start, "%lld:%lld:%lld%n", &hours, &minutes, &seconds, &consumed) != 3) return std::nullopt;
  long long micros = ((hours * 60 + minutes) * 60 + seconds) * 1000000;
  if (start[consumed] == '.') {
    std::string digits = std::string(start + consumed + 1).substr(0, 6);
    // Padding on the right keeps the place value of a short fraction: "5" becomes "500000", half a
    // second, and not 5 microseconds. Digits past the sixth were cut off above.
    digits.resize(6, '0');
    micros += std::strtoll(digits.c_str(), nullptr, 10);
  }
  return std::chrono::microseconds{negative ? -micros : micros};
}

}  // namespace

void SqlStatement::finalize() {
  // The code repeats the last step's failure, which the step has reported already.
  if (statement_ != nullptr) sqlite3_finalize(statement_);
  // A second call then finds null and does nothing; finalizing the same statement twice is
  // undefined in SQLite.
  statement_ = nullptr;
}

// Undoes a transaction that began but was not reported through committed(), so each early return
// between BEGIN and COMMIT leaves the database as it was. The ROLLBACK goes straight to the
// connection and not through executeWithRetry, which would refuse to run it after an abort.
StoreTransaction::~StoreTransaction() {
  if (open_) connection_->executeStatement("ROLLBACK;");
}

// Whether the file is empty has to be asked before primary_ opens the path, because opening may
// create it. Members are initialised in the order the class declares them, not in the order
// written here, so that declaration order matters.
Store::Store(const std::string& path)
    : madeAnew_(BaselineFile::isEmpty(path)), primary_(path), checkpointer_(std::make_shared<StoreCheckpointer>(path)) {}

// Builds the script that replaces the five comparison views. They compare with the master (empty
// base) and start after node 0, so they show the whole comparison, while comparisonPage cuts the
// same parts into pages.
std::string Store::comparisonViews(ComparisonSql part) {
  // The views compare the oldest complete scan: an incomplete one is still being written.
  const std::string oldest = "(SELECT scanId FROM scan WHERE complete = 1 ORDER BY scanId ASC LIMIT 1)";
  std::string sql;
  // Views that read other views are dropped before the ones they read, and created after them
  // below.
  for (const char* view : {"updates_ext", "updates", "modifications", "removals", "additions"}) {
    sql += std::string("DROP VIEW IF EXISTS ") + view + ";\n";
  }
  sql += "CREATE VIEW additions AS " + part(oldest, "0", ADDITIONS, "") + ";\n";
  sql += "CREATE VIEW removals AS " + part(oldest, "0", REMOVALS, "") + ";\n";
  sql += "CREATE VIEW modifications AS " + part(oldest, "0", MODIFICATIONS, "") + ";\n";
  sql += "CREATE VIEW updates AS SELECT * FROM additions UNION ALL SELECT * FROM removals UNION ALL "
         "SELECT * FROM modifications;\n";
  sql += "CREATE VIEW updates_ext AS SELECT * FROM updates;\n";
  return sql;
}

// Writes one SELECT for one kind of change. With nodes 1 and 2 in the baseline and 2 and 3 in the
// scan, additions give 3, removals give 1, and modifications give 2 if the `differs` condition
// holds. The parts use the same aliases, e for the row shown and m for the baseline row, so the
// caller's column lists must be written against these.
std::string Store::comparisonPart(const ComparisonColumns& columns, const std::string& scan, const std::string& after,
                                  ComparisonPart part, const std::string& base) {
  // The baseline's rows as `m`: the master, or the entries of the scan `base`.
  const bool onMaster = base.empty();
  const std::string baseRows = onMaster ? "master m" : columns.entries + " m";
  // This text goes in front of another condition, so it carries its own trailing AND and is empty
  // for the master, which has no scanId to filter on.
  const std::string inBase = onMaster ? "" : "m.scanId = " + base + " AND ";
  switch (part) {
    case ADDITIONS:
      return "SELECT e.nodeId AS nodeId, " + columns.scanned + "'NEW' AS action, " + columns.none + " FROM " +
             columns.entries + " e JOIN node n ON n.nodeId = e.nodeId WHERE e.scanId = " + scan +
             " AND e.nodeId > " + after + " AND NOT EXISTS (SELECT 1 FROM " + baseRows + " WHERE " + inBase +
             "m.nodeId = e.nodeId)";
    // The baseline row is joined to itself so that e and m both exist, as the shared column lists
    // expect. The last condition matters when the scan is NULL: the inner lookup then matches
    // nothing, NOT EXISTS holds for every row, and the whole baseline would count as deleted.
    case REMOVALS:
      // Without a scan to compare (no complete one) nothing is removed.
      return "SELECT e.nodeId AS nodeId, " + columns.scanned + "'DELETE' AS action, " + columns.master +
             (onMaster ? " FROM master e JOIN master m ON m.nodeId = e.nodeId"
                       : " FROM " + columns.entries + " e JOIN " + baseRows + " ON m.scanId = e.scanId AND m.nodeId = e.nodeId") +
             " JOIN node n ON n.nodeId = e.nodeId WHERE " + (onMaster ? "" : "e.scanId = " + base + " AND ") +
             "e.nodeId > " + after + " AND NOT EXISTS (SELECT 1 FROM " + columns.entries + " s WHERE s.scanId = " + scan +
             " AND s.nodeId = e.nodeId) AND " + scan + " IS NOT NULL";
    case MODIFICATIONS:
    default:
      return "SELECT e.nodeId AS nodeId, " + columns.scanned + "'CHANGE' AS action, " + columns.master + " FROM " +
             columns.entries + " e JOIN " + baseRows + " ON " + inBase +
             "m.nodeId = e.nodeId JOIN node n ON n.nodeId = e.nodeId WHERE e.scanId = " + scan + " AND e.nodeId > " +
             after + " AND (" + columns.differs + ")";
  }
}

// Parameters are ?1 the scan, ?2 the last node already handled, ?3 the page size and, only with
// againstScan, ?4 the baseline scan. A node is either missing from the baseline, missing from the
// scan or in both, so it falls into one part only. Ordering the union by nodeId therefore lets the
// last node of a page serve as the start of the next.
std::string Store::comparisonPage(ComparisonSql part, bool againstScan) {
  const std::string base = againstScan ? "?4" : "";
  return part("?1", "?2", ADDITIONS, base) + " UNION ALL " + part("?1", "?2", REMOVALS, base) + " UNION ALL " +
         part("?1", "?2", MODIFICATIONS, base) + " ORDER BY 1 LIMIT ?3;";
}

std::string Store::commonSchema(const std::string& versionNumbers, bool migrateScan) const {
  // versionNumbers is spliced in as the select list for six columns, so it must hold six
  // comma-separated values.
  std::string sql =
      "CREATE TABLE IF NOT EXISTS VelunInternal(x INTEGER PRIMARY KEY AUTOINCREMENT, major INTEGER, minor INTEGER, "
      "patch INTEGER, autoCommit INTEGER, sharedCache INTEGER, cacheSize INTEGER, timestamp CURRENT_DATE);\n"
      // One version row, however often the store is opened.
      "INSERT INTO VelunInternal(major, minor, patch, autoCommit, sharedCache, cacheSize) SELECT " +
      versionNumbers +
      " WHERE NOT EXISTS (SELECT 1 FROM VelunInternal);\n"
      "CREATE TABLE IF NOT EXISTS scan(scanId INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT NOT NULL, "
      "complete INTEGER NOT NULL);\n";
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so an older scan table needs the
  // column added. SQLite accepts a NOT NULL column here only with a default; with 0, the scans
  // already there count as incomplete. On a table that has the column, this statement fails.
  if (migrateScan) sql += "ALTER TABLE scan ADD COLUMN complete INTEGER DEFAULT 0 NOT NULL;\n";
  sql +=
      "CREATE TABLE IF NOT EXISTS scaninfo(sinfoId INTEGER PRIMARY KEY AUTOINCREMENT, starttime TEXT NOT NULL, "
      "scantime TEXT NOT NULL, totaltime TEXT NOT NULL, size INTEGER NOT NULL);\n"
      "CREATE TABLE IF NOT EXISTS delivery(scanId INTEGER PRIMARY KEY REFERENCES scan ON DELETE CASCADE, "
      "lastNode INTEGER NOT NULL);\n";
  return sql;
}

bool Store::hasColumn(const std::string& table, const std::string& column, bool& found) {
  std::lock_guard lock(primary_);
  return columnExists(table, column, found);
}

// Takes no lock, so the caller must hold the primary connection's, as hasColumn does. The return
// value tells whether the question could be answered, and `found` holds the answer.
bool Store::columnExists(const std::string& table, const std::string& column, bool& found) {
  sqlite3_stmt* raw = nullptr;
  if (primary_.compileStatement("SELECT name FROM pragma_table_info(?1);", raw) != SQLITE_OK || raw == nullptr) {
    return false;
  }
  SqlStatement statement;
  statement.out() = raw;
  VelunSQLite::bindText(raw, 1, table);
  int code = sqlite3_step(raw);
  // A table that does not exist yields no rows at all. That returns false with `found` untouched,
  // which differs from a table that lacks the column.
  if (code != SQLITE_ROW) return false;
  found = false;
  for (; code == SQLITE_ROW && !found; code = sqlite3_step(raw)) {
    std::string name;
    VelunSQLite::columnText(raw, 0, name);
    found = name == column;
  }
  return true;
}

Store::~Store() {
  std::lock_guard lock(primary_);
  // abort() interrupted the primary connection, and an interrupted connection closes without
  // copying the write-ahead log back: the baseline would stay split between two files. A
  // statement started now clears the interruption, so that the last connection to close leaves
  // the whole baseline in the database file and removes the log.
  primary_.executeStatement("SELECT 1;");
  primary_.close();
}

// A failure here is not final and is not returned: getConnection calls prepare again for each
// connection. An empty reason means that the database waits for its replacement, which has its own
// messages.
void Store::createSchema() {
  std::string why;
  {
    std::lock_guard lock(primary_);
    if (prepare(&why)) return;
  }
  // Said once; openConnection counts the later attempts.
  if (!why.empty() && connectionFailures_.failed()) {
    VELUN_LOG("---", error) << "Failed to create the baseline database schema of " << primary_.getPath() << ": " << why;
  }
}

// The low byte of an extended SQLite code is its primary code. SQLITE_CORRUPT_VTAB is 267, and 267
// & 0xFF is 11, SQLITE_CORRUPT.
bool Store::isDamage(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Only the first reason is kept, since the exchange succeeds only while the value is 0, which
// stands for no replacement. replaceDatabase sets it back to 0, and until then the retry loops
// refuse to run statements.
void Store::noteReplacement(int reason) {
  int none = 0;
  replaceFor_.compare_exchange_strong(none, reason);
}

// Called with each result that is not busy, success included. Damage is noted before it is passed
// on, so later statements that meet the same damage stay silent and the next prepare replaces the
// file.
void Store::report(const Connection& connection, int code, std::string_view sql) {
  if (isDamage(code)) {
    // The first statement that meets the damage says so; the set-aside says the rest.
    if (replacing()) return;
    noteReplacement(code);
  }
  connection->report(code, sql);
}

// Makes the database usable; both callers hold the primary connection's lock. If makeSchema meets
// damage in the first round, it notes the reason and the second round replaces the file and builds
// the schema again. A failure without damage ends at once, as another round would not change it.
bool Store::prepare(std::string* why) {
  // A replacement's new database is made by the second round.
  for (int round = 0; round < 2; ++round) {
    if (replacing() && !replaceDatabase(why)) return false;
    if (schemaReady_ || makeSchema(why)) return true;
    if (!replacing()) return false;
  }
  return false;
}

bool Store::makeSchema(std::string* why) {
  // An earlier failed attempt closed the connection, so it may have to be opened again first.
  int code = primary_.isOpen() ? SQLITE_OK : primary_.reopen();
  if (code == SQLITE_OK) code = primary_.executeStatement(schemaBatch());
  schemaReady_ = code == SQLITE_OK;
  if (schemaReady_) return true;
  // A half-made schema would turn every later scan into a failure that looks like a change.
  primary_.executeStatement("ROLLBACK;");
  // The reason is left empty for damage: callers log only when there is a text, and
  // replaceDatabase writes the message about a damaged file.
  if (isDamage(code)) {
    noteReplacement(code);
    return false;
  }
  if (why != nullptr) *why = std::string("(") + std::to_string(code) + ") " + sqlite3_errstr(code);
  // The next attempt begins on a fresh connection.
  primary_.close();
  return false;
}

// Drops the entries of connections that are gone, then tells whether a handed-out one is still
// alive. The list holds weak references, so it does not keep a connection open by itself.
bool Store::connectionsOpen() {
  std::erase_if(handedOut_, [](const auto& connection) { return connection.expired(); });
  return !handedOut_.empty();
}

// Swaps the database file for a new one. While handed-out connections are alive it returns false
// without a reason; the noted replacement stays set, so later calls to prepare try again until the
// last of them has closed.
bool Store::replaceDatabase(std::string* why) {
  // Renamed under an open connection, the file would go on being written under its new name,
  // and its log would meet the new database.
  if (connectionsOpen()) return false;
  const std::string& path = primary_.getPath();
  // The store's own connection and checkpointer are let go before the files are touched, for the
  // same reason as the handed-out ones.
  primary_.close();
  checkpointer_.reset();
  const int reason = replaceFor_.load();
  // The file may have vanished since damage was noted. There is then nothing to set aside, and
  // only the files that went with it are cleared.
  const bool removed = reason == REMOVED || BaselineFile::isEmpty(path);
  std::string aside, error;
  const bool cleared = removed ? BaselineFile::clearCompanions(path, error) : BaselineFile::setAside(path, aside, error);
  // Made again before the result is looked at, so that checkpointer_ is not left null when the
  // replacement fails.
  checkpointer_ = std::make_shared<StoreCheckpointer>(path);
  if (!cleared) {
    if (why != nullptr) {
      *why = std::string("it is ") + (removed ? "gone" : "damaged (" + std::string(sqlite3_errstr(reason)) + ")") +
             " and could not be replaced: " + error;
    }
    return false;
  }
  if (removed) {
    VELUN_LOG("---", info) << "The baseline database " << path
                           << " was removed: a new one is made, and its first scan reports everything it finds as NEW";
  } else {
    VELUN_LOG("---", error) << "The baseline database " << path << " is damaged (" << sqlite3_errstr(reason)
                            << "): it was set aside as " << aside
                            << ", and a new one is made; its first scan reports everything it finds as NEW";
  }
  // The new file has no tables, so prepare must run makeSchema again. The noted reason is cleared
  // only here, after the old file is out of the way; a failed replacement keeps it and is tried
  // again.
  schemaReady_ = false;
  replaceFor_.store(0);
  generation_.fetch_add(1);
  const int code = primary_.reopen();
  if (code != SQLITE_OK && why != nullptr) *why = std::string("(") + std::to_string(code) + ") " + sqlite3_errstr(code);
  return code == SQLITE_OK;
}

// Returns null with an empty reason while a replacement is pending or has just been noted, and
// null with a text for other failures. openConnection relies on this difference to decide what to
// log.
Store::Connection Store::getConnection(std::string* why) {
  std::lock_guard lock(primary_);
  if (!prepare(why)) return nullptr;
  int code = SQLITE_OK;
  Connection connection = VelunSQLite::connect(primary_.getPath(), &code);
  if (!connection->isOpen()) {
    // The primary connection holds the file that someone removed: a new one is made once the
    // connections still open on the old one have closed.
    if (BaselineFile::isEmpty(primary_.getPath())) {
      noteReplacement(REMOVED);
    } else if (why != nullptr) {
      *why = std::string("(") + std::to_string(code) + ") " + sqlite3_errstr(code);
    }
    return nullptr;
  }
  StoreCheckpointer::attach(*connection, checkpointer_);
  // Called only to drop expired entries, so the list does not grow with each connection handed
  // out; the result is not needed.
  connectionsOpen();
  handedOut_.push_back(connection);
  return connection;
}

Store::Connection Store::openConnection(const char* channel) {
  std::lock_guard lock(*this);
  std::string why;
  Connection connection = getConnection(&why);
  if (connection) {
    // A count other than 0 means this success ends a run of failures, and the recovery is logged
    // once with that count.
    if (const std::uint64_t failures = connectionFailures_.succeeded()) {
      VELUN_LOG(channel, info) << "Connected to the FIM store " << primary_.getPath() << " again after " << failures
                               << (failures == 1 ? " failure" : " failures");
    }
  } else if (!why.empty()) {
    // A store that waits to replace its database has said so; anything else is said once, then
    // at most once a minute.
    if (const auto line = connectionFailures_.failed()) {
      const std::string more = line->first ? "" : " (" + std::to_string(line->failures) + " more failures)";
      VELUN_LOG(channel, error) << "Failed to create a connection to the FIM store " << primary_.getPath() << ": "
                                << why << more;
    }
  }
  return connection;
}

// The flag is set before the interrupt, so a loop whose statement was cut short sees it at its
// next check. Only the primary connection is interrupted here; work on handed-out connections
// stops when its retry loop next looks at the flag.
void Store::abort() {
  std::lock_guard lock(primary_);
  aborted_.exchange(true);
  primary_.interrupt();
}

// Runs a statement up to RETRIES times, with a pause after each busy result; other results end the
// loop at once. An abort or a pending replacement returns false without a message. ignoreAbort is
// for cleaning up that must still run after an abort, but it does not override a replacement.
bool Store::executeWithRetry(const Connection& connection, const std::string& sql, bool ignoreAbort) {
  for (int attempt = 0; attempt < RETRIES; ++attempt) {
    if ((isAborted() && !ignoreAbort) || replacing()) return false;
    const int code = connection->executeStatement(sql);
    if (!VelunSQLite::isBusy(code)) {
      report(connection, code, sql);
      return code == SQLITE_OK;
    }
    storeRetryPause();
  }
  // A busy result is not reported inside the loop, so the message comes only after the last
  // attempt, and only if keepsFailure returns false.
  if (!connection->keepsFailure(SQLITE_BUSY)) {
    VELUN_LOG("---", error) << "Failed to execute statement after " << RETRIES << " attempts: " << sql;
  }
  return false;
}

bool Store::compileWithRetry(const Connection& connection, const std::string& sql, SqlStatement& statement,
                             bool ignoreAbort) {
  for (int attempt = 0; attempt < RETRIES; ++attempt) {
    if ((isAborted() && !ignoreAbort) || replacing()) return false;
    const int code = connection->compileStatement(sql, statement.out());
    if (!VelunSQLite::isBusy(code)) {
      report(connection, code, sql);
      // SQLite answers SQLITE_OK with a null statement for text that holds no SQL, so the code
      // alone does not prove that there is something to step.
      return code == SQLITE_OK && statement.get() != nullptr;
    }
    storeRetryPause();
  }
  if (!connection->keepsFailure(SQLITE_BUSY)) {
    VELUN_LOG("---", error) << "Failed to compile statement after " << RETRIES << " attempts.";
  }
  return false;
}

// Works like compileWithRetry for statements obtained through keptStatement, but an abort always
// ends it. Null stands for an abort, a replacement, a failed compile or a database that stayed
// busy.
sqlite3_stmt* Store::keptWithRetry(const Connection& connection, const std::string& sql) {
  for (int attempt = 0; attempt < RETRIES; ++attempt) {
    if (isAborted() || replacing()) return nullptr;
    int code = SQLITE_OK;
    sqlite3_stmt* statement = connection->keptStatement(sql, code);
    if (!VelunSQLite::isBusy(code)) {
      report(connection, code, sql);
      return statement;
    }
    storeRetryPause();
  }
  if (!connection->keepsFailure(SQLITE_BUSY)) {
    VELUN_LOG("---", error) << "Failed to compile statement after " << RETRIES << " attempts.";
  }
  return nullptr;
}

// True means the step gave a row or finished; the caller reads `code` to tell which. Use `reset`
// only for statements whose rows are not needed, because the reset discards the current row before
// the caller could read it.
bool Store::stepWithRetry(const Connection& connection, sqlite3_stmt* statement, int& code, bool reset,
                          bool ignoreAbort) {
  for (int attempt = 0; attempt < RETRIES; ++attempt) {
    if ((isAborted() && !ignoreAbort) || replacing()) return false;
    code = sqlite3_step(statement);
    // A reset keeps the bindings, so a retried attempt runs with the same values.
    if (reset) sqlite3_reset(statement);
    if (!VelunSQLite::isBusy(code)) {
      report(connection, code, "");
      // The bindings go only once no further attempt will follow; cleared earlier, a retry would
      // run with NULL values.
      if (reset) sqlite3_clear_bindings(statement);
      return code == SQLITE_ROW || code == SQLITE_DONE;
    }
    storeRetryPause();
  }
  connection->keepsFailure(code);
  if (reset) sqlite3_clear_bindings(statement);
  return false;
}

// For statements that return no rows: a row counts as failure here, although stepWithRetry accepts
// it.
bool Store::stepChange(const Connection& connection, sqlite3_stmt* statement) {
  int code = 0;
  return stepWithRetry(connection, statement, code, true) && code == SQLITE_DONE;
}

// Runs the statements in order as one unit: if one fails, the return lets the transaction's
// destructor roll back those before it.
bool Store::runScanTransaction(const Connection& connection, const std::vector<std::string>& statements,
                               std::int64_t scanId, bool ignoreAbort) {
  // IMMEDIATE takes the write lock at the start. A busy database is then waited for here, before
  // anything is done, and not halfway through when a read would have to turn into a write.
  StoreTransaction transaction(connection, executeWithRetry(connection, "BEGIN IMMEDIATE;", ignoreAbort));
  if (!transaction.isOpen()) return false;
  for (const auto& sql : statements) {
    SqlStatement statement;
    if (!compileWithRetry(connection, sql, statement, ignoreAbort)) return false;
    // Statements such as the plain delete of the master have no parameter, and binding one would
    // be a range error.
    if (sqlite3_bind_parameter_count(statement.get()) > 0) VelunSQLite::bindInt64(statement.get(), 1, scanId);
    int code = 0;
    if (!stepWithRetry(connection, statement.get(), code, true, ignoreAbort) || code != SQLITE_DONE) return false;
  }
  // A COMMIT that finds the database busy leaves the transaction open in SQLite, so it can simply
  // be tried again.
  if (!executeWithRetry(connection, "COMMIT;", ignoreAbort)) return false;
  transaction.committed();
  return true;
}

// The scan row is written on its own, before the transaction for the entries. If the entries fail,
// the row stays with complete = 0 and scanId names it, so the caller can continue or delete it. A
// scanId of 0 means that not even the row was made.
bool Store::beginScan(const ConnectionLock& lock, const Connection& connection, const ScanEntries& entries,
                      const std::string& type, std::int64_t& scanId) {
  scanId = 0;
  SqlStatement statement;
  if (!compileWithRetry(connection, "INSERT INTO scan (type, complete) VALUES (?1, 0);", statement)) return false;
  VelunSQLite::bindText(statement.get(), 1, type);
  if (!stepChange(connection, statement.get())) return false;
  scanId = connection->lastInsertRowId();
  return storeEntries(lock, connection, entries, scanId);
}

// Adds a further batch, but only to a scan that exists and is still incomplete; a complete one may
// already be under comparison.
bool Store::continueScan(const ConnectionLock& lock, const Connection& connection, const ScanEntries& entries,
                         std::int64_t scanId) {
  SqlStatement statement;
  if (!compileWithRetry(connection, "SELECT scanId FROM scan WHERE scanId = ?1 AND complete = 0;", statement)) {
    return false;
  }
  VelunSQLite::bindInt64(statement.get(), 1, scanId);
  int code = 0;
  if (!stepWithRetry(connection, statement.get(), code, false) || code != SQLITE_ROW) return false;
  // The step stopped on a row, so the statement still holds its read open. Ending it lets BEGIN
  // IMMEDIATE start from the current state of the database.
  statement.finalize();
  return storeEntries(lock, connection, entries, scanId);
}

// A batch is stored whole or not at all, so a failed one leaves no part of its entries behind.
bool Store::storeEntries(const ConnectionLock& lock, const Connection& connection, const ScanEntries& entries,
                         std::int64_t scanId) {
  StoreTransaction transaction(connection, executeWithRetry(connection, "BEGIN IMMEDIATE;"));
  if (!transaction.isOpen()) return false;
  if (!insert(lock, connection, entries, scanId)) return false;
  if (!executeWithRetry(connection, "COMMIT;")) return false;
  transaction.committed();
  return true;
}

// From here on the scan is visible to compareCompletedScan and the views. An unknown scanId
// updates no row, which is no SQL error, so the count of changed rows is checked too.
bool Store::markScanComplete(const Connection& connection, std::int64_t scanId) {
  SqlStatement statement;
  if (!compileWithRetry(connection, "UPDATE scan SET complete = 1 WHERE scanId = ?1;", statement)) return false;
  VelunSQLite::bindInt64(statement.get(), 1, scanId);
  return stepChange(connection, statement.get()) && connection->changes() == 1;
}

// False also covers a scan that does not exist and a failed query, so it does not prove that the
// scan is incomplete.
bool Store::isScanComplete(const Connection& connection, std::int64_t scanId) {
  SqlStatement statement;
  if (!compileWithRetry(connection, "SELECT complete FROM scan WHERE scanId = ?1;", statement)) return false;
  VelunSQLite::bindInt64(statement.get(), 1, scanId);
  int code = 0;
  if (!stepWithRetry(connection, statement.get(), code, false) || code != SQLITE_ROW) return false;
  std::int64_t complete = 0;
  VelunSQLite::columnInt64(statement.get(), 0, complete);
  return complete != 0;
}

// Ignores an abort, so a scan that was cut short can still be removed while the store shuts down.
bool Store::deleteScan(const Connection& connection, std::int64_t scanId) {
  return runScanTransaction(connection, {"DELETE FROM scan WHERE scanId = ?1;"}, scanId, true);
}

bool Store::countScans(const Connection& connection, std::int64_t& count) {
  SqlStatement statement;
  if (!compileWithRetry(connection, "SELECT COUNT(*) AS numScans FROM scan;", statement)) return false;
  int code = 0;
  if (!stepWithRetry(connection, statement.get(), code, false) || code != SQLITE_ROW) return false;
  VelunSQLite::columnInt64(statement.get(), 0, count);
  return true;
}

bool Store::deleteIncompleteScans(const Connection& connection, std::int64_t& deleted) {
  deleted = 0;
  StoreTransaction transaction(connection, executeWithRetry(connection, "BEGIN IMMEDIATE;"));
  if (!transaction.isOpen()) return false;
  if (!executeWithRetry(connection, "DELETE FROM scan WHERE complete = 0;")) return false;
  // Read before COMMIT and handed out only after it, so `deleted` stays 0 if the deletion is
  // rolled back. SQLite counts only the scan rows here, not rows removed by a cascade.
  const std::int64_t count = connection->changes();
  if (!executeWithRetry(connection, "COMMIT;")) return false;
  transaction.committed();
  deleted = count;
  return true;
}

// Keeps one summary row. The old one is deleted in the same transaction that inserts the new one,
// so a failure in between brings it back.
bool Store::writeScanInfo(const Connection& connection, const ScanInfo& info) {
  StoreTransaction transaction(connection, executeWithRetry(connection, "BEGIN IMMEDIATE;"));
  if (!transaction.isOpen()) return false;
  if (!executeWithRetry(connection, "DELETE FROM scaninfo;")) return false;
  SqlStatement statement;
  if (!compileWithRetry(connection,
                        "INSERT OR REPLACE INTO scaninfo(starttime, scantime, totaltime, size) "
                        "VALUES(?1, ?2, ?3, ?4);",
                        statement)) {
    return false;
  }
  VelunSQLite::bindText(statement.get(), 1, storeTimeText(info.startTime));
  VelunSQLite::bindText(statement.get(), 2, storeDurationText(info.scanTime));
  VelunSQLite::bindText(statement.get(), 3, storeDurationText(info.totalTime));
  VelunSQLite::bindInt64(statement.get(), 4, info.size);
  if (!stepChange(connection, statement.get())) return false;
  statement.finalize();
  if (!executeWithRetry(connection, "COMMIT;")) return false;
  transaction.committed();
  return true;
}

// False with `info` untouched when no summary was written yet. Times that were missing when
// written come back as empty optionals, since their text does not parse.
bool Store::readScanInfo(const Connection& connection, ScanInfo& info) {
  SqlStatement statement;
  if (!compileWithRetry(connection, "SELECT starttime, scantime, totaltime, size FROM scaninfo;", statement)) {
    return false;
  }
  int code = 0;
  if (!stepWithRetry(connection, statement.get(), code, false) || code != SQLITE_ROW) return false;
  std::string start, scan, total;
  VelunSQLite::columnText(statement.get(), 0, start);
  VelunSQLite::columnText(statement.get(), 1, scan);
  VelunSQLite::columnText(statement.get(), 2, total);
  info.startTime = storeTimeFromText(start);
  info.scanTime = storeDurationFromText(scan);
  info.totalTime = storeDurationFromText(total);
  VelunSQLite::columnInt64(statement.get(), 3, info.size);
  return true;
}

// Picks the oldest complete scan with an id above `after`, so scans are delivered in the order
// they were made, then loads its first undelivered page. False covers both a failure and no such
// scan.
bool Store::compareCompletedScan(const ConnectionLock& lock, const Connection& connection, ChangeSet& changes,
                                 std::int64_t after) {
  SqlStatement oldest;
  if (!compileWithRetry(connection,
                        "SELECT scanId FROM scan WHERE complete = 1 AND scanId > ?1 ORDER BY scanId ASC LIMIT 1;",
                        oldest)) {
    return false;
  }
  VelunSQLite::bindInt64(oldest.get(), 1, after);
  int code = 0;
  if (!stepWithRetry(connection, oldest.get(), code, false) || code != SQLITE_ROW) return false;
  VelunSQLite::columnInt64(oldest.get(), 0, changes.scanId);
  oldest.finalize();

  SqlStatement progress;
  if (!compileWithRetry(connection, "SELECT lastNode FROM delivery WHERE scanId = ?1;", progress)) return false;
  VelunSQLite::bindInt64(progress.get(), 1, changes.scanId);
  // No row is a normal answer here, unlike above: delivery of this scan has not begun and starts
  // after node 0. With a saved lastNode of 500, the page begins at the first changed node above
  // 500.
  if (!stepWithRetry(connection, progress.get(), code, false)) return false;
  changes.lastNode = 0;
  if (code == SQLITE_ROW) VelunSQLite::columnInt64(progress.get(), 0, changes.lastNode);
  progress.finalize();
  return nextChanges(lock, connection, changes);
}

// Reads the page after changes.lastNode. Nothing here moves lastNode, so the caller has to set it
// to pageEnd first, or the same page comes again. A page finished during an abort is refused.
bool Store::nextChanges(const ConnectionLock& /*lock*/, const Connection& connection, ChangeSet& changes) {
  if (!readChanges(connection, changes)) return false;
  return !isAborted();
}

// scanId is the table's primary key, so the new position replaces the old one.
// compareCompletedScan picks it up, which lets delivery resume after a restart.
bool Store::saveDeliveryProgress(const Connection& connection, std::int64_t scanId, std::int64_t lastNode) {
  SqlStatement statement;
  if (!compileWithRetry(connection, "INSERT OR REPLACE INTO delivery (scanId, lastNode) VALUES (?1, ?2);",
                        statement)) {
    return false;
  }
  VelunSQLite::bindInt64(statement.get(), 1, scanId);
  VelunSQLite::bindInt64(statement.get(), 2, lastNode);
  return stepChange(connection, statement.get());
}

}  // namespace FIM

namespace FIM {

bool Store::readChanges(const Connection& connection, ChangeSet& changes) {
  changes.changes.clear();
  // Set before anything can fail, so lastPage is also true after a failed read; the return value
  // has to be checked before it is trusted.
  changes.pageEnd = 0;
  changes.lastPage = true;
  // The baseline of this page: asked again for every page, since the scan before may have been
  // committed since the last one (its entries are then gone, and the master holds them).
  std::int64_t base = 0;
  {
    SqlStatement before;
    // With complete scans 5 and 6 before scan 7, the baseline is 6. Once no complete scan is left
    // before 7, base stays 0 and the page is compared with the master; AUTOINCREMENT ids start at
    // 1, so 0 is free for this.
    if (!compileWithRetry(connection, "SELECT MAX(scanId) FROM scan WHERE complete = 1 AND scanId < ?1;", before)) {
      return false;
    }
    VelunSQLite::bindInt64(before.get(), 1, changes.scanId);
    int code = 0;
    if (!stepWithRetry(connection, before.get(), code, false)) return false;
    // MAX over no rows still returns one row, holding NULL, so getting a row does not mean a scan
    // was found.
    if (code == SQLITE_ROW && sqlite3_column_type(before.get(), 0) != SQLITE_NULL) {
      VelunSQLite::columnInt64(before.get(), 0, base);
    }
  }
  SqlStatement statement;
  if (!compileWithRetry(connection, pageQuery(base != 0), statement)) return false;
  VelunSQLite::bindInt64(statement.get(), 1, changes.scanId);
  VelunSQLite::bindInt64(statement.get(), 2, changes.lastNode);
  VelunSQLite::bindInt64(statement.get(), 3, static_cast<std::int64_t>(ChangeSet::PAGE_SIZE));
  // The query has a ?4 only when it compares against a scan.
  if (base != 0) VelunSQLite::bindInt64(statement.get(), 4, base);
  std::size_t rows = 0;
  for (;; ++rows) {
    int code = 0;
    if (!stepWithRetry(connection, statement.get(), code, false)) return false;
    if (code != SQLITE_ROW) break;
    // Taken before the row is parsed, so the page end also moves past an unreadable row and the
    // next page does not meet it again.
    VelunSQLite::columnInt64(statement.get(), 0, changes.pageEnd);
    ChangeEntry change;
    try {
      readChangeRow(statement.get(), change);
    } catch (const std::exception& error) {
      // One unreadable row does not hold back the others.
      VELUN_LOG("---", error) << "Error reading value from the FIM database on scan remediation:\n"
                              << error.what();
      continue;
    }
    changes.changes.push_back(std::move(change));
  }
  // Counts rows read, unreadable ones included, since `continue` still advances the counter. If
  // exactly PAGE_SIZE rows remained, this page is not the last; the next one is empty, has a
  // pageEnd of 0 and ends the delivery.
  changes.lastPage = rows < ChangeSet::PAGE_SIZE;
  return true;
}

// Makes a complete scan the new master. An incomplete one is refused, as the files it had not
// reached would be lost from the baseline. The order matters: the copy must run while the scan's
// entries exist, so the scan is deleted last, and the single transaction keeps other connections
// from seeing an empty master.
bool Store::commitScan(const Connection& connection, std::int64_t scanId) {
  if (!isScanComplete(connection, scanId)) return false;
  return runScanTransaction(connection, {"DELETE FROM master;", masterCopy(), "DELETE FROM scan WHERE scanId = ?1;"},
                            scanId);
}

}  // namespace FIM
