// The baseline store under failure: a busy database, a batch SQLite refuses (the scan goes,
// nothing is committed), abort; and its bookkeeping: the version row, the summary, abandoned
// scans, only the oldest complete scan compared, the delivery position. The sqlite3 tool reads
// and locks the database as an outside program would.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "fim/file_scan_directive.h"
#include "fim/file_scanner.h"
#include "fim/store/file_store.h"
#include "../fim_test_support.h"

namespace FIM {
namespace {

using test::guid;

ScanEntry entryOf(const std::string& name, const std::string& checksum = "c") {
  ScanEntry entry;
  entry.inode = static_cast<std::int64_t>(std::hash<std::string>{}(name) & 0xFFFFFF);
  entry.device = 7;
  entry.filename = "C:\\" + name;
  entry.nameId = name;
  entry.checksum = checksum;
  entry.digest = DIGEST_SHA512;
  return entry;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }

  std::shared_ptr<FileStore> makeStore() { return std::make_shared<FileStore>(dir_.windowsPath("baseline")); }
  std::string rows(const std::string& sql) const { return test::sqliteQuery(dir_.native("baseline"), sql); }
  std::filesystem::path database() const { return dir_.native("baseline"); }

  // One complete scan of the entries; its id.
  static std::int64_t completeScan(FileStore& store, const ScanEntries& entries) {
    const auto connection = store.getConnection();
    Store::ConnectionLock lock(*connection);
    std::int64_t id = 0;
    EXPECT_TRUE(store.beginScan(lock, connection, entries, id));
    EXPECT_TRUE(store.markScanComplete(connection, id));
    return id;
  }

  // The changes the store gives for its oldest complete scan, as "ACTION name"; commits it.
  static std::vector<std::string> compareAndCommit(FileStore& store, std::int64_t expectedScan) {
    const auto connection = store.getConnection();
    Store::ConnectionLock lock(*connection);
    ChangeSet changes;
    std::vector<std::string> out;
    if (!store.compareCompletedScan(lock, connection, changes)) return out;
    EXPECT_EQ(changes.scanId, expectedScan);
    for (const auto& change : changes.changes) out.push_back(change.action + " " + change.filename);
    EXPECT_TRUE(store.commitScan(connection, changes.scanId));
    return out;
  }

