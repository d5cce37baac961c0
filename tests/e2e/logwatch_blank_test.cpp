// A first log directive with nothing in it (empty in each string type the registry has, blank)
// or with what no directive holds ("disabled", a path whose folder does not exist) is an entry
// left out: one line at the start naming its key, the registry as the operator wrote it, no reset
// at the settings checks, and the directive after it runs.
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
constexpr double BLANK_CHECKED_SCALE = 0.005;

struct BlankFirst {
  const char* name;
  const char* type;  // as velun-host writes it
  std::string value;  // empty: a multi-string without a string
  const char* said;   // what the start's line says of it
};

class LogWatchBlankFirst : public LogWatchTest, public testing::WithParamInterface<BlankFirst> {};

TEST_P(LogWatchBlankFirst, IsLeftOutOncePerStartAndNeitherRewrittenNorReset) {
  const BlankFirst& c = GetParam();
  const LogFolder app(host, "App");
  app.append("app.log", "");
  const std::vector<std::string> value =
      std::string(c.type) == "multi_sz" ? std::vector<std::string>{} : std::vector<std::string>{c.value};
  std::vector<std::string> write{"reg", "set", "HKLM\\SOFTWARE\\Kovarent\\AuditService\\Log", "Log1", c.type};
  write.insert(write.end(), value.begin(), value.end());
  ASSERT_EQ(host.tool(write).exitCode, 0);
  ASSERT_TRUE(host.setLocal("Log", "Log2", logWatchDirective(app.windowsPath(), "app.log", "after-blank")));
  // The log at DEBUG shows each settings check's quiet load.
  ASSERT_TRUE(host.setLocal("Config", "AgentLog", 8u));
  const auto before = listedSettings(host);

  {
    AgentProcess agent(host, {"-c"}, BLANK_CHECKED_SCALE);
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    // The directive after it runs.
    app.appendNumbered("app.log", 1, 1);
    ASSERT_TRUE(test::waitUntil([&] { return numberedReceived(rsyslog) >= 1; })) << agent.log();
    // Three settings checks have loaded the settings again, quietly.
    ASSERT_TRUE(test::waitUntil([&] { return linesWithAll(agent.log(), {"[debug]", "Log.Log1 : "}) >= 3; }, 30s))
        << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    const std::string log = agent.log();
    EXPECT_EQ(linesWithAll(log, {"[warning]", "Log.Log1 : ", c.said, "the directive is left out"}), 1u) << log;
    EXPECT_EQ(linesWithAll(log, {"[warning]", "Log1"}), 1u) << log;
    EXPECT_EQ(agent.countInLog("Agent Internal Reset"), 0u) << log;
    EXPECT_EQ(agent.countInLog("[error]"), 0u) << log;
    EXPECT_EQ(joinedLines(lostLines(before, listedSettings(host))), "");
  }
  EXPECT_TRUE(receivedExactlyOnce(rsyslog, 1, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Values, LogWatchBlankFirst,
    testing::Values(BlankFirst{"EmptyString", "sz", "", "the value is empty"},
                    BlankFirst{"EmptyExpandableString", "expand_sz", "", "the value is empty"},
                    BlankFirst{"MultiStringWithoutAString", "multi_sz", "", "a REG_MULTI_SZ value"},
                    BlankFirst{"Blank", "sz", " ", "the value is empty"},
                    BlankFirst{"Disabled", "sz", "disabled", "not in the form of a log directive"},
                    BlankFirst{"PathInAMissingFolder", "sz", "C:\\Nowhere\\app.log", "not in the form of a log directive"}),
    [](const testing::TestParamInfo<BlankFirst>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Velun::e2e
