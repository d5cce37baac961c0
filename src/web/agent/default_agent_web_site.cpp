/*
 * Serves a status page put together from HTML fragments and applies changed settings by restarting
 * the service's core. The page takes its row and table pieces from the base class and escapes the
 * product name and version itself. Applying runs in a fixed order: save, base class step, restart;
 * a failure to save stops it before anything else happens.
 */
#include "web/agent/default_agent_web_site.h"

#include <stdexcept>
#include <string>

#include "platform/common/html.h"
#include "service/agent_service.h"
#include "settings/agent/agent_settings.h"

namespace Velun {

DefaultAgentWebSite::DefaultAgentWebSite(AgentService* service, AgentSettings* settings)
    : AgentWebSite(service, settings, settings->getOSName()) {}

void DefaultAgentWebSite::statusPage(const http::server::request&, http::server::reply& rep, SessionPtr session) {
  checkServiceStatus();
  PageTemplate rows("@@@EventSourceIdRow@@@");
  eventSourceIdRow(rows);
  std::string content = "<h2>Audit Service Status</h2>\r\n<table>\r\n";
  content += "<tr><td>Agent</td><td>" + htmlEscape(settings().getProductName()) + " " +
             htmlEscape(settings().getVersion()) + "</td></tr>\r\n";
  content += "<tr><td>Architecture</td><td>" + architectureText() + "</td></tr>\r\n";
  content += rows.render();
  // Rows when a master configuration is assigned, otherwise a sentence.
  const std::string managed = remoteManagerGroupRows();
  // rfind with position 0 is a prefix test: text starting with "<tr>" needs a table around it, a
  // sentence goes into the cell as it is.
  content += "<tr><td>Remote Management</td><td>" +
             (managed.rfind("<tr>", 0) == 0 ? "<table>" + managed + "</table>" : managed) + "</td></tr>\r\n";
  content += "</table>\r\n";
  content += destinationsStatusTable();
  rep.content = renderPage(content, session);
}

void DefaultAgentWebSite::applyConfiguration() {
  if (!settings().saveChanges()) throw std::runtime_error("the settings could not be saved");
  AgentWebSite::applyConfiguration();
  // By this point the settings are saved and the base step has run; the exception reports just the
  // missing restart.
  if (getService() == nullptr) throw std::runtime_error("no service to restart");
  getService()->restartCore();
}

}  // namespace Velun
