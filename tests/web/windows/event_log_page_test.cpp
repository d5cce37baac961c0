// The latest events page of the Windows site: the table of the delivered event-log records (newest
// first, the unsent left out, the new marked once, every text escaped, the XML column as the site
// was built), the module menu and its cookie, and the page's own refresh.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/sim_host.h"
#include "../agent/page_site.h"
#include "windows_site_fixture.h"
#include "eventlog/readers/windows_agent_event.h"
#include "platform/common/html.h"
#include "service/event_buffer.h"
#include "web/windows/windows_velun_agent_web_site.h"

namespace Velun::test {
namespace {

// One record to deliver, with defaults for what a test does not care about. The tests fill it by
// position, as in {2, "Critical", "bob", true, 4}, so the order of the fields must not change.
struct EventLogRecord {
  std::uint32_t id;
  std::string type = "Success Audit";
  std::string user = "alice";
  bool sent = true;
  // Decides the class of the table row: 0 gives row-CLEAR, 3 row-PRIORITY, 4 row-CRITICAL and
  // 0xffffffff row-IGNORED.
  std::uint32_t criticality = 3;
};

// A module the registry holds but that has no pages on this site.
struct EventLogForeignDriver {
  struct Configuration {};
  // The name the page is asked for as "?LogAudit"; the registry knows this driver by it although
  // the type is not the real log module.
  static constexpr const char* MODULE_NAME = "LogAudit";
  explicit EventLogForeignDriver(std::shared_ptr<Configuration>) {}
  void start() {}
  void stop() {}
  void resume() {}
  void pause() {}
};

// Puts records straight into the service's event buffer, so no event log is read. A test calls
// buildEvents first, then deliver, then fetches the page.
class EventLogPageTest : public WindowsPageTest {
 protected:
  void buildEvents(const Rows& rows = {}) {
    // The old site goes first because it was built on raw pointers to the service and settings
    // that build is about to replace.
    windows.reset();
    build(false, rows);
    // An ASSERT that fails inside build only leaves build, so this stops before a half-made
    // service is used.
    ASSERT_FALSE(HasFatalFailure());
    auto buffer = std::make_unique<EventBuffer<WindowsAgentEvent>>(20);
    // Taken before the move below, after which the service owns the buffer and the local pointer
    // is null.
    latest = buffer.get();
    service->getEventBuffers()["EventLog"] = std::move(buffer);
    // Made after the buffer is in place, so the site starts with the "EventLog" buffer already in
    // the service.
    windows = std::make_unique<WindowsVelunAgentWebSite>(service.get(), agent->settings.get());
    served = windows.get();
  }
  void deliver(const EventLogRecord& record) {
    auto event = std::make_shared<WindowsAgentEvent>();
    WindowsAgentEvent::Fields fields;
    fields.dateText = "Fri Dec 11 17:51:39 2026";
    // Gives the counter a value distinct from the event ID: record 25 shows 1025 in one cell and
    // 25 in another.
    fields.velunCounter = 1000 + record.id;
    fields.eventId = record.id;
    fields.eventType = "Logon";
    fields.logName = "Security";
    fields.eventSource = "Microsoft-Windows-Security-Auditing";
    fields.userName = record.user;
    fields.sidType = "User";
    fields.eventLogType = record.type;
    fields.message = "An account was logged on.";
    event->setFields(fields);
    event->setHostname("host-1");
    event->setEventXml("<Event><EventID>" + std::to_string(record.id) + "</EventID></Event>");
    // Of the six values only the first varies between tests, and the row's class follows it.
    event->setCriticalities({record.criticality, 4, 4, 4, 0, 1});
    // Marked before the push, so the buffer never holds a record that still has to become sent.
    if (record.sent) event->setSent();
    latest->push(event);
  }
  // The rows of the table, in page order.
  static std::vector<std::string> rowsOf(const std::string& page) {
    std::vector<std::string> rows;
    // Starting at the table body keeps the heading row out of the result. A page without one makes
    // substr throw, which fails the test.
    const std::string body = page.substr(page.find("<tbody>"));
    for (std::size_t at = body.find("<tr"); at != std::string::npos; at = body.find("<tr", at + 1)) {
      // A row runs from its opening tag up to, not including, the closing one, so checks on a row
      // see its class as well as its cells.
      rows.push_back(body.substr(at, body.find("</tr>", at) - at));
    }
    return rows;
  }

