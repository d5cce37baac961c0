// Following log files: where reading starts, chunked reads, comment lines, NUL bytes, a refused
// hand-over, and files that are truncated, rotated, replaced, deleted and dated, with numbered
// lines compared so that nothing is lost or read twice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "../support/log_capture.h"
#include "follower_test_support.h"
#include "base/timing.h"
#include "win/error.h"
#include "win/sim/host/faults.h"

namespace LogAudit {
namespace {

namespace fs = std::filesystem;
using test::FixedNow;
using test::Follower;
using test::numbered;
using test::numberedLines;
using Lines = std::vector<std::string>;

class WatchTest : public ::testing::Test {
 protected:
  Velun::test::LogDirectory dir;
};

TEST_F(WatchTest, FilesPresentAtSetUpAreReadFromTheirEndLaterFilesFromTheStart) {
  dir.write("a.log", "old line\n");
  Follower f(dir, "", "*.log");
  EXPECT_FALSE(f.poll());
  EXPECT_TRUE(f.take().empty());
  dir.append("a.log", "new line\n");
  f.poll();
  EXPECT_EQ(f.take(), (Lines{"new line"}));
  dir.write("b.log", "first of b\n");
  f.walk();
  f.poll();
  EXPECT_EQ(f.take(), (Lines{"first of b"}));
}

// A folder that does not exist yet is no mistake: said once at INFO when the watch is set up, not
// at the walks after it; its files are read from their start once it appears.
TEST_F(WatchTest, AFolderThatDoesNotExistYetIsSaidOnceAndReadOnceItAppears) {
  Velun::test::LogCapture log;
  Follower f(dir, "later", "*.log");
  f.directive->settingKey = "Log.Log4";
  f.walk();
  f.walk();
  const auto said = log.matching("does not exist (yet)");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].severity, Velun::Severity::info);
  EXPECT_EQ(said[0].message.rfind("Log directive " + f.directive->uuid + " : the folder \"" + dir.windowsPath("later") + "\"", 0),
            0u)
      << said[0].message;
  dir.write("later/a.log", "first line\n");
  f.walk();
  f.drain();
  EXPECT_EQ(f.take(), (Lines{"first line"}));
  log.clear();
  // A watch set up again (a start, an Apply) names the directive by its key.
  Follower again(dir, "missing", "*.log");
  again.directive->settingKey = "Log.Log4";
  again.stopModule();
  again.startModule();
  EXPECT_EQ(log.matching("Log.Log4 : the folder \"" + dir.windowsPath("missing") + "\" does not exist (yet)").size(), 1u);
}

TEST_F(WatchTest, ALargeBacklogIsReadInChunksOf64KiB) {
  Follower f(dir, "", "*.log");
  std::string backlog;
  int lines = 0;
  while (backlog.size() < 200000) backlog += "line " + std::to_string(++lines) + " " + std::string(60, 'x') + "\n";
  backlog.resize(200000);
  backlog.back() = '\n';
  dir.write("big.log", backlog);
  f.walk();
  EXPECT_TRUE(f.poll());
  EXPECT_TRUE(f.poll());
  EXPECT_TRUE(f.poll());
  EXPECT_FALSE(f.poll());
  const Lines taken = f.take();
  ASSERT_EQ(static_cast<int>(taken.size()), lines);
  EXPECT_EQ(taken.front(), "line 1 " + std::string(60, 'x'));
}

TEST_F(WatchTest, CommentLinesAndNulBytes) {
  Follower f(dir, "", "*.log");
  dir.write("a.log", "# header\ndata 1\nx # not a comment\n#trailing comment\n");
  f.walk();
  f.drain();
  EXPECT_EQ(f.take(), (Lines{"data 1", "x # not a comment"}));

  // A comment line split over two reads is removed whole.
  dir.append("a.log", "#first half of a comm");
  f.drain();
  dir.append("a.log", "ent\nreal\n");
  f.drain();
  EXPECT_EQ(f.take(), (Lines{"real"}));

  // More comment lines than one read holds are consumed, not read again and again.
  std::string comments;
  while (comments.size() < 70000) comments += "# comment " + std::string(50, 'c') + "\n";
  dir.append("a.log", comments + "after the comments\n");
  f.drain();
  EXPECT_EQ(f.take(), (Lines{"after the comments"}));

  dir.append("a.log", std::string("left\0right\n", 11));
  f.drain();
  EXPECT_EQ(f.take(), (Lines{"left", "right"}));
}

