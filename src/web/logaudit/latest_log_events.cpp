// The log module's part of the latest-events page: its menu entry and the table of the last log
// events delivered to a destination, newest first.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logaudit/driver.h"
#include "logaudit/log_event.h"
#include "platform/common/html.h"
#include "service/module.h"
#include "settings/agent/criticality_set.h"
#include "web/agent/agent_web_site.h"
#include "web/logaudit/log_web_handlers.h"
#include "web/server/page_template.h"
#include "web/server/web_resources.h"

namespace LogAudit {

using Velun::PageTemplate;

std::string renderEventModuleMenu(bool selected) {
  PageTemplate menu(Velun::webTemplate("templates/logaudit/event_menu.html"));
  menu.set("EVENT_MODULE_URL", "LogAudit", PageTemplate::ONE_SHOT);
  menu.set("EVENT_MODULE_SELECTED", selected ? "selected" : "", PageTemplate::ONE_SHOT);
  menu.set("EVENT_MODULE_TITLE", "Log Audit", PageTemplate::ONE_SHOT);
  menu.set("EVENT_MODULE_TOOLTIP", "View the latest log audit events", PageTemplate::ONE_SHOT);
  return menu.render();
}

// Without buffers the result is an empty list, which the page shows as no events being available.
// The events are shared pointers, so marking one as displayed acts on the object itself and not on
// a copy.
std::vector<std::shared_ptr<Event>> getLatestEvents(const Velun::EventBuffers* buffers) {
  if (buffers == nullptr) return {};
  return Velun::readEventBuffer<Event>(*buffers, Driver::MODULE_NAME);
}

void renderLatestEventRow(const std::string& rowTemplate, const Velun::AgentWebSite& site, std::string& out,
                          const std::shared_ptr<Event>& event) {
  // Events not yet sent are left out and keep their displayed flag unchanged, so they can still
  // appear as new once they have been sent.
  if (!event || !event->isSent()) return;
  PageTemplate row(rowTemplate);
  const auto set = [&row](const char* name, const std::string& value) { row.set(name, value, PageTemplate::ONE_SHOT); };
  set("CLASS_IS_NEW", event->isDisplayed() ? "" : "is-new");
  set("CLASS_CRITICALITY", Velun::criticalityName(static_cast<std::int32_t>(event->getCriticalities()[0])));
  set("WHEN", Velun::htmlEscape(site.formatTimestamp(event->getDateTimeString(" "))));
  set("HOSTNAME", Velun::htmlEscape(event->getHostname()));
  set("TYPE", Velun::htmlEscape(event->getSourceName()));
  set("DETAILS", Velun::htmlEscape(event->toString()));
  out += row.render();
  out += '\n';
  // Set only after the row has read the flag: the first rendering carries "is-new", and a later
  // one of the same event does not.
  event->setDisplayed();
}

std::string renderLatestEvents(const WebHandlers& handlers) {
  const auto& module = handlers.getModule();
  // Filled by exactly one of the branches below: a single message row or the event rows.
  std::string body;
  {
    // One state of the driver for the whole table; the displayed flags are set under this lock.
    std::lock_guard lock(*module);
    const auto& driver = module->getDriver();
    // The driver is asked only while the module is loaded; an unloaded module counts as not running.
    if (!module->loaded || !driver->isRunning()) {
      // This state is tested first, so a driver that is not running gets this message whatever its
      // destinations are.
      body = "<tr><td>&nbsp;</td><td colspan='9'>Log Auditing driver has failed to load</td></tr>";
    } else if (!driver->isActive()) {
      body = "<tr><td>&nbsp;</td><td colspan='9'>No events will be generated. Please check network destinations.</td></tr>";
    } else {
      const auto events = getLatestEvents(handlers.getEventBuffers());
      if (events.empty()) {
        body = "<tr><td>&nbsp;</td><td colspan='9'>No events are currently available</td></tr>";
      } else {
        // Fetched once for the whole table; each row then builds its own PageTemplate from this
        // text.
        const std::string rowTemplate = Velun::webTemplate("templates/logaudit/event_row.html");
        // Walks the list backwards to put the last buffered event on top: with A, B, C in the
        // buffer and B unsent, the rows are C, then A.
        for (auto event = events.rbegin(); event != events.rend(); ++event) {
          renderLatestEventRow(rowTemplate, *handlers.getSite(), body, *event);
        }
      }
    }
  }
  // The lock is released by now; the outer table needs only the finished text. The body is already
  // HTML with its event texts escaped row by row, so escaping it again here would show the tags as
  // text.
  PageTemplate table(Velun::webTemplate("templates/logaudit/events_table.html"));
  table.set("EVENTS", body, PageTemplate::ONE_SHOT);
  return table.render();
}

}  // namespace LogAudit
