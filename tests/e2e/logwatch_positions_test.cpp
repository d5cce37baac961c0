// Reading positions of the agent program's log module: settings applied while lines are being
// written restart the module, which goes on where it stood (and reads from their start the files
// that appeared meanwhile); the end of the agent's process forgets them, so the next start picks
// every file up at its end: nothing is sent twice, lines written while the agent was not running
// are not collected, and the stop says what it leaves unread in each file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "../destinations/peers.h"
#include "agent_harness.h"
#include "logwatch_support.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

// Reset checks every 1.2 s, destination checks every 10 ms, walks every 10 ms, polls every 2 ms.
constexpr double POSITIONS_TIME_SCALE = 0.002;
const std::string DESTINATION_AVAILABLE = "One or more destinations have become available.";

// Numbered lines appended one at a time, with a pause of a millisecond between them, from a
// thread of its own until it is ended; numbers come from a counter shared with the test.
class SteadyWriter {
 public:
  SteadyWriter(const LogFolder& folder, std::string file, std::atomic<long>& next)
      : thread_([this, &folder, file = std::move(file), &next] {
          while (!done_) {
            const long n = next++;
            folder.appendNumbered(file, n, n);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~SteadyWriter() { end(); }
  void end() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The agent follows every ".log" file of C:\Logs\App.
class FollowedAppTest : public LogWatchTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LogWatchTest::SetUp());
    app.append("app.log", "");
    ASSERT_TRUE(host.setLocal("Log", "Log1", logWatchDirective(app.windowsPath(), "*.log", "app")));
  }
  bool received(std::size_t last) {
    return test::waitUntil([&] { return numberedReceived(rsyslog) >= last; });
  }

  LogFolder app{host, "App"};
};
class LogWatchModuleRestart : public FollowedAppTest {};
class LogWatchAgentRestart : public FollowedAppTest {};

TEST_F(LogWatchModuleRestart, SettingsAppliedWhileLinesAreWrittenLoseAndRepeatNone) {
  AgentProcess agent(host, {"-c"}, POSITIONS_TIME_SCALE);
  ASSERT_TRUE(agent.waitForLog(DESTINATION_AVAILABLE)) << agent.log();
  std::atomic<long> next{1};
  {
    SteadyWriter writer(app, "app.log", next);
    // A second directive: the agent sees changed settings and restarts its components.
    ASSERT_TRUE(host.setLocal("Log", "Log2", logWatchDirective("C:\\Logs\\Other", "*.log", "other")));
    ASSERT_TRUE(agent.waitForLog("Service stop request received", 10s)) << agent.log();
    // A file that appears about when the module stops: new to the module however the two meet.
    const long first = next.fetch_add(5);
    app.appendNumbered("late.log", first, first + 4);
    ASSERT_TRUE(test::waitUntil([&] { return agent.countInLog(DESTINATION_AVAILABLE) >= 2; })) << agent.log();
    // Lines written after the module read again arrive too.
    ASSERT_TRUE(received(static_cast<std::size_t>(next.load()))) << agent.log();
    writer.end();
  }
  const long last = next - 1;
  ASSERT_TRUE(received(static_cast<std::size_t>(last))) << sequenceReceived(rsyslog, 1, last).describe();
  // Polls enough for a late or second delivery to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(receivedExactlyOnce(rsyslog, 1, last));
  // The module's own write-back of its settings is no change that restarts it again.
  EXPECT_EQ(agent.countInLog("Agent Internal Reset"), 1u) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
}

// A second collector is down during the first run: the lines read for it wait in its queue, which
// the stop saves and the next start sends; they are not read from the file a second time.
TEST_F(LogWatchAgentRestart, FilesAreFollowedFromTheirEndAndQueuedLinesArriveOnce) {
  // Held until its collector takes it: a peer of another test must not receive its lines.
  test::HeldPort held;
  const unsigned short laterPort = held.port();
  ASSERT_TRUE(host.setDestination(2, laterPort, 1));
  {
    AgentProcess agent(host, {"-c"}, POSITIONS_TIME_SCALE);
    ASSERT_TRUE(agent.waitForLog(DESTINATION_AVAILABLE)) << agent.log();
    app.appendNumbered("app.log", 1, 10);
    ASSERT_TRUE(received(10)) << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  }
  // Written while no agent runs: to the followed file and to a file new to the folder.
  app.appendNumbered("app.log", 1, 5, "offline");
  app.appendNumbered("new.log", 6, 8, "offline");
  held.release();
  test::Rsyslog later(test::Rsyslog::TCP, laterPort);
  ASSERT_TRUE(later.ready());
  AgentProcess agent(host, {"-c"}, POSITIONS_TIME_SCALE);
  ASSERT_TRUE(agent.waitForLog(DESTINATION_AVAILABLE)) << agent.log();
  EXPECT_EQ(agent.countInLog("Queue: Loaded 10 event(s)"), 1u) << agent.log();
  app.appendNumbered("app.log", 11, 20);
  app.appendNumbered("new.log", 21, 23);
  for (const test::Rsyslog* collector : {&rsyslog, &later}) {
    ASSERT_TRUE(test::waitUntil([&] { return numberedReceived(*collector) >= 23; }))
        << sequenceReceived(*collector, 1, 23).describe() << agent.log();
  }
  // Polls enough for a late or second delivery to show.
  std::this_thread::sleep_for(200ms);
  for (const test::Rsyslog* collector : {&rsyslog, &later}) {
    EXPECT_TRUE(receivedExactlyOnce(*collector, 1, 23));
    EXPECT_EQ(numberedReceived(*collector, "offline "), 0u);
  }
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
}

// No collector takes the agent's connection, so the log module never reads.
class LogWatchAgentStop : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sendsLogEventsTo(host, held.port())); }

  AgentHost host;
  test::HeldPort held;
};