TEST_F(WatchTest, KeepCommentsFeatureKeepsThem) {
  Follower f(dir, "", "*.log", Velun::FileWatchDirective::KEEP_COMMENTS);
  dir.write("a.log", "# header\ndata\n");
  f.walk();
  f.drain();
  EXPECT_EQ(f.take(), (Lines{"# header", "data"}));
}

TEST_F(WatchTest, TruncationDropsTheCarriedPartOfALine) {
  Follower f(dir, "", "*.log");
  dir.write("a.log", "");
  f.walk();
  dir.append("a.log", "one\npartial line that never ends");
  f.drain();
  EXPECT_EQ(f.take(), (Lines{"one"}));
  dir.write("a.log", "x\n");
  f.drain();
  EXPECT_EQ(f.take(), (Lines{"x"}));
}

TEST_F(WatchTest, ARefusedHandOverIsOfferedAgainBeforeAnythingNew) {
  Follower f(dir, "", "*.log");
  dir.write("a.log", "");
  f.walk();
  dir.append("a.log", numbered("m", 1, 3));
  f.refuse = 1;
  f.poll();
  EXPECT_TRUE(f.take().empty());
  dir.append("a.log", numbered("m", 4, 5));
  f.drain();
  EXPECT_EQ(f.take(), numberedLines("m", 1, 5));

  // Taken with the service asking to slow down: nothing more of the file in this pass.
  f.lastAnswer = boost::logic::indeterminate;
  dir.append("a.log", numbered("m", 6, 6));
  EXPECT_FALSE(f.poll());
  EXPECT_EQ(f.take(), numberedLines("m", 6, 6));
}

// A writer that numbers its lines and rotates its file in the ways writers do.
class RotationTest : public WatchTest {
 protected:
  void write(int lines) {
    dir.append("app.log", numbered("seq ", next_, next_ + lines - 1));
    next_ += lines;
  }
  void expectAllOnce(Follower& f) {
    f.walk();
    f.drain();
    f.walk();
    f.drain();
    EXPECT_EQ(f.take(), numberedLines("seq ", 1, next_ - 1));
  }
  int next_ = 1;
};

TEST_F(RotationTest, RenamedAwayAndReplaced) {
  // The new file may already be longer than the position in the old one: only its identity tells
  // that it is another file.
  for (const char* rotated : {"app.log.1", "app.1.log"}) {
    for (bool walkFirst : {false, true}) {
      for (int replacement : {4, 40}) {
        SCOPED_TRACE(std::string(rotated) + (walkFirst ? " walk first " : " poll first ") +
                     std::to_string(replacement));
        fs::remove_all(dir.native());
        fs::create_directories(dir.native());
        next_ = 1;
        dir.write("app.log", "");
        Follower f(dir, "", "*.log");
        write(5);
        f.drain();
        write(3);  // written before the rename, not yet read
        fs::rename(dir.native("app.log"), dir.native(rotated));
        write(replacement);
        if (walkFirst) f.walk();
        f.drain();
        write(2);
        expectAllOnce(f);
      }
    }
  }
}

TEST_F(RotationTest, DeletedAndRecreated) {
  for (bool walkBetween : {false, true}) {
    for (int recreated : {3, 40}) {
      SCOPED_TRACE((walkBetween ? "walk between " : "no walk between ") + std::to_string(recreated));
      fs::remove_all(dir.native());
      fs::create_directories(dir.native());
      next_ = 1;
      dir.write("app.log", "");
      Follower f(dir, "", "*.log");
      write(5);
      f.drain();
      write(2);
      fs::remove(dir.native("app.log"));
      if (walkBetween) {
        f.walk();
        f.drain();
      }
      write(recreated);
      expectAllOnce(f);
    }
  }
}

TEST_F(RotationTest, TruncatedInPlace) {
  dir.write("app.log", "");
  Follower f(dir, "", "*.log");
  write(6);
  f.drain();
  fs::resize_file(dir.native("app.log"), 0);
  write(2);
  expectAllOnce(f);
}

// Rotates app.log as writers do: renamed to app.log.1 (an older app.log.1 becoming app.log.2),
// or deleted; the next write makes a new app.log.
void rotateAppLog(const Velun::test::LogDirectory& dir, bool rename) {
  if (!rename) {
    fs::remove(dir.native("app.log"));
    return;
  }
  if (fs::exists(dir.native("app.log.1"))) fs::rename(dir.native("app.log.1"), dir.native("app.log.2"));
  fs::rename(dir.native("app.log"), dir.native("app.log.1"));
}

