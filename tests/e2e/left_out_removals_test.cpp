// An entry the agent leaves out (its value mistyped) and the operator then deletes is taken at
// the next settings check: a log directive's followed files close, without a line counting what
// they held, and an integrity directive's kept baseline goes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent_harness.h"
#include "logwatch_support.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

// The settings check, every CheckTime (600 s), comes every 3 s; walks and polls every few ms.
constexpr double REMOVALS_SCALE = 0.005;
const std::string REMOVALS_LOCAL_KEY = "HKLM\\SOFTWARE\\Kovarent\\AuditService";

bool deleteLocal(const AgentHost& host, const std::string& section, const std::string& name) {
  return host.tool({"reg", "delete", REMOVALS_LOCAL_KEY + "\\" + section, name}).exitCode == 0;
}

// Each test on a fresh host whose agent sends to an rsyslog of its own.
class LeftOutRemovals : public LogWatchTest {};

TEST_F(LeftOutRemovals, ALeftOutDirectiveDeletedClosesItsFilesAtTheNextCheckWithoutACount) {
  const LogFolder app(host, "App");
  app.append("app.log", "");
  const std::string directive = logWatchDirective(app.windowsPath(), "app.log", "removed-while-out");
  const std::string mistyped = mistypedDirective(directive);
  ASSERT_TRUE(host.setLocal("Log", "Log1", directive));
  AgentProcess agent(host, {"-c"}, REMOVALS_SCALE);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  app.appendNumbered("app.log", 1, 1);
  ASSERT_TRUE(test::waitUntil([&] { return numberedReceived(rsyslog) >= 1; })) << agent.log();

  ASSERT_TRUE(host.setLocal("Log", "Log1", mistyped));
  ASSERT_TRUE(test::waitUntil([&] { return agent.countInLog("Agent Internal Reset") >= 1; }, 30s)) << agent.log();
  ASSERT_TRUE(agent.waitForLog("the directive is left out")) << agent.log();
  app.appendNumbered("app.log", 2, 3);
  // Left out, it keeps its file for the mend.
  ASSERT_TRUE(holdsOpen(agent.pid(), app.native("app.log"))) << agent.log();

  ASSERT_TRUE(deleteLocal(host, "Log", "Log1"));
  ASSERT_TRUE(test::waitUntil([&] { return agent.countInLog("Agent Internal Reset") >= 2; }, 30s)) << agent.log();
  EXPECT_TRUE(test::waitUntil([&] { return !holdsOpen(agent.pid(), app.native("app.log")); }, 10s)) << agent.log();
  app.appendNumbered("app.log", 4, 4);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  const std::string log = agent.log();
  EXPECT_EQ(linesWithAll(log, {"[warning]", "the directive is left out"}), 1u) << log;
  EXPECT_EQ(linesWithAll(log, {"app.log", "not read"}), 0u) << log;
  EXPECT_EQ(linesWithAll(log, {"[info]", "removed-while-out", "no longer follows its files"}), 1u) << log;
  EXPECT_EQ(numberedReceived(rsyslog), 1u);
}

// The files below the host's root whose names begin with the text.
std::size_t filesNamed(const AgentHost& host, const std::string& prefix) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(host.root(), error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

TEST_F(LeftOutRemovals, ALeftOutIntegrityDirectiveDeletedIsTakenAtTheNextCheck) {
  const LogFolder watched(host, "Watched");
  watched.append("f1.txt", "content\n");
  const std::string uuid = "6f1c2a0e-3b4d-4c5e-8f70-1122334455dd";
  const auto directive = [&](const std::string& schedule) {
    return "type=0,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=" + schedule + ",dirfilter=\"" +
           watched.windowsPath() + "\\*\",filefilter=\"*\",exclusions=\"\",features=80,state=1,uuid=" + uuid;
  };
  ASSERT_TRUE(host.setLocal("FIM", "FIM1", directive("CRON(* * * * *)")));
  AgentProcess agent(host, {"-c"}, REMOVALS_SCALE);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  // Its first scan has made its baseline.
  ASSERT_TRUE(test::waitUntil([&] { return filesNamed(host, uuid) >= 1; }, 30s)) << agent.log();

  ASSERT_TRUE(host.setLocal("FIM", "FIM1", directive("CRON(99 * * * *)")));
  ASSERT_TRUE(agent.waitForLog("is left out of this run: its baseline")) << agent.log();
  const std::size_t resets = agent.countInLog("Agent Internal Reset");
  ASSERT_GE(filesNamed(host, uuid), 1u);

  ASSERT_TRUE(deleteLocal(host, "FIM", "FIM1"));
  EXPECT_TRUE(test::waitUntil([&] { return agent.countInLog("Agent Internal Reset") > resets; }, 30s)) << agent.log();
  EXPECT_TRUE(test::waitUntil([&] { return filesNamed(host, uuid) == 0; }, 10s)) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
}

}  // namespace
}  // namespace Velun::e2e