// Appends "seq first".."seq last" to the folder's app.log; how many bytes that wrote.
std::uintmax_t appendCounted(const LogFolder& app, long first, long last) {
  const auto before = std::filesystem::exists(app.native("app.log")) ? std::filesystem::file_size(app.native("app.log")) : 0;
  app.appendNumbered("app.log", first, last);
  return std::filesystem::file_size(app.native("app.log")) - before;
}

// What is written to a followed file after the set-up is all unread at the stop, which says so
// for that file, with its count of bytes, and for no other.
TEST_F(LogWatchAgentStop, AStopSaysWhatItLeavesUnreadInEachFollowedFile) {
  const LogFolder app(host, "App");
  app.append("app.log", "before the start\n");
  app.append("quiet.log", "before the start\n");
  ASSERT_TRUE(host.setLocal("Log", "Log1", logWatchDirective(app.windowsPath(), "*.log", "app")));
  AgentProcess agent(host, {"-c"}, POSITIONS_TIME_SCALE);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  const auto unread = appendCounted(app, 1, 10);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(agent.countInLog("[warning] Log file " + app.windowsPath("app.log") + " is given up with " +
                             std::to_string(unread) + " byte(s) not read"),
            1u)
      << agent.log();
  EXPECT_EQ(agent.countInLog("[warning] Log file"), 1u) << agent.log();
}

// The followed file is deleted and made again while nothing is read. The stop says what each of
// the two files leaves unread: the deleted one as deleted, the new one under its name, with all
// it holds.
TEST_F(LogWatchAgentStop, AStopAfterADeleteAndRecreateSaysWhatBothFilesLeaveUnread) {
  const LogFolder app(host, "App");
  app.append("app.log", "before the start\n");
  ASSERT_TRUE(host.setLocal("Log", "Log1", logWatchDirective(app.windowsPath(), "app.log", "app")));
  AgentProcess agent(host, {"-c"}, POSITIONS_TIME_SCALE);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  const auto deleted = appendCounted(app, 1, 10);
  std::filesystem::remove(app.native("app.log"));
  const auto made = appendCounted(app, 11, 15);
  // Walks enough for the new file to be met.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  const std::string name = "[warning] Log file " + app.windowsPath("app.log");
  EXPECT_EQ(agent.countInLog(name + " was renamed away or deleted and is given up with " + std::to_string(deleted) +
                             " byte(s) not read"),
            1u)
      << agent.log();
  EXPECT_EQ(agent.countInLog(name + ", made again since, is given up with " + std::to_string(made) + " byte(s) not read") +
                agent.countInLog(name + " is given up with " + std::to_string(made) + " byte(s) not read"),
            1u)
      << agent.log();
  EXPECT_EQ(agent.countInLog("[warning] Log file"), 2u) << agent.log();
}

// A followed file its writer holds without read sharing from before the start cannot be opened,
// though a collector takes every line: the stop says what it leaves unread in it, with its count.
class LogWatchUnsharedStop : public LogWatchTest {};