  // Not owned; it points into the service and is good until the next buildEvents.
  EventBuffer<WindowsAgentEvent>* latest = nullptr;
};

TEST_F(EventLogPageTest, NewestSentRecordsFirstEachMarkedNewOnce) {
  buildEvents();
  const std::string empty = get("/eventlog").content;
  EXPECT_NE(std::string::npos, empty.find("<td colspan='9'>No events logs are currently available</td>"));
  EXPECT_EQ(std::string::npos, empty.find("<th>XML</th>"));

  // Of 25 records the buffer keeps the last 20, ids 6 to 25. Leaving out the unsent 24 gives 19
  // rows, with 23 directly after 25 and 6 at the end.
  for (std::uint32_t id = 1; id <= 25; ++id) deliver({id, "Success Audit", "alice", id != 24});
  const reply rep = get("/eventlog");
  EXPECT_EQ("15;url=/eventlogAutoRefresh", rep.refresh);
  const std::vector<std::string> rows = rowsOf(rep.content);
  ASSERT_EQ(19u, rows.size()) << "the buffer's 20 newest, less the one not sent";
  EXPECT_NE(std::string::npos, rows.front().find("<strong>25</strong>"));
  EXPECT_NE(std::string::npos, rows[1].find("<strong>23</strong>"));
  EXPECT_NE(std::string::npos, rows.back().find("<strong>6</strong>"));
  // rfind with position 0 matches only at the start of the row, so this is a prefix check.
  for (const std::string& row : rows) EXPECT_EQ(0u, row.rfind("<tr class=\"is-new row-PRIORITY\">", 0)) << row;
  for (const char* cell : {"<td>Fri, 2026-Dec-11 17:51:39</td>", "<td>host-1</td>", "<td>1025</td>",
                           "<span class=\"supporting\" title=\"Category\">Logon</span>", "<strong>Security</strong>",
                           "title=\"Souce Name\">Microsoft-Windows-Security-Auditing</span>", "<td>User</td>",
                           "<td class=\"cell-CLEAR\">Success Audit</td>", "<td>An account was logged on.</td>"}) {
    EXPECT_NE(std::string::npos, rows.front().find(cell)) << cell;
  }
  EXPECT_NE(std::string::npos, rep.content.find("<li title=\"View the latest event log auditing events\"><a "
                                                "href=\"?EventLog\" class=\"btn selected\">Event Logs</a></li>"));

  // Shown once is no longer new, for every viewer.
  cookie.clear();
  // The cookie is dropped first so that the request comes as a new viewer. The class now starts
  // with the blank that followed "is-new", which shows that the mark is kept with the records and
  // not with the session.
  for (const std::string& row : rowsOf(get("/eventlog").content)) EXPECT_EQ(0u, row.rfind("<tr class=\" row-", 0)) << row;
  // The address the page's refresh header names only redirects back to the page itself.
  EXPECT_EQ("/eventlog", location(get("/eventlogAutoRefresh")));
}

TEST_F(EventLogPageTest, CellClassesCriticalitiesAndEscaping) {
  struct Case {
    EventLogRecord record;
    std::vector<std::string> shown;
  };
  // The cell's class comes from the type text and the row's from the criticality, independently:
  // record 4 has a clear cell in an ignored row. The type is compared in full, so "Warn" and
  // "Warning" get different classes.
  const std::vector<Case> cases = {
      {{1, "Error"}, {"<td class=\"cell-CRITICAL\">Error</td>"}},
      {{2, "Critical", "bob", true, 4}, {"<td class=\"cell-CRITICAL\">Critical</td>", "row-CRITICAL\">"}},
      {{3, "Warn", "bob", true, 0}, {"<td class=\"cell-PRIORITY\">Warn</td>", "row-CLEAR\">"}},
      {{4, "Warning", "bob", true, 0xffffffffu}, {"<td class=\"cell-CLEAR\">Warning</td>", "row-IGNORED\">"}},
      {{5, "Failure Audit", "<b>O'Brien</b>"}, {"<td>" + htmlEscape("<b>O'Brien</b>") + "</td>", "cell-CLEAR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.type);
    // A new buffer for each case leaves a single record on the page, so a match cannot come from
    // an earlier one.
    buildEvents();
    deliver(c.record);
    const std::string page = get("/eventlog").content;
    for (const std::string& text : c.shown) EXPECT_NE(std::string::npos, page.find(text)) << text;
    EXPECT_EQ(std::string::npos, page.find("<b>O'Brien")) << "escaped";
    EXPECT_EQ(std::string::npos, page.find("O'Brien")) << "apostrophes too";
  }
}

TEST_F(EventLogPageTest, XmlColumnAndUtcAsTheSiteWasBuilt) {
  buildEvents({{"Config", "EnableEventXML", "1"}, {"Config", "UseUTC", "1"}});
  deliver({7});
  // Switched off after the site was built, and the column must still appear: the site keeps the
  // value it read when it was made.
  agent->settings->setDWORD("Config", "EnableEventXML", 0);
  const std::string page = get("/eventlog").content;
  EXPECT_NE(std::string::npos, page.find("<th>XML</th></tr>"));
  EXPECT_NE(std::string::npos, page.find("<td>&lt;Event&gt;&lt;EventID&gt;7&lt;/EventID&gt;&lt;/Event&gt;</td></tr>"));
  // UseUTC adds the offset to the text; the clock time stays the same as in the delivered date.
  EXPECT_NE(std::string::npos, page.find("<td>Fri, 2026-Dec-11 17:51:39 UTC+00:00</td>"));
}

TEST_F(EventLogPageTest, ModuleChoiceAndItsCookie) {
  buildEvents();
  // Added after the site was made, so the module has to be found when the request comes in, not
  // from a list taken at construction.
  service->getModules().add<EventLogForeignDriver>(std::make_shared<EventLogForeignDriver::Configuration>());
  deliver({9});
  struct Case {
    const char* target;
    const char* module;
  };
  // A registered module without pages on this site shows the event-log records; an unknown
  // name falls back to them and is not stored.
  for (const Case& c : {Case{"/eventlog?LogAudit", "LogAudit"}, Case{"/eventlog?Nope", "EventLog"},
                        Case{"/eventlog", "EventLog"}}) {
    SCOPED_TRACE(c.target);
    const reply rep = get(c.target);
    // Stays empty when the reply sets no such cookie, which then fails the comparison below for
    // every case.
    std::string stored;
    for (const auto& set : rep.cookies) {
      if (set.name == "Windows_ModuleView") stored = set.value;
    }
    EXPECT_EQ(c.module, stored);
    EXPECT_NE(std::string::npos, rep.content.find("<h3>Audit Events</h3>"));
    EXPECT_NE(std::string::npos, rep.content.find("<strong>9</strong>"));
    // With LogAudit chosen the table falls back to event-log records, but the Event Logs entry is
    // not marked as selected, since the stored choice is still LogAudit.
    const bool eventLog = std::string(c.module) == "EventLog";
    EXPECT_EQ(eventLog, rep.content.find("class=\"btn selected\">Event Logs") != std::string::npos);
  }
}

}  // namespace
}  // namespace Velun::test