// The queues refuse what the file has unread when it is rotated, and the new file is shorter
// than the position reached: once they take again, the rest of the old file and the new file's
// line arrive, without a line written after the rotation.
TEST_F(RotationTest, ABacklogRefusedByFullQueuesIsReadToItsEndWhateverTheNewFileDoes) {
  for (bool rename : {true, false}) {
    for (bool walkBetween : {false, true}) {
      SCOPED_TRACE(std::string(rename ? "renamed" : "deleted") + (walkBetween ? ", walk between" : ""));
      fs::remove_all(dir.native());
      fs::create_directories(dir.native());
      next_ = 1;
      dir.write("app.log", "");
      Follower f(dir, "", "app.log");
      write(20);
      f.drain();
      write(300);
      f.refuse = 1000;
      f.poll();
      rotateAppLog(dir, rename);
      write(1);
      if (walkBetween) f.walk();
      f.poll();
      f.refuse = 0;
      f.drain();
      EXPECT_EQ(f.take(), numberedLines("seq ", 1, next_ - 1));
    }
  }
}

// A file followed since the set-up but never read (it was empty) keeps what was written to it
// just before it was renamed away or deleted.
TEST_F(RotationTest, AFileRotatedBeforeItWasEverReadIsReadWhole) {
  for (bool rename : {true, false}) {
    SCOPED_TRACE(rename ? "renamed" : "deleted");
    fs::remove_all(dir.native());
    fs::create_directories(dir.native());
    next_ = 1;
    dir.write("app.log", "");
    Follower f(dir, "", "app.log");
    f.poll();
    write(5);
    rotateAppLog(dir, rename);
    write(2);
    f.drain();
    EXPECT_EQ(f.take(), numberedLines("seq ", 1, next_ - 1));
  }
}

// A file that takes the name within the same second as the last write to the one before, at the
// same size: its write time, finer than a second, still shows it before it goes in its turn.
TEST_F(RotationTest, AFileOfTheSameSizeThatTookTheNameWithinTheSameSecondIsRead) {
  dir.write("app.log", "");
  Follower f(dir, "", "app.log");
  write(3);
  f.drain();
  // A tick of the file system's clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  fs::remove(dir.native("app.log"));
  write(3);
  f.poll();
  fs::remove(dir.native("app.log"));
  write(20);
  expectAllOnce(f);
}

// Two files take the name in turn while the queues still refuse the first: neither is lost.
TEST_F(RotationTest, FilesThatTookTheNameWhileAnOlderOneWasStillReadAreNotLost) {
  for (bool rename : {true, false}) {
    SCOPED_TRACE(rename ? "renamed" : "deleted");
    fs::remove_all(dir.native());
    fs::create_directories(dir.native());
    next_ = 1;
    dir.write("app.log", "");
    Follower f(dir, "", "app.log");
    f.poll();
    write(300);
    f.refuse = 1000;
    f.poll();
    for (int generation = 0; generation < 2; ++generation) {
      rotateAppLog(dir, rename);
      write(50);
      f.poll();
    }
    f.refuse = 0;
    expectAllOnce(f);
  }
}

// The rotated names are followed too and shift at every rotation (app.log.1 to app.log.2),
// while the queues refuse part of each file: every line once, the older files first.
TEST_F(RotationTest, FollowedRotatedNamesAreReadOlderFirst) {
  dir.write("app.log", "");
  Follower f(dir, "", "app.log*");
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    write(200);
    f.refuse = 2;
    f.poll();
    rotateAppLog(dir, true);
    write(30);
    if (round % 2 == 0) f.walk();
    f.poll();
    if (round % 3 == 0) f.walk();
    f.poll();
  }
  expectAllOnce(f);
}

// A copy of the file is made and the file truncated, and before the next poll more is written
// to it than it held: the bytes before the position are others now, so it is read from its start.
TEST_F(RotationTest, ACopiedAndTruncatedFileThatGrewPastThePositionIsReadFromItsStart) {
  dir.write("app.log", "");
  Follower f(dir, "", "app.log");
  write(100);
  f.drain();
  fs::copy_file(dir.native("app.log"), dir.native("app.log.1"));
  fs::resize_file(dir.native("app.log"), 0);
  write(1000);
  f.drain();
  EXPECT_EQ(f.take(), numberedLines("seq ", 1, next_ - 1));
}

