// Walks of a directory tree: what the listeners hear between walks, recording walks, walks that
// cannot see the whole tree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "../support/log_test_files.h"
#include "filewalk/file_system_filter.h"
#include "filewalk/file_system_observer.h"
#include "platform/common/wildcard.h"

namespace Velun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps what it heard as short texts: "+name", "-name", "~name", "!error", "begin", "end",
// "aborted".
class RecordingListener : public FileSystemListener {
 public:
  void onScanBegin(FileSystemObserver&) override { note("begin"); }
  void onScanEnd(FileSystemObserver&) override { note("end"); }
  void onScanAborted(FileSystemObserver&) override { note("aborted"); }
  void onFileAdded(const PathEntry& e) override {
    note("+" + fileNameOf(e.getPath()));
    // The hook runs after note() has released the mutex and stored the text, so a hook that throws
    // or calls back into the observer still leaves the addition in the list.
    if (onAdded) onAdded(e);
  }
  void onFileRemoved(const PathEntry& e) override { note("-" + fileNameOf(e.getPath())); }
  void onFileModified(const PathEntry&, const PathEntry& e) override { note("~" + fileNameOf(e.getPath())); }
  // Only the number of the error is compared, not its category: ENOENT becomes "!missing", every
  // other value "!error".
  void onPathError(const std::string&, const std::error_code& error) override {
    note(error.value() == ENOENT ? "!missing" : "!error");
  }
  // Hands over the list and leaves it empty under one lock, so each call returns just what was
  // heard since the previous one. Tests also call it and drop the result, to keep an earlier walk
  // out of the next comparison.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(heard_, {});
  }
  // Optional hook for acting in the middle of a walk. It is read without the mutex, so set or
  // clear it between walks.
  std::function<void(const PathEntry&)> onAdded;

 private:
  void note(std::string text) {
    std::lock_guard lock(mutex_);
    heard_.push_back(std::move(text));
  }
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

// Keeps the names in the order the walk reports them and returns true for each entry.
class ListRecorder : public PathRecorder {
 public:
  bool record(const PathEntry& e) override {
    names.push_back(fileNameOf(e.getPath()));
    return true;
  }
  std::vector<std::string> names;
};

class ObserverTest : public ::testing::Test {
 protected:
  // The linear pattern is the root itself, the recursive one adds "\*" to it; the trailing 0 of
  // the filter keeps name matching case-sensitive. Every observer made here reports to the same
  // listener, so a test with two of them must call take() in between.
  std::shared_ptr<FileSystemObserver> makeObserver(std::uint8_t mode, bool recursive = false) {
    const std::string root = dir.windowsPath();
    auto filter = std::make_shared<RegularFileSystemFilter>(root, test::wildcardPattern(recursive ? root + "\\*" : root), test::wildcardPattern("*.log"),
                                                            recursive ? 1 : 0, 0);
    auto observer = std::make_shared<FileSystemObserver>(root, filter, mode);
    observer->addListener(listener);
    return observer;
  }

  test::LogDirectory dir;
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
};

using Heard = std::vector<std::string>;

TEST_F(ObserverTest, RecordingWalkThenTimedWalks) {
  dir.write("a.log", "1");
  dir.write("b.log", "1");
  dir.write("c.txt", "1");
  dir.write("sub/d.log", "1");
  auto observer = makeObserver(FileSystemObserver::CHANGE_NEWER);

  ListRecorder recorder;
  EXPECT_TRUE(observer->scan(recorder));
  ASSERT_FALSE(recorder.names.empty());
  EXPECT_EQ(recorder.names.front(), fileNameOf(dir.windowsPath()));  // the root itself first
  // The order of a directory listing is not fixed, so the names are sorted, but from the second
  // one on: the root has to keep its place at the front.
  std::sort(recorder.names.begin() + 1, recorder.names.end());
  EXPECT_EQ(recorder.names, (Heard{fileNameOf(dir.windowsPath()), "a.log", "b.log"}));
  // A recording walk hands its entries to the recorder; the listener hears the two marks and no
  // additions.
  EXPECT_EQ(listener->take(), (Heard{"begin", "end"}));

  observer->observe();  // the first timed walk after a recording one: everything is new
  auto heard = listener->take();
  std::sort(heard.begin() + 1, heard.end() - 1);
  EXPECT_EQ(heard, (Heard{"begin", "+a.log", "+b.log", "end"}));

  // Grown with a later time: modified. Grown with the same time: not in this mode.
  const auto aTime = fs::last_write_time(dir.native("a.log"));
  dir.append("a.log", "2");
  // The time is set by hand, 3 seconds past the old one, so the result does not depend on how
  // finely the file system stamps two quick writes.
  fs::last_write_time(dir.native("a.log"), aTime + 3s);
  const auto bTime = fs::last_write_time(dir.native("b.log"));
  dir.append("b.log", "2");
  // Appending moved the time of b.log as well; putting it back leaves the size as the difference.
  fs::last_write_time(dir.native("b.log"), bTime);
  observer->observe();
  EXPECT_EQ(listener->take(), (Heard{"begin", "~a.log", "end"}));

  fs::remove(dir.native("b.log"));
  observer->observe();
  EXPECT_EQ(listener->take(), (Heard{"begin", "-b.log", "end"}));
  // The removal was reported one walk earlier, so the same name returning counts as an addition
  // and not as a modification.
  dir.write("b.log", "again");
  observer->observe();
  EXPECT_EQ(listener->take(), (Heard{"begin", "+b.log", "end"}));
}

