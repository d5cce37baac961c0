// The debug log page over the agent service's own debug log: the message lists it shows, the
// debug log it starts into a directory of the simulated host and stops, and the posts it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../../support/sim_host.h"
#include "constants/settings_names.h"
#include "page_site.h"
#include "service/agent_log_entry.h"
#include "base/logging.h"
#include "web/server/form.h"

namespace Velun {
namespace {

using http::server::reply;
using http::server::request;
using Body = std::vector<std::pair<std::string, std::string>>;

// Drives the /velunlog page through the base fixture's site and checks both the HTML and the state
// of the service behind it. A test calls build first, then hands in log records or posts the form,
// and reads the outcome from the next page, from running() and from the settings. The logs
// directory on disk is what the form calls C:\Logs, so a started debug log can be looked for as a
// real file. Time is the fixture's own clock, which fixes both the file's name and the minutes
// left.
class DebugLogPageTest : public test::AgentSiteTest {
 protected:
  void SetUp() override {
    test::AgentSiteTest::SetUp();
    logs = test::simHostRoot() / "drive_c" / "Logs";
    // Emptied before use, in case an earlier run ended without its TearDown. One test expects a
    // log file under an exact name and another puts a directory at that same name, so leftovers
    // would change their results.
    std::filesystem::remove_all(logs);
    std::filesystem::create_directories(logs);
  }
  void TearDown() override {
    // The check allows for a test that never calls build, such as SeverityColours. A failed ASSERT
    // can leave the debug log running, so it is stopped here before its directory is removed.
    if (service) service->stopDebugLog();
    test::AgentSiteTest::TearDown();
    // A debug log sets every channel to trace while it runs.
    setLoggingLevel("", Severity::info);
    std::filesystem::remove_all(logs);
  }
  // Hands the record straight to the service without going through the logger, so the level in
  // force cannot drop it. Both message and text get the same string.
  void record(const char* channel, Severity severity, const std::string& message) {
    AgentLogRecord entry;
    entry.channel = channel;
    entry.severity = severity;
    entry.message = message;
    entry.text = message;
    service->onLogRecord(entry);
  }
  // Asks the service and not the page. Only the returned flag counts; the remaining seconds are
  // dropped.
  bool running() {
    std::int64_t seconds = 0;
    return service->getDebugLogRemaining(seconds);
  }
  std::filesystem::path logs;
};

TEST_F(DebugLogPageTest, ListsShowTheRecentMessagesNewestFirstEscaped) {
  build(false);
  std::string page = get("/velunlog").content;
  const auto errors = page.find("<h3>Critical Errors</h3>");
  const auto messages = page.find("<h3>Log Messages</h3>");
  ASSERT_NE(errors, std::string::npos);
  ASSERT_NE(messages, std::string::npos);
  EXPECT_NE(page.find("Total Messages 0<br>", errors), std::string::npos);
  EXPECT_NE(page.find("Total Messages 0<br>", messages), std::string::npos);
  EXPECT_NE(page.find("value=\"Start Debug Log\""), std::string::npos);
  EXPECT_NE(page.find("<option value=\"5\" selected>5 minutes</option>"), std::string::npos);

  // The error goes to the critical list alone: of three records, the message list counts 2 and the
  // critical list 1. The < and & in the texts must come back as entities, while the page's own
  // font tags stay markup.
  record("---", Severity::info, "first");
  record("Web", Severity::warning, "second <script>");
  record("Cert", Severity::error, "broken & gone");
  page = get("/velunlog").content;
  const auto at = page.find("<h3>Log Messages</h3>");
  const std::string list = page.substr(at);
  EXPECT_NE(list.find("Total Messages 2<br><font color=\"orange\">WARNING</font> : Web : second &lt;script&gt;<br>"
                      "<font color=\"blue\">INFO</font> : --- : first<br>"),
            std::string::npos)
      << list;
  EXPECT_NE(page.find("Total Messages 1<br><font color=\"red\">ERROR</font> : Cert : broken &amp; gone<br>"),
            std::string::npos);
}

TEST_F(DebugLogPageTest, SeverityColours) {
  // Lower-case info comes out as INFO, so the name is matched and printed in capitals. ERROR is
  // black here although the critical list shows it red: that list does not take its colour from
  // this function.
  const std::pair<const char*, const char*> cases[] = {
      {"WARNING", "<font color=\"orange\">WARNING</font>"}, {"info", "<font color=\"blue\">INFO</font>"},
      {"DEBUG", "<font color=\"brown\">DEBUG</font>"},      {"TRACE", "<font color=\"black\">TRACE</font>"},
      {"ERROR", "<font color=\"black\">ERROR</font>"},      {"FATAL", "<font color=\"black\">FATAL</font>"},
  };
  for (const auto& [name, html] : cases) EXPECT_EQ(AgentWebSite::colourSeverity(name), html);
}

TEST_F(DebugLogPageTest, StartsAndStopsTheDebugLog) {
  build(false);
  // An accepted post answers with a redirect to the page, whereas a refused one gets status 200
  // and the message in its content.
  reply answer = postForm("/velunlog", {{"debug_output_path", "C:\\Logs"}, {"debug_output_duration", "10"}});
  EXPECT_EQ(location(answer), "/velunlog");
  ASSERT_TRUE(running());
  // 2026-12-11 17:51:39 in the test's zone (UTC).
  EXPECT_TRUE(std::filesystem::exists(logs / "VelunDebug_11-12-2026_17_51_39.log"));
  EXPECT_EQ(agent->settings->getString(SECTION_STATE, KEY_DEBUG_LOG_PATH), "C:\\Logs");
  EXPECT_EQ(agent->settings->getDWORD(SECTION_STATE, KEY_DEBUG_LOG_DURATION), 10u);

  // One second off ten minutes leaves 599 seconds, shown as 9 minutes and 59 seconds.
  now += std::chrono::seconds(1);
  std::string page = get("/velunlog").content;
  EXPECT_NE(page.find("Debug log is running and will finish in 9 minutes and 59 seconds"), std::string::npos);
  EXPECT_NE(page.find("value=\"Stop Debug Log\""), std::string::npos);
  EXPECT_NE(page.find("value=\"C:\\Logs\" maxlength=\"1023\" disabled"), std::string::npos) << page;
  EXPECT_NE(page.find("<option value=\"10\" selected>10 minutes</option>"), std::string::npos);

  // The browser posts no disabled control: the shown values stand and the post stops the log.
  answer = get("/velunlog", request::POST,
               {{"ui_start_log", "Stop Debug Log"}, {"nonce", test::AgentSiteTest::formNonce(page)}});
  EXPECT_EQ(location(answer), "/velunlog");
  EXPECT_FALSE(running());
  page = get("/velunlog").content;
  EXPECT_NE(page.find("value=\"Start Debug Log\""), std::string::npos);
  EXPECT_EQ(page.find("Debug log is running"), std::string::npos);
}

TEST_F(DebugLogPageTest, RefusedPostsStartNothing) {
  const std::string missing = "C:\\Logs\\missing";
  // Each row has one bad value. 20 is a number but not an allowed duration, while ten fails as no
  // number at all; the missing directory lies below one that exists.
  const std::pair<Body, const char*> cases[] = {
      {{{"debug_output_path", ""}, {"debug_output_duration", "5"}}, "No path is specified"},
      {{{"debug_output_path", "Logs"}, {"debug_output_duration", "5"}}, "only absolute paths are supported"},
      {{{"debug_output_path", missing}, {"debug_output_duration", "5"}}, "Directory path does not exist"},
      {{{"debug_output_path", "C:\\Logs"}, {"debug_output_duration", "20"}}, "Number not in bounds"},
      {{{"debug_output_path", "C:\\Logs"}, {"debug_output_duration", "ten"}}, "Value is not a number"},
  };
  build(false);
  const std::string initial = agent->settings->getString(SECTION_STATE, KEY_DEBUG_LOG_PATH);
  for (const auto& [body, message] : cases) {
    // A new build for each case keeps the session and notices of one refusal out of the next.
    build(false);
    const reply answer = postForm("/velunlog", body);
    EXPECT_EQ(answer.status, 200) << message;
    EXPECT_NE(answer.content.find(message), std::string::npos) << message;
    EXPECT_FALSE(running()) << message;
    EXPECT_EQ(agent->settings->getString(SECTION_STATE, KEY_DEBUG_LOG_PATH), initial) << message;
  }
  build(false);
  // Without the page's nonce, or without a form shown in this session.
  reply answer = get("/velunlog", request::POST, {{"debug_output_path", "C:\\Logs"}, {"debug_output_duration", "5"}});
  EXPECT_NE(answer.content.find("Your session has become invalid, please try again"), std::string::npos);
  // The same post gets another answer the second time. The first came straight after a build,
  // before any form was shown; its reply then showed the page, so now it is the nonce that is
  // missing.
  answer = get("/velunlog", request::POST, {{"debug_output_path", "C:\\Logs"}, {"debug_output_duration", "5"}});
  EXPECT_NE(answer.content.find(Form::NONCE_MISMATCH), std::string::npos);
  EXPECT_FALSE(running());

  // A file that cannot be opened (a directory stands at its name): the start fails and the
  // page says why.
  std::filesystem::create_directories(logs / "VelunDebug_11-12-2026_17_51_39.log");
  // Path and duration are valid, so this post redirects just as a successful start does. The
  // failure to open the file shows only on the next page and in running().
  answer = postForm("/velunlog", {{"debug_output_path", "C:\\Logs"}, {"debug_output_duration", "5"}});
  EXPECT_EQ(location(answer), "/velunlog");
  EXPECT_NE(get("/velunlog").content.find("Cannot enable the debug log : C:\\Logs/VelunDebug_11-12-2026_17_51_39.log"),
            std::string::npos);
  EXPECT_FALSE(running());
}

}  // namespace
}  // namespace Velun