// Copied and truncated after the set-up and before the first read, and grown past the position
// the set-up took by then: the bytes before that position are no longer those the set-up saw
// there, so the file is read from its start, not from the middle of its new lines.
TEST_F(RotationTest, ACopiedAndTruncatedFileThatGrewPastTheSetUpsPositionBeforeTheFirstReadIsReadWhole) {
  dir.write("app.log", numbered("before ", 1, 50));
  Follower f(dir, "", "app.log");
  fs::copy_file(dir.native("app.log"), dir.native("app.log.1"));
  fs::resize_file(dir.native("app.log"), 0);
  write(200);
  f.drain();
  EXPECT_EQ(f.take(), numberedLines("seq ", 1, 200));
}

// A file its writer holds without read sharing when the set-up meets it (so the set-up cannot
// open it), renamed away before the writer shares it again, a new file at once in its place: the
// file the set-up met is read on from the set-up's position to its end, then the new one from
// its start.
TEST_F(RotationTest, AFileTheSetUpCouldNotOpenIsReadOnWhereverItsNameWent) {
  dir.write("app.log", numbered("before ", 1, 5));
  const int unshared = ::open(dir.native("app.log").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(unshared, 0);
  ASSERT_EQ(::flock(unshared, LOCK_EX), 0);
  Follower f(dir, "", "app.log");
  write(3);
  f.poll();
  fs::rename(dir.native("app.log"), dir.native("app.log.1"));
  write(4);
  ::close(unshared);
  expectAllOnce(f);
}

// A set given up (the module stopped for good) says what it leaves: the messages full queues
// refused, and the unread rest of every file it held open, deleted or not; a file removed before
// it could ever be opened says how much of it was not read.
TEST_F(RotationTest, WhatIsGivenUpIsSaidInAWarning) {
  Velun::test::LogCapture log;
  const std::string path = dir.windowsPath("app.log");
  {
    dir.write("app.log", "");
    Follower f(dir, "", "app.log");
    f.walk();
    f.poll();
    write(10000);  // more than one read step
    f.refuse = 1000;
    f.poll();
    fs::remove(dir.native("app.log"));
    f.walk();
    f.poll();
    EXPECT_TRUE(f.take().empty());
  }
  // Each loss is a WARNING: an operator must see it among the agent's lines.
  const auto refused = log.matching("Log file " + path + ": ");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].message.find("message(s) that full queues refused were not sent"), std::string::npos);
  EXPECT_EQ(refused[0].severity, Velun::Severity::warning);
  const auto unread = log.matching("Log file " + path + " was renamed away or deleted and is given up with ");
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0].severity, Velun::Severity::warning);
  // A file still under its name says its unread bytes too: the next start picks it up at its end.
  {
    dir.write("c.log", "read\n");
    Follower f(dir, "", "c.log");
    dir.append("c.log", "unread\n");
  }
  const auto left = log.matching("Log file " + dir.windowsPath("c.log") + " ");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].message, "Log file " + dir.windowsPath("c.log") + " is given up with 7 byte(s) not read");
  EXPECT_EQ(left[0].severity, Velun::Severity::warning);

  const auto fault = win::sim::addFault({0, "CreateFileW", dir.windowsPath("b.log"), win::ERROR_ACCESS_DENIED, 0, 0});
  Follower f(dir, "", "*.log");
  dir.write("b.log", "never read\n");
  f.walk();
  f.poll();
  fs::remove(dir.native("b.log"));
  f.walk();
  win::sim::removeFault(fault);
  const auto never = log.matching("Log file " + dir.windowsPath("b.log") + " was removed before it could be opened: 11 byte(s) not read");
  ASSERT_EQ(never.size(), 1u);
  EXPECT_EQ(never[0].severity, Velun::Severity::warning);
}

// A file deleted and not made again before the next poll is read to its end through the handle
// the set holds, however many read steps its rest takes: its name leads nowhere, so only the
// open file tells what is left.
TEST_F(RotationTest, AFileDeletedBeforeTheNextPollIsReadToItsEnd) {
  dir.write("app.log", "");
  Follower f(dir, "", "app.log");
  f.walk();
  f.poll();
  write(12000);  // several read steps
  fs::remove(dir.native("app.log"));
  f.drain();
  const auto taken = f.take();
  EXPECT_EQ(taken.size(), 12000u);
  EXPECT_EQ(taken, numberedLines("seq ", 1, 12000));
}

