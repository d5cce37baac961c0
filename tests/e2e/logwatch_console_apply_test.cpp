// A daily log followed through applies of the web console: every apply restarts the log module,
// whose restart walk lists yesterday's file before today's; the file followed goes on where it
// stood, and every line reaches rsyslog exactly once.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../destinations/peers.h"
#include "agent_harness.h"
#include "console_client.h"
#include "logwatch_support.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* CONSOLE_PASSWORD = "apply console password";
// The agent's durations at a quarter: a walk of the log folders every 1.25 s, a poll of the files
// followed every quarter second. A login still fits: the console checks the password (a hash
// that no scale shortens) once the request has come, under no deadline, and a request's 1.25 s
// from the accept to its headers is time enough for a client that sends them at once.
constexpr double APPLY_TIME_SCALE = 0.25;
// A walk and a poll of the agent's time: a line read twice, or late, shows within it.
constexpr auto APPLY_SETTLING = std::chrono::milliseconds(static_cast<long>(6000 * APPLY_TIME_SCALE));
const std::string DESTINATIONS_AVAILABLE_NOTICE = "One or more destinations have become available.";

// The position of the file's name in the folder's listing, as a walk meets them.
std::size_t listedAt(const std::filesystem::path& folder, const std::string& name) {
  std::size_t at = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename() == name) return at;
    ++at;
  }
  return at;
}

class LogWatchConsoleApply : public LogWatchTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LogWatchTest::SetUp());
    ASSERT_TRUE(host.setConsole(consolePort, CONSOLE_PASSWORD));
  }
  // The file of yesterday that the folder lists before today's. File systems list names in an
  // order of their own; one that lists them sorted always meets the older day first.
  std::string yesterdayListedFirst(const LogFolder& folder, const std::string& today) {
    const std::string day = dailyLogName(-1).substr(2, 6);
    const auto listing = folder.native(today).parent_path();
    for (const char* prefix : {"ex", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o"}) {
      const std::string name = prefix + day + ".log";
      folder.append(name, "yesterday\n");
      if (listedAt(listing, name) < listedAt(listing, today)) return name;
      std::filesystem::remove(folder.native(name));
    }
    return {};
  }

  unsigned short consolePort = test::freeLoopbackPort();
  test::TemporaryDirectory jar;
};

TEST_F(LogWatchConsoleApply, ADailyLogFollowedThroughThreeAppliesSendsEveryLineOnce) {
  LogFolder daily(host, "Daily");
  const std::string today = dailyLogName(0);
  daily.append(today, "written before the agent started\n");
  const std::string yesterday = yesterdayListedFirst(daily, today);
  ASSERT_FALSE(yesterday.empty()) << "no name of yesterday lists before " << today;
  ASSERT_TRUE(host.setLocal("Log", "Log1", logWatchDirective(daily.windowsPath(), "*%.log", "daily")));

  AgentProcess agent(host, {"-c"}, APPLY_TIME_SCALE);
  ASSERT_TRUE(agent.waitForLog(DESTINATIONS_AVAILABLE_NOTICE)) << agent.log();
  const ConsoleClient console(jar, consolePort);
  long next = 1;
  for (std::size_t apply = 1; apply <= 3; ++apply) {
    SCOPED_TRACE("apply " + std::to_string(apply));
    daily.appendNumbered(today, next, next + 4);
    next += 5;
    ASSERT_TRUE(test::waitUntil([&] { return numberedReceived(rsyslog) >= static_cast<std::size_t>(next - 1); }))
        << sequenceReceived(rsyslog, 1, next - 1).describe() << agent.log();
    ASSERT_TRUE(console.answers(20s)) << agent.log();
    ASSERT_TRUE(console.login(CONSOLE_PASSWORD)) << agent.log();
    ASSERT_TRUE(console.restart()) << agent.log();
    // Lines written while the module restarts are read when it is back.
    daily.appendNumbered(today, next, next + 4);
    next += 5;
    ASSERT_TRUE(test::waitUntil([&] { return agent.countInLog(DESTINATIONS_AVAILABLE_NOTICE) >= apply + 1; }, 30s))
        << agent.log();
  }
  daily.appendNumbered(today, next, next + 4);
  const long last = next + 4;
  ASSERT_TRUE(test::waitUntil([&] { return numberedReceived(rsyslog) >= static_cast<std::size_t>(last); }))
      << sequenceReceived(rsyslog, 1, last).describe() << agent.log();
  // Polls enough for a late or second delivery to show.
  std::this_thread::sleep_for(APPLY_SETTLING);
  EXPECT_TRUE(receivedExactlyOnce(rsyslog, 1, last)) << agent.log();
  for (const auto& line : rsyslog.lines()) {
    EXPECT_EQ(line.find("written before"), std::string::npos) << line;
    EXPECT_EQ(line.find("yesterday"), std::string::npos) << line;
  }
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
}

}  // namespace
}  // namespace Velun::e2e
