/*
 * Sets up the agent's Windows web console: its menu entries, the paths it answers, its status page
 * and the restart after a settings change. The constructor does the wiring once, tying each path
 * to a member function and then adding pages for the modules the service holds. From then on
 * requests reach those functions with the browser session, and the status page is filled from a
 * template anew for each request. The module handlers keep working with the site and the service's
 * event buffers they were given, so both have to outlive them. Applying a configuration saves it
 * before the service core is restarted.
 */
#include "web/windows/windows_velun_agent_web_site.h"

#include <openssl/crypto.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <vector>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "eventlog/readers/windows_agent_event.h"
#include "fim/driver.h"
#include "logaudit/driver.h"
#include "platform/common/html.h"
#include "platform/system.h"
#include "service/agent_service.h"
#include "base/timing.h"
#include "settings/agent/agent_settings.h"
#include "web/fim/file_web_handlers.h"
#include "web/fim/registry_web_handlers.h"
#include "web/logaudit/log_web_handlers.h"
#include "web/server/web_resources.h"

namespace Velun {

// The size is part of the type: an eleventh row does not compile until the 10 is raised, while
// removing a row without lowering it leaves an empty entry at the end.
const std::array<EventCategory, 10> EVENT_CATEGORIES = {{
    {"Logon_Logoff", "Logon or Logoff"},
    {"User_Group_Management_Events", "Account Administration"},
    {"Security_Policy_Events", "Change the security policy"},
    {"Process_Events", "Start or stop a process"},
    {"Reboot_Events", "Restart, shutdown and system"},
    {"User_Right_Events", "Use of user rights"},
    {"Filtering_Events", "Filtering platform events"},
    {"USB_Audit_Events", "USB event"},
    {"Other_Object_Access_Events", "Other object access events"},
    {"Any_Events", "Any event(s)"},
}};

// Appends to the caller's list and does not clear it, so entries already there stay in front and a
// second call with the same list adds to the first result. The shared pointers are moved out of
// the local result, which is discarded afterwards.
void getLatestEvents(const EventBuffers& buffers, std::vector<std::shared_ptr<WindowsAgentEvent>>& events) {
  auto latest = readEventBuffer<WindowsAgentEvent>(buffers, "EventLog");
  events.insert(events.end(), std::make_move_iterator(latest.begin()), std::make_move_iterator(latest.end()));
}

namespace {

// Each name between @@@ marks has to match one that statusContent fills, including its case. The
// event source mark stands outside any table row because its replacement has to bring the whole
// row, or nothing.
constexpr const char* WINDOWS_STATUS_TEMPLATE =
    "<div class=\"main-header\"><h2><i class=\"fa fa-chevron-right\"></i> Agent Status</h2></div>\r\n"
    "<h1 class=\"center-text\">Welcome to @@@agent_product_name@@@</h1>\r\n"
    "<table class=\"center flex-width table-agent-status no-head\">\r\n"
    "<tr><td>Agent Name</td><td>@@@agent_name@@@</td></tr>\r\n"
    "<tr><td>Version</td><td>@@@agent_version@@@</td></tr>\r\n"
    "<tr><td>Build ID</td><td>@@@BUILD_ID@@@</td></tr>\r\n"
    "<tr><td>Architecture Type</td><td>@@@arch_type@@@</td></tr>\r\n"
    "<tr><td>Machine</td><td>@@@machine@@@</td></tr>\r\n"
    "<tr><td>Current User</td><td>@@@current_user@@@</td></tr>\r\n"
    "<tr><td>OS Version</td><td>@@@windows_version@@@</td></tr>\r\n"
    "<tr><td>Current Time</td><td>@@@current_time@@@</td></tr>\r\n"
    "<tr><td>Build Date</td><td>@@@build_date@@@</td></tr>\r\n"
    "<tr><td>OpenSSL Version</td><td>@@@openssl_version@@@</td></tr>\r\n"
    "<tr><td>Managed Configuration Status</td><td>@@@MASTER_CONFIG_INFO@@@</td></tr>\r\n"
    "@@@EventSourceIdRow@@@\r\n"
    "</table>\r\n";

// Year, month and day are padded with zeros, so 7 March 2024 becomes 2024-03-07. That takes 10
// characters and a terminator, which fits the 16 bytes. The casts are needed because the calendar
// types cannot be passed to a printf-style call.
std::string windowsBuildDateText(const std::chrono::year_month_day& date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// The path serves twice: as the key under which the program's own copy is looked up and as the
// address the browser requests.
struct WindowsTreeFile {
  const char* path;
  const char* mimeType;
};

// What the tree control of the audit pages loads, served from the program's own copy.
constexpr WindowsTreeFile WINDOWS_TREE_FILES[] = {
    {"/jstree_style.min.css", "text/css"}, {"/jquery3.5.1.min.js", "text/javascript"},
    {"/jstree.min.js", "text/javascript"}, {"/throbber.gif", "image/gif"},
    {"/32px.png", "image/png"},            {"/40px.png", "image/png"},
};

}  // namespace

WindowsVelunAgentWebSite::WindowsVelunAgentWebSite(AgentService* service, AgentSettings* settings)
    : AgentWebSite(service, settings, settings->getOSName()) {
  addGeneralMenu(true);
  clearLookupEventIdMenu();
  clearEnumerateMssqlMenu();
  addAdvAuditPolicyMenu(true);
  addUsersMenu(true);
  // Read once, at construction; the page handlers see this member and not the setting itself.
  eventXmlEnabled_ = settings->isEventXMLEnabled();
  checkServiceStatus();
  addWindowsRoutes();
  // The second path must be the one addEventLogRoutes registers for the automatic refresh;
  // renaming either alone breaks the refresh.
  addPageRefresh("/eventlog", PageRefresh{EVENTLOG_REFRESH_SECONDS, "/eventlogAutoRefresh"});
  addModulePages();
}

// Module pages are released log first, then integrity, whatever order their members are declared in.
WindowsVelunAgentWebSite::~WindowsVelunAgentWebSite() = default;

void WindowsVelunAgentWebSite::addWindowsRoutes() {
  for (const WindowsTreeFile& file : WINDOWS_TREE_FILES) {
    const WebResource* resource = findWebResource(file.path);
    // A missing file stops the construction of the whole site, so the gap shows at start-up and
    // not later as an audit page without its tree.
    if (resource == nullptr) throw std::runtime_error(std::string("The console lacks its file ") + file.path);
    addStaticContent(file.path, resource->bytes(), file.mimeType);
  }
  // "/" answers with the status page itself, in place of the base's redirect.
  addPageHandler("/", &AgentWebSite::statusPage);
  addPageHandler("/status", &AgentWebSite::statusPage);
  addObjectiveRoutes();
  addAccessPolicyRoutes();
  addGeneralAndUserRoutes();
  addEventLogRoutes();
}

// Pages not built yet answer with the frame's placeholder page, so the menu never leads to an
// unknown path.

void WindowsVelunAgentWebSite::addObjectiveRoutes() {
  using Page = void (AgentWebSite::*)(const http::server::request&, http::server::reply&, SessionPtr);
  // The route table takes pointers to members of the base class, so a handler of this class has to
  // be cast. The call is valid because the object behind the table is a WindowsVelunAgentWebSite.
  addPageHandler("/objective", static_cast<Page>(&WindowsVelunAgentWebSite::objectivePage));
  addPageHandler("/setobjective", static_cast<Page>(&WindowsVelunAgentWebSite::setObjectivePage));
  addPageHandler("/setAdvObjective", static_cast<Page>(&WindowsVelunAgentWebSite::setAdvObjectivePage));
}

void WindowsVelunAgentWebSite::addAccessPolicyRoutes() {
  using http::server::reply;
  using http::server::request;
  // The lambda keeps the bare this pointer, so the handler may only run while the site exists.
  addHandler("/setfam", [this](const request& req, reply& rep, SessionPtr session) { setFamPage(req, rep, session); });
  addHandler("/setram", [this](const request& req, reply& rep, SessionPtr session) { setRamPage(req, rep, session); });
}

void WindowsVelunAgentWebSite::addGeneralAndUserRoutes() {
  using Page = void (AgentWebSite::*)(const http::server::request&, http::server::reply&, SessionPtr);
  addPageHandler("/general", static_cast<Page>(&WindowsVelunAgentWebSite::generalPage));
  addPageHandler("/UsersAndMembers", static_cast<Page>(&WindowsVelunAgentWebSite::ShowUsersAndMembers));
  // The reports are plain text in the host's ANSI code page (UTF-8 here).
  const std::string report = "text/plain; charset=utf-8";
  // These four handlers put bare report text into the reply, without the page frame, so the
  // content type has to be given with the route. When sendReport gets no report, it redirects to
  // "/" instead.
  addPageHandler("/LocalUsers", static_cast<Page>(&WindowsVelunAgentWebSite::ShowLocalUsers), report);
  addPageHandler("/DomainUsers", static_cast<Page>(&WindowsVelunAgentWebSite::ShowDomainUsers), report);
  addPageHandler("/LocalGroupMembers", static_cast<Page>(&WindowsVelunAgentWebSite::ShowLocalGroupMembers), report);
  addPageHandler("/DomainGroupMembers", static_cast<Page>(&WindowsVelunAgentWebSite::ShowDomainGroupMembers), report);
  addPageHandler("/ViewAdvAuditPolicy", static_cast<Page>(&WindowsVelunAgentWebSite::viewAdvAuditPolicyPage));
}

void WindowsVelunAgentWebSite::addEventLogRoutes() {
  using http::server::reply;
  using http::server::request;
  addHandler("/eventlog", [this](const request& req, reply& rep, SessionPtr session) { eventLogPage(req, rep, session); });
  addHandler("/eventlogAutoRefresh",
             [this](const request& req, reply& rep, SessionPtr session) { eventLogAutoRefreshPage(req, rep, session); });
}

// The pages of the integrity and log modules, each only when the service's registry holds that
// module with its own driver type (getModule): their handlers register their routes and switch
// their menu entries on. Otherwise those entries stay empty and the paths unknown.
void WindowsVelunAgentWebSite::addModulePages() {
  AgentService* service = getService();
  // Without a service the site still has its general pages; only the module pages are left out.
  if (service == nullptr) return;
  EventBuffers& buffers = service->getEventBuffers();
  if (auto files = getModule<FIM::FileDriver>(service->getModules(), FIM::FileDriver::MODULE_NAME)) {
    // The driver pointer is moved into the handlers, so the local one must not be used after this
    // line. The menu entry is switched on last: if building the handlers throws, no entry leads to
    // missing pages.
    fileWebHandlers = std::make_unique<FIM::FileWebHandlers>(std::move(files), this, buffers);
    addFimMenu(true);
  }
  if (auto registry = getModule<FIM::RegistryDriver>(service->getModules(), FIM::RegistryDriver::MODULE_NAME)) {
    registryWebHandlers = std::make_unique<FIM::RegistryWebHandlers>(std::move(registry), this, buffers);
    addRimMenu(true);
  }
  // One module brings two menu entries here, the log and the filter one.
  if (auto log = getModule<LogAudit::Driver>(service->getModules(), LogAudit::Driver::MODULE_NAME)) {
    logWebHandlers = std::make_unique<LogAudit::WebHandlers>(std::move(log), this, &buffers);
    addLogMenu(true);
    addFilterMenu(true);
  }
}

std::string WindowsVelunAgentWebSite::statusContent() {
  PageTemplate page(WINDOWS_STATUS_TEMPLATE);
  System& system = System::instance();
  // Plain values go through this helper, so a character such as < in a machine or user name shows
  // as text and cannot change the table.
  const auto value = [&page](const char* name, const std::string& text) {
    page.set(name, htmlEscape(text), PageTemplate::ONE_SHOT);
  };
  value("agent_product_name", settings().getProductName());
  value("agent_name", settings().getOSName());
  value("agent_version", settings().getVersion());
  value("build_date", windowsBuildDateText(settings().getBuildDate()));
  value("machine", system.getFullyQualifiedName());
  value("arch_type", architectureText());
  value("current_user", system.getCurrentUserName());
  value("windows_version", system.getOperatingSystemName());
  // The library the process runs with, which an operator checks for a vulnerable version.
  value("openssl_version", OpenSSL_version(OPENSSL_VERSION));
  value("BUILD_ID", BUILD_ID);
  // Rows when a master configuration is assigned (markup the base built and escaped), otherwise a
  // sentence.
  const std::string managed = remoteManagerGroupRows();
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // leading row tag. Rows get a table around them, while a sentence or an empty text goes in as it
  // is. The helper above is bypassed because escaping would show the tags as text.
  page.set("MASTER_CONFIG_INFO", managed.rfind("<tr>", 0) == 0 ? "<table>" + managed + "</table>" : managed,
           PageTemplate::ONE_SHOT);
  eventSourceIdRow(page);
  value("current_time", eventTimeText(timing::now()));
  return page.render();
}

void WindowsVelunAgentWebSite::statusPage(const http::server::request&, http::server::reply& rep,
                                          SessionPtr session) {
  // Runs before the page is rendered, on each request, so the result is not left over from
  // construction.
  checkServiceStatus();
  rep.content = renderPage(statusContent(), session);
}

// The order matters: a failed save throws before the base class acts or anything restarts, so the
// core is not restarted on settings that were not stored. A missing service is noticed only after
// the save and the base step, so that exception leaves the new settings saved without a restart.
void WindowsVelunAgentWebSite::applyConfiguration() {
  if (!settings().saveChanges()) throw std::runtime_error("the settings could not be saved");
  AgentWebSite::applyConfiguration();
  if (getService() == nullptr) throw std::runtime_error("no service to restart");
  getService()->restartCore();
}

}  // namespace Velun