TEST_F(LogWatchUnsharedStop, AStopSaysWhatAFileHeldWithoutReadSharingLeavesUnread) {
  const LogFolder app(host, "App");
  app.append("app.log", "before the start\n");
  ASSERT_TRUE(host.setLocal("Log", "Log1", logWatchDirective(app.windowsPath(), "app.log", "app")));
  // As a writer that opens its log exclusively.
  const int unshared = ::open(app.native("app.log").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(unshared, 0);
  ASSERT_EQ(::flock(unshared, LOCK_EX), 0);
  AgentProcess agent(host, {"-c"}, POSITIONS_TIME_SCALE);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  const auto unread = appendCounted(app, 1, 2000);
  // Walks and polls enough for a file that could be opened to be read.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  ::close(unshared);
  EXPECT_EQ(numberedReceived(rsyslog), 0u);
  EXPECT_EQ(agent.countInLog("[warning] Log file " + app.windowsPath("app.log") + " could not be opened and is given up with " +
                             std::to_string(unread) + " byte(s) not read"),
            1u)
      << agent.log();
  EXPECT_EQ(agent.countInLog("[warning] Log file"), 1u) << agent.log();
}

// A followed file that nothing could open from before the start, not even for its facts: the
// set-up holds nothing of it. Turned over before the module could open it, the file that took its
// name is read from its start; the file met is read on to its end where it went in the folder
// (renamed), or, gone (deleted), given up with that said.
struct UnmetTurn {
  const char* name;
  bool renamed;
  // Another application's log in the folder, there before the start and written since: never
  // taken for the file met.
  bool besideAnotherLog;
};

class LogWatchUnmetTurn : public LogWatchTest, public testing::WithParamInterface<UnmetTurn> {};

TEST_P(LogWatchUnmetTurn, TheFileThatTookTheNameIsReadFromItsStartAndTheOneMetReadOnOrSaid) {
  const bool renamed = GetParam().renamed;
  const LogFolder app(host, "App");
  // Before the start, so never sent: the met file is read on from its end at the set-up.
  const std::string before = "seq 0\n";
  app.append("app.log", before);
  if (GetParam().besideAnotherLog) app.appendNumbered("other.log", 1, 10, "other");
  ASSERT_TRUE(host.setLocal("Log", "Log1", logWatchDirective(app.windowsPath(), "app.log", "app")));
  const auto fault = host.tool({"fault", "add", "CreateFileW", "--path", app.windowsPath("app.log"), "--error",
                                "ERROR_ACCESS_DENIED", "--count", "0"});
  ASSERT_EQ(fault.exitCode, 0) << fault.err;
  AgentProcess agent(host, {"-c"}, POSITIONS_TIME_SCALE);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  app.appendNumbered("app.log", 1, 100);
  if (GetParam().besideAnotherLog) app.appendNumbered("other.log", 11, 200, "other");
  // Polls that cannot open it.
  ASSERT_TRUE(agent.waitForLog("Failed to open file: " + app.windowsPath("app.log"))) << agent.log();
  // The new file takes the name in one step, so that no walk finds the name missing (which would
  // say the met file's loss as a removal): made aside, exchanged with the met file, which then
  // goes as the case says.
  app.appendNumbered("app.log.new", 101, 200);
  ASSERT_EQ(::renameat2(AT_FDCWD, app.native("app.log.new").c_str(), AT_FDCWD, app.native("app.log").c_str(),
                        RENAME_EXCHANGE),
            0);
  if (renamed) {
    std::filesystem::rename(app.native("app.log.new"), app.native("app.log.1"));
  } else {
    std::filesystem::remove(app.native("app.log.new"));
  }
  ASSERT_EQ(host.tool({"fault", "clear", fault.out.substr(0, fault.out.find('\n'))}).exitCode, 0);
  const long first = renamed ? 1 : 101;
  ASSERT_TRUE(test::waitUntil([&] { return numberedReceived(rsyslog) >= static_cast<std::size_t>(201 - first); }, 30s))
      << sequenceReceived(rsyslog, 1, 200).describe() << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  const auto report = sequenceReceived(rsyslog, static_cast<std::uint64_t>(first), 200);
  EXPECT_TRUE(report.exact() && report.inOrder()) << report.describe();
  EXPECT_EQ(numberedReceived(rsyslog), static_cast<std::size_t>(201 - first));
  EXPECT_EQ(numberedReceived(rsyslog, "other "), 0u);
  const std::string said = "[warning] Log file " + app.windowsPath("app.log") +
                           " was replaced before it could be opened: the file it named at the set-up cannot be found and "
                           "is given up with what was written to it after its first " +
                           std::to_string(before.size()) + " byte(s)";
  EXPECT_EQ(agent.countInLog(said), renamed ? 0u : 1u) << agent.log();
  EXPECT_EQ(agent.countInLog("[warning] Log file"), renamed ? 0u : 1u) << agent.log();
}

INSTANTIATE_TEST_SUITE_P(Turns, LogWatchUnmetTurn,
                         testing::Values(UnmetTurn{"Renamed", true, false}, UnmetTurn{"Deleted", false, false},
                                         UnmetTurn{"DeletedBesideAnotherLog", false, true}),
                         [](const testing::TestParamInfo<UnmetTurn>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Velun::e2e
