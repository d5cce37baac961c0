// The log watch pages of the Windows site: the list of directives with their sources, files and
// errors, the list's buttons, and the edit form's round trip and refusals.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/log_test_files.h"
#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "log_pages_fixture.h"
#include "platform/common/html.h"
#include "win/registry.h"
#include "win/sim/host/host_control.h"

namespace Velun::test {
namespace {

using Body = std::vector<std::pair<std::string, std::string>>;

// The full row is spelled out, so a test can also use it to show that a list with directives lacks
// it.
constexpr const char* NO_LOG_MONITORS = "<tr><td colspan='8'>There are no current log monitors active.</td></tr>";

// A directory path of exactly that length under the directory, in short components whose
// parents exist (the path check wants the parent of a missing directory).
std::string longLogPath(const LogDirectory& dir, std::size_t length) {
  // Each component adds ten characters, and the loop stops while there is still room for a last
  // one. With a base of 50 characters and a length of 600, it adds 54 components to reach 590. The
  // length must be larger than the directory's own path, or the subtraction in the return would
  // wrap around.
  std::string relative;
  while (dir.windowsPath().size() + relative.size() + 20 <= length) relative += "abcdefghi/";
  // Only the parents are created. The final component of z characters does not exist on disk.
  std::filesystem::create_directories(dir.native(relative));
  std::string path = dir.windowsPath(relative);
  // The joined path is measured again, so the filler makes up the exact length however the parts
  // were joined.
  return path + std::string(length - path.size(), 'z');
}

using LogWatchPagesTest = LogPagesTest;

// Each case starts with a reset host, a new configuration and a new site, then requests /log once
// and checks both what must and what must not be on the page.
TEST_F(LogWatchPagesTest, ListShowsEachDirectiveWithItsSource) {
  // The absent texts matter as much as the shown ones: they prove that a note was replaced or that
  // a value does not also appear unescaped.
  struct Case {
    const char* name;
    Rows local;
    Rows policy;
    bool lumbra;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  // The sentence goes through htmlEscape because the page escapes its notes; comparing the raw
  // text would tie the test to the characters it happens to contain.
  const std::string lumbraWarning = htmlEscape(
      "An Lumbra installation currently exists. As a result, there may be a duplication of log events. You will need "
      "to uninstall Lumbra to remove this warning.");
  // In the mixed case two local rows and one policy row make a log_count of 3, and only the policy
  // row has disabled buttons. The directory R&D's logs must appear escaped, with the raw R&D's
  // absent, and the percent sign of app_%.log becomes &#37;.
  const Case cases[] = {
      {"empty", {}, {}, false,
       {NO_LOG_MONITORS, "name=\"log_count\"  id=\"log_count\"  value=\"0\"", "Log Configuration", "ui_add"},
       {"Displaying both local registry"}},
      {"local, new and policy",
       {{"Log", "Log1", logPageDirective("d1", R"(C:\R&D's logs)", "app_%.log")},
        {"Log", "Log2", logPageDirective("d2", R"(C:\new)", "*.log", 2)}},
       {{"Log", "Log3", logPageDirective("p1", R"(C:\policy)")}},
       false,
       {"C:\\R&amp;D&#39;s logs", "app_&#37;.log", "<span class='success'>LR</span>",
        "<i class='fa fa-exclamation-triangle'></i>AGP</span>", logPageButtonHtml("delete-p1", "Delete", true),
        logPageButtonHtml("modify-p1", "Modify", true), logPageButtonHtml("delete-d1", "Delete", false),
        "name=\"log_count\"  id=\"log_count\"  value=\"3\"", "Single Line", "GenericLog", "Displaying both local registry and GPO log configurations"},
       {"R&D's", NO_LOG_MONITORS}},
      // The older agent's warning replaces the policy note: only the last note of the page stays.
      {"older agent installed", {{"Config", KEY_LUMBRA_IMPORT_COMPLETE, "1"}},
       {{"Log", "Log1", logPageDirective("p1", R"(C:\policy)")}}, true, {lumbraWarning},
       {"Displaying both local registry"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This clears what an earlier case left on the simulated host, so that an installation key
    // exists only in the case that creates it.
    resetSimHost();
    if (c.lumbra) {
      // Host control is switched on just for creating the registry key and off again before the
      // site is built. The key has to be there by the time the page is requested, since its
      // presence brings up the warning.
      win::sim::setHostControl(true);
      win::UniqueHkey key;
      ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, ("SOFTWARE\\" + TEXT_MAKER_NAME + "\\Lumbra").c_str(), 0,
                                     nullptr, 0, win::KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
                0);
      win::sim::setHostControl(false);
    }
    // Directives are loaded into this object, so a shared one would carry rows over and upset the
    // counts.
    configuration = std::make_shared<LogAudit::Configuration>(1);
    buildLog(c.local, c.policy);
    const reply page = get("/log");
    ASSERT_EQ(page.status, 200);
    for (const auto& text : c.shown) EXPECT_NE(page.content.find(text), std::string::npos) << text;
    for (const auto& text : c.absent) EXPECT_EQ(page.content.find(text), std::string::npos) << text;
    // The site goes first, as it was built on raw pointers to the service and settings that the
    // next buildLog prepares anew.
    windows.reset();
    module.reset();
  }
}

TEST_F(LogWatchPagesTest, TheModuleBringsItsRoutesAndMenuEntries) {
  buildLog();
  // The links are looked for on /status, a page that is not one of the log pages, to show that the
  // entries are in the site's common menu.
  const std::string status = get("/status").content;
  EXPECT_NE(status.find("href=\"/log\""), std::string::npos);
  EXPECT_NE(status.find("href=\"/filter\""), std::string::npos);
  for (const char* path : {"/log", "/filter"}) {
    const reply page = get(path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_NE(page.content.find("Log"), std::string::npos) << path;
  }
  // The edit pages without a list page before them send the browser back to the list.
  EXPECT_EQ(location(get("/setlog")), "/log");
  // No Add or Modify was posted in this session, so there is nothing to edit and the form is not
  // shown.
  EXPECT_EQ(location(get("/setfilter")), "/filter");
}

TEST_F(LogWatchPagesTest, ListShowsTheFilesAndErrorsOfTheRunningDriver) {
  LogDirectory dir;
  // Two matching files are needed to see the separator, and the ampersand in the second shows that
  // each name is escaped.
  dir.write("a.log", "");
  dir.write("b&c.log", "");
  buildLog({{"Log", "Log1", logPageDirective("d1", dir.windowsPath(), "*.log")}});
  // Not loaded: the driver is not asked.
  EXPECT_EQ(get("/log").content.find("a.log"), std::string::npos);
  startModule();
  const std::string page = get("/log").content;
  // Every name is followed by a comma, the last one too, and a.log comes before b&c.log.
  EXPECT_NE(page.find("<span class=\"matching-files\">" + htmlEscape(dir.windowsPath("a.log")) + "," +
                      htmlEscape(dir.windowsPath("b&c.log")) + ",</span>"),
            std::string::npos)
      << page;
  // With a readable directory the error span is still written, but empty.
  EXPECT_NE(page.find("<span class=\"log-errors\"></span>"), std::string::npos);
  EXPECT_NE(page.find("view-files"), std::string::npos) << "the file-list script is on the page";
}

TEST_F(LogWatchPagesTest, DeleteModifyAndAddButtons) {
  buildLog({{"Log", "Log1", logPageDirective("d1", R"(C:\one)")},
            {"Log", "Log2", logPageDirective("d2", R"(C:\two)")},
            {"Log", "Log3", logPageDirective("d3", R"(C:\three)")}});
  const std::string shown = get("/log").content;
  // The nonce is taken from the page by hand instead of using postForm, so that the very same one
  // can be sent a second time below.
  const std::string nonce = formNonce(shown);
  reply rep = get("/log", request::POST, {{"delete-d2", "Delete"}, {"nonce", nonce}});
  EXPECT_EQ(location(rep), "/log");
  // The middle directive is removed and its neighbours keep their order.
  EXPECT_EQ(directiveUuids(), (std::vector<std::string>{"d1", "d3"}));
  const std::string after = follow(rep);
  EXPECT_NE(after.find("The log monitor has been removed"), std::string::npos);
  EXPECT_NE(after.find(AgentWebSite::PENDING_NOTICE), std::string::npos);

  // The same post again carries a spent nonce: refused, nothing changes.
  rep = get("/log", request::POST, {{"delete-d1", "Delete"}, {"nonce", nonce}});
  EXPECT_EQ(location(rep), "/log");
  EXPECT_NE(follow(rep).find(Form::NONCE_MISMATCH), std::string::npos);
  // The repeated post named d1, which is still listed, so its survival shows that the refusal came
  // before any change.
  EXPECT_EQ(directiveUuids(), (std::vector<std::string>{"d1", "d3"}));

  EXPECT_EQ(location(postForm("/log", {{"modify-d3", "Modify"}})), "/setlog");
  const std::string form = get("/setlog").content;
  EXPECT_NE(form.find("value=\"C:\\three\""), std::string::npos) << "the form holds the directive's values";
  // An edit of d3 is already under way here. Add has to replace it, otherwise the form would still
  // hold C:\three.
  EXPECT_EQ(location(postForm("/log", {{"ui_add", "Add"}})), "/setlog");
  EXPECT_NE(get("/setlog").content.find("name=\"str_log_name\"  id=\"str_log_name\"  value=\"\""), std::string::npos)
      << "a new directive's form is empty";

  // A hand-made post for a policy directive's (disabled) buttons changes nothing.
  windows.reset();
  // The site and configuration are replaced because the last check needs a session without an
  // edit, and an Add was begun above.
  configuration = std::make_shared<LogAudit::Configuration>(1);
  buildLog({{"Log", "Log1", logPageDirective("d1", R"(C:\one)")}}, {{"Log", "Log2", logPageDirective("p1", R"(C:\policy)")}});
  for (const char* button : {"delete-p1", "modify-p1"}) {
    // The button's first letter picks the value a browser would send with it: Delete for
    // delete-p1, Modify for modify-p1.
    rep = postForm("/log", {{button, button[0] == 'd' ? "Delete" : "Modify"}});
    EXPECT_EQ(location(rep), "/log");
    EXPECT_EQ(directiveUuids(), (std::vector<std::string>{"d1", "p1"}));
  }
  EXPECT_EQ(location(get("/setlog")), "/log") << "no edit of the policy directive began";
}

// The edit form of a new directive, posted with these values over the defaults.
class SetLogPageTest : public LogPagesTest {
 protected:
  // Add is posted first, because /setlog only shows a form for an edit begun from the list. Here a
  // given value replaces the default of the same name, so that each field is sent once.
  reply addDirective(const Body& values) {
    EXPECT_EQ(location(postForm("/log", {{"ui_add", "Add"}})), "/setlog");
    Body body = {{"str_log_type", "0"}, {"custom_log_type", ""}, {"multiline", "0"}, {"str_log_name", R"(C:\logs)"},
                 {"str_log_format", "*.log"}, {"directory_files_options", "0"}, {"ui_ChangeConfiguration", "Change"}};
    // For example, str_log_type 12 overwrites the default 0 in place, while multiline_input has no
    // default and is appended.
    for (const auto& [name, value] : values) {
      bool replaced = false;
      for (auto& entry : body) {
        if (entry.first == name) {
          entry.second = value;
          replaced = true;
        }
      }
      if (!replaced) body.emplace_back(name, value);
    }
    return postForm("/setlog", body);
  }
  // A new directive is stored at the end of the list. The lock is held for the lookup only, and an
  // empty list gives null.
  std::shared_ptr<LogAudit::WatchDirective> lastDirective() {
    Configuration::Lock lock(*configuration);
    return configuration->getDirectives().empty() ? nullptr : configuration->getDirectives().back();
  }
};

TEST_F(SetLogPageTest, SavedValuesReachTheConfigurationAndTheDriver) {
  LogDirectory dir;
  dir.write("first.log", "");
  // This file is outside the reach of the loaded *.log directive. If it is listed at the end, the
  // directive saved by the first case must have put it there.
  dir.write("sub/app.txt", "");
  buildLog({{"Log", "Log1", logPageDirective("d1", dir.windowsPath(), "*.log")}});
  startModule();
  // Only the beginning of the stored text is given, up to the fields the case is about.
  struct Case {
    Body values;
    std::string stored;  // the start of the stored text
  };
  // Line count 12abc is stored as 12, its leading digits. The quote in --"end is doubled inside
  // the stored value. Options left at 0 store the value 1 for both the line and the watch part,
  // whereas option 4 with three files gives watchtype=4 and watchval="3". The last case also shows
  // that a path of 600 characters is accepted.
  const Case cases[] = {
      {{{"str_log_name", dir.windowsPath("sub")}, {"str_log_format", "*.txt"}, {"send_comments", "1"}},
       "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + dir.windowsPath("sub") +
           "\"filefilter=\"*.txt\"features=1"},
      {{{"str_log_type", "12"}, {"custom_log_type", "MyApp"}, {"multiline", "1"}, {"multiline_input", "12abc"},
        {"directory_files_options", "4"}, {"number_of_files", "3"}},
       "logtype=12logval=\"MyApp\"linetype=1lineval=\"12\"watchtype=4watchval=\"3\""},
      {{{"multiline", "2"}, {"multiline_input", "--\"end"}, {"str_log_name", longLogPath(dir, 600)}},
       "logtype=0logval=\"\"linetype=2lineval=\"--\"\"end\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const reply rep = addDirective(c.values);
    ASSERT_EQ(location(rep), "/log") << follow(rep);
    const auto directive = lastDirective();
    ASSERT_NE(directive, nullptr);
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(directive->toString().rfind(c.stored, 0), 0u) << directive->toString();
    EXPECT_EQ(directive->state, AgentEntity::STATE_NEW);
    EXPECT_NE(follow(rep).find("Log configuration updated successfully"), std::string::npos);
  }
  // One directive was loaded and three were saved.
  EXPECT_EQ(directiveUuids().size(), 4u);
  // The driver follows the first new directive at once: its file is on the list.
  EXPECT_NE(get("/log").content.find(htmlEscape(dir.windowsPath("sub\\app.txt")) + ","), std::string::npos);
}

TEST_F(SetLogPageTest, ModifyKeepsThePlaceInTheList) {
  Rows rows;
  // The rows become d1 to d5 with the directories C:\dir1 to C:\dir5. Editing the middle one would
  // reveal a save that moves the directive to either end.
  for (int i = 1; i <= 5; ++i) {
    rows.emplace_back("Log", "Log" + std::to_string(i), logPageDirective("d" + std::to_string(i), "C:\\dir" + std::to_string(i)));
  }
  buildLog(rows);
  ASSERT_EQ(location(postForm("/log", {{"modify-d3", "Modify"}})), "/setlog");
  const reply rep = postForm("/setlog", {{"str_log_type", "0"}, {"multiline", "0"}, {"str_log_name", R"(C:\changed)"},
                                         {"str_log_format", "*.log"}, {"directory_files_options", "0"}});
  ASSERT_EQ(location(rep), "/log") << follow(rep);
  EXPECT_EQ(directiveUuids(), (std::vector<std::string>{"d1", "d2", "d3", "d4", "d5"}));
  Configuration::Lock lock(*configuration);
  // Index 2 is the third place, where d3 was before the edit.
  EXPECT_EQ(configuration->getDirectives()[2]->getDirFilter(), R"(C:\changed)");
}

// All cases share one site and begin with an empty list, so each one must leave it empty for the
// next.
TEST_F(SetLogPageTest, RefusedValuesComeBackOnTheForm) {
  LogDirectory dir;
  buildLog();
  struct Case {
    Body values;
    std::string note;
  };
  // The offending field has to be the last value of its case, because the check below expects that
  // value back on the form. The line count fails at 0, at abc and at 70000, which is above 65535;
  // the number of files fails at 0 and at 65536. Notes ending in a colon and a space name only the
  // field, and the rest of the message is not compared.
  const Case cases[] = {
      {{{"str_log_type", "12"}, {"custom_log_type", ""}}, "Custom event name cannot be empty"},
      {{{"multiline", "1"}, {"multiline_input", "0"}},
       "Give valid numeric value between (1-65535) for 'Fixed number of lines': multiline_input"},
      {{{"multiline", "1"}, {"multiline_input", "abc"}},
       "Give valid numeric value between (1-65535) for 'Fixed number of lines': multiline_input"},
      {{{"multiline", "1"}, {"multiline_input", "70000"}},
       "Give valid numeric value between (1-65535) for 'Fixed number of lines': multiline_input"},
      {{{"multiline", "2"}, {"multiline_input", ""}},
       "No or invalid input given for 'Line separating events': multiline_input"},
      {{{"str_log_name", ""}}, "'Log File or Directory' must contain 1-512 characters"},
      {{{"str_log_name", longLogPath(dir, 1024)}}, "str_log_name: "},
      {{{"str_log_name", R"(C:\a|b)"}}, "str_log_name: "},
      {{{"str_log_type", "12"}, {"custom_log_type", "bad name!"}}, "custom_log_type: "},
      {{{"directory_files_options", "3"}, {"number_of_files", "0"}}, "number_of_files: "},
      {{{"directory_files_options", "4"}, {"number_of_files", "65536"}}, "number_of_files: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const reply rep = addDirective(c.values);
    ASSERT_EQ(location(rep), "/setlog");
    // The form is requested anew after the redirect, so both the note and the values must have
    // been kept in the session.
    const std::string page = get("/setlog").content;
    EXPECT_NE(page.find(htmlEscape(c.note)), std::string::npos) << page;
    // The stored form with the posted values, not a fresh one.
    const std::string posted = c.values.back().second;
    // For an empty posted value this looks for value="" on the page.
    EXPECT_NE(page.find("value=\"" + htmlEscapeText(posted, false) + "\""), std::string::npos) << posted;
    EXPECT_TRUE(directiveUuids().empty());
  }
}

TEST_F(SetLogPageTest, ARefusedSaveKeepsEarlierChangesPending) {
  buildLog();
  // The first save succeeds and leaves a change that is still to be applied, which the refused
  // second save must not hide.
  ASSERT_EQ(location(addDirective({{"str_log_name", R"(C:\first)"}})), "/log");
  const reply rep = addDirective({{"str_log_name", ""}});
  ASSERT_EQ(location(rep), "/setlog");
  // The first directive still waits to be applied: the page keeps saying so.
  EXPECT_NE(follow(rep).find(AgentWebSite::PENDING_NOTICE), std::string::npos);
  // The first directive is still stored and the refused one was not added.
  EXPECT_EQ(directiveUuids().size(), 1u);
}

TEST_F(SetLogPageTest, SessionWithoutAnActionOrAFreshNonce) {
  buildLog({{"Log", "Log1", logPageDirective("d1", R"(C:\one)")}});
  // Without an edit in the session the form cannot be filled, so the browser is sent to the list,
  // which explains why.
  reply rep = get("/setlog");
  EXPECT_EQ(location(rep), "/log");
  EXPECT_NE(follow(rep).find("Your session has become invalid, please try again"), std::string::npos);

  ASSERT_EQ(location(postForm("/log", {{"modify-d1", "Modify"}})), "/setlog");
  get("/setlog");
  // This time an edit of d1 is open and its form was shown, so only the nonce is wrong. The
  // browser returns to the form, not to the list.
  rep = get("/setlog", request::POST, {{"str_log_name", R"(C:\forged)"}, {"nonce", "not the one shown"}});
  EXPECT_EQ(location(rep), "/setlog");
  EXPECT_NE(follow(rep).find(Form::NONCE_MISMATCH), std::string::npos);
  Configuration::Lock lock(*configuration);
  EXPECT_EQ(configuration->getDirectives()[0]->getDirFilter(), R"(C:\one)");
}

TEST_F(SetLogPageTest, AStoredDirectiveIsNotChangedByALaterPost) {
  buildLog();
  ASSERT_EQ(location(addDirective({{"str_log_name", R"(C:\saved)"}})), "/log");
  // This is the stored object itself, so a later post writing into it would be visible here.
  const auto saved = lastDirective();
  // The browser goes back and posts the same form again with a fresh nonce (the stored form is
  // shown again after the stale post): the stored directive keeps its values.
  reply rep = get("/setlog", request::POST, {{"str_log_name", R"(C:\again)"}, {"nonce", "spent"}});
  // The stale post is refused but brings the stored form up again, and that gives the next post a
  // nonce that will be accepted.
  EXPECT_EQ(location(rep), "/setlog");
  rep = postForm("/setlog", {{"str_log_type", "0"}, {"multiline", "0"}, {"str_log_name", R"(C:\again)"},
                             {"str_log_format", "*.log"}, {"directory_files_options", "0"}});
  // The nonce is valid now, yet the edit was completed by the first save, so the post leads to the
  // start page instead of the list.
  EXPECT_EQ(location(rep), "/");
  EXPECT_EQ(saved->getDirFilter(), R"(C:\saved)");
  // No second directive was made from the repeated values either.
  EXPECT_EQ(directiveUuids().size(), 1u);
}

}  // namespace
}  // namespace Velun::test
