// The latest events page ("/eventlog"): the events the agent delivered most recently, one kind at a
// time, chosen through a menu of the kinds the agent has; it reloads itself every 15 seconds
// through "/eventlogAutoRefresh".
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "eventlog/readers/windows_agent_event.h"
#include "platform/common/html.h"
#include "service/agent_service.h"
#include "base/logging.h"
#include "settings/agent/criticality_set.h"
#include "platform/common/validation_exception.h"
#include "web/fim/file_web_handlers.h"
#include "web/fim/registry_web_handlers.h"
#include "web/logaudit/log_web_handlers.h"
#include "web/server/http/reply.h"
#include "web/server/http/request.h"
#include "web/server/page_template.h"
#include "web/server/session.h"
#include "web/server/web_resources.h"
#include "web/windows/windows_velun_agent_web_site.h"

namespace Velun {

using http::server::reply;
using http::server::request;

namespace {

// The record's time as the readers write it, and as the table shows it.
constexpr const char* EVENT_LOG_READ_TIME = "%a %b %d %H:%M:%S %Y";
// For example, "Mon Mar 04 09:05:07 2024" is shown as "Mon, 2024-Mar-04 09:05:07".
constexpr const char* EVENT_LOG_SHOWN_TIME = "%a, %Y-%b-%d %H:%M:%S";

// Maps the record's level to the style of its return code cell. The comparison is exact, case
// included, and whatever is not listed, an empty text too, becomes CLEAR: "Warn" gives PRIORITY,
// "Success" gives CLEAR.
const char* eventLogReturnCodeClass(const std::string& type) {
  if (type == "Fail" || type == "Error" || type == "Critical") return "CRITICAL";
  if (type == "Warn" || type == "Info") return "PRIORITY";
  return "CLEAR";
}

}  // namespace

// The whole page is built inside the try, so a failure in one of its three parts ends in a
// redirect to "/" with a notice rather than in half a page.
void WindowsVelunAgentWebSite::eventLogPage(const request& req, reply& rep, SessionPtr session) {
  try {
    const std::string module = moduleView(req, rep, session);
    checkServiceStatus();
    PageTemplate page(webTemplate("templates/windows/event_log_page.html"));
    page.set("DESTINATIONS_AND_HEARTBEATS", destinationsStatusTable(), PageTemplate::ONE_SHOT);
    page.set("EVENTS_VIEW", eventsView(module), PageTemplate::ONE_SHOT);
    page.set("EVENT_MODULE_ITEMS", eventModuleItems(module), PageTemplate::ONE_SHOT);
    const std::string content = page.render();
    // Asked for only after the template rendered without an exception, so a failure while the
    // parts are built puts no reload on the redirect below.
    rep.setRefresh(getPageRefreshUrl("/eventlog"));
    rep.content = renderPage(content, session);
  } catch (const ValidationException& error) {
    // A validation message is meant for the user and is shown as it stands; the handler after it
    // logs the real text and shows a fixed one.
    session->notifications().addOnce(error.what(), NotificationArea::ERROR);
    rep.redirect("/");
  } catch (const std::exception& error) {
    VELUN_LOG("Main", error) << "Latest events page: " << error.what();
    session->notifications().addOnce("Your session has become invalid, please try again", NotificationArea::WARNING);
    rep.redirect("/");
  }
}

void WindowsVelunAgentWebSite::eventLogAutoRefreshPage(const request&, reply& rep, SessionPtr) {
  rep.redirect("/eventlog");
}

// The table of the chosen module. A module the site has no page object for (registered after the
// site was built, or of another type) shows the event-log records.
std::string WindowsVelunAgentWebSite::eventsView(const std::string& module) {
  std::string table;
  if (module == "LogAudit" && logWebHandlers) return LogAudit::renderLatestEvents(*logWebHandlers);
  if (module == "FIM" && fileWebHandlers) {
    FIM::renderFileLatestEvents(*fileWebHandlers, table);
    return table;
  }
  if (module == "RIM" && registryWebHandlers) {
    FIM::renderRegistryLatestEvents(*registryWebHandlers, table);
    return table;
  }
  // eventLogTable returns a reference to the local table; this method returns by value, so the
  // text is copied before the local goes away.
  return eventLogTable(table);
}

// The menu entries of the kinds of events this site shows, the chosen one marked.
std::string WindowsVelunAgentWebSite::eventModuleItems(const std::string& module) {
  std::string items;
  // "EventLog" is also the value the menu item carries as its URL in eventLogModuleMenu; the two
  // texts must stay equal or choosing the entry would not mark it.
  eventLogModuleMenu(items, module == "EventLog");
  if (logWebHandlers) items += LogAudit::renderEventModuleMenu(module == "LogAudit");
  std::string item;
  if (fileWebHandlers) {
    FIM::renderFileEventModuleMenu(item, module == "FIM");
    items += item;
  }
  if (registryWebHandlers) {
    FIM::renderRegistryEventModuleMenu(item, module == "RIM");
    items += item;
  }
  return items;
}

// Appends to out and returns it, as eventLogTable does, so text already in out stays in front.
std::string& WindowsVelunAgentWebSite::eventLogModuleMenu(std::string& out, bool selected) {
  PageTemplate item(webTemplate("templates/windows/event_log_menu_item.html"));
  item.set("EVENT_MODULE_URL", "EventLog", PageTemplate::ONE_SHOT);
  item.set("EVENT_MODULE_TITLE", "Event Logs", PageTemplate::ONE_SHOT);
  item.set("EVENT_MODULE_TOOLTIP", "View the latest event log auditing events", PageTemplate::ONE_SHOT);
  item.set("EVENT_MODULE_SELECTED", selected ? "selected" : "", PageTemplate::ONE_SHOT);
  return out += item.render();
}

std::string& WindowsVelunAgentWebSite::eventLogTable(std::string& out) {
  std::vector<std::shared_ptr<WindowsAgentEvent>> events;
  // Without a service the list stays empty and the table shows its placeholder row.
  if (getService() != nullptr) getLatestEvents(getService()->getEventBuffers(), events);
  std::string body;
  if (events.empty()) {
    body = "<tr><td>&nbsp;</td><td colspan='9'>No events logs are currently available</td></tr>";
  }
  // Loaded once and used for every row; each pass sets all the placeholders again, so no value of
  // one event carries over to the next.
  PageTemplate row(webTemplate("templates/windows/event_log_row.html"));
  // Newest first; an event no destination took yet is not shown.
  for (auto at = events.rbegin(); at != events.rend(); ++at) {
    WindowsAgentEvent& event = **at;
    if (!event.isSent()) continue;
    // Every field is the record's own text: escaped, apostrophes too.
    const auto set = [&row](const char* name, const std::string& value) {
      row.set(name, htmlEscape(value), PageTemplate::ONE_SHOT);
    };
    const WindowsAgentEvent::Fields& fields = event.fields();
    // The mark must be read before setDisplayed runs at the end of this pass; the other way round,
    // no row would be shown as new.
    row.set("CLASS_IS_NEW", event.isDisplayed() ? "" : "is-new", PageTemplate::ONE_SHOT);
    row.set("CRITICALITY", criticalityName(static_cast<std::int32_t>(event.getCriticalities()[0])),
            PageTemplate::ONE_SHOT);
    set("WHEN", convertTimestamp(fields.dateText, EVENT_LOG_READ_TIME, EVENT_LOG_SHOWN_TIME));
    set("HOSTNAME", event.getHostname());
    set("EVENT_COUNT", std::to_string(event.getVelunCounter()));
    set("ID", std::to_string(event.getEventID()));
    set("CATEGORY", fields.eventType);
    set("EVENTSOURCENAME", fields.logName);
    set("SOURCENAME", fields.eventSource);
    set("USER_NAME", fields.userName);
    set("USER_TYPE", fields.sidType);
    set("RETURN_CODE", fields.eventLogType);
    // Set without escaping, as it is one of the three fixed words of eventLogReturnCodeClass.
    row.set("RETURN_CODE_CLASS", eventLogReturnCodeClass(fields.eventLogType), PageTemplate::ONE_SHOT);
    set("DETAILS", fields.message);
    // The cell's own tags are part of the value, so with XML off the row has no such cell at all.
    // The header below depends on the same flag, so the column is present in both or in neither.
    row.set("EVENT_XML", eventXmlEnabled_ ? "<td>" + htmlEscape(event.getEventXml()) + "</td>" : std::string(),
            PageTemplate::ONE_SHOT);
    body += row.render();
    body += '\n';
    event.setDisplayed();
  }
  PageTemplate table(webTemplate("templates/windows/event_log_table.html"));
  table.set("XML_COLUMN", eventXmlEnabled_ ? "<th>XML</th>" : "", PageTemplate::ONE_SHOT);
  table.set("EVENTS", body, PageTemplate::ONE_SHOT);
  return out += table.render();
}

}  // namespace Velun
