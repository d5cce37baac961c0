/*
 * Checks the host database that the process shares through HostDb::instance(): its place and
 * journal mode, the schema steps of a facility, resets, generations and the background copy of the
 * log. A facility is a name with an ordered list of steps, and require() must run before its table
 * is used. Writes go through a WriteTransaction that names the facility and last only if commit()
 * is called. The tests share one instance and the table test_notes, so rows of an earlier test can
 * still be there unless a reset came between.
 */
#include "win/sim/host/host_db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "../support/sim_host.h"
#include "win/error.h"
#include "win/registry.h"

namespace {

using win::sim::HostDb;
using win::sim::Query;

// Slot 0 counts runs of createNotes, slot 1 those of addNoteKind. The totals run for the whole
// process and a host reset leaves them alone, so the exact counts below hold only if no earlier
// test has required the facility.
int stepsRun[2] = {0, 0};

void createNotes(HostDb& db) {
  ++stepsRun[0];
  db.execute("CREATE TABLE test_notes(text TEXT NOT NULL)");
}

void addNoteKind(HostDb& db) {
  ++stepsRun[1];
  // SQLite accepts a NOT NULL column on an existing table only with a non-null default. The
  // default also lets the later inserts name text alone.
  db.execute("ALTER TABLE test_notes ADD COLUMN kind INTEGER NOT NULL DEFAULT 0");
}

const HostDb::Facility kNotesV1{"test-notes", {&createNotes}};
// Same name as kNotesV1 and the same first step, so the database takes it for the same facility
// with one step more. New steps go at the end; the ones before them keep their place.
const HostDb::Facility kNotesV2{"test-notes", {&createNotes, &addNoteKind}};

// Gives -1 when the query yields no row, which no COUNT(*) can return. The lock is declared before
// the query, so it is released after the query is gone.
std::int64_t count(HostDb& db, const char* sql) {
  auto lock = db.lock();
  Query q = db.query(sql);
  return q.step() ? q.integer(0) : -1;
}

TEST(HostDbTest, LivesUnderTheHostRootInWalMode) {
  HostDb& db = HostDb::instance();
  EXPECT_EQ((Velun::test::simHostRoot() / "host.db").string(), db.path());
  auto lock = db.lock();
  Query q = db.query("PRAGMA journal_mode");
  ASSERT_TRUE(q.step());
  EXPECT_EQ("wal", q.text(0));
}

// Facilities bring their own tables; a later build appends steps, and only the new ones run.
TEST(HostDbTest, RunsEachSchemaStepOnceAndResetsToTheDefaults) {
  Velun::test::resetSimHost();
  HostDb& db = HostDb::instance();
  db.require(kNotesV1);
  db.require(kNotesV1);
  ASSERT_EQ(1, stepsRun[0]);
  // One step is already recorded, so only the second runs: the counters go from {1, 0} to {1, 1}.
  db.require(kNotesV2);
  EXPECT_EQ(1, stepsRun[0]);
  EXPECT_EQ(1, stepsRun[1]);
  {
    HostDb::WriteTransaction txn(db, "test-notes");
    // The text is bound, not pasted into the SQL, so its quote and DROP TABLE are stored as plain
    // characters and the table is still there to be counted.
    db.query("INSERT INTO test_notes(text, kind) VALUES(?1, ?2)")
        .bind(1, std::string_view("x'); DROP TABLE test_notes; --"))
        .bind(2, 1)
        .run();
    txn.commit();
  }
  EXPECT_EQ(1, count(db, "SELECT COUNT(*) FROM test_notes WHERE kind = 1"));

  win::UniqueHkey key;
  ASSERT_EQ(win::ERROR_SUCCESS, win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kovarent", 0, nullptr, 0,
                                                     win::KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
  key.reset();
  Velun::test::resetSimHost();
  // No require() follows the reset, yet the table can be queried: the facility stays known and its
  // steps are replayed, which takes both counters from 1 to 2.
  EXPECT_EQ(0, count(db, "SELECT COUNT(*) FROM test_notes"));
  EXPECT_EQ(2, stepsRun[0]) << "the facility's steps ran again on the empty database";
  EXPECT_EQ(2, stepsRun[1]);
  EXPECT_EQ(win::ERROR_FILE_NOT_FOUND,
            win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kovarent", 0, win::KEY_READ, key.put()));
  EXPECT_EQ(win::ERROR_SUCCESS,
            win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies", 0, win::KEY_READ, key.put()));
}

TEST(HostDbTest, RaisesTheGenerationOfACommittedFacilityOnly) {
  HostDb& db = HostDb::instance();
  db.require(kNotesV2);
  const std::uint64_t before = db.generation("test-notes");
  {
    // The block ends without commit(), so the row is dropped and the generation stays as it was.
    HostDb::WriteTransaction txn(db, "test-notes");
    db.query("INSERT INTO test_notes(text) VALUES('rolled back')").run();
  }
  EXPECT_EQ(before, db.generation("test-notes"));
  EXPECT_EQ(0, count(db, "SELECT COUNT(*) FROM test_notes WHERE text = 'rolled back'"));
  {
    HostDb::WriteTransaction txn(db, "test-notes");
    db.query("INSERT INTO test_notes(text) VALUES('kept')").run();
    EXPECT_EQ(before + 1, txn.commit());
  }
  EXPECT_EQ(before + 1, db.generation("test-notes"));
}

// Commits only hand their pages to the write-ahead log; a thread of the process copies them into
// the database file once the log has grown past 1000 pages (what was written since then stays in
// the log).
TEST(HostDbTest, CopiesTheLogIntoTheDatabaseInTheBackground) {
  HostDb& db = HostDb::instance();
  db.require(kNotesV2);
  const std::filesystem::path file = Velun::test::simHostRoot() / "host.db";
  const auto before = std::filesystem::file_size(file);
  const std::string text(2000, 'x');
  for (int i = 0; i < 1500; ++i) {
    // One transaction a row makes 1500 commits, each of which adds to the log.
    HostDb::WriteTransaction txn(db, "test-notes");
    db.query("INSERT INTO test_notes(text) VALUES(?1)").bind(1, text).run();
    txn.commit();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The 1500 rows hold 3,000,000 bytes of text; growth by 500 * 2000 = 1,000,000 is enough, as the
  // rest may still be in the log. The deadline ends the wait if no copy happens.
  while (std::filesystem::file_size(file) < before + 500 * text.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(std::filesystem::file_size(file), before + 500 * text.size());
}

}  // namespace
