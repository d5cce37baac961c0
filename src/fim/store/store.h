// fim/store/: the SQLite baseline stores of the integrity scans and the records they exchange. It
// may use base/ and win/.
//
// The baseline database of one scan directive: the scans a scanner writes (each a set of entries,
// one per file or registry value), the master (the entries of the last committed scan), the
// summary of the last scan and how far the delivery of each complete scan's changes got.
//
// Every group of operations runs on a connection of its own from getConnection(), with that
// connection's lock held by the caller for the whole group (the lock is passed on as proof).
// Every SQLite result is checked: an operation reports success only when each of its statements
// ended in OK, ROW or DONE; a busy or locked database is retried three times, one second apart
// (scaled by the timing seam), and a write that fails is rolled back as a whole.
//
// A database file found damaged (not a database, or malformed), at the open or by any later
// statement, is set aside once no connection uses it any more, and a new, empty baseline is made
// in its place: its first scan reports everything it finds as NEW, as after a removed baseline,
// and monitoring goes on. Until then every operation fails at once, writing nothing more into
// the damaged file. A passing fault (a full disk, a lock, a refused access) is only reported.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/thread/lockable_adapter.hpp>
#include <boost/thread/mutex.hpp>

#include "base/failure_report.h"
#include "fim/store/scan_records.h"
#include "fim/store/velun_sqlite.h"

namespace FIM {

class StoreCheckpointer;

// A prepared statement that is finalized when it goes.
class SqlStatement {
 public:
  SqlStatement() = default;
  ~SqlStatement() { finalize(); }
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  sqlite3_stmt* get() const { return statement_; }
  sqlite3_stmt*& out() {
    finalize();
    return statement_;
  }
  void finalize();

 private:
  sqlite3_stmt* statement_ = nullptr;
};

class Store : public boost::basic_lockable_adapter<boost::mutex> {
 public:
  using Connection = std::shared_ptr<Velun::VelunSQLite>;
  using ConnectionLock = std::unique_lock<Velun::VelunSQLite>;

  static constexpr int RETRIES = 3;

  // The three parts of a comparison: rows of nodes the scan has and the baseline lacks, the
  // baseline has and the scan lacks, and both have with a difference. Each is a SELECT of the
  // kind's columns, the node id first, for the scan named by the SQL expression `scan` and the
  // nodes above the expression `after`. The baseline is the master, or, when `base` is not
  // empty, the entries of the scan it names: what the master becomes once that scan is
  // committed.
  enum ComparisonPart { ADDITIONS = 0, REMOVALS = 1, MODIFICATIONS = 2 };
  using ComparisonSql = std::string (*)(const std::string& scan, const std::string& after, ComparisonPart part,
                                        const std::string& base);
  // What a kind's comparison is made of: its table of scan entries, the select lists of a
  // scanned entry ("e.") and of a master entry ("m."), the master list as NULLs, and the
  // condition under which a master entry and a scanned one differ.
  struct ComparisonColumns {
    std::string entries;
    std::string scanned;
    std::string master;
    std::string none;
    std::string differs;
  };
  // One part of a comparison from the kind's columns: rows in the order node, scanned entry,
  // action, master entry.
  static std::string comparisonPart(const ComparisonColumns& columns, const std::string& scan, const std::string& after,
                                    ComparisonPart part, const std::string& base);