// A file the set-up found, renamed away (to a name the directive does not follow) or deleted
// before the first poll, a new file at once in its place: it was held open from the set-up, so
// what was written to it after the set-up is read to its end, and the new file from its start,
// whether a poll or a walk comes first. Its lines from before the set-up are not read.
TEST_F(RotationTest, AFileRotatedAfterTheSetUpAndBeforeTheFirstPollLosesNothing) {
  for (const bool renamed : {true, false}) {
    for (const bool walkFirst : {false, true}) {
      for (const int replacement : {4, 40}) {
        SCOPED_TRACE(std::string(renamed ? "renamed away" : "deleted") +
                     (walkFirst ? ", walk first, " : ", poll first, ") + std::to_string(replacement));
        fs::remove_all(dir.native());
        fs::create_directories(dir.native());
        next_ = 1;
        dir.write("app.log", numbered("before ", 1, 5));
        Follower f(dir, "", "app.log");
        write(3);
        if (renamed) {
          fs::rename(dir.native("app.log"), dir.native("app.log.1"));
        } else {
          fs::remove(dir.native("app.log"));
        }
        write(replacement);
        if (walkFirst) f.walk();
        f.drain();
        write(2);
        expectAllOnce(f);
      }
    }
  }
}

// A writer appends, rotates (renamed or deleted, a new file at once) and the follower polls and
// walks, in orders drawn from fixed seeds, with the queues refusing now and then and the rotated
// names followed or not: every line once, in the order written. A walk always has polls before
// it, as the module's walks have (five seconds apart, polls once a second).
TEST_F(RotationTest, RotationsInAnyOrderOfPollsAndWalksKeepEveryLineOnceInOrder) {
  for (unsigned seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    fs::remove_all(dir.native());
    fs::create_directories(dir.native());
    next_ = 1;
    dir.write("app.log", "");
    std::mt19937 random(seed);
    Follower f(dir, "", seed % 2 == 0 ? "app.log*" : "app.log");
    for (int step = 0; step < 60; ++step) {
      switch (random() % 6) {
        case 0:
        case 1:
          write(1 + static_cast<int>(random() % 300));
          break;
        case 2:
          if (!fs::exists(dir.native("app.log"))) break;
          f.poll();
          rotateAppLog(dir, random() % 2 == 0);
          write(1 + static_cast<int>(random() % 50));
          break;
        case 3:
          f.poll();
          f.walk();
          break;
        default:
          f.refuse = random() % 3 == 0 ? 1 + static_cast<int>(random() % 3) : 0;
          f.poll();
          break;
      }
    }
    f.refuse = 0;
    for (int i = 0; i < 3; ++i) {
      f.walk();
      f.drain();
    }
    ASSERT_EQ(f.take(), numberedLines("seq ", 1, next_ - 1));
  }
}

// A walk finds a followed name again after it missed it, under which a file was made since the
// last poll: held open from that walk on, it is read although it is deleted before the next poll.
TEST_F(RotationTest, AFileAWalkFindsUnderAFollowedNameIsHeldAtOnce) {
  dir.write("app.log", "");
  Follower f(dir, "", "app.log");
  write(3);
  f.drain();
  fs::remove(dir.native("app.log"));
  f.walk();  // the name is missing
  write(4);
  f.drain();  // the name has a file again: followed at once
  fs::remove(dir.native("app.log"));
  f.walk();  // missing again
  write(5);
  f.walk();  // found again
  fs::remove(dir.native("app.log"));
  f.drain();
  write(6);
  expectAllOnce(f);
}

TEST_F(RotationTest, AStoppedModuleKeepsPositionsAndReadsFilesThatAppearedMeanwhile) {
  dir.write("app.log", "");
  Follower f(dir, "", "*.log");
  write(3);
  f.drain();
  write(2);
  f.refuse = 1;
  f.drain();  // the two lines wait in a refused hand-over
  f.stopModule();
  write(1);
  dir.write("new.log", "created while stopped\n");
  f.startModule();
  f.walk();
  f.drain();
  Lines taken = f.take();
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), "created while stopped");
  taken.pop_back();
  EXPECT_EQ(taken, numberedLines("seq ", 1, 6));
}

