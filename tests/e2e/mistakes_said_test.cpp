// Mistakes an operator can make in the objectives, the log directives and the integrity
// directives, each said in one line that names the key, the value and what is wrong, once per
// start: not again at the settings checks of the run (which repeat it at DEBUG), and again at the
// next start. An entry that reads otherwise than it may mean (a log type the table has not, an
// empty file filter read as the dated names' filter) loads as it reads and is said the same way.
// A folder that does not exist yet is no mistake (it may be made later): said once per start at
// INFO; nor is one file named with an empty file filter.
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
  // The README's logon objective with its users field missing: every field after it moves up,
  // and a mode field holds a wildcard, which no mode holds: it is left out, the gap named.
  const std::string shifted = "0,4,4,4,0,1,0,0,0,0\t24\t32\tLogon_Logoff\t**\t0\t0\t0\t*\t0\t0";
  // Category names are matched with their case: this one names no event ID.
  const std::string lowerCase = "0,4,4,4,0,1,0,0,0,0\t24\t32\tlogon_logoff\t**\t0\t*\t0\t0\t*\t0\t0";
  const std::string missingFolder = host.root().string() + "/never/made";
  std::string windowsFolder = "Z:" + missingFolder;
  for (auto& c : windowsFolder) c = c == '/' ? '\\' : c;
  const LogFolder present(host, "App");
  // A directive without its uuid is not in the form of one.
  const std::string formless = "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
                               present.windowsPath() + "\"filefilter=\"*.log\"features=0state=1uuid=";
  const auto logDirective = [&](const std::string& from, const std::string& to, const std::string& uuid) {
    std::string text = logWatchDirective(present.windowsPath(), "*.log", uuid);
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // One file named by the directory filter: its name is the file filter.
  const std::string oneFile = "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" +
                              present.windowsPath() + "\\app.log\"filefilter=\"\"features=0state=1uuid=u6";
  const auto fim = [&](const std::string& head, const std::string& folder, char digit) {
    return head + ",alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=CRON(* * * * *),dirfilter=\"" + folder +
           "\",filefilter=\"*\",exclusions=\"\",features=80,state=1,uuid=6f1c2a0e-3b4d-4c5e-8f70-11223344cc0" + digit;
  };
  ASSERT_TRUE(host.setLocal({{"Objective", "Objective1", "sz", shifted},
                             {"Objective", "Objective2", "sz", lowerCase},
                             {"Log", "Log1", "sz", logWatchDirective(windowsFolder, "*.log", "missing-folder")},
                             {"Log", "Log2", "sz", formless},
                             {"Log", "Log3", "sz", logDirective("logtype=0", "logtype=99", "u3")},
                             {"Log", "Log4", "sz", logDirective("filefilter=\"*.log\"", "filefilter=\"\"", "u4")},
                             {"Log", "Log5", "sz", logDirective("watchval=\"1\"", "watchval=\"abc\"", "u5")},
                             {"Log", "Log6", "sz", oneFile},
                             {"FIM", "FIM1", "sz", fim("type=5", present.windowsPath(), '1')},
                             {"FIM", "FIM2", "sz", "not a directive"},
                             {"FIM", "FIM3", "sz", fim("type=0", "C:\\a|b", '3')},
                             {"RIM", "RIM1", "sz", fim("type=0", present.windowsPath(), '4')},
                             {"Config", "AgentLog", "dword", "8"}}));
  // Each mistake: its key and what the line says of it.
  const std::vector<std::vector<std::string>> said = {
      {"Objective.Objective1 : field 9 (search term mode) holds \"*\", which no mode holds: field 7 (users) is "
       "probably missing",
       "objective 1 is left out, the value \"0,4,4,4,0,1,0,0,0,0\\t24\\t32\\tLogon_Logoff\\t**"},
      {"Objective.Objective2 : field 4 (event IDs) \"logon_logoff\" names no event ID (a category name is written with "
       "its case: Logon_Logoff)",
       "objective 2 is left out, the value \"0,4,4,4,0,1,0,0,0,0\\t24\\t32\\tlogon_logoff"},
      {"Log.Log2 : the value is not in the form of a log directive",
       "the directive is left out, the value \"logtype=0logval=", "uuid=\" is kept as it is"},
      {"Log.Log3 : logtype 99 is no log type (0 to 15)", "the directive is loaded as it reads"},
      {"Log.Log4 : filefilter is empty: it is read as \"*%*.*\", which matches only file names that hold a date",
       "the directive is loaded as it reads"},
      {"Log.Log5 : watchval \"abc\": ", "the directive is left out"},
      {"(FIM1: type=5 is neither a file (0) nor a registry (1) directive", "Invalid scan directive: type=5,alg=1,"},
      {"(FIM2: the value is not in the form of a scan directive", "Invalid scan directive: not a directive"},
      {"(FIM3: dirfilter \"C:\\a|b\": "},
      {"(RIM1: it is a file directive (type=0); RIM holds registry directives (type=1))"},
  };

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    AgentProcess agent(host, {"-c"}, MISTAKES_TIME_SCALE);
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    // The settings check has loaded the settings again, quietly, at least once.
    ASSERT_TRUE(test::waitUntil(
        [&] {
          return linesWithAll(agent.log(), {"[debug]", "Log.Log2 : the value is not in the form"}) >= 1 &&
                 linesWithAll(agent.log(), {"[debug]", "(FIM1: type=5"}) >= 1;
        },
        30s))
        << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    const std::string log = agent.log();

    for (auto texts : said) {
      texts.insert(texts.begin(), "[warning]");
      EXPECT_EQ(linesWithAll(log, texts), 1u) << texts[1] << "\n" << log;
    }
    EXPECT_EQ(linesWithAll(log, {"[info]", "Log.Log1 : the folder \"" + windowsFolder + "\" does not exist (yet)"}), 1u)
        << log;
    // Nothing else names these keys at WARNING, and no directive's text runs into a reason.
    for (const std::string key : {"Objective1", "Objective2", "Log.Log2", "Log.Log3", "Log.Log4", "Log.Log5", "FIM1:",
                                  "FIM2:", "FIM3:", "RIM1:"}) {
      EXPECT_EQ(linesWithAll(log, {"[warning]", key}), 1u) << key << "\n" << log;
    }
    for (const char* quiet : {"Log.Log1", "Log.Log6"}) EXPECT_EQ(linesWithAll(log, {"[warning]", quiet}), 0u) << log;
    EXPECT_EQ(linesWithAll(log, {"[warning]", "missing-folder"}), 0u) << log;
    EXPECT_EQ(linesWithAll(log, {"[warning]", "Invalid directive"}), 0u) << log;
  }
}

}  // namespace
}  // namespace Velun::e2e
