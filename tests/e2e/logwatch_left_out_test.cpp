// A log directive left out for a spell (its value mistyped, then mended) keeps the files it
// follows and its places in them: lines written while it was out arrive once it is mended, once
// each and in order, whether the edits were taken by the settings check or by the console's
// apply.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "agent_harness.h"
#include "console_client.h"
#include "logwatch_support.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* LEFT_OUT_PASSWORD = "left out console password";
// For the edits the settings check takes: the check, every CheckTime (600 s), comes every 3 s.
constexpr double LEFT_OUT_CHECKED_SCALE = 0.005;
// For the edits an apply takes: the agent's durations at a quarter, as the console's login needs
// them (a poll of the files every quarter second, a walk every 1.25 s); the check comes only
// after the test.
constexpr double LEFT_OUT_APPLIED_SCALE = 0.25;
const std::string LEFT_OUT_RUNS_AGAIN = "One or more destinations have become available.";

enum class LeftOutEditTakenBy { SETTINGS_CHECK, CONSOLE_APPLY };

class LogWatchLeftOut : public LogWatchTest, public testing::WithParamInterface<LeftOutEditTakenBy> {};

TEST_P(LogWatchLeftOut, ADirectiveMendedAfterASpellLeftOutReadsOnFromWhereItStood) {
  const bool byCheck = GetParam() == LeftOutEditTakenBy::SETTINGS_CHECK;
  const unsigned short consolePort = test::freeLoopbackPort();
  ASSERT_TRUE(host.setConsole(consolePort, LEFT_OUT_PASSWORD));
  const LogFolder app(host, "App");
  app.append("app.log", "");
  const std::string directive = logWatchDirective(app.windowsPath(), "app.log", "spell");
  const std::string mistyped = mistypedDirective(directive);
  ASSERT_TRUE(host.setLocal("Log", "Log1", directive));

  AgentProcess agent(host, {"-c"}, byCheck ? LEFT_OUT_CHECKED_SCALE : LEFT_OUT_APPLIED_SCALE);
  ASSERT_TRUE(agent.waitForLog(LEFT_OUT_RUNS_AGAIN)) << agent.log();
  test::TemporaryDirectory jar;
  const ConsoleClient console(jar, consolePort);
  std::size_t restarts = 1;
  // The edit is taken, and the log module runs again.
  auto take = [&](const std::string& value) -> testing::AssertionResult {
    if (!host.setLocal("Log", "Log1", value)) return testing::AssertionFailure() << "the edit was not stored";
    if (!byCheck) {
      if (!console.answers(20s)) return testing::AssertionFailure() << "the console did not answer";
      if (!console.login(LEFT_OUT_PASSWORD)) return testing::AssertionFailure() << "the console's login failed";
      if (!console.restart()) return testing::AssertionFailure() << "the console did not apply the settings";
    }
    ++restarts;
    if (!test::waitUntil([&] { return agent.countInLog(LEFT_OUT_RUNS_AGAIN) >= restarts; }, 30s)) {
      return testing::AssertionFailure() << "the agent did not run again";
    }
    return testing::AssertionSuccess();
  };

  app.appendNumbered("app.log", 1, 1);
  ASSERT_TRUE(test::waitUntil([&] { return numberedReceived(rsyslog) >= 1; })) << agent.log();
  ASSERT_TRUE(take(mistyped)) << agent.log();
  ASSERT_EQ(agent.countInLog("the directive is left out"), 1u) << agent.log();
  app.appendNumbered("app.log", 2, 4);
  // Polls and walks enough for a left-out directive that still read to show it.
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(numberedReceived(rsyslog), 1u) << agent.log();
  ASSERT_TRUE(take(directive)) << agent.log();
  app.appendNumbered("app.log", 5, 5);
  ASSERT_TRUE(test::waitUntil([&] { return numberedReceived(rsyslog) >= 5; }))
      << sequenceReceived(rsyslog, 1, 5).describe() << agent.log();
  // Polls enough for a late or second delivery to show.
  std::this_thread::sleep_for(2s);
  const auto report = sequenceReceived(rsyslog, 1, 5);
  EXPECT_TRUE(report.exact() && report.inOrder()) << report.describe() << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
}

// Left out while its writer rotates twice, renaming app.log to app.log.1 and that on to app.log.2
// (names "*.log" does not follow): once mended, the directive reads the rest of the file it stood
// in, the whole generation made and rotated away while it was out, and the newest file, each line
// once and in order.
class LogWatchLeftOutRotations : public LogWatchTest {};

TEST_F(LogWatchLeftOutRotations, ADirectiveLeftOutAcrossTwoRotationsReadsEveryGenerationOnceMended) {
  namespace fs = std::filesystem;
  const LogFolder app(host, "App");
  app.append("app.log", "");
  const std::string directive = logWatchDirective(app.windowsPath(), "*.log", "rotated");
  const std::string mistyped = mistypedDirective(directive);
  ASSERT_TRUE(host.setLocal("Log", "Log1", directive));
  AgentProcess agent(host, {"-c"}, LEFT_OUT_CHECKED_SCALE);
  ASSERT_TRUE(agent.waitForLog(LEFT_OUT_RUNS_AGAIN)) << agent.log();
  app.appendNumbered("app.log", 1, 1);
  ASSERT_TRUE(test::waitUntil([&] { return numberedReceived(rsyslog) >= 1; })) << agent.log();
  ASSERT_TRUE(host.setLocal("Log", "Log1", mistyped));
  ASSERT_TRUE(test::waitUntil([&] { return agent.countInLog(LEFT_OUT_RUNS_AGAIN) >= 2; }, 30s)) << agent.log();
  ASSERT_EQ(agent.countInLog("the directive is left out"), 1u) << agent.log();
  // Two rotations by renaming, each after walks enough to meet the new file.
  app.appendNumbered("app.log", 2, 3);
  fs::rename(app.native("app.log"), app.native("app.log.1"));
  app.appendNumbered("app.log", 4, 6);
  std::this_thread::sleep_for(500ms);
  fs::rename(app.native("app.log.1"), app.native("app.log.2"));
  fs::rename(app.native("app.log"), app.native("app.log.1"));
  app.appendNumbered("app.log", 7, 7);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(host.setLocal("Log", "Log1", directive));
  ASSERT_TRUE(test::waitUntil([&] { return agent.countInLog(LEFT_OUT_RUNS_AGAIN) >= 3; }, 30s)) << agent.log();
  app.appendNumbered("app.log", 8, 8);
  ASSERT_TRUE(test::waitUntil([&] { return numberedReceived(rsyslog) >= 8; }))
      << sequenceReceived(rsyslog, 1, 8).describe() << agent.log();
  // Polls enough for a late or second delivery to show.
  std::this_thread::sleep_for(2s);
  const auto report = sequenceReceived(rsyslog, 1, 8);
  EXPECT_TRUE(report.exact() && report.inOrder()) << report.describe() << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
}

INSTANTIATE_TEST_SUITE_P(Edits, LogWatchLeftOut, testing::Values(LeftOutEditTakenBy::SETTINGS_CHECK, LeftOutEditTakenBy::CONSOLE_APPLY),
                         [](const testing::TestParamInfo<LeftOutEditTakenBy>& info) {
                           return info.param == LeftOutEditTakenBy::SETTINGS_CHECK ? "TakenByTheSettingsCheck" : "TakenByAnApply";
                         });

}  // namespace
}  // namespace Velun::e2e