// An edit widens the file filter: a file that was there all along is new to the set, but only
// what is written to it from now on is read; a file made while the module was stopped is read
// whole.
TEST_F(RotationTest, AWidenedFilterReadsOnlyNewLinesOfFilesThatWereThereBefore) {
  dir.write("app.log", "");
  dir.write("history.txt", numbered("history ", 1, 1000));
  // File times lag the clock by up to one tick of it: the history is older than that.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Follower f(dir, "", "*.log");
  write(2);
  f.drain();
  f.stopModule();
  write(1);
  dir.write("new.txt", "created while stopped\n");
  f.startModule("*");
  dir.append("history.txt", "history after the edit\n");
  f.walk();
  f.drain();
  const Lines expected{"seq 1", "seq 2", "seq 3", "history after the edit", "created while stopped"};
  EXPECT_EQ(f.take(), expected);
}

TEST_F(WatchTest, ADailyFileTakesOverFromThePreviousDayAfterItIsReadToItsEnd) {
  const FixedNow now;
  dir.write("ex240315.log", "");
  Follower f(dir, "", "ex%.log");
  EXPECT_EQ(f.files->describe(), dir.windowsPath("ex240315.log") + ",");
  dir.append("ex240315.log", numbered("seq ", 1, 3));
  f.drain();
  dir.append("ex240315.log", numbered("seq ", 4, 5));
  dir.write("ex240316.log", numbered("seq ", 6, 7));
  f.walk();
  EXPECT_EQ(f.files->describe(), dir.windowsPath("ex240316.log") + ",");
  f.drain();
  EXPECT_EQ(f.take(), numberedLines("seq ", 1, 7));
}

TEST_F(WatchTest, AFileThatCannotBeOpenedIsReportedOncePerEpisode) {
  Velun::test::LogCapture log;
  Follower f(dir, "", "*.log");
  dir.write("a.log", "one\n");
  // Unreadable from the start: the walk that finds it cannot hold it open either.
  const auto fault = win::sim::addFault({0, "CreateFileW", dir.windowsPath("a.log"), win::ERROR_ACCESS_DENIED, 0, 0});
  f.walk();
  for (int i = 0; i < 3; ++i) f.poll();
  EXPECT_EQ(log.matching("Failed to open file: " + dir.windowsPath("a.log")).size(), 1u);
  win::sim::removeFault(fault);
  f.drain();
  EXPECT_EQ(f.take(), (Lines{"one"}));
}

// What the README says of encodings and links: a UTF-16 log of the generic type is cut at every
// NUL byte, a character per message; a UTF-8 byte-order mark stays with the first line; a link
// to a file in the followed folder is followed to its file.
TEST_F(WatchTest, EncodingsAndLinksAsTheReadmeDescribesThem) {
  dir.write("wide.log", std::string("\xFF\xFE", 2));
  dir.write("elsewhere/target.txt", "");
  fs::create_directories(dir.native("logs"));
  fs::create_symlink(dir.native("elsewhere/target.txt"), dir.native("logs/link.log"));
  Follower wide(dir, "", "wide.log");
  Follower linked(dir, "logs", "*.log");
  dir.append("wide.log", std::string("a\0b\0\n\0", 6));
  wide.drain();
  EXPECT_EQ(wide.take(), (Lines{"a", "b"}));
  dir.append("elsewhere/target.txt", "through the link\n");
  linked.drain();
  EXPECT_EQ(linked.take(), (Lines{"through the link"}));

  Follower bom(dir, "", "bom.log");
  dir.write("bom.log", "\xEF\xBB\xBF" "first\nsecond\n");
  bom.walk();
  bom.drain();
  EXPECT_EQ(bom.take(), (Lines{"\xEF\xBB\xBF" "first", "second"}));
}

