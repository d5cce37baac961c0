// web/logaudit/: the log module's console pages. They may use web/agent/, web/server/, logaudit/,
// service/ and everything below them.
//
// The log module's pages on the console: the list of log watch directives ("/log") with its edit
// form ("/setlog"), the list of log filters ("/filter") with its edit form ("/setfilter"), and the
// module's entry and table on the latest-events page. The Windows site makes one object when the
// service registered the log module and owns it; the constructor registers the four routes.
//
// Every page holds the configuration's lock for the whole request; the log watch pages, which
// also ask the driver, take the module's lock first (the order the driver and the module registry
// keep). A list page and its edit page talk through the session's attributes "Form", "Action",
// "uuid", "AddRetry" and "directive" or "filter".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/event_buffer.h"
#include "web/agent/agent_module_web_handlers.h"
#include "web/server/web_site.h"

class LumbraInstallation;

namespace Velun {
class Form;
template <class T>
class Module;
}  // namespace Velun

namespace LogAudit {

class Configuration;
class Driver;
class Event;
class Filter;
class WatchDirective;

class WebHandlers : public Velun::AgentModule::WebHandlers<Configuration> {
 public:
  using SessionPtr = Velun::WebSite::SessionPtr;
  using Request = http::server::request;
  using Reply = http::server::reply;

  // The module holds its driver; eventBuffers is the service's registry of latest-event buffers
  // (not owned, may be null: the events table is then empty).
  WebHandlers(std::shared_ptr<Velun::Module<Driver>> module, Velun::AgentWebSite* site,
              const Velun::EventBuffers* eventBuffers);
  ~WebHandlers() override;

  void logPage(const Request& req, Reply& rep, SessionPtr session);
  void setLogPage(const Request& req, Reply& rep, SessionPtr session);
  void filterPage(const Request& req, Reply& rep, SessionPtr session);
  void setFilterPage(const Request& req, Reply& rep, SessionPtr session);

  // The forms and the save steps; the caller holds the configuration's lock (and, for the log
  // watch forms, the module's lock before it).
  std::shared_ptr<Velun::Form> buildLogListForm(std::string& scripts);
  std::shared_ptr<Velun::Form> buildLogForm(const WatchDirective& directive);
  bool saveLogForm(Velun::Form& form, const std::shared_ptr<WatchDirective>& directive,
                   Velun::NotificationArea& notices);
  std::shared_ptr<Velun::Form> buildFilterListForm(Velun::NotificationArea& notices);
  std::shared_ptr<Velun::Form> buildFilterForm(const Filter& filter);
  bool saveFilterForm(Velun::Form& form, const std::shared_ptr<Filter>& filter, Velun::NotificationArea& notices);

  const std::shared_ptr<Velun::Module<Driver>>& getModule() const { return module; }
  Velun::AgentWebSite* getSite() const { return site; }
  const Velun::EventBuffers* getEventBuffers() const { return eventBuffers; }

 private:
  bool lumbraWarning() const;

  std::shared_ptr<Velun::Module<Driver>> module;
  const Velun::EventBuffers* eventBuffers;
  std::unique_ptr<LumbraInstallation> lumbraInstallation;
};

// The module's entry in the latest-events page's menu.
std::string renderEventModuleMenu(bool selected);
// The "Log Events" table, newest event first.
std::string renderLatestEvents(const WebHandlers& handlers);
// The events of the "LogAudit" buffer, oldest first; none without that buffer or with another
// kind of buffer under the name. The events are shared with the buffer, not copied.
std::vector<std::shared_ptr<Event>> getLatestEvents(const Velun::EventBuffers* buffers);
// Appends the row of one sent event and marks it displayed; an event not sent adds nothing.
void renderLatestEventRow(const std::string& rowTemplate, const Velun::AgentWebSite& site, std::string& out,
                          const std::shared_ptr<Event>& event);

}  // namespace LogAudit
