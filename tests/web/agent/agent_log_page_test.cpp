// The heartbeat and agent log page over settings in memory: the controls for a table of stored
// states, and posts that are saved or refused.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "constants/settings_names.h"
#include "page_site.h"
#include "base/logging.h"
#include "web/server/form.h"

namespace Velun {
namespace {

using http::server::reply;
using http::server::request;
using Body = std::vector<std::pair<std::string, std::string>>;
using Rows = test::AgentSiteTest::Rows;

// Posts go through the page's form and value reads the settings store directly, so the tests can
// tell what was stored from what the page shows.
class AgentLogPageTest : public test::AgentSiteTest {
 protected:
  void TearDown() override {
    // The page applies a posted level to the process at once.
    setLoggingLevel("", Severity::info);
    test::AgentSiteTest::TearDown();
  }
  reply post(Body body) { return postForm("/agentlog", std::move(body)); }
  std::string value(const std::string& key) const { return agent->settings->getString(SECTION_CONFIG, key); }
};

TEST_F(AgentLogPageTest, ControlsFollowTheStoredValues) {
  struct Case {
    Rows rows;
    std::vector<std::string> present;
  };
  // A stored 60 is one of the listed choices, so the custom field is disabled; 45 is not, so the
  // list shows Custom and the field holds 45. A heartbeat of 0 turns up disabled controls.
  const Case cases[] = {
      {{{SECTION_CONFIG, KEY_HEART_BEAT, "60"}},
       {"<option value=\"60\" selected>1 hour</option>", "class=\"add-gap-top\" maxlength=\"10\" disabled"}},
      {{{SECTION_CONFIG, KEY_HEART_BEAT, "45"}},
       {"<option value=\"Custom\" selected>Custom</option>", "id=\"HeartbeatFrequency_custom\"  value=\"45\""}},
      {{{SECTION_CONFIG, KEY_AGENT_LOG, "8"}}, {"<option value=\"8\" selected>Debug</option>"}},
      {{{SECTION_CONFIG, KEY_HEART_BEAT, "0"}},
       {"disabled=\"true\"", "id=\"HeartBeatOutputPath\"  value=", "placeholder=\"1-65535 minutes\""}},
  };
  for (const Case& c : cases) {
    build(false, c.rows);
    const std::string page = get("/agentlog").content;
    for (const auto& text : c.present) {
      EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page.substr(page.find("<table>"), 2500);
    }
  }
}

// Every case starts from a heartbeat of 15 with the export on, so a refused post must leave
// exactly "15" and "1" behind, even where its other fields were valid.
TEST_F(AgentLogPageTest, PostsAreSavedOrRefused) {
  struct Case {
    const char* what;
    Body body;
    std::string message;  // empty: saved
    std::string heartbeat;
    std::string exported;
  };
  // 70000 lies above the page's limit of 65535 minutes. The last two cases both leave out
  // HeartBeatFileExport: with heartbeats off the stored "1" stays, while with a heartbeat of 45
  // the missing field means off and stores "0".
  const Case cases[] = {
      {"custom without a number", {{"HeartbeatFrequency", "Custom"}, {"HeartbeatFrequency_custom", ""}},
       "Set HeartBeat Custom Frequency", "15", "1"},
      {"custom out of range", {{"HeartbeatFrequency", "Custom"}, {"HeartbeatFrequency_custom", "70000"}},
       "Number not in bounds", "15", "1"},
      {"export without a path", {{"HeartbeatFrequency", "60"}, {"HeartBeatFileExport", "1"}, {"HeartBeatOutputPath", ""}},
       "Set HearBeat Export Path", "15", "1"},
      {"relative path", {{"HeartbeatFrequency", "60"}, {"HeartBeatFileExport", "1"}, {"HeartBeatOutputPath", "relative"}},
       "HeartBeatOutputPath", "15", "1"},
      {"heartbeats off keep the export keys", {{"HeartbeatFrequency", "0"}, {"AgentLog", "1"}}, "", "0", "1"},
      {"custom minutes, export off", {{"HeartbeatFrequency", "Custom"}, {"HeartbeatFrequency_custom", "45"}, {"AgentLog", "1"}},
       "", "45", "0"},
  };
  for (const Case& c : cases) {
    // Builds the site anew for each case, so that a saved post does not become the next one's
    // starting state.
    build(false, {{SECTION_CONFIG, KEY_HEART_BEAT, "15"}, {SECTION_CONFIG, KEY_HEART_BEAT_FILE_EXPORT, "1"}});
    const reply answer = post(c.body);
    if (c.message.empty()) {
      // A saved post answers with a redirect to the page, and the success message appears on the
      // page fetched next.
      EXPECT_EQ(location(answer), "/agentlog") << c.what << answer.content.substr(0, 300);
      EXPECT_EQ(value(KEY_AGENT_LOG), "1") << c.what;
      const std::string next = get("/agentlog").content;
      EXPECT_NE(next.find("Configuration Settings updated successfully"), std::string::npos) << c.what;
      // The post is stored but the agent still has to apply it, which the page must say.
      EXPECT_NE(next.find(AgentWebSite::PENDING_NOTICE), std::string::npos) << c.what;
    } else {
      // A refused post is answered with the page itself and status 200, so only the message tells
      // it from a success.
      EXPECT_EQ(answer.status, 200) << c.what;
      EXPECT_NE(answer.content.find(c.message), std::string::npos) << c.what;
    }
    EXPECT_EQ(value(KEY_HEART_BEAT), c.heartbeat) << c.what;
    EXPECT_EQ(value(KEY_HEART_BEAT_FILE_EXPORT), c.exported) << c.what;
  }
  // A post without the page's nonce is refused.
  build(false);
  get("/agentlog");
  // Sent with get and not post, so the form's nonce is left out. The page was fetched just before,
  // so a nonce has been issued and it is the missing field that causes the refusal.
  const reply forged = get("/agentlog", request::POST, {{"HeartbeatFrequency", "1440"}});
  EXPECT_NE(forged.content.find(Form::NONCE_MISMATCH), std::string::npos);
  EXPECT_NE(value(KEY_HEART_BEAT), "1440");
}

}  // namespace
}  // namespace Velun
