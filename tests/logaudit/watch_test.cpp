// Following log files: where reading starts, chunked reads, comment lines, NUL bytes, a refused
// hand-over, and files that are truncated, rotated, replaced, deleted and dated, with numbered
// lines compared so that nothing is lost or read twice.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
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
  f.walk();
  const auto fault = win::sim::addFault({0, "CreateFileW", dir.windowsPath("a.log"), win::ERROR_ACCESS_DENIED, 0, 0});
  for (int i = 0; i < 3; ++i) f.poll();
  EXPECT_EQ(log.matching("Failed to open file: " + dir.windowsPath("a.log")).size(), 1u);
  win::sim::removeFault(fault);
  f.drain();
  EXPECT_EQ(f.take(), (Lines{"one"}));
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

}  // namespace
}  // namespace LogAudit
