// A walk of a deep tree holds few folders open at a time: deeper folders are listed whole before
// the walk descends, so however deep the tree, the walk never holds more than a bounded number
// of descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../support/log_test_files.h"
#include "filewalk/file_system_filter.h"
#include "filewalk/file_system_observer.h"
#include "platform/common/wildcard.h"

namespace Velun {
namespace {

namespace fs = std::filesystem;

// At each entry the walk reports: how many of this process's descriptors are open on folders of
// the tree, and the most seen.
class OpenFolderCounter : public PathRecorder {
 public:
  explicit OpenFolderCounter(fs::path tree) : tree_(std::move(tree).native()) {}
  bool record(const PathEntry&) override {
    ++entries;
    std::size_t open = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const std::string target = fs::read_symlink(fd.path(), error).native();
      if (!error && target.compare(0, tree_.size(), tree_) == 0) ++open;
    }
    most = std::max(most, open);
    return true;
  }
  std::size_t entries = 0;
  std::size_t most = 0;

 private:
  std::string tree_;
};

TEST(ObserverDepthTest, AWalkHoldsAtMost32FoldersOpenHoweverDeepTheTree) {
  test::LogDirectory dir;
  // Each folder holds files made before its subfolder and after it, named after its level: a
  // folder whose listing has come to its end is closed before the walk descends, so a subfolder
  // listed last would hide the fault. File systems list in creation order, its reverse, or an
  // order of names of their own (the same for the same names).
  constexpr int kDepth = 100;
  std::vector<std::string> folders;
  std::string path;
  for (int level = 0; level < kDepth; ++level) {
    path += "d" + std::to_string(level) + "/";
    folders.push_back(path);
    for (const char* name : {"a", "b"}) dir.write(path + name + std::to_string(level) + ".log", "1");
  }
  for (int level = 0; level < kDepth; ++level) {
    for (const char* name : {"c", "e"}) dir.write(folders[level] + name + std::to_string(level) + ".log", "1");
  }
  const std::string root = dir.windowsPath();
  auto filter = std::make_shared<RegularFileSystemFilter>(root, test::wildcardPattern(root + "\\*"),
                                                          test::wildcardPattern("*.log"), 1, 0);
  FileSystemObserver observer(root, filter, FileSystemObserver::CHANGE_NEWER);
  OpenFolderCounter counter(dir.native());
  ASSERT_TRUE(observer.scan(counter));
  EXPECT_GT(counter.entries, static_cast<std::size_t>(4 * kDepth)) << "every level's files were reached";
  EXPECT_GT(counter.most, 0u) << "the walk reads its folders as streams while few are open";
  EXPECT_LE(counter.most, 32u);
}

}  // namespace
}  // namespace Velun
