// The agent program's log module configured in the registry: lines appended to a followed file
// reach rsyslog as log events within 2 seconds, and numbered lines written through a size
// rotation, a truncation, a delete-and-recreate and a new daily file each arrive exactly once.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "../destinations/peers.h"
#include "agent_harness.h"
#include "logwatch_support.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

class LogWatchDelivery : public LogWatchTest {};
class LogWatchRotation : public LogWatchTest {};

// Files present when the module starts are read from their end: earlier text is not sent, and
// neither is a file the directive does not name. Each append is timed from the moment the
// written file is closed to the moment its line stands in rsyslog's output file (looked at every
// 5 ms), with the agent's production durations: the one-second poll is part of what is measured.
TEST_F(LogWatchDelivery, AppendedLinesReachRsyslogWithinTwoSeconds) {
  const LogFolder logs(host, "App");
  logs.append("app.log", "written before the agent started\n");
  logs.append("notes.txt", "");
  ASSERT_TRUE(host.setLocal("Log", "Log1", logWatchDirective(logs.windowsPath(), "*.log", "app")));
  AgentProcess agent(host, {"-c"});
  // The module reads once the destination manager has found rsyslog connected (its first check
  // after the connection, up to 5 s after the start).
  ASSERT_TRUE(agent.waitForLog("One or more destinations have become available.")) << agent.log();

  std::chrono::milliseconds slowest{0};
  // Appends at three points of the poll's second.
  const std::chrono::milliseconds offsets[] = {0ms, 350ms, 700ms};
  long n = 0;
  for (const auto offset : offsets) {
    std::this_thread::sleep_for(offset);
    logs.appendNumbered("notes.txt", n + 1, n + 1, "other");
    logs.appendNumbered("app.log", n + 1, n + 1);
    ++n;
    const auto appended = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::waitUntil([&] { return numberedReceived(rsyslog) >= static_cast<std::size_t>(n); }, 2s))
        << "line " << n << " did not arrive within 2 s\n" << agent.log();
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - appended));
  }
  std::cout << "slowest append to rsyslog: " << slowest.count() << " ms\n";
  EXPECT_TRUE(receivedExactlyOnce(rsyslog, 1, n));
  EXPECT_EQ(numberedReceived(rsyslog, "other "), 0u);
  const auto lines = rsyslog.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(n)) << (lines.empty() ? std::string("no line") : lines.front());
  EXPECT_NE(lines.front().find("GenericLog"), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find(logs.windowsPath("app.log")), std::string::npos) << lines.front();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
}

// Polls every 50 ms, walks every 250 ms.
constexpr double ROTATION_TIME_SCALE = 0.05;
constexpr auto ROTATION_WALK = std::chrono::milliseconds(250);

// The daily files are named for today and tomorrow by the same local calendar the module reads
// (the agent's clock): the module follows dated names from yesterday to tomorrow, so the pair is
// taken whenever midnight falls during the test.
TEST_F(LogWatchRotation, EveryLineOnceThroughRotationTruncationRecreationAndANewDay) {
  const LogFolder app(host, "App");
  const LogFolder daily(host, "Daily");
  const std::string today = dailyLogName(0);
  const std::string tomorrow = dailyLogName(1);
  app.append("app.log", "");
  daily.append(today, "");
  ASSERT_TRUE(host.setLocal("Log", "Log1", logWatchDirective(app.windowsPath(), "app.log", "app")));
  ASSERT_TRUE(host.setLocal("Log", "Log2", logWatchDirective(daily.windowsPath(), "ex%.log", "daily")));
  AgentProcess agent(host, {"-c"}, ROTATION_TIME_SCALE);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();

  long next = 1;
  auto write = [&](const LogFolder& folder, const std::string& file, long count) {
    folder.appendNumbered(file, next, next + count - 1);
    next += count;
  };
  // Every line written so far arrived (or the test says which did not).
  auto settle = [&](const char* step) {
    const bool all = test::waitUntil([&] { return numberedReceived(rsyslog) >= static_cast<std::size_t>(next - 1); });
    ASSERT_TRUE(all) << step << ": " << sequenceReceived(rsyslog, 1, next - 1).describe() << "\n" << agent.log();
  };

  write(app, "app.log", 20);
  settle("appended");
  // Size rotation: renamed away with lines not read yet, a new file under the name at once.
  write(app, "app.log", 5);
  std::filesystem::rename(app.native("app.log"), app.native("app.log.1"));
  write(app, "app.log", 5);
  settle("renamed away and replaced");
  // Truncated in place, then written again.
  std::filesystem::resize_file(app.native("app.log"), 0);
  write(app, "app.log", 3);
  settle("truncated");
  // Deleted with lines not read yet, and created again once a walk has missed it.
  write(app, "app.log", 2);
  std::filesystem::remove(app.native("app.log"));
  std::this_thread::sleep_for(2 * ROTATION_WALK);
  write(app, "app.log", 4);
  settle("deleted and recreated");
  // Today's file gets lines, then tomorrow's file appears while today's still has lines unread.
  write(daily, today, 6);
  settle("today's file");
  write(daily, today, 3);
  write(daily, tomorrow, 4);
  settle("tomorrow's file");
  // Nothing arrives late or twice.
  std::this_thread::sleep_for(2 * ROTATION_WALK);
  EXPECT_TRUE(receivedExactlyOnce(rsyslog, 1, next - 1));
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
}

}  // namespace
}  // namespace Velun::e2e
