// The baseline store under failure: a busy database, a batch SQLite refuses (the scan goes,
// nothing is committed), abort; and its bookkeeping: the version row, the summary, abandoned
// scans, only the oldest complete scan compared, the delivery position. The sqlite3 tool reads
// and locks the database as an outside program would.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "fim/file_scan_directive.h"
#include "fim/file_scanner.h"
#include "fim/store/file_store.h"
#include "fim/store/scan.h"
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

// Overwrites the bytes of the file from the offset on with a text that no SQLite page begins with.
void overwriteWithGarbage(const std::filesystem::path& file, std::uintmax_t offset, std::size_t count) {
  std::string garbage;
  while (garbage.size() < count) garbage += "garbage ";
  garbage.resize(count);
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// A database damaged while no store had it open: found at the open (the header, a truncation) or
// by the first statement that reads the damaged page. The file is set aside beside the new one,
// as it was, with one ERROR; the store works on with an empty baseline, so the next scan's
// entries are all NEW, and no statement touches the damaged file again.
TEST_F(StoreTest, ADamagedDatabaseIsSetAsideAndANewOneMade) {
  constexpr std::uintmax_t PAGE = 8192;
  const struct {
    const char* name;
    void (*damage)(const std::filesystem::path&, std::uintmax_t masterPage);
    const char* why;
  } cases[] = {
      {"header", [](const std::filesystem::path& db, std::uintmax_t) { overwriteWithGarbage(db, 0, 100); },
       "(file is not a database)"},
      {"truncated",
       [](const std::filesystem::path& db, std::uintmax_t) {
         std::filesystem::resize_file(db, std::filesystem::file_size(db) / 2);
       },
       "(database disk image is malformed)"},
      {"middle",
       [](const std::filesystem::path& db, std::uintmax_t page) { overwriteWithGarbage(db, (page - 1) * PAGE, PAGE); },
       "(database disk image is malformed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(database());
    {
      auto store = makeStore();
      ScanEntries entries;
      for (int i = 0; i < 200; ++i) entries.push_back(entryOf(c.name + std::to_string(i)));
      compareAndCommit(*store, completeScan(*store, entries));
    }
    ASSERT_FALSE(std::filesystem::exists(database().string() + "-wal"));
    const auto masterPage = std::stoull(rows("SELECT rootpage FROM sqlite_master WHERE name = 'master';"));
    c.damage(database(), masterPage);
    const auto damagedSize = std::filesystem::file_size(database());

    Velun::test::LogCapture log;
    auto store = makeStore();
    // A damage the open did not meet is met by the scan: it fails, and the store sets the file
    // aside once that scan's connection has closed.
    if (log.matching("is damaged").empty()) {
      const auto connection = store->getConnection();
      ASSERT_TRUE(connection);
      Store::ConnectionLock lock(*connection);
      std::int64_t id = 0;
      store->beginScan(lock, connection, {entryOf("x")}, id);
      store->markScanComplete(connection, id);
      ChangeSet changes;
      EXPECT_FALSE(store->compareCompletedScan(lock, connection, changes));
      EXPECT_FALSE(store->getConnection());
    }
    EXPECT_EQ(store->generation(), 0u + (log.matching("is damaged").empty() ? 0 : 1));
    EXPECT_EQ(compareAndCommit(*store, completeScan(*store, {entryOf("a"), entryOf("b")})),
              (std::vector<std::string>{"NEW C:\\a", "NEW C:\\b"}));
    const auto said = log.matching("is damaged");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].severity, Velun::Severity::error);
    EXPECT_NE(said[0].message.find(dir_.windowsPath("baseline") + " is damaged " + c.why + ": it was set aside as " +
                                   dir_.windowsPath("baseline.damaged-")),
              std::string::npos)
        << said[0].message;
    EXPECT_EQ(store->generation(), 1u);
    EXPECT_LE(log.matching("SQL Error").size(), 1u);
    store.reset();
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(database().parent_path())) {
      if (entry.path().filename().string().rfind("baseline.damaged-", 0) == 0) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(aside[0]), damagedSize);
    std::filesystem::remove(aside[0]);
  }
}