TEST_F(WatchTest, WatchTypesSelectFilesPerDirectory) {
  for (const char* name : {"a.log", "b.log", "c.log", "d.log", "e.log"}) dir.write(name, "");
  auto listed = [this](WatchDirective::WatchType type) {
    Follower f(dir, "", "*.log", 0, type);
    std::string text = f.files->describe();
    const std::string root = dir.windowsPath() + "\\";
    for (std::size_t at; (at = text.find(root)) != std::string::npos;) text.erase(at, root.size());
    return text;
  };
  EXPECT_EQ(listed({0, "1"}), "a.log,b.log,c.log,d.log,e.log,");
  EXPECT_EQ(listed({1, "1"}), "e.log,");
  EXPECT_EQ(listed({2, "1"}), "a.log,");
  EXPECT_EQ(listed({3, "2"}), "a.log,b.log,");
  EXPECT_EQ(listed({3, "0"}), "");
  EXPECT_EQ(listed({3, "x"}), "a.log,b.log,c.log,d.log,e.log,");
  EXPECT_EQ(listed({4, "2"}), "d.log,e.log,");
  EXPECT_EQ(listed({4, "9"}), "a.log,b.log,c.log,d.log,e.log,");
  EXPECT_EQ(listed({7, "1"}), "");

  // Code units decide: an upper-case B comes before a lower-case a.
  fs::remove_all(dir.native());
  fs::create_directories(dir.native());
  dir.write("apple.log", "");
  dir.write("Bpple.log", "");
  EXPECT_EQ(listed({2, "1"}), "Bpple.log,");
}

TEST_F(WatchTest, LastNFilesAreReadGreatestFirst) {
  for (const char* name : {"a.log", "b.log", "c.log"}) dir.write(name, "");
  Follower f(dir, "", "*.log", 0, {4, "2"});
  dir.append("b.log", "from b\n");
  dir.append("c.log", "from c\n");
  dir.append("a.log", "from a\n");
  f.drain();
  EXPECT_EQ(f.take(), (Lines{"from c", "from b"}));
}

TEST_F(WatchTest, AMissingSingleFileIsListedAsAnError) {
  fs::create_directories(dir.native("logs"));
  Follower f(dir, "logs", "app.log");
  EXPECT_TRUE(f.directive->isSingleFile());
  f.walk();
  EXPECT_EQ(f.watch->getErrorsText(), dir.windowsPath("logs\\app.log") + ": " + std::error_code().message() + ",");
  dir.write("logs/app.log", "");
  f.walk();
  EXPECT_EQ(f.watch->getErrorsText(), "");
}

// A page that asks while a walk goes on sees the errors of the last whole walk, not none.
TEST_F(WatchTest, ThePagesSeeTheLastWholeWalksErrorsWhileAWalkGoesOn) {
  Follower f(dir, "gone", "*.log");
  f.walk();
  const std::string errors = f.watch->getErrorsText();
  EXPECT_NE(errors.find(dir.windowsPath("gone")), std::string::npos) << errors;
  f.watch->onScanBegin(*f.watch->getObserver());
  EXPECT_EQ(f.watch->getErrorsText(), errors);
  // That walk met no error: once it has ended, the pages see none.
  f.watch->onScanEnd(*f.watch->getObserver());
  EXPECT_EQ(f.watch->getErrorsText(), "");
}

// The files a writer made, oldest first, and what a follower that looks at its names when it
// polls and walks owes of them: a file it met is read whole, once, and in the order written
// among the files it met as the writer's app.log; a file it never met (made and gone between two
// looks) cannot be read, and a file it met only under a rotated name is read whole and once, but
// nothing tells it how that file stands to the newer app.log it finds with it.
class WriterFiles {
 public:
  // The writer's next lines go to app.log: a new file when there is none.
  void wrote(int first, int last) {
    if (names_.count("app.log") == 0) {
      names_["app.log"] = files_.size();
      files_.push_back({first, first - 1});
    }
    files_[names_["app.log"]].last = last;
  }
  void renamed(const std::string& from, const std::string& to) {
    names_[to] = names_.at(from);
    names_.erase(from);
  }
  void deleted(const std::string& name) { names_.erase(name); }

  // A poll looks at the names the follower follows: those the last walk found, and a name the
  // last walk found missing until the walk after it.
  void polled() {
    for (const auto& [name, file] : names_) {
      if (missedWalks_[name] < 2) meet(name, file);
    }
  }
  // A walk opens what it finds under a name the walk before did not find.
  void walked() {
    for (const char* name : {"app.log", "app.log.1", "app.log.2"}) {
      const auto found = names_.find(name);
      if (found == names_.end()) {
        ++missedWalks_[name];
        continue;
      }
      if (missedWalks_[name] > 0) meet(name, found->second);
      missedWalks_[name] = 0;
    }
  }