 protected:
  test::TreeDir dir_;
};

TEST_F(StoreTest, OneVersionRowAndTheSummaryReadBack) {
  makeStore();
  auto store = makeStore();
  EXPECT_EQ(rows("SELECT major, minor FROM VelunInternal;"), "1|1");
  // The database path reaches SQLite as UTF-8.
  FileStore named(dir_.windowsPath("\u00fcbersicht-\u00e9"));
  EXPECT_TRUE(std::filesystem::exists(dir_.native("\u00fcbersicht-\u00e9")));

  const auto connection = store->getConnection();
  ASSERT_TRUE(connection);
  Store::ConnectionLock lock(*connection);
  ScanInfo info;
  EXPECT_FALSE(store->readScanInfo(connection, info));
  info.startTime = test::utcTime(2024, 3, 5, 6, 7, 8) + std::chrono::microseconds(9);
  info.scanTime = std::chrono::minutes(90) + std::chrono::seconds(5);
  info.totalTime = std::chrono::seconds(1);
  info.size = 42;
  ASSERT_TRUE(store->writeScanInfo(connection, info));
  ASSERT_TRUE(store->writeScanInfo(connection, info));
  EXPECT_EQ(rows("SELECT starttime, scantime, totaltime, size FROM scaninfo;"),
            "20240305T060708.000009|01:30:05|00:00:01|42");
  ScanInfo back;
  ASSERT_TRUE(store->readScanInfo(connection, back));
  EXPECT_EQ(back.startTime, info.startTime);
  EXPECT_EQ(back.scanTime, info.scanTime);
  EXPECT_EQ(back.size, 42);
}

TEST_F(StoreTest, OnlyTheOldestCompleteScanIsComparedAndAbandonedScansGo) {
  auto store = makeStore();
  const std::int64_t first = completeScan(*store, {entryOf("a")});
  const std::int64_t second = completeScan(*store, {entryOf("a"), entryOf("b")});
  {
    // An abandoned walk: a scan row with entries that was never completed.
    const auto connection = store->getConnection();
    Store::ConnectionLock lock(*connection);
    std::int64_t id = 0;
    ASSERT_TRUE(store->beginScan(lock, connection, {entryOf("c")}, id));
    ASSERT_TRUE(store->beginScan(lock, connection, {entryOf("d")}, id));
  }
  EXPECT_EQ(compareAndCommit(*store, first), std::vector<std::string>{"NEW C:\\a"});
  EXPECT_EQ(compareAndCommit(*store, second), std::vector<std::string>{"NEW C:\\b"});
  EXPECT_EQ(compareAndCommit(*store, 0), std::vector<std::string>{});

  auto directive = std::make_shared<FileScanDirective>();
  ASSERT_TRUE(directive->parse(test::fileDirective("C:\\x", "*", guid(1)), "5"));
  FileScanner scanner(directive, store);
  Velun::test::LogCapture log;
  EXPECT_TRUE(scanner.isReady());
  EXPECT_TRUE(log.contains("Deleted 2 incomplete abandoned scans."));
  // Their entries went with them.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM scan; SELECT COUNT(*) FROM files; SELECT COUNT(*) FROM master;"), "0\n0\n2");
}

TEST_F(StoreTest, TheDeliveryPositionBelongsToItsScan) {
  auto store = makeStore();
  const std::int64_t id = completeScan(*store, {entryOf("a"), entryOf("b"), entryOf("c")});
  const auto connection = store->getConnection();
  Store::ConnectionLock lock(*connection);
  ChangeSet changes;
  ASSERT_TRUE(store->compareCompletedScan(lock, connection, changes));
  ASSERT_EQ(changes.changes.size(), 3u);
  ASSERT_TRUE(store->saveDeliveryProgress(connection, id, changes.changes[1].nodeId));

  ChangeSet again;
  ASSERT_TRUE(store->compareCompletedScan(lock, connection, again));
  EXPECT_EQ(again.lastNode, changes.changes[1].nodeId);
  ASSERT_EQ(again.changes.size(), 1u);
  EXPECT_EQ(again.changes[0].filename, "C:\\c");
  ASSERT_TRUE(store->commitScan(connection, id));
  // The position went with the committed scan.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM delivery;"), "0");
}

TEST_F(StoreTest, ABusyDatabaseIsTriedThreeTimesThenFails) {
  test::TestTime time(test::utcTime(2024, 1, 1, 0, 0));
  auto store = makeStore();
  const std::int64_t id = [&] {
    const auto connection = store->getConnection();
    Store::ConnectionLock lock(*connection);
    std::int64_t scanId = 0;
    EXPECT_TRUE(store->beginScan(lock, connection, {entryOf("a")}, scanId));
    return scanId;
  }();
  // Another connection holds the write lock for longer than the agent waits.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(database().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);

  Velun::test::LogCapture log;
  const auto connection = store->getConnection();
  ASSERT_TRUE(connection);
  Store::ConnectionLock lock(*connection);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(store->markScanComplete(connection, id));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(store->deleteScan(connection, id));
  EXPECT_TRUE(log.contains("Failed to execute statement after 3 attempts: BEGIN IMMEDIATE;"));
  sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  EXPECT_EQ(rows("SELECT complete FROM scan;"), "0");
  EXPECT_TRUE(store->markScanComplete(connection, id));
}

TEST_F(StoreTest, AfterAbortOnlyDeletingAScanStillWorks) {
  auto store = makeStore();
  const auto connection = store->getConnection();
  Store::ConnectionLock lock(*connection);
  std::int64_t id = 0;
  ASSERT_TRUE(store->beginScan(lock, connection, {entryOf("a")}, id));
  store->abort();
  EXPECT_FALSE(store->markScanComplete(connection, id));
  EXPECT_FALSE(store->continueScan(lock, connection, {entryOf("b")}, id));
  EXPECT_TRUE(store->deleteScan(connection, id));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM scan; SELECT COUNT(*) FROM files;"), "0\n0");
}

TEST_F(StoreTest, ABatchSqliteRefusesDiscardsTheScan) {
  const test::TreeDir tree;
  tree.write("good.txt", "g");
  auto directive = std::make_shared<FileScanDirective>();
  ASSERT_TRUE(directive->parse(test::fileDirective(tree.windowsPath() + "\\*", "*", guid(1)), "5"));
  auto store = makeStore();
  auto scanner = std::make_shared<FileScanner>(directive, store);
  test::runScan(*scanner);
  ASSERT_EQ(test::takeChanges(*scanner).size(), 1u);

  // A constraint outside the agent refuses one row: the whole scan must go, not half of it.
  rows("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.filename LIKE '%bad.txt' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  tree.write("bad.txt", "b");
  std::filesystem::remove(tree.native("good.txt"));
  Velun::test::LogCapture log;
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM scan; SELECT COUNT(*) FROM files; SELECT filename FROM master;"),
            "0\n0\n" + tree.windowsPath("good.txt"));
  EXPECT_TRUE(log.contains("SQL Error"));

  rows("DROP TRIGGER refuse;");
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), (std::vector<std::string>{"DELETE " + tree.windowsPath("good.txt"),
                                                                   "NEW " + tree.windowsPath("bad.txt")}));
}

}  // namespace
}  // namespace FIM