// A baseline removed while its store runs (the store's connections hold the removed file): once
// no connection uses it any more, a new one is made in its place, said once at INFO, and the
// next scan's entries are NEW.
TEST_F(StoreTest, ABaselineRemovedWhileTheStoreRunsIsMadeAnew) {
  auto store = makeStore();
  EXPECT_TRUE(store->madeAnew());
  compareAndCommit(*store, completeScan(*store, {entryOf("a")}));
  Velun::test::LogCapture log;
  {
    const auto held = store->openConnection("---");
    ASSERT_TRUE(held);
    std::filesystem::remove(database());
    // While a connection still uses the removed file, the store waits, without a word.
    EXPECT_FALSE(store->openConnection("---"));
    EXPECT_FALSE(store->openConnection("---"));
  }
  EXPECT_EQ(compareAndCommit(*store, completeScan(*store, {entryOf("a"), entryOf("b")})),
            (std::vector<std::string>{"NEW C:\\a", "NEW C:\\b"}));
  const auto said = log.matching(dir_.windowsPath("baseline"));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].severity, Velun::Severity::info);
  EXPECT_NE(said[0].message.find(" was removed: a new one is made"), std::string::npos) << said[0].message;
  EXPECT_EQ(store->generation(), 1u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM master;"), "2");
}

// A disk full when the store is made: the schema cannot be written. That is no damage: nothing
// is set aside; the store says so once, counts the attempts that fail meanwhile at most once a
// minute, and makes its schema once there is room, saying that once too.
TEST_F(StoreTest, ASchemaThatAFullDiskRefusesIsMadeOnceThereIsRoomAndSaidOnce) {
  test::TestTime time(test::utcTime(2024, 1, 1, 0, 0));
  Velun::test::LogCapture log;
  std::optional<test::FullDisk> full;
  full.emplace();
  auto store = makeStore();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(store->openConnection("---"));
  time.advance(std::chrono::minutes(1));
  EXPECT_FALSE(store->openConnection("---"));
  full.reset();
  EXPECT_TRUE(store->openConnection("---"));
  EXPECT_TRUE(store->openConnection("---"));

  const auto failures = log.matching(dir_.windowsPath("baseline"));
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].message, "Failed to create the baseline database schema of " + dir_.windowsPath("baseline") +
                                     ": (13) database or disk is full");
  EXPECT_EQ(failures[1].message, "Failed to create a connection to the FIM store " + dir_.windowsPath("baseline") +
                                     ": (13) database or disk is full (6 more failures)");
  EXPECT_EQ(failures[2].message, "Connected to the FIM store " + dir_.windowsPath("baseline") + " again after 7 failures");
  EXPECT_EQ(failures[2].severity, Velun::Severity::info);
  EXPECT_EQ(store->generation(), 0u);
  EXPECT_FALSE(log.contains("damaged"));
  EXPECT_EQ(compareAndCommit(*store, completeScan(*store, {entryOf("a")})), std::vector<std::string>{"NEW C:\\a"});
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
  // A lock is no damage: the database stays.
  EXPECT_EQ(store->generation(), 0u);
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
  EXPECT_EQ(log.matching("The scan of directive " + guid(1) + " (" + tree.windowsPath() +
                         ") could not be stored (constraint failed): it is discarded")
                .size(),
            1u);

  rows("DROP TRIGGER refuse;");
  test::runScan(*scanner);
  EXPECT_TRUE(log.contains("The scans of directive " + guid(1) + " (" + tree.windowsPath() + ") are stored again after 1 scan "));
  EXPECT_EQ(test::takeChanges(*scanner), (std::vector<std::string>{"DELETE " + tree.windowsPath("good.txt"),
                                                                   "NEW " + tree.windowsPath("bad.txt")}));
}

