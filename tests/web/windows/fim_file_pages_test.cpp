// The file integrity pages on the Windows site: the monitor list for a table of stored states,
// the Add, Modify and Delete round trips into the module configuration, the refusals, the scan
// status of a running module, and the module's part of the latest-events page.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/log_capture.h"
#include "fim/file_event.h"
#include "fim_page_site.h"
#include "platform/common/html.h"
#include "service/event_buffer.h"
#include "web/fim/file_web_handlers.h"
#include "web/server/field.h"
#include "web/server/notification_area.h"

namespace Velun::test {
namespace {

using FIM::test::fileDirective;
using FIM::test::guid;

// Fixture for the tests of /fim and /setfim. Saving a monitor takes two requests: a button press
// on the list page decides whether the form adds or modifies, and the post of the form then stores
// the values. The base class builds the site and reads the stored directives back as settings
// texts, which is how most checks here see the effect of a post.
class FimFilePagesTest : public FimPageTest {
 protected:
  // Gives the path as the form and the settings text carry it: the Windows path of a directory in
  // the test tree, ending in "\*". Such a filter also covers subdirectories: the scan test below
  // counts a file in d1 and one in d1\sub.
  std::string dir(const std::string& name) const { return tree.windowsPath(name) + "\\*"; }
  // A complete post of the monitor form; the caller overrides single values.
  FimBody monitorPost(const std::string& fileName, const std::string& inclusion = "*.exe") const {
    // The four alert levels differ from each other, so a mix-up would show in the stored
    // criticality, except that Syslog's 2 is stored three times: 3, 2, 7 and 9 become
    // "3,2,2,2,7,9". The algorithm is posted as 0 on purpose, since the Add test expects alg=1 in
    // spite of it.
    return {{"VelunAlertLevel", "3"},   {"SyslogAlertLevel", "2"},   {"CefAlertLevel", "7"},
            {"LeefAlertLevel", "9"},    {"schedule", "@hourly"},     {"custom_schedule", ""},
            {"algorithm", "0"},         {"str_file_name", fileName}, {"str_inc_format", inclusion},
            {"str_exc_format", "*.log"}, {"fim_count", "0"},         {"ui_ChangeConfiguration", "Change Configuration"}};
  }
  // Works on its own copy of the body, so calls can be nested and the caller's post stays as it
  // was. A name that is not in the body changes nothing and reports nothing, so a misspelled name
  // would quietly post the default value.
  static FimBody with(FimBody body, const std::string& name, const std::string& value) {
    for (auto& [key, text] : body) {
      if (key == name) text = value;
    }
    return body;
  }
  // Presses Add (or Modify of the uuid) on the list, then posts the monitor form.
  reply saveMonitor(const FimBody& body, const std::string& uuid = "") {
    // The press has to come first: without it /setfim leads back to the list with the
    // invalid-session message. The check is an EXPECT because an ASSERT cannot be used in a
    // function that returns a value.
    const reply pressed = uuid.empty() ? pressButton("/fim", "ui_add", "Add") : pressButton("/fim", "modify-" + uuid, "Modify");
    EXPECT_EQ("/setfim", location(pressed));
    return postForm("/setfim", body);
  }