  // What the follower took, against what it owes.
  testing::AssertionResult check(const std::vector<std::string>& taken) const {
    std::vector<std::size_t> fileOf;
    for (std::size_t index = 0; index < files_.size(); ++index) {
      fileOf.resize(files_[index].last + 1, index);
    }
    std::vector<int> lastOf(files_.size(), 0);
    std::vector<int> count(files_.size(), 0);
    std::vector<bool> took(fileOf.size(), false);
    int lastInOrder = 0;
    for (const auto& line : taken) {
      const int number = std::stoi(line.substr(4));
      if (number <= 0 || number >= static_cast<int>(fileOf.size())) return testing::AssertionFailure() << line << " never written";
      if (took[number]) return testing::AssertionFailure() << line << " taken twice";
      took[number] = true;
      const std::size_t file = fileOf[number];
      if (number < lastOf[file]) return testing::AssertionFailure() << line << " after seq " << lastOf[file];
      lastOf[file] = number;
      ++count[file];
      if (files_[file].metAsWritten) {
        if (number < lastInOrder) return testing::AssertionFailure() << line << " after seq " << lastInOrder << " of a newer file";
        lastInOrder = number;
      }
    }
    for (std::size_t index = 0; index < files_.size(); ++index) {
      const File& file = files_[index];
      const int lines = file.last - file.first + 1;
      if (count[index] == lines || (count[index] == 0 && !file.met)) continue;
      return testing::AssertionFailure() << count[index] << " of the " << lines << " lines seq " << file.first << ".." << file.last
                                         << (file.met ? "" : " (a file never met)") << " taken";
    }
    return testing::AssertionSuccess();
  }

 private:
  struct File {
    int first = 1;
    int last = 0;
    bool met = false;
    bool metAsWritten = false;
  };
  void meet(const std::string& name, std::size_t file) {
    files_[file].met = true;
    if (name == "app.log") files_[file].metAsWritten = true;
  }

  std::vector<File> files_{File{}};
  std::map<std::string, std::size_t> names_{{"app.log", 0}};
  // How many walks in a row found a name missing; rotated names do not exist at first.
  std::map<std::string, int> missedWalks_{{"app.log", 0}, {"app.log.1", 2}, {"app.log.2", 2}};
};

// Shift rotations split by walks and polls, and service answers that ask to slow down, in random
// order; at the end only the periodic polls and walks the agent makes, no drain until quiet.
// ROTATION_SEEDS sets how many seeds.
TEST_F(RotationTest, ShiftRotationsAndSlowDownAnswersInAnyOrderKeepEveryLineOfEveryFileMet) {
  const unsigned seeds = std::getenv("ROTATION_SEEDS") ? std::stoul(std::getenv("ROTATION_SEEDS")) : 200;
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE(seed);
    fs::remove_all(dir.native());
    fs::create_directories(dir.native());
    next_ = 1;
    dir.write("app.log", "");
    std::mt19937 random(seed);
    Follower f(dir, "", "app.log*");
    WriterFiles files;
    auto append = [&](int lines) {
      files.wrote(next_, next_ + lines - 1);
      write(lines);
    };
    auto rename = [&](const std::string& from, const std::string& to) {
      fs::rename(dir.native(from), dir.native(to));
      files.renamed(from, to);
    };
    auto poll = [&] {
      files.polled();
      f.poll();
    };
    auto walk = [&] {
      files.walked();
      f.walk();
    };
    for (int step = 0; step < 80; ++step) {
      switch (random() % 8) {
        case 0:
        case 1:
          append(1 + static_cast<int>(random() % 300));
          break;
        case 2:
          if (!fs::exists(dir.native("app.log"))) break;
          if (random() % 2 == 0) {
            fs::remove(dir.native("app.log"));
            files.deleted("app.log");
          } else {
            if (fs::exists(dir.native("app.log.1"))) rename("app.log.1", "app.log.2");
            if (random() % 2 == 0) walk();
            if (random() % 2 == 0) poll();
            rename("app.log", "app.log.1");
          }
          if (random() % 2 == 0) walk();
          if (random() % 2 == 0) poll();
          append(1 + static_cast<int>(random() % 50));
          break;
        case 3:
          walk();
          break;
        case 4:
          f.lastAnswer = boost::logic::indeterminate;
          poll();
          f.lastAnswer = true;
          break;
        default:
          f.refuse = random() % 3 == 0 ? 1 + static_cast<int>(random() % 3) : 0;
          poll();
          break;
      }
    }
    f.refuse = 0;
    for (int i = 0; i < 3; ++i) {
      walk();
      for (int j = 0; j < 200; ++j) poll();
    }
    ASSERT_TRUE(files.check(f.take()));
  }
}

}  // namespace
}  // namespace LogAudit