// A scan writes batch after batch on the one connection it keeps, with the statements that
// connection keeps prepared: every entry lands once, and when the scan and the store are done
// every connection has closed (a statement left unfinalized would keep one open, and with it the
// write-ahead log that the last connection to close removes).
TEST_F(StoreTest, AScanOfManyBatchesStoresEveryEntryOnceAndClosesEveryConnection) {
  auto store = makeStore();
  {
    Scan scan(store);
    for (int i = 0; i < 2500; ++i) {
      ASSERT_TRUE(scan.record(entryOf("f" + std::to_string(i), "c" + std::to_string(i))));
    }
    ASSERT_TRUE(scan.flush());
    ASSERT_TRUE(scan.markComplete());
    scan.close();
  }
  EXPECT_EQ(rows("SELECT COUNT(*), COUNT(DISTINCT nodeId), SUM(checksum = 'c' || substr(filename, 5)) FROM files;"),
            "2500|2500|2500");
  EXPECT_EQ(rows("SELECT complete FROM scan;"), "1");
  store.reset();
  EXPECT_FALSE(std::filesystem::exists(database().string() + "-wal"));
}

// The write-ahead log of a store is copied back into the database while its connections go on
// writing (by the store's checkpointer, not inside their commits): the database file grows
// with what they commit, and no connection has to close for it.
TEST_F(StoreTest, WhatTheConnectionsCommitReachesTheDatabaseFileWhileTheyWrite) {
  auto store = makeStore();
  const auto connection = store->getConnection();
  ASSERT_TRUE(connection);
  Store::ConnectionLock lock(*connection);
  ASSERT_EQ(connection->executeStatement("CREATE TABLE bulk(x BLOB);"), SQLITE_OK);
  constexpr int kMegabytes = 24;
  for (int i = 0; i < kMegabytes; ++i) {
    ASSERT_EQ(connection->executeStatement("INSERT INTO bulk VALUES (zeroblob(1000000));"), SQLITE_OK);
  }
  // All but what the log holds below the size that asks for a checkpoint (1000 pages of 8 KiB).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::file_size(database()) < (kMegabytes - 9) * 1000000u &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(std::filesystem::file_size(database()), (kMegabytes - 9) * 1000000u);
}

// A scan killed while it writes, its checkpoints running beside it: what its batches committed
// before the kill is in the baseline, every batch whole, and the database is sound. The killed
// process reports each batch once its transaction has committed; it is killed after a number of
// them large enough for several checkpoints to have run or to be running.
// A disk that fills under the scans: the first scan it refuses is said once, with its directive;
// the next ones within the minute are counted, not said; then one line with their count, and
// one when a scan is stored again. No statement's bare error is logged.
TEST_F(StoreTest, ScansAFullDiskRefusesAreSaidOnceThenCountedAndSaidAgainWhenStored) {
  test::TestTime time(test::utcTime(2024, 1, 1, 0, 0));
  const test::TreeDir tree;
  for (int i = 0; i < 50; ++i) tree.write("a" + std::to_string(i) + ".txt", "a");
  auto directive = std::make_shared<FileScanDirective>();
  ASSERT_TRUE(directive->parse(test::fileDirective(tree.windowsPath() + "\\*", "*", guid(2)), "5"));
  auto scanner = std::make_shared<FileScanner>(directive, makeStore());
  test::runScan(*scanner);
  ASSERT_EQ(test::takeChanges(*scanner).size(), 50u);
  // More rows than the pages the database has free.
  for (int i = 0; i < 3000; ++i) tree.write("b" + std::to_string(i) + ".txt", "b");

  Velun::test::LogCapture log;
  {
    test::FullDisk full;
    test::runScan(*scanner);
    test::runScan(*scanner);
    time.advance(std::chrono::minutes(1));
    test::runScan(*scanner);
    test::runScan(*scanner);
  }
  EXPECT_TRUE(test::takeChanges(*scanner).empty());
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner).size(), 3000u);

  const std::string named = "directive " + guid(2) + " (" + tree.windowsPath() + ")";
  const auto said = log.matching(named);
  ASSERT_EQ(said.size(), 3u) << "what the log holds:\n" << log.text();
  EXPECT_EQ(said[0].message, "The scan of " + named +
                                 " could not be stored (database or disk is full): it is discarded, and the directive is "
                                 "scanned again on its schedule");
  EXPECT_EQ(said[0].severity, Velun::Severity::error);
  EXPECT_EQ(said[1].message, "The scans of " + named + " could not be stored (database or disk is full): 2 more discarded");
  EXPECT_EQ(said[2].message, "The scans of " + named + " are stored again after 4 scans the store could not keep");
  EXPECT_EQ(said[2].severity, Velun::Severity::info);
  EXPECT_FALSE(log.contains("SQL Error"));
}