TEST_F(ObserverTest, AnyChangeModeSeesATimeChangeAlone) {
  dir.write("a.log", "1");
  auto observer = makeObserver(FileSystemObserver::CHANGE_ANY);
  observer->observe();
  listener->take();
  // The time goes back 100 seconds and the content stays as it was, so neither a new size nor a
  // later time can explain the "~a.log" expected below.
  fs::last_write_time(dir.native("a.log"), fs::last_write_time(dir.native("a.log")) - 100s);
  observer->observe();
  EXPECT_EQ(listener->take(), (Heard{"begin", "~a.log", "end"}));
}

TEST_F(ObserverTest, RecursiveFilterDescendsLinearDoesNot) {
  dir.write("a.log", "1");
  dir.write("sub/deep/b.log", "1");
  auto linear = makeObserver(0, false);
  linear->observe();
  EXPECT_EQ(listener->take(), (Heard{"begin", "+a.log", "end"}));
  auto recursive = makeObserver(0, true);
  recursive->observe();
  auto heard = listener->take();
  // Looks for the one file two levels down instead of comparing the whole list, which leaves the
  // order and any other entries open.
  EXPECT_NE(std::find(heard.begin(), heard.end(), "+b.log"), heard.end());
}

TEST_F(ObserverTest, UnreachableRootKeepsTheFilesAndReportsNoRemoval) {
  dir.write("logs/a.log", "1");
  const std::string root = dir.windowsPath("logs");
  auto filter = std::make_shared<RegularFileSystemFilter>(root, test::wildcardPattern(root), test::wildcardPattern("*.log"), 0, 0);
  auto observer = std::make_shared<FileSystemObserver>(root, filter, 0);
  observer->addListener(listener);
  observer->observe();
  EXPECT_EQ(listener->take(), (Heard{"begin", "+a.log", "end"}));

  // Renaming the folder hides the root without touching the file inside, so a.log comes back with
  // the same size and time and gives no cause for a modification.
  fs::rename(dir.native("logs"), dir.native("away"));
  observer->observe();
  observer->observe();
  // Both walks report the missing root and still finish with "end", without a "-a.log" in either.
  EXPECT_EQ(listener->take(), (Heard{"begin", "!missing", "end", "begin", "!missing", "end"}));
  fs::rename(dir.native("away"), dir.native("logs"));
  observer->observe();
  EXPECT_EQ(listener->take(), (Heard{"begin", "end"}));  // neither added again nor removed before
}

TEST_F(ObserverTest, AWalkCutShortKeepsWhatItDidNotReach) {
  for (const char* name : {"a.log", "b.log", "c.log", "d.log"}) dir.write(name, "1");
  auto observer = makeObserver(0);
  observer->observe();
  listener->take();

  // A file-system error part way through the next walk: nothing it did not reach is removed.
  int seen = 0;
  // Throws at the first addition, from inside the walk. The four files are already known, so
  // e.log, created below, is what triggers it.
  listener->onAdded = [&seen](const PathEntry& e) {
    if (++seen == 1) throw fs::filesystem_error("status", e.getNativePath(), std::make_error_code(std::errc::io_error));
  };
  fs::remove(dir.native("a.log"));
  fs::remove(dir.native("b.log"));
  dir.write("e.log", "1");
  observer->observe();
  auto heard = listener->take();
  // Where e.log comes in the listing is not fixed, so the test checks that no removal is heard
  // rather than comparing an exact list.
  for (const auto& h : heard) EXPECT_NE(h[0], '-') << h;
  EXPECT_EQ(heard.back(), "end");

  // The next complete walk settles it: the vanished files are removed, the new one added once.
  listener->onAdded = nullptr;
  observer->observe();
  heard = listener->take();
  std::sort(heard.begin() + 1, heard.end() - 1);
  // There is no "+e.log" here: its addition was already heard in the walk that was cut short, and
  // it is not announced again.
  EXPECT_EQ(heard, (Heard{"begin", "-a.log", "-b.log", "end"}));
}

TEST_F(ObserverTest, ClearingKeepWalkingAbandonsTheWalk) {
  for (const char* name : {"a.log", "b.log", "c.log"}) dir.write(name, "1");
  auto observer = makeObserver(0);
  // Clears the flag from within the walk, at the first file announced.
  listener->onAdded = [&observer](const PathEntry&) { observer->setKeepWalking(false); };
  observer->observe();
  const auto heard = listener->take();
  // The three entries are "begin", one addition and "aborted". Which file was added depends on the
  // listing order, so its name is not checked.
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard.back(), "aborted");
  // The abandoned walk left the snapshot empty: the next one finds all three.
  listener->onAdded = nullptr;
  observer->setKeepWalking(true);
  observer->observe();
  // Five is "begin", three additions and "end"; the file announced before the walk was abandoned
  // is announced again.
  EXPECT_EQ(listener->take().size(), 5u);
}

}  // namespace
}  // namespace Velun
