// The followed file set of a directive whose files carry their date: across a restart of the
// module, whatever order the restart's walk lists the files in, the file followed now keeps its
// place and position; only a file of a later day takes over, once the earlier one is read to its
// end.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "follower_test_support.h"
#include "../support/log_test_files.h"
#include "logaudit/watch_directive.h"
#include "logaudit/watch_files.h"

namespace LogAudit {
namespace {

using test::FixedNow;

class DailyFileSetTest : public ::testing::Test {
 protected:
  DailyFileSetTest() {
    auto directive = std::make_shared<WatchDirective>();
    directive->configure(0, {0, ""}, {0, "1"}, {0, "1"}, dir.windowsPath(), "ex%.log");
    directive->state = Velun::AgentEntity::STATE_ACTIVE;
    files.setDirective(std::move(directive));
  }

  std::vector<Velun::PathEntry> entries(const std::vector<std::string>& names) const {
    std::vector<Velun::PathEntry> out;
    for (const auto& name : names) out.emplace_back(dir.windowsPath(name));
    return out;
  }
  // The files one reading pass hands to the reader, each with the position its read begins at; a
  // file that left the set is read to its end, as the follower reads it.
  std::vector<std::pair<std::string, std::uint64_t>> pass() {
    std::vector<std::pair<std::string, std::uint64_t>> read;
    files.forEach([&read](const std::shared_ptr<WatchPath>& file) {
      read.emplace_back(file->path(), file->position);
      if (file->retired) file->finished = true;
      return false;
    });
    return read;
  }

  const FixedNow now;
  Velun::test::LogDirectory dir;
  WatchFiles files;
};

TEST_F(DailyFileSetTest, AnOlderDayListedFirstLeavesTheFollowedFileWhereItStood) {
  const std::string today = "today 1\ntoday 2\n";
  dir.write("ex240314.log", "yesterday\n");
  dir.write("ex240315.log", today);
  files.sync(entries({"ex240315.log"}));
  files.markStopped();
  // The restart's walk, as a file system that lists names in order gives it.
  files.sync(entries({"ex240314.log", "ex240315.log"}));
  EXPECT_EQ(files.describe(), dir.windowsPath("ex240315.log") + ",");
  dir.append("ex240315.log", "today 3\n");
  const decltype(pass()) expected{{dir.windowsPath("ex240315.log"), today.size()}};
  EXPECT_EQ(pass(), expected);
}

TEST_F(DailyFileSetTest, ALaterDayThatAppearedWhileStoppedTakesOverFromItsStart) {
  dir.write("ex240315.log", "today 1\n");
  files.sync(entries({"ex240315.log"}));
  files.markStopped();
  dir.write("ex240316.log", "tomorrow 1\n");
  files.sync(entries({"ex240315.log", "ex240316.log"}));
  EXPECT_EQ(files.describe(), dir.windowsPath("ex240316.log") + ",");
  // The earlier day's file, held open since the set-up, is read to its end first (nothing is left
  // of it here), then the later one from its start.
  const decltype(pass()) expected{{dir.windowsPath("ex240315.log"), 8}, {dir.windowsPath("ex240316.log"), 0}};
  EXPECT_EQ(pass(), expected);
}

// A file the set-up's walk saw longer than it is when the set holds it open was emptied or made
// again in between: everything in it came after the walk, so its reading begins at its start,
// even once it has grown past the size the walk saw.
TEST(FileSetHoldTest, AFileSmallerAtTheHoldThanTheWalkSawIsReadFromItsStart) {
  Velun::test::LogDirectory dir;
  auto directive = std::make_shared<WatchDirective>();
  directive->configure(0, {0, ""}, {0, "1"}, {0, "1"}, dir.windowsPath(), "app.log");
  directive->state = Velun::AgentEntity::STATE_ACTIVE;
  WatchFiles files;
  files.setDirective(std::move(directive));
  dir.write("app.log", std::string(100, 'o') + "\n");
  const std::vector<Velun::PathEntry> walked{Velun::PathEntry(dir.windowsPath("app.log"))};
  dir.write("app.log", "new 1\n");
  files.sync(walked);
  dir.append("app.log", std::string(200, 'n') + "\n");
  std::vector<std::uint64_t> starts;
  files.forEach([&starts](const std::shared_ptr<WatchPath>& file) {
    starts.push_back(file->position);
    return false;
  });
  EXPECT_EQ(starts, std::vector<std::uint64_t>{0});
}

}  // namespace
}  // namespace LogAudit
