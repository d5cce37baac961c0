// The log module's part of the latest-events page: the menu entry and the table of the log
// events the buffer holds, in each state of the driver.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/log_test_files.h"
#include "log_pages_fixture.h"

namespace Velun::test {
namespace {

// Each of these texts is a single cell across all nine columns that stands in for the event rows.
// Tests also search for the bare opening of the cell to show that no such message is present.
constexpr const char* NO_LOG_EVENTS = "<td colspan='9'>No events are currently available</td>";
constexpr const char* LOG_DRIVER_FAILED = "<td colspan='9'>Log Auditing driver has failed to load</td>";
constexpr const char* LOG_DRIVER_PAUSED =
    "<td colspan='9'>No events will be generated. Please check network destinations.</td>";

// Only the first of the six criticalities varies, and that is the one the row's class is taken
// from. An event not marked as sent stays off the table, so tests pass sent as true to get a row.
std::shared_ptr<LogAudit::Event> latestLogEvent(const std::string& message, const std::string& host, bool sent,
                                                std::uint32_t criticality = 2) {
  auto event = std::make_shared<LogAudit::Event>("GenericLog", R"(C:\logs\app.log)", message,
                                                 Event::Criticalities{criticality, 4, 4, 4, 0, 1}, host);
  if (sent) event->setSent();
  return event;
}

class LatestLogEventsTest : public LogPagesTest {
 protected:
  // The table is rendered straight from the handlers, without a request. buildLog must have run,
  // since both the site and the buffer come from it.
  std::string table() { return LogAudit::renderLatestEvents(*windows->getLogWebHandlers()); }
  // The buffer does not lock itself here: the caller holds its lock around the push.
  void push(const std::shared_ptr<LogAudit::Event>& event) {
    std::lock_guard lock(*buffer);
    buffer->push(event);
  }
  // As a member it outlives TearDown, which stops the driver that watches this directory.
  LogDirectory dir;
};

TEST_F(LatestLogEventsTest, TableFollowsTheDriversState) {
  dir.write("a.log", "");
  buildLog({{"Log", "Log1", logPageDirective("d1", dir.windowsPath())}});
  ASSERT_NE(windows->getLogWebHandlers(), nullptr);
  // The event goes in before the driver starts and stays there, so wherever it is missing below,
  // the driver's state hides it and not an empty buffer.
  push(latestLogEvent("held", "host", true));
  EXPECT_NE(table().find(LOG_DRIVER_FAILED), std::string::npos) << "not loaded";
  startModule();
  EXPECT_NE(table().find("held"), std::string::npos);
  {
    // The module is locked for the call, as in startModule, and released before the table is
    // rendered.
    std::lock_guard lock(*module);
    module->pause();
  }
  const std::string paused = table();
  EXPECT_NE(paused.find(LOG_DRIVER_PAUSED), std::string::npos);
  EXPECT_EQ(paused.find("held"), std::string::npos) << "a paused driver shows no events";
  {
    std::lock_guard lock(*module);
    module->stop();
  }
  EXPECT_NE(table().find(LOG_DRIVER_FAILED), std::string::npos) << "stopped";
}

TEST_F(LatestLogEventsTest, RowsNewestFirstEscapedAndNewOnce) {
  dir.write("a.log", "");
  buildLog({{"Log", "Log1", logPageDirective("d1", dir.windowsPath())}});
  startModule();
  EXPECT_NE(table().find(NO_LOG_EVENTS), std::string::npos);

  // An unsent event makes the buffer non-empty, so the placeholder text disappears, yet the event
  // gets no row.
  push(latestLogEvent("never sent", "host", false));
  std::string body = table();
  EXPECT_EQ(body.find("<td colspan='9'>"), std::string::npos) << "no row and no message";
  EXPECT_EQ(body.find("never sent"), std::string::npos);

  // Level 1 gives INFO and 3 gives PRIORITY, while 9 is outside the known levels. The second event
  // carries markup in both message and host to test the escaping of each.
  push(latestLogEvent("first", "host", true, 1));
  push(latestLogEvent("second <b> & 'x'", "web&<01>", true, 3));
  push(latestLogEvent("third", "host", true, 9));
  body = table();
  // Positions in the page stand for the row order: the event pushed last must have the smallest
  // offset.
  const auto first = body.find("first");
  const auto second = body.find("second &lt;b&gt; &amp; &#39;x&#39;");
  const auto third = body.find("third");
  ASSERT_NE(second, std::string::npos) << body;
  EXPECT_LT(third, second);
  EXPECT_LT(second, first);
  EXPECT_NE(body.find("<td>web&amp;&lt;01&gt;</td>"), std::string::npos);
  EXPECT_NE(body.find("<tr class=\"is-new row-PRIORITY\">"), std::string::npos);
  EXPECT_NE(body.find("<tr class=\"is-new row-CLEAR\">"), std::string::npos) << "an unknown level shows as CLEAR";
  EXPECT_NE(body.find("<td>GenericLog</td>"), std::string::npos);
  EXPECT_NE(body.find("<h3>Log Events</h3>"), std::string::npos);
  // Shown once: no longer new.
  body = table();
  // The render above already counted as showing the rows. On this one the class keeps its leading
  // space, with is-new gone from in front of it.
  EXPECT_EQ(body.find("is-new"), std::string::npos);
  EXPECT_NE(body.find("<tr class=\" row-INFO\">"), std::string::npos);
}

TEST_F(LatestLogEventsTest, MenuEntryLinksToTheModule) {
  EXPECT_EQ(LogAudit::renderEventModuleMenu(true),
            "<li title=\"View the latest log audit events\"><a href=\"?LogAudit\" class=\"btn selected\">Log Audit</a>"
            "</li>\r\n");
  // An entry that is not selected keeps the space after btn, with no further class.
  EXPECT_NE(LogAudit::renderEventModuleMenu(false).find("class=\"btn \""), std::string::npos);
}

// The lookup is by name and by type: a missing entry, a null registry and a buffer of plain events
// under the right name all give an empty result.
TEST_F(LatestLogEventsTest, BufferCopyTakesOnlyTheLogBufferOfLogEvents) {
  EventBuffers buffers;
  EXPECT_TRUE(LogAudit::getLatestEvents(&buffers).empty());
  EXPECT_TRUE(LogAudit::getLatestEvents(nullptr).empty());
  auto foreign = std::make_unique<EventBuffer<Event>>(20);
  buffers["LogAudit"] = std::move(foreign);
  EXPECT_TRUE(LogAudit::getLatestEvents(&buffers).empty()) << "another kind of buffer under the name";
  auto own = std::make_unique<EventBuffer<LogAudit::Event>>(20);
  const auto a = latestLogEvent("a", "h", true);
  const auto b = latestLogEvent("b", "h", true);
  own->push(a);
  own->push(b);
  buffers["LogAudit"] = std::move(own);
  // The copy is oldest first, although the page lists newest first. Comparing shared pointers also
  // proves that the same event objects are handed out.
  EXPECT_EQ(LogAudit::getLatestEvents(&buffers), (std::vector<std::shared_ptr<LogAudit::Event>>{a, b}));
}

}  // namespace
}  // namespace Velun::test
