// Mistakes an operator can make in the objectives and the log directives, each said in one line
// that names the key, the value and what is wrong, once per start: not again at the settings
// checks of the run (which repeat it at DEBUG), and again at the next start. A folder that does
// not exist yet is no mistake (it may be made later): said once per start at INFO.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "logwatch_support.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

// The settings check, every CheckTime (600 s), comes every 3 s.
constexpr double MISTAKES_TIME_SCALE = 0.005;

TEST(MistakesSaid, EachMistakeIsSaidOnceAStartWithItsKeyItsValueAndWhatIsWrong) {
  AgentHost host;
  // The README's logon objective with its users field missing: every field after it moves up.
  const std::string shifted = "0,4,4,4,0,1,0,0,0,0\t24\t32\tLogon_Logoff\t**\t0\t0\t0\t*\t0\t0";
  const std::string missingFolder = host.root().string() + "/never/made";
  std::string windowsFolder = "Z:" + missingFolder;
  for (auto& c : windowsFolder) c = c == '/' ? '\\' : c;
  const LogFolder present(host, "App");
  // A directive without its uuid is not in the form of one.
  const std::string formless = "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
                               present.windowsPath() + "\"filefilter=\"*.log\"features=0state=1uuid=";
  ASSERT_TRUE(host.setLocal({{"Objective", "Objective1", "sz", shifted},
                             {"Log", "Log1", "sz", logWatchDirective(windowsFolder, "*.log", "missing-folder")},
                             {"Log", "Log2", "sz", formless},
                             {"Config", "AgentLog", "dword", "8"}}));

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    AgentProcess agent(host, {"-c"}, MISTAKES_TIME_SCALE);
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    // The settings check has loaded the settings again, quietly, at least once.
    ASSERT_TRUE(test::waitUntil(
        [&] { return linesWithAll(agent.log(), {"[debug]", "Log.Log2 : the value is not in the form"}) >= 1; }, 30s))
        << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    const std::string log = agent.log();

    EXPECT_EQ(linesWithAll(log, {"[warning]", "Objective.Objective1 : field 9 (search term mode) holds \"*\", not 0 or 1",
                                 "objective 1 is left out, the value \"0,4,4,4,0,1,0,0,0,0\\t24\\t32\\tLogon_Logoff\\t**"}),
              1u)
        << log;
    EXPECT_EQ(linesWithAll(log, {"[warning]", "Log.Log2 : the value is not in the form of a log directive",
                                 "the directive is left out, the value \"logtype=0logval=", "uuid=\" is kept as it is"}),
              1u)
        << log;
    EXPECT_EQ(linesWithAll(log, {"[info]", "Log.Log1 : the folder \"" + windowsFolder + "\" does not exist (yet)"}), 1u)
        << log;
    // Nothing else names these keys at WARNING, and no directive's text runs into a reason.
    EXPECT_EQ(linesWithAll(log, {"[warning]", "Objective1"}), 1u) << log;
    EXPECT_EQ(linesWithAll(log, {"[warning]", "Log.Log"}), 1u) << log;
    EXPECT_EQ(linesWithAll(log, {"[warning]", "missing-folder"}), 0u) << log;
    EXPECT_EQ(linesWithAll(log, {"[warning]", "Invalid directive"}), 0u) << log;
  }
}

}  // namespace
}  // namespace Velun::e2e
