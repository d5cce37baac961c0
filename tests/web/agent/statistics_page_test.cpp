// The statistics page: one block per destination with its figures, and the day's graph data as
// points the page's script reads.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../../support/recording_destination.h"
#include "destinations/destination_statistics.h"
#include "events/delivery/listed_destination.h"
#include "page_site.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;

// Checks the statistics page at two levels: fetched over the site's request handling, and rendered
// straight from a list of destinations that a test builds itself. The destinations are recording
// doubles whose statistics follow the fixture's clock, so a test moves now forward to place
// updates in time and can then predict each timestamp. A destination has to be created before the
// clock moves, as its statistics start at the time of creation. The last test feeds the plot
// formatter directly, first with hand-made values and then with a full day of periods.
class StatisticsPageTest : public test::AgentSiteTest {
 protected:
  // The test clock as whole seconds since the epoch, the unit of the plot's x values.
  std::int64_t seconds() const { return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(); }
  std::shared_ptr<test::RecordingDestination> destination(const std::string& name) {
    return std::make_shared<test::RecordingDestination>(io, name);
  }
  // Handed to each destination; as a fixture member it outlives the destinations that the tests
  // hold as locals.
  boost::asio::io_context io;
};

// Counts occurrences by resuming one character after each match, so overlapping ones count as
// well: "aa" occurs twice in "aaa".
std::size_t statisticsCount(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(StatisticsPageTest, WithoutDestinationsThePageSaysSo) {
  build(false);
  const std::string page = get("/stats").content;
  EXPECT_NE(page.find("var destinationsCount = 0;"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"destinations-wrapper\">\r\nnone\r\n</div>"), std::string::npos);
  EXPECT_NE(page.find("var destinations = []; // Must be above @@@ DESTINATIONS @@@"), std::string::npos);
  EXPECT_NE(page.find("No events have been sent and / or no destinations have been set up."), std::string::npos);
  // The page's script came along in the frame, after the libraries.
  EXPECT_LT(page.find("<script src=\"/libs_with_rickshaw.js\">"), page.find("var graphs = {};"));
}

TEST_F(StatisticsPageTest, ScriptBundlesHoldTheGraphLibraries) {
  build(false);
  const std::string graphs = get("/libs_with_rickshaw.js").content;
  const std::string plain = get("/libs.js").content;
  // These have to be in both bundles; the libraries in the next loop belong to the graph bundle
  // and must be absent from the plain one.
  for (const char* library : {"jQuery v3.5.1", "\"1.13.7\""}) {
    EXPECT_NE(graphs.find(library), std::string::npos) << library;
    EXPECT_NE(plain.find(library), std::string::npos) << library;
  }
  for (const char* library : {"version:\"3.5.17\"", "Rickshaw.namespace", "jQuery UI - v1.13.3", "widget(\"ui.slider\""}) {
    EXPECT_NE(graphs.find(library), std::string::npos) << library;
    EXPECT_EQ(plain.find(library), std::string::npos) << library;
  }
}

TEST_F(StatisticsPageTest, OneBlockPerDestinationWithItsFigures) {
  build(false);
  auto quiet = destination("C:\\out\\<a&b>.log");
  auto busy = destination("collector");
  // Separates the start of the statistics from the present, so the plot has two distinct points:
  // 1797011499 with 0 bytes and 1797011509 with everything sent below.
  now += 10s;
  // Three updates of 1000 and one of 2000 make 5000 bytes in 4 events. Divided by 1024 that is the
  // 4.883kB expected below, and the average of 1250 bytes is 1.221kB.
  for (int i = 0; i < 3; ++i) busy->statistics().update(1000);
  busy->statistics().update(2000);
  const std::string page = site->statisticsContent({{true, 1, quiet}, {true, 2, busy}});
  EXPECT_NE(page.find("var destinationsCount = 2;"), std::string::npos);
  for (const char* part : {"<div id=\"Destination1-section\" class=\"ind-destination\">",
                           "<div id=\"Destination2-section\" class=\"ind-destination\">", "<h2>Destination 1 ",
                           "<h2>Destination 2 ", "\"id\": \"Destination2\"", "<div id=\"Destination2_slider\""}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // Cuts the page where the second section starts, so that figures of one destination cannot
  // satisfy a check meant for the other.
  const std::string first = page.substr(0, page.find("Destination2-section"));
  const std::string second = page.substr(page.find("Destination2-section"));
  // The description comes escaped from the destination and is shown as it came.
  EXPECT_EQ(first.find("<a&b>"), std::string::npos);
  EXPECT_EQ(statisticsCount(first, "C:\\out\\&lt;a&amp;b&gt;.log (Recording)"), 2u) << first;
  // This sequence would appear if the page escaped the already escaped description a second time.
  EXPECT_EQ(first.find("&amp;amp;"), std::string::npos);
  // 2026-Dec-11 17:51:39 UTC, when the statistics started.
  EXPECT_NE(first.find("<td>Fri, 2026-Dec-11 17:51:39 </td>"), std::string::npos) << first;
  EXPECT_NE(first.find("<span class='success'>Connected</span>"), std::string::npos);
  // Exact counts for the idle destination: a figure taken over from the busy one would lower them.
  EXPECT_EQ(statisticsCount(first, "<td>0B</td>"), 4u) << first;
  EXPECT_EQ(statisticsCount(first, "<td>0</td>"), 2u);
  for (const char* part : {"Total Bytes Transmitted</strong></td><td>4.883kB</td>",
                           "Average Bytes Transmitted</strong></td><td>1.221kB</td>",
                           "Totat Events Transmitted (including Heartbeats)</strong></td><td>4</td>",
                           "Daily Bytes Transmitted</strong></td><td>4.883kB</td>",
                           "Daily Events Transmitted (including Heartbeats)</strong></td><td>4</td>"}) {
    EXPECT_NE(second.find(part), std::string::npos) << part << "\n" << second;
  }
  // The start's empty period, then the running one at the present time.
  EXPECT_NE(second.find("\"plot\": [{ x: " + std::to_string(seconds() - 10) + ", y: 0},{ x: " +
                        std::to_string(seconds()) + ", y: 5000}]"),
            std::string::npos)
      << second;
}

// Each destination is named by the number its entry has in the registry, a file output apart
// from the network destinations, whatever the list holds before or between them; the page's
// buttons take the ids and names the blocks push.
TEST_F(StatisticsPageTest, EachDestinationGoesByItsRegistryNumber) {
  build(false);
  // Each entry holds a flag that is true for a network destination and false for a file output,
  // the registry number, and the destination. The numbers start at 2 so that they differ from the
  // list positions, and a file output numbered 0 is the heartbeat file.
  const std::string page = site->statisticsContent({{true, 2, destination("second")},
                                                    {true, 3, destination("third")},
                                                    {false, 1, destination("C:\\out\\events.log")},
                                                    {false, 0, destination("C:\\out\\heartbeat.log")}});
  EXPECT_NE(page.find("var destinationsCount = 4;"), std::string::npos);
  std::size_t at = 0;
  for (const char* pushed : {R"("id": "Destination2", "name": "Destination 2")", R"("id": "Destination3", "name": "Destination 3")",
                             R"("id": "FileOutput1", "name": "File Output 1")",
                             R"("id": "HeartbeatFile", "name": "Heartbeat File")"}) {
    // Searching on from the previous match also proves that the blocks come in the order of the
    // list.
    const std::size_t found = page.find(pushed, at);
    ASSERT_NE(found, std::string::npos) << pushed << "\n" << page;
    at = found;
  }
  EXPECT_NE(page.find("<h2>Destination 2 <span class=\"subtitle\">second"), std::string::npos) << page;
  EXPECT_NE(page.find("<div id=\"FileOutput1-section\""), std::string::npos);
  // Numbering by list position would have produced Destination1 for the first entry and
  // Destination4 for the last.
  EXPECT_EQ(page.find("Destination1"), std::string::npos);
  EXPECT_EQ(page.find("Destination4"), std::string::npos);
}

TEST_F(StatisticsPageTest, PlotPoints) {
  build(false);
  const std::int64_t present = seconds();
  // The last value belongs to the running period and is placed at the present time, so a single
  // value ignores the given start of 1000.
  EXPECT_EQ(AgentWebSite::dailyPlotText({7}, 1000, 300), "{ x: " + std::to_string(present) + ", y: 7}");
  // Earlier values sit at the start plus their index times the step, here 1000 and 1300. Figures
  // are written with six significant digits, which turns 1234567 into 1.23457e+06.
  EXPECT_EQ(AgentWebSite::dailyPlotText({1234567, 2.5, 0}, 1000, 300),
            "{ x: 1000, y: 1.23457e+06},{ x: 1300, y: 2.5},{ x: " + std::to_string(present) + ", y: 0}");

  // A whole day: every completed period at its end, 300 seconds apart, the running one now.
  auto day = destination("collector");
  // Runs 300 periods of 300 seconds, 25 hours in all, so the plot has to drop its oldest periods.
  for (int step = 0; step < 300; ++step) {
    now += 300s;
    day->statistics().update(0);
  }
  const std::vector<double> values = day->statistics().getDailyPlot();
  // A day holds 86400 / 300 = 288 completed periods, and the running one makes 289.
  ASSERT_EQ(values.size(), 289u);
  const std::int64_t first =
      std::chrono::duration_cast<std::chrono::seconds>(day->statistics().getPlotStartTime().time_since_epoch()).count();
  const std::string text = AgentWebSite::dailyPlotText(values, first, 300);
  EXPECT_EQ(statisticsCount(text, "{ x: "), 289u);
  // Searching backwards from position 0 can match just at the beginning, so this checks what the
  // text starts with.
  EXPECT_EQ(text.rfind("{ x: " + std::to_string(first) + ", y: 0},{ x: " + std::to_string(first + 300) + ",", 0), 0u);
  // Index 287 is the last completed period, at the start plus 86100 seconds; the point after it
  // carries the present time instead of a multiple of the step.
  EXPECT_NE(text.find("{ x: " + std::to_string(first + 287 * 300) + ", y: 0},{ x: " + std::to_string(seconds()) + ", y: 0}"),
            std::string::npos);
}

}  // namespace
}  // namespace Velun
