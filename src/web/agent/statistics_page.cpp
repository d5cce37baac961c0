// The statistics page ("/stats"): what the agent has sent to each destination since its
// statistics started and over the last day, with the day's bytes per five-minute period as data
// for the graph the page's script draws.
#include <cstdint>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "destinations/destination.h"
#include "destinations/destination_statistics.h"
#include "events/delivery/destination_manager.h"
#include "events/delivery/listed_destination.h"
#include "platform/common/byte_size.h"
#include "platform/common/html.h"
#include "base/logging.h"
#include "base/timing.h"
#include "settings/store/epoch_seconds.h"
#include "web/agent/agent_web_site.h"
#include "web/server/web_resources.h"

namespace Velun {

using http::server::reply;
using http::server::request;

namespace {

// The page shows event counts as 32-bit numbers; one that does not fit is logged and shown as 0.
std::string statisticsCountText(std::uint64_t count) {
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    VELUN_LOG("---", error) << "Event count " << count << " does not fit the statistics page's 32-bit counter";
    return "0";
  }
  return std::to_string(count);
}

// The block's id and heading: each destination under the number its entry has in the registry,
// as the destination page shows it, a file output apart from the network destinations.
std::pair<std::string, std::string> statisticsLabel(const ListedDestination& listed) {
  if (listed.number == 0) return {"HeartbeatFile", "Heartbeat File"};
  const std::string number = std::to_string(listed.number);
  if (listed.network) return {"Destination" + number, "Destination " + number};
  return {"FileOutput" + number, "File Output " + number};
}

}  // namespace

std::string AgentWebSite::dailyPlotText(const std::vector<double>& values, std::int64_t firstTime, std::int64_t step) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    if (i > 0) text << ',';
    text << "{ x: " << static_cast<std::uint64_t>(firstTime + step * static_cast<std::int64_t>(i)) << ", y: " << values[i]
         << '}';
  }
  if (!values.empty()) {
    if (values.size() > 1) text << ',';
    text << "{ x: " << static_cast<std::uint64_t>(toEpochSeconds(timing::now())) << ", y: " << values.back()
         << '}';
  }
  return text.str();
}

std::string AgentWebSite::statisticsContent(const std::vector<ListedDestination>& destinations) const {
  std::string blocks;
  std::uint32_t n = 0;
  for (const auto& listed : destinations) {
    ++n;
    const Destination* destination = listed.destination.get();
    const DestinationStatistics& statistics = destination->statistics();
    PageTemplate block(webTemplate("templates/agent/statistics_block.html"));
    const auto set = [&block](const char* name, const std::string& value) { block.set(name, value, PageTemplate::ONE_SHOT); };
    const auto [id, name] = statisticsLabel(listed);
    set("DESTINATION_ID", id);
    set("DESTINATION_NAME", name);
    // Every destination escapes its own description (a path or a host from the settings).
    set("DESTINATION_ENDPOINT", destination->getDescription());
    set("DESTINATION_STATUS", destination->getStatusHtml());
    set("DESTINATION_STARTED", htmlEscape(eventTimeText(statistics.getStartTime())));
    set("STAT_DESTINATION_TOTAL", formatByteSize(statistics.getTotalBytes()));
    set("STAT_DESTINATION_AVERAGE", formatByteSize(statistics.getAverageEventSize()));
    set("STAT_DESTINATION_TOTAL_EVENTS", statisticsCountText(statistics.getTotalEvents()));
    set("STAT_DESTINATION_DAILY_TOTAL", formatByteSize(statistics.getDailyBytes()));
    set("STAT_DESTINATION_DAILY_AVERAGE", formatByteSize(statistics.getDailyAverageEventSize()));
    set("STAT_DESTINATION_DAILY_TOTAL_EVENTS", statisticsCountText(statistics.getDailyEvents()));
    set("DAILY_PLOT", dailyPlotText(statistics.getDailyPlot(), toEpochSeconds(statistics.getPlotStartTime()),
                                    statistics.getInterval()));
    blocks += block.render();
  }
  if (blocks.empty()) blocks = "none";
  PageTemplate page(webTemplate("templates/agent/statistics_page.html"));
  page.set("DESTINATIONS", blocks, PageTemplate::ONE_SHOT);
  page.setNumber("DESTINATIONS_COUNT", n, PageTemplate::ONE_SHOT);
  return page.render();
}

void AgentWebSite::statisticsPage(const request&, reply& rep, SessionPtr session) {
  checkServiceStatus();
  const auto destinations =
      destinationManager_ != nullptr ? destinationManager_->listDestinations() : std::vector<ListedDestination>();
  rep.content = renderPage(statisticsContent(destinations), session, webTemplate("templates/agent/statistics_scripts.html"));
}

}  // namespace Velun