// A store whose scans cannot even be counted holds the next scan back, and says why.
TEST_F(StoreTest, AStoreThatCannotCountItsScansSaysWhyItHoldsTheScanBack) {
  const test::TreeDir tree;
  tree.write("a.txt", "a");
  auto directive = std::make_shared<FileScanDirective>();
  ASSERT_TRUE(directive->parse(test::fileDirective(tree.windowsPath() + "\\*", "*", guid(3)), "5"));
  auto scanner = std::make_shared<FileScanner>(directive, makeStore());
  test::runScan(*scanner);
  ASSERT_EQ(test::takeChanges(*scanner).size(), 1u);
  rows("DROP TABLE scan;");
  Velun::test::LogCapture log;
  EXPECT_FALSE(scanner->isReady());
  EXPECT_TRUE(log.contains("SQL Error"));
}

TEST_F(StoreTest, AScanKilledWhileItWritesLeavesEveryCommittedBatchWhole) {
  for (const int batches : {6, 17, 31}) {
    const std::string name = "killed-" + std::to_string(batches);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    std::fflush(stdout);  // the child's log would write this process's buffered output again
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      auto store = std::make_shared<FileStore>(dir_.windowsPath(name));
      Scan scan(store);
      // Long rows: the write-ahead log reaches the checkpoint size every few batches.
      const std::string checksum(1500, 'k');
      for (std::uint32_t i = 0;; ++i) {
        if (!scan.record(entryOf("f" + std::to_string(i), checksum + std::to_string(i)))) ::_exit(1);
        // Recording entry i first wrote the batch before it, in one transaction.
        if (i != 0 && i % Scan::BATCH_SIZE == 0 && ::write(report[1], &i, sizeof i) != sizeof i) ::_exit(1);
      }
    }
    ::close(report[1]);
    std::uint32_t committed = 0;
    while (committed < static_cast<std::uint32_t>(batches) * Scan::BATCH_SIZE) {
      ASSERT_EQ(::read(report[0], &committed, sizeof committed), static_cast<ssize_t>(sizeof committed));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Whatever the child reported after the one read last committed too.
    std::uint32_t later = 0;
    while (::read(report[0], &later, sizeof later) == static_cast<ssize_t>(sizeof later)) committed = later;
    ::close(report[0]);

    const auto database = dir_.native(name);
    std::printf("killed after %u entries: database %ju bytes, log %ju bytes\n", committed,
                static_cast<std::uintmax_t>(std::filesystem::file_size(database)),
                static_cast<std::uintmax_t>(std::filesystem::file_size(database.string() + "-wal")));
    EXPECT_EQ(test::sqliteQuery(database, "PRAGMA integrity_check;"), "ok") << batches;
    const std::string counts = test::sqliteQuery(database, "SELECT COUNT(*), COUNT(*) % 1000 FROM files;");
    const auto bar = counts.find('|');
    ASSERT_NE(bar, std::string::npos) << counts;
    EXPECT_GE(std::stoul(counts.substr(0, bar)), committed) << batches;
    EXPECT_EQ(counts.substr(bar + 1), "0") << "a batch in part: " << counts;
    EXPECT_EQ(test::sqliteQuery(database, "SELECT COUNT(*) FROM files WHERE substr(checksum, 1, 1500) <> '" +
                                              std::string(1500, 'k') + "' OR filename NOT LIKE 'C:\\f%';"),
              "0");
  }
}

}  // namespace
}  // namespace FIM