  virtual ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A new connection to the database (takes the primary connection's lock); none when the
  // database could not be opened or its schema made (`why` says why), or while a damaged one
  // waits for its last connection to close (`why` empty). Its commits leave the checkpoints of
  // the write-ahead log to the store's checkpointer. A schema that could not be made is tried
  // again, and a damaged database replaced, here.
  Connection getConnection(std::string* why = nullptr);
  // getConnection under the store lock; a failure is logged on the channel once, then at most
  // once a minute with a count, and the recovery once.
  Connection openConnection(const char* channel);

  // Whether the code says that the database file itself is damaged: not a database, or
  // malformed. A full disk, a lock or a refused access is a passing fault, not damage.
  static bool isDamage(int code);
  // Whether the store began without a baseline: there was no database file (or an empty one),
  // so the first scan reports everything it finds as NEW.
  bool madeAnew() const { return madeAnew_; }
  // How many times a damaged database was replaced by a new one: scan ids start again with it.
  std::uint64_t generation() const { return generation_.load(); }

  // A new scan row (complete 0) holding the first batch; scanId is 0 when the row could not be
  // added. False when anything failed.
  virtual bool beginScan(const ConnectionLock& lock, const Connection& connection, const ScanEntries& entries,
                         std::int64_t& scanId) = 0;
  // One more batch for an incomplete scan that still exists.
  bool continueScan(const ConnectionLock& lock, const Connection& connection, const ScanEntries& entries,
                    std::int64_t scanId);
  bool markScanComplete(const Connection& connection, std::int64_t scanId);
  bool isScanComplete(const Connection& connection, std::int64_t scanId);
  // Deletes the scan and its entries; runs after abort() too, so that a stopped scan goes.
  bool deleteScan(const Connection& connection, std::int64_t scanId);
  bool countScans(const Connection& connection, std::int64_t& count);
  // Deletes the scans left incomplete (an interrupted walk); `deleted` counts them.
  bool deleteIncompleteScans(const Connection& connection, std::int64_t& deleted);
  // Replaces the one summary row.
  bool writeScanInfo(const Connection& connection, const ScanInfo& info);
  // Fills the summary fields from the row; false (the record untouched) when there is none.
  bool readScanInfo(const Connection& connection, ScanInfo& info);

  // The oldest complete scan after the scan `after` (any, for 0) compared with its baseline: its
  // id, the delivery position saved for it and the first page of changes after that position.
  // False when there is no such scan or the database could not be read.
  //
  // A scan's baseline is the master, or, while an older complete scan waits to be committed,
  // the newest such scan: the master it will make. So the changes of a scan are the same
  // whether they are read before or after the scans before it are committed, and a scan whose
  // changes a destination still owes holds back no later scan's delivery, only its commit.
  bool compareCompletedScan(const ConnectionLock& lock, const Connection& connection, ChangeSet& changes,
                            std::int64_t after = 0);
  // The next page of the same scan's changes, after changes.lastNode.
  bool nextChanges(const ConnectionLock& lock, const Connection& connection, ChangeSet& changes);
  // Remembers that the delivery of the scan's changes may go on after the node: every change
  // up to it was delivered (or handed over, at a stop that kept the queues).
  bool saveDeliveryProgress(const Connection& connection, std::int64_t scanId, std::int64_t lastNode);
  // Makes the complete scan the master and deletes it; false (nothing changed) when it is not
  // complete or a statement failed.
  bool commitScan(const Connection& connection, std::int64_t scanId);

  // Whether the table has the column; false when there is no such table.
  bool hasColumn(const std::string& table, const std::string& column, bool& found);

  // Stops all further work: every later operation except deleteScan fails at once.
  void abort();
  bool isAborted() const { return aborted_.load(); }

 protected:
  explicit Store(const std::string& path);

  // The views that show outside readers the comparison of the oldest complete scan.
  static std::string comparisonViews(ComparisonSql part);
  // The page query of the program: ?1 the scan id, ?2 the node after which to start, ?3 the
  // page size, and, against a scan, ?4 the baseline's scan id; rows in node order.
  static std::string comparisonPage(ComparisonSql part, bool againstScan);
  // The schema statements every kind shares: the version table and its one row (with the kind's
  // version numbers), scan (with the migration of a scan table that lacks `complete`), scaninfo
  // and delivery.
  std::string commonSchema(const std::string& versionNumbers, bool migrateScan) const;
  // hasColumn with the primary connection's lock held by the caller (in schemaBatch).
  bool columnExists(const std::string& table, const std::string& column, bool& found);
  // Makes the schema of the kind (schemaBatch), or, when the database turns out to be damaged,
  // sets it aside and makes a new one; called once by the subclass's constructor.
  void createSchema();
  // The schema batch of the kind, run on the primary connection, whose lock the caller holds.
  virtual std::string schemaBatch() = 0;
  // The writing of one batch's entries (inside the transaction of storeEntries).
  virtual bool insert(const ConnectionLock& lock, const Connection& connection, const ScanEntries& entries,
                      std::int64_t scanId) = 0;
  // The comparison page query of the kind (comparisonPage of its parts), against the master or
  // against a scan.
  virtual const std::string& pageQuery(bool againstScan) const = 0;
  // Reads one row of the page query into a change.
  virtual void readChangeRow(sqlite3_stmt* row, ChangeEntry& change) const = 0;
  // The statement that copies a scan's entries (scan id ?1) into the emptied master.
  virtual const char* masterCopy() const = 0;
  // The page of changes of the scan after changes.lastNode, in node order, with its end.
  bool readChanges(const Connection& connection, ChangeSet& changes);

  bool beginScan(const ConnectionLock& lock, const Connection& connection, const ScanEntries& entries,
                 const std::string& type, std::int64_t& scanId);
  bool storeEntries(const ConnectionLock& lock, const Connection& connection, const ScanEntries& entries,
                    std::int64_t scanId);

  // Retry loops around one statement run, prepare or step. Each succeeds only with a success
  // code; anything else is logged and fails.
  bool executeWithRetry(const Connection& connection, const std::string& sql, bool ignoreAbort = false);
  bool compileWithRetry(const Connection& connection, const std::string& sql, SqlStatement& statement,
                        bool ignoreAbort = false);
  // The same for a statement that the connection keeps prepared (VelunSQLite::keptStatement):
  // null on failure; the caller never finalizes it.
  sqlite3_stmt* keptWithRetry(const Connection& connection, const std::string& sql);
  bool stepWithRetry(const Connection& connection, sqlite3_stmt* statement, int& code, bool reset,
                     bool ignoreAbort = false);
  // Steps a statement that changes rows (DONE expected) and resets it for the next bindings.
  bool stepChange(const Connection& connection, sqlite3_stmt* statement);
  // Runs the statement texts, each with the scan id bound as ?1, in one write transaction;
  // any failure rolls all of them back.
  bool runScanTransaction(const Connection& connection, const std::vector<std::string>& statements,
                          std::int64_t scanId, bool ignoreAbort = false);
  // Reports a code met on the connection (VelunSQLite::report) and notes a damaged database.
  void report(const Connection& connection, int code, std::string_view sql);

  // Before primary_, which creates the file.
  const bool madeAnew_;
  Velun::VelunSQLite primary_;

 private:
  // Why the database must be replaced: the SQLite code that found it damaged, or REMOVED.
  static constexpr int REMOVED = -1;

  // Marks the database for replacement (the first reason is kept); until it is replaced, every
  // operation fails at once.
  void noteReplacement(int reason);
  bool replacing() const { return replaceFor_.load() != 0; }
  // Under the primary connection's lock: a database with its schema, a damaged or removed one
  // replaced first. False (`why` empty) while a replacement waits for the last connection to
  // close.
  bool prepare(std::string* why);
  // Under the primary connection's lock: the schema batch run on the primary connection.
  bool makeSchema(std::string* why);
  // Under the primary connection's lock: once no connection of the store is open, sets a
  // damaged database aside (or clears what a removed one left beside it) and opens a new one.
  bool replaceDatabase(std::string* why);
  bool connectionsOpen();

  // Shared with every connection of the store, which may outlive it by a little.
  std::shared_ptr<StoreCheckpointer> checkpointer_;
  std::atomic<bool> aborted_{false};
  std::atomic<int> replaceFor_{0};
  std::atomic<std::uint64_t> generation_{0};
  // Under the primary connection's lock: the state of the schema and the connections handed out
  // (to know when the last one has closed).
  bool schemaReady_ = false;
  std::vector<std::weak_ptr<Velun::VelunSQLite>> handedOut_;
  // Under the store lock (or in the constructor): connections that could not be made.
  Velun::FailureReport connectionFailures_;
};

// "BEGIN IMMEDIATE" ... "COMMIT" on one connection; rolled back unless committed.
class StoreTransaction {
 public:
  StoreTransaction(Store::Connection connection, bool begun) : connection_(std::move(connection)), open_(begun) {}
  ~StoreTransaction();
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;
  bool isOpen() const { return open_; }
  void committed() { open_ = false; }

 private:
  Store::Connection connection_;
  bool open_;
};

}  // namespace FIM