  // Holds the files to be monitored, apart from the base class's "stores" directory, where the
  // modules keep their own data.
  FIM::test::TreeDir tree;
};

// Builds one list with a plain monitor, one with a missing root and unusual text, and one turned
// into a policy's monitor, then looks for pieces of the rendered rows.
TEST_F(FimFilePagesTest, TheListShowsEachStoredState) {
  tree.write("d1/a.txt", "a");
  buildSite({fileDirective(dir("d1"), "*.txt", guid(1)),
             fileDirective(dir("gone"), "*", guid(2), "CRON(15 10 * * *)", 16, "Tom's & Jerry*", 2),
             fileDirective(dir("d1"), "*", guid(3), "@midnight")});
  // Makes sure that all three texts were taken in before index 2 is used below.
  ASSERT_EQ(3u, listed(fileConfiguration()).size());
  {
    // The directive is shared with the module's configuration, so it is changed under the
    // configuration's lock. The block ends before the page is requested, so the lock is no longer
    // held while the request is handled.
    Configuration::Lock lock(fileConfiguration());
    auto& policy = *fileConfiguration().getDirectives()[2];
    // buildSite gives its directives the source "LR", so the policy's source and the read-only
    // flag are set by hand. The test with policyFileText further down gets the same row through a
    // real settings load.
    policy.source = "AGP";
    policy.readOnly = true;
  }
  const std::string page = get("/fim").content;
  const std::string rows[] = {
      // Loaded from the local registry, the module not running: no scan status.
      "<tr><td><input type=\"SUBMIT\" name=\"delete-" + guid(1) + "\" id=\"delete-" + guid(1) +
          "\" value=\"Delete\" /> <input type=\"SUBMIT\" name=\"modify-" + guid(1) + "\" id=\"modify-" + guid(1) +
          "\" value=\"Modify\" /></td><td><span class='success'>LR</span></td><td>@hourly</td><!-- <td>SHA512</td> "
          "--><td>INFO</td><td>" + htmlEscape(dir("d1")) + "</td><td>*.txt</td><td>-</td><td>-</td><td>Disabled</td>"
          "<td><span class='success'>OK</span></td><!-- <td>Not Yet</td> --></tr>",
      // New and not saved yet; a custom schedule; a missing root; foreign text escaped.
      "<td><span class='success'>LR</span></td><td>CRON(15 10 * * *)</td>",
      "<td>Tom&#39;s &amp; Jerry*</td><td>-</td><td>Restart to Activate</td><td><span class='warning'>Path does not exist</span></td>",
      // A policy's monitor: its source in an error span, its buttons disabled.
      "value=\"Delete\" disabled /> <input type=\"SUBMIT\" name=\"modify-" + guid(3) + "\" id=\"modify-" + guid(3) +
          "\" value=\"Modify\" disabled /></td><td><span class='error'><i class='fa fa-exclamation-triangle'></i>AGP</span>",
      "name=\"fim_count\"  id=\"fim_count\"  value=\"3\"",
      "The following files are being monitored by Velun:",
      "<th>File or Directory</th>",
  };
  // Searches for fragments rather than comparing the whole page, so other markup may change
  // freely. A failure prints the fragment and the page.
  for (const std::string& row : rows) EXPECT_TRUE(has(page, row)) << row << "\n" << page;
  
  // The escaped form found above does not rule out a second, raw copy somewhere else on the page,
  // so its absence is checked separately.
  EXPECT_FALSE(has(page, "Tom's & Jerry")) << "stored text is escaped";
  EXPECT_TRUE(has(page, "<a href=\"/fim\">File Integrity Monitoring</a>")) << "the module's menu entry is on";

  // No monitor at all.
  buildSite();
  // With no directives the page shows a message in place of the rows, but the hidden count is
  // still written, with the value 0.
  const std::string empty = get("/fim").content;
  EXPECT_TRUE(has(empty, FIM::IntegrityWebHandlers::NO_MONITORS)) << empty;
  EXPECT_TRUE(has(empty, "name=\"fim_count\"  id=\"fim_count\"  value=\"0\""));
}

// Runs add, modify, custom-schedule display and delete against one site, so each step builds on
// the list the step before left behind. The checks read the configuration in memory.
TEST_F(FimFilePagesTest, AddModifyAndDeleteChangeTheListInMemory) {
  tree.write("d1/a.txt", "a");
  tree.write("d2/b.exe", "b");
  buildSite({fileDirective(dir("d1"), "*.txt", guid(1)), fileDirective(dir("d1"), "*", guid(2))});

  // Add: a new monitor at the end of the list, hashed with SHA-512 whatever the form said.
  EXPECT_EQ("/fim", location(saveMonitor(with(with(monitorPost(dir("d2")), "schedule", "@custom"), "custom_schedule",
                                               "15 10 * * *"))));
  // The list is read again after each change, because listed returns a copy of the texts and an
  // earlier copy would not show the change.
  auto texts = listed(fileConfiguration());
  ASSERT_EQ(3u, texts.size());
  // Traces the post into the settings text: "@custom" with "15 10 * * *" is joined to CRON(15 10 *
  // * *), and state=2 marks a monitor that is not active yet, which the list shows as "Restart to
  // Activate".
  for (const std::string& part : {std::string("type=0,alg=1,criticality=3,2,2,2,7,9,"), std::string("schedule=CRON(15 10 * * *)"),
                                 "dirfilter=\"" + dir("d2") + "\"", std::string("filefilter=\"*.exe\""),
                                 std::string("exclusions=\"*.log\""), std::string("state=2")}) {
    EXPECT_TRUE(has(texts[2], part)) << part << " in " << texts[2];
  }
  std::string page = get("/fim").content;
  EXPECT_TRUE(has(page, "FIM directive updated successfully"));
  EXPECT_TRUE(has(page, AgentWebSite::PENDING_NOTICE));
  EXPECT_TRUE(has(page, "<td>Restart to Activate</td>"));

  // Modify: the form shows the stored values; the save replaces the monitor in its place.
  pressButton("/fim", "modify-" + guid(1), "Modify");
  // The press itself only redirects. The form with the stored values appears on this following
  // request, which relies on the session remembering the chosen monitor.
  page = get("/setfim").content;
  for (const std::string& shown : {std::string("<option value=\"@hourly\" selected>Hourly</option>"),
                                   "id=\"str_file_name\"  value=\"" + htmlEscapeText(dir("d1"), false) + "\"",
                                   std::string("FIM Schedule Selector"), std::string("File Integrity Monitor Configuration")}) {
    EXPECT_TRUE(has(page, shown)) << shown;
  }
  EXPECT_EQ("/fim", location(saveMonitor(with(monitorPost(dir("d1"), "*.log"), "schedule", "@midnight"), guid(1))));
  // Still three entries, with the uuid of the first one kept, proves that the save replaced the
  // monitor at its position instead of appending a fourth.
  texts = listed(fileConfiguration());
  ASSERT_EQ(3u, texts.size());
  EXPECT_TRUE(has(texts[0], "schedule=@midnight")) << texts[0];
  // Inclusion and exclusion are both "*.log" here: the first was passed to monitorPost, the second
  // is its fixed value. The two fields are stored independently, even when they are equal.
  EXPECT_TRUE(has(texts[0], "filefilter=\"*.log\",exclusions=\"*.log\""));
  EXPECT_TRUE(has(texts[0], "uuid=" + guid(1)));

  // A custom schedule comes back into the form as "@custom" with its expression.
  const std::string added = texts[2].substr(texts[2].find("uuid=") + 5);
  pressButton("/fim", "modify-" + added, "Modify");
  page = get("/setfim").content;
  EXPECT_TRUE(has(page, "<option value=\"@custom\" selected>Custom</option>"));
  EXPECT_TRUE(has(page, "id=\"custom_schedule\"  value=\"15 10 * * *\""));

  // Delete.
  EXPECT_EQ("/fim", location(pressButton("/fim", "delete-" + guid(2), "Delete")));
  // Only guid(2) is gone: the modified monitor is still first and the added one moved up to second
  // place.
  texts = listed(fileConfiguration());
  ASSERT_EQ(2u, texts.size());
  EXPECT_TRUE(has(texts[0], guid(1)));
  EXPECT_TRUE(has(get("/fim").content, "The monitor has been removed"));
}

// Runs refused or meaningless posts from one table. Each case must lead to the expected page,
// leave the settings texts identical, show its message and raise no pending notice.
TEST_F(FimFilePagesTest, PostsThatCannotBeStoredChangeNothing) {
  tree.write("d1/a.txt", "a");
  struct Case {
    const char* what;
    std::function<reply()> act;
    const char* target;   // where the post leads
    const char* message;  // what the next page shows
  };
  const Case cases[] = {
      {"delete without the nonce",
       [this] {
         get("/fim");
         // Sends the body as it stands, with no nonce in it. The page is requested first, so a
         // form exists and the missing nonce is what the refusal is about.
         return get("/fim", request::POST, {{"delete-" + guid(1), "Delete"}});
       },
       "/fim", Form::NONCE_MISMATCH},
      {"the monitor form before Add or Modify", [this] { return get("/setfim"); }, "/fim",
       FIM::IntegrityWebHandlers::SESSION_INVALID},
      {"an empty file or directory", [this] { return saveMonitor(monitorPost("")); }, "/setfim",
       "&#39;File or Directory&#39; must contain 1-512 characters"},
      {"an empty inclusion format", [this] { return saveMonitor(monitorPost(dir("d1"), "")); },
       "/setfim", "&#39;Inclusion Format&#39; must contain 1-512 characters"},
      {"a custom schedule out of range",
       [this] {
         // The expression has the right number of fields, but a minute of 99 lies outside 0-59, so
         // this reaches the range check and not just the field count.
         return saveMonitor(with(with(monitorPost(dir("d1")), "schedule", "@custom"), "custom_schedule", "99 * * * *"));
       },
       "/setfim", "Custom Schedule - Invalid CRON format"},
      {"an inclusion the filter check refuses",
       [this] { return saveMonitor(monitorPost(dir("d1"), "a<b")); }, "/setfim", "str_inc_format"},
      {"a button value the page does not know",
       [this] { return pressButton("/fim", "delete-" + guid(1), "Remove"); }, "/fim", ""},
      {"the form of another page posted to the monitor form",
       [this] {
         // Add prepares the monitor form, then opening /agentlog puts another form in its place.
         // The post carries that other form's nonce, and the expected answer is the
         // invalid-session message rather than a nonce mismatch: the kind of the kept form is
         // checked as well.
         pressButton("/fim", "ui_add", "Add");
         const std::string nonce = formNonce(get("/agentlog").content);
         FimBody body = monitorPost(dir("d1"));
         body.emplace_back("nonce", nonce);
         return get("/setfim", request::POST, body);
       },
       "/", FIM::IntegrityWebHandlers::SESSION_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts a new session for each case. Otherwise a kept form or a notice from the case before
    // could satisfy or spoil the checks.
    cookie.clear();
    buildSite({fileDirective(dir("d1"), "*.txt", guid(1))});
    // Taken after buildSite and before the action, so it describes exactly the list that the post
    // must leave alone.
    const auto before = listed(fileConfiguration());
    EXPECT_EQ(c.target, location(c.act()));
    EXPECT_EQ(before, listed(fileConfiguration()));
    const std::string page = get(c.target).content;
    // An empty message matches every page, so the case with the unknown button value is judged by
    // its target, the unchanged list and the absent pending notice alone.
    EXPECT_TRUE(has(page, c.message)) << page;
    EXPECT_FALSE(has(page, AgentWebSite::PENDING_NOTICE));
  }
}

// A refused save must lose neither the user's input nor the notice about an earlier change. The
// deletion supplies that earlier change, the empty path supplies the refusal.
TEST_F(FimFilePagesTest, AFailedSaveKeepsThePostedValuesAndThePendingStatus) {
  tree.write("d1/a.txt", "a");
  buildSite({fileDirective(dir("d1"), "*.txt", guid(1)), fileDirective(dir("d1"), "*", guid(2))});
  pressButton("/fim", "delete-" + guid(2), "Delete");
  // The path is empty, which causes the refusal, while "*.kept" is a value found nowhere else, so
  // seeing it on the form proves that it came from this post.
  EXPECT_EQ("/setfim", location(saveMonitor(with(monitorPost(""), "str_inc_format", "*.kept"))));
  const std::string page = get("/setfim").content;
  EXPECT_TRUE(has(page, "id=\"str_inc_format\"  value=\"*.kept\"")) << "the kept form shows what was posted";
  EXPECT_TRUE(has(page, AgentWebSite::PENDING_NOTICE)) << "the removal before is still not applied";
  // The kept form saves once the post is sound.
  EXPECT_EQ("/fim", location(postForm("/setfim", monitorPost(dir("d1"), "*.kept"))));
  // Two monitors at the start, one deleted, one added by the second post: the count is back at 2.
  // The second post needs no new press of Add, because the refused form stayed usable.
  EXPECT_EQ(2u, listed(fileConfiguration()).size());
}

// Checks that the selection lists, and not just the text fields, are filled from the refused post,
// and that the values do not leak into the next new form.
TEST_F(FimFilePagesTest, ARefusedPostComesBackWithTheAlertLevelsItCarried) {
  tree.write("d1/a.txt", "a");
  buildSite();
  // The empty path forces the refusal. Velun's level 2 is not the "Clear" a new form starts with,
  // so its selection can only come from the post.
  FimBody post = with(with(monitorPost(""), "VelunAlertLevel", "2"), "SyslogAlertLevel", "5");
  EXPECT_EQ("/setfim", location(saveMonitor(post)));
  const std::string page = get("/setfim").content;
  EXPECT_TRUE(has(page, "must contain 1-512 characters")) << page;
  // The Velun and Syslog lists show names, so 2 reads as "Warning" and 5 as "Notice", while the
  // CEF and LEEF lists show the number itself.
  EXPECT_EQ(selectedOption(page, "VelunAlertLevel"), "Warning") << page;
  EXPECT_EQ(selectedOption(page, "SyslogAlertLevel"), "Notice");
  EXPECT_EQ(selectedOption(page, "CefAlertLevel"), "7");
  EXPECT_EQ(selectedOption(page, "LeefAlertLevel"), "9");
  // A new form starts from the defaults again.
  EXPECT_EQ("/setfim", location(pressButton("/fim", "ui_add", "Add")));
  // Pressing Add again discards the refused values, so the level returns to "Clear".
  EXPECT_EQ(selectedOption(get("/setfim").content, "VelunAlertLevel"), "Clear");
}

// The list disables the buttons of a policy's monitor, but a request can be sent without them.
// pressButton does just that, so this covers the check made on the server.
TEST_F(FimFilePagesTest, APolicyMonitorCannotBeChangedByAForgedPost) {
  tree.write("d1/a.txt", "a");
  buildSite({fileDirective(dir("d1"), "*.txt", guid(1))});
  {
    Configuration::Lock lock(fileConfiguration());
    // Only the flag is set, and the source stays "LR". The refusal therefore depends on readOnly
    // and not on where the monitor came from.
    fileConfiguration().getDirectives()[0]->readOnly = true;
  }
  const auto before = listed(fileConfiguration());
  for (const char* action : {"Delete", "Modify"}) {
    SCOPED_TRACE(action);
    // The button's name carries the action as a prefix to the uuid, and its value repeats the
    // action; the two have to agree, as the "Remove" case above shows.
    const std::string prefix = std::string(action) == "Delete" ? "delete-" : "modify-";
    EXPECT_EQ("/fim", location(pressButton("/fim", prefix + guid(1), action)));
    EXPECT_TRUE(has(get("/fim").content, "This monitor is set by a policy and cannot be changed"));
  }
  // Compared once after both attempts, so neither Delete nor Modify may have touched the list.
  EXPECT_EQ(before, listed(fileConfiguration()));
}

TEST_F(FimFilePagesTest, APolicyMonitorIsAnnouncedAndShownReadOnly) {
  tree.write("d1/a.txt", "a");
  // Must be set before buildSite, which writes the text to the policy store and loads the settings
  // only if it is not empty.
  policyFileText = fileDirective(dir("d1"), "*", guid(5));
  buildSite();
  const std::string page = get("/fim").content;
  EXPECT_TRUE(has(page, "Displaying both local registry and GPO FIM configurations")) << page;
  // Neither source nor flag is set by the test here, so "AGP" and the disabled button are results
  // of the settings load.
  EXPECT_TRUE(has(page, "value=\"Modify\" disabled /></td><td><span class='error'><i class='fa fa-exclamation-triangle'></i>AGP"));
}

// The session remembers a monitor that another party may remove before the form is opened. The
// form page has to look it up again and go back to the list if it is gone.
TEST_F(FimFilePagesTest, AMonitorRemovedMeanwhileLeadsBackToTheList) {
  tree.write("d1/a.txt", "a");
  buildSite({fileDirective(dir("d1"), "*.txt", guid(1))});
  EXPECT_EQ("/setfim", location(pressButton("/fim", "modify-" + guid(1), "Modify")));
  {
    Configuration::Lock lock(fileConfiguration());
    // Removes the directive directly from the configuration, so the session still refers to it, as
    // it would after a removal from elsewhere.
    fileConfiguration().removeDirective(guid(1));
  }
  EXPECT_EQ("/fim", location(get("/setfim")));
  EXPECT_TRUE(has(get("/fim").content, FIM::IntegrityWebHandlers::SESSION_INVALID));
}

// Calls the handlers directly instead of going through a page, so the outcome of the save, the
// directive and the log line can be checked one by one.
TEST_F(FimFilePagesTest, AnAlertLevelThatIsNoNumberKeepsTheStartValues) {
  tree.write("d1/a.txt", "a");
  buildSite();
  // Has to exist before the save, since the conversion error is logged during it.
  LogCapture log;
  auto& handlers = *windows->getFileWebHandlers();
  auto directive = std::make_shared<FIM::FileScanDirective>();
  const auto form = handlers.buildDirectiveForm(directive);
  for (const auto& [name, value] : with(monitorPost(dir("d1")), "CefAlertLevel", "x1")) {
    // A posted name for which the form has no field is passed over.
    if (const auto field = form->getField(name)) field->setValue(value);
  }
  NotificationArea notices("P", "O");
  {
    // saveDirective is called with the configuration's lock already held by the caller.
    Configuration::Lock lock(fileConfiguration());
    ASSERT_TRUE(handlers.saveDirective(*form, directive, notices));
  }
  // Velun's 3 and Syslog's 2 match the post. The CEF value "x1" makes stoi throw, and CEF and LEEF
  // end as 0 and 1, although a valid 9 was posted for LEEF. The save still succeeds and the
  // monitor is stored.
  EXPECT_EQ((FIM::ScanDirective::Criticality{3, 2, 2, 2, 0, 1}), directive->getCriticality());
  EXPECT_TRUE(log.contains("Criticality conversion error - Invalid Argument: stoi Default criticalities will be used."));
  EXPECT_EQ(1u, listed(fileConfiguration()).size());
}

// Follows one hourly monitor from its first schedule to a finished scan, under a clock that the
// test moves.
TEST_F(FimFilePagesTest, ARunningModuleShowsItsScanStatus) {
  tree.write("d1/a.txt", "a");
  tree.write("d1/sub/b.txt", "b");
  // Set before the module starts, because the driver works out the first scan time from it: at
  // 10:30 an hourly monitor is next due at 11:00.
  FIM::test::TestTime time{FIM::test::utcTime(2024, 6, 1, 10, 30)};
  buildSite({fileDirective(dir("d1"), "*", guid(1), "@hourly")});
  load(*files, true);
  std::string page = get("/fim").content;
  EXPECT_TRUE(has(page, "<td>-</td><td>Scheduled: 2024-Jun-01 11:00:00</td>")) << page;

  // Moves the clock to 11:30, past the due time. The scan does not finish within this call, so the
  // page is polled until a result appears.
  time.advance(std::chrono::hours(1));
  ASSERT_TRUE(FIM::test::eventually([&] { return has(get("/fim").content, " 2 Files, Time: "); }));
  page = get("/fim").content;
  // The scan carries the time it really ran, 11:30, and not the scheduled 11:00. The two files are
  // a.txt and sub\b.txt. The text stops after the seconds, so a fraction behind them does not
  // matter.
  EXPECT_TRUE(has(page, "<td>2024-Jun-01 11:30:00, 2 Files, Time: 00:00:00")) << page;
  // The next run is counted from the full hour again: after 11:30 comes 12:00, not 12:30.
  EXPECT_TRUE(has(page, "<td>Scheduled: 2024-Jun-01 12:00:00</td>"));
}

// A driver that fails to start must not take the pages down: the list names the cause, and the
// latest-events table shows a row of its own for it.
TEST_F(FimFilePagesTest, AModuleWhoseDriverDidNotStartSaysSo) {
  // The store directory cannot be made under a file: the driver's start fails.
  stores.write("blocker", "x");
  // "blocker" is a file, so no directory can be made below it. The name is set before buildSite,
  // which hands it to the configuration.
  fileStore = "blocker\\fim";
  buildSite();
  load(*files, true);
  const std::string page = get("/fim").content;
  EXPECT_TRUE(has(page, "Failed to load FIM Driver"));
  EXPECT_TRUE(has(page, "Failed to create store directory: " + htmlEscape(stores.windowsPath("blocker\\fim")))) << page;
  std::string table;
  FIM::renderFileLatestEvents(*windows->getFileWebHandlers(), table);
  EXPECT_TRUE(has(table, "<td colspan='9'>RIM driver has failed to load</td>"));
}

// Builds one event for the table test. Criticality 3 is listed as PRIORITY, and the host name
// contains angle brackets so that its escaping can be checked too.
std::shared_ptr<FIM::FileEvent> fimPageEvent(const std::string& name, bool sent) {
  FIM::ChangeEntry change;
  change.filename = name;
  change.action = "NEW";
  auto event = std::make_shared<FIM::FileEvent>(change, FIM::ScanDirective::Criticality{3, 4, 4, 4, 0, 1}, "host<1>");
  // The delivered mark decides whether the table lists the event.
  if (sent) event->setSent();
  return event;
}

// Covers the whole path of the table: copying from the buffer, the paused state, filtering and
// order, and the mark for events not listed before.
TEST_F(FimFilePagesTest, TheLatestEventsTableListsDeliveredEventsNewestFirst) {
  buildSite();
  auto buffer = std::make_unique<EventBuffer<FIM::FileEvent>>(20);
  for (const auto& event : {fimPageEvent("C:\\old.txt", true), fimPageEvent("C:\\unsent.txt", false),
                            fimPageEvent("C:\\<new>.txt", true)}) {
    buffer->push(event);
  }
  // The buffer has to be stored under "FIM", the name by which the page looks it up. Ownership
  // passes to the service, so the local pointer is empty afterwards.
  service->getEventBuffers()["FIM"] = std::move(buffer);
  std::vector<std::shared_ptr<FIM::FileEvent>> copied;
  FIM::copyRecentFileEvents(service->getEventBuffers(), copied);
  // The copy contains the undelivered event as well, so leaving it out is the work of the
  // rendering.
  ASSERT_EQ(3u, copied.size());
  EXPECT_EQ("C:\\old.txt", copied[0]->getObjectName()) << "oldest first";

  // A started module is still paused while it has no network destination, so the first rendering
  // gives a notice.
  load(*files, true);
  std::string table;
  FIM::renderFileLatestEvents(*windows->getFileWebHandlers(), table);
  EXPECT_TRUE(has(table, "No events will be generated. Please check network destinations.")) << "paused: no destination";

  files->resume();
  FIM::renderFileLatestEvents(*windows->getFileWebHandlers(), table);
  // The name is searched in its escaped form. Comparing positions in the text shows the order: the
  // event pushed last must come first.
  const auto newer = table.find("C:\\&lt;new&gt;.txt");
  const auto older = table.find("C:\\old.txt");
  ASSERT_NE(std::string::npos, newer) << table;
  ASSERT_NE(std::string::npos, older);
  EXPECT_LT(newer, older);
  EXPECT_FALSE(has(table, "unsent.txt"));
  EXPECT_TRUE(has(table, "<tr class=\"is-new row-PRIORITY\"><td><i class=\"fa fa-bell-o\"></i></td>"
                         "<td>2026-12-11 17:51:39</td><td>host&lt;1&gt;</td><td>PRIORITY</td>"));
  EXPECT_TRUE(has(table, "<h3>File Integrity Monitoring Events</h3>"));
  // Rendering has a side effect: it remembers which events it has listed. The string is reused, so
  // the missing "is-new" also shows that the old content is replaced and not appended to.
  FIM::renderFileLatestEvents(*windows->getFileWebHandlers(), table);
  EXPECT_FALSE(has(table, "is-new")) << "new only the first time it is listed";

  std::string menu;
  FIM::renderFileEventModuleMenu(menu, true);
  EXPECT_EQ("<li title=\"View the latest file integrity events\"><a href=\"?FIM\" class=\"btn selected\">File "
            "Integrity</a></li>\r\n",
            menu);
  // The unselected entry keeps the space after "btn", since only the word "selected" is left out.
  FIM::renderFileEventModuleMenu(menu, false);
  EXPECT_TRUE(has(menu, "class=\"btn \">"));
}

}  // namespace
}  // namespace Velun::test
