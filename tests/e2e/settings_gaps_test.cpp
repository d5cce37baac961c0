// A gap in a numbered family hides no entry: an operator, a script or a configuration manager
// that deletes the first log directive and the first objective while the agent runs leaves the
// second ones running, and a later start loads them alone; the agent writes back neither the
// deleted keys nor the others under new numbers.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "local_key_listing.h"
#include "logwatch_support.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

// The settings check, every CheckTime (600 s), comes every 3 s.
constexpr double GAPS_TIME_SCALE = 0.005;
const std::string GAPS_RUNS_AGAIN = "One or more destinations have become available.";

// A logon objective for the users the list names (wildcards, comma-separated).
std::string logonObjective(const std::string& users) {
  return "0,4,4,4,0,1,0,0,0,0\t24\t32\tLogon_Logoff\t**\t0\t" + users + "\t0\t0\t*\t0\t0";
}

class NumberedGaps : public LogWatchTest {
 protected:
  bool logonSeen(const std::string& user) {
    return logonUntilSeen(host, user, [this] { return rsyslog.lines(); });
  }
  bool linesArrive(const std::string& marker, std::size_t count) {
    return test::waitUntil([&] { return numberedReceived(rsyslog, marker + " ") >= count; }, 30s);
  }
  // The listing of the local key without the agent's own state (a last error it records).
  std::vector<std::string> listedValues() const {
    auto lines = listedSettings(host);
    std::erase_if(lines, [](const std::string& line) { return line.find("\\State] ") != std::string::npos; });
    return lines;
  }
  // The values of the section's keys in the listing of the local key.
  static std::vector<std::string> sectionLines(const std::vector<std::string>& lines, const std::string& section) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
      if (line.find("\\" + section + "] ") != std::string::npos) found.push_back(line);
    }
    return found;
  }
};

TEST_F(NumberedGaps, TheSecondLogDirectiveAndObjectiveRunWithoutTheFirst) {
  const LogFolder one(host, "One");
  const LogFolder two(host, "Two");
  one.append("one.log", "");
  two.append("two.log", "");
  ASSERT_TRUE(host.setLocal({{"Log", "Log1", "sz", logWatchDirective(one.windowsPath(), "one.log", "gap-one")},
                             {"Log", "Log2", "sz", logWatchDirective(two.windowsPath(), "two.log", "gap-two")},
                             {"Objective", "Objective1", "sz", logonObjective("*alice*")},
                             {"Objective", "Objective2", "sz", logonObjective("*bob*,*carol*,*dave*")}}));
  std::vector<std::string> before;
  {
    AgentProcess agent(host, {"-c"}, GAPS_TIME_SCALE);
    ASSERT_TRUE(agent.waitForLog(GAPS_RUNS_AGAIN)) << agent.log();
    before = listedValues();
    ASSERT_TRUE(logonSeen("alice")) << agent.log();
    ASSERT_TRUE(logonSeen("bob")) << agent.log();
    one.appendNumbered("one.log", 1, 1, "one");
    two.appendNumbered("two.log", 1, 1, "two");
    ASSERT_TRUE(linesArrive("one", 1) && linesArrive("two", 1)) << agent.log();

    // Deleted as a configuration manager deletes what it no longer manages.
    for (const auto& [section, name] : {std::pair<std::string, std::string>{"Log", "Log1"}, {"Objective", "Objective1"}}) {
      ASSERT_EQ(host.tool({"reg", "delete", LISTED_LOCAL_KEY + "\\" + section, name}).exitCode, 0) << name;
    }
    ASSERT_TRUE(test::waitUntil([&] { return agent.countInLog(GAPS_RUNS_AGAIN) >= 2; }, 30s)) << agent.log();
    one.appendNumbered("one.log", 2, 2, "one");
    two.appendNumbered("two.log", 2, 2, "two");
    EXPECT_TRUE(linesArrive("two", 2)) << agent.log();
    EXPECT_TRUE(logonSeen("carol")) << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    EXPECT_EQ(numberedReceived(rsyslog, "one "), 1u) << "the deleted directive still read\n" << agent.log();
    EXPECT_EQ(linesWithAll(agent.log(), {"[warning]", "Log2"}), 0u) << agent.log();
    EXPECT_EQ(linesWithAll(agent.log(), {"[warning]", "Objective2"}), 0u) << agent.log();
  }
  // The registry lost the two deleted values and nothing else; no entry moved to another number.
  const auto after = listedValues();
  const auto lost = lostLines(before, after);
  ASSERT_EQ(lost.size(), 2u) << joinedLines(lost);
  EXPECT_NE(joinedLines(lost).find("\\Log] Log1\t"), std::string::npos) << joinedLines(lost);
  EXPECT_NE(joinedLines(lost).find("\\Objective] Objective1\t"), std::string::npos) << joinedLines(lost);
  for (const char* section : {"Log", "Objective"}) {
    EXPECT_EQ(joinedLines(lostLines(sectionLines(after, section), sectionLines(before, section))), "") << section;
  }

  // A start with the second ones alone loads them.
  AgentProcess agent(host, {"-c"}, GAPS_TIME_SCALE);
  ASSERT_TRUE(agent.waitForLog(GAPS_RUNS_AGAIN)) << agent.log();
  two.appendNumbered("two.log", 3, 3, "two");
  EXPECT_TRUE(linesArrive("two", 3)) << agent.log();
  EXPECT_TRUE(logonSeen("dave")) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(joinedLines(lostLines(after, listedValues())), "");
  EXPECT_EQ(joinedLines(lostLines(listedValues(), after)), "");
}

}  // namespace
}  // namespace Velun::e2e
