// web/fim/: the integrity modules' console pages. They may use web/agent/, web/server/, fim/,
// service/ and everything below them.
//
// What the console pages of the two integrity modules share: the list of monitors ("/fim",
// "/rim") with their scan status and the Add, Modify and Delete buttons, the form of one monitor
// ("/setfim", "/setrim") and its save into the module configuration, the module's state notices,
// and the module's part of the latest-events page. Each module's handlers supply the texts, the
// columns and controls of their kind of target, and the driver.
//
// A save changes only the configuration's list in memory and marks the site's configuration as
// pending; the settings save writes the list.
//
// Locks: a page holds the module's mutex and then the configuration's mutex for its whole run
// (the order the driver's start takes them in); the scan status query takes the driver's own
// locks inside; the frame is rendered after both are released, since rendering reads settings
// and the settings store takes its mutex before the configuration's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/event_buffer.h"
#include "web/server/web_site.h"

namespace Velun {
class AgentWebSite;
class Event;
class Form;
class Loadable;
class NotificationArea;
class PageTemplate;
}  // namespace Velun

namespace FIM {

class Configuration;
class Driver;
class ScanDirective;
struct ScanInfo;

// The texts in which the two modules' pages differ.
struct IntegrityPageTexts {
  const char* module;          // "FIM": the form names and the messages
  const char* listPath;        // "/fim"
  const char* directivePath;   // "/setfim"
  const char* heading;         // of both pages
  const char* intro;           // the list page's paragraph
  const char* targetHeaders;   // the list's header cells of the target columns
  const char* rowTemplate;     // the list row's template
  const char* targetRows;      // the form's rows of the target controls
  const char* countWord;       // after the scanned count in "Last Scan"
  const char* emptyTarget;     // the message for an empty target
};

class IntegrityWebHandlers {
 public:
  static constexpr const char* SESSION_INVALID = "Your session has become invalid, please try again";
  static constexpr const char* NO_MONITORS = "<tr><td colspan='8'>There are no current monitors active.</td></tr>";
  // Session attributes of the pages.
  static constexpr const char* ACTION = "Action";
  static constexpr const char* UUID = "uuid";
  static constexpr const char* ADD_RETRY = "AddRetry";
  static constexpr const char* DIRECTIVE = "directive";

  IntegrityWebHandlers(const IntegrityWebHandlers&) = delete;
  IntegrityWebHandlers& operator=(const IntegrityWebHandlers&) = delete;
  virtual ~IntegrityWebHandlers();

  void configurationPage(const http::server::request& req, http::server::reply& rep, Velun::WebSite::SessionPtr session);
  void directivePage(const http::server::request& req, http::server::reply& rep, Velun::WebSite::SessionPtr session);
  // Both locks held.
  std::shared_ptr<Velun::Form> buildConfigurationForm();
  std::shared_ptr<Velun::Form> buildDirectiveForm(const std::shared_ptr<ScanDirective>& directive);
  // Stores the validated post into the directive and the directive into the configuration; false
  // with the reason among the notices when the post cannot be stored (the list is then untouched).
  bool saveDirective(Velun::Form& form, const std::shared_ptr<ScanDirective>& directive,
                     Velun::NotificationArea& notices);
  // The module's mutex held: the driver's failed start and its start-up errors.
  void reportModuleState(Velun::NotificationArea& notices);

  // The module's events table of the latest-events page; takes the module's mutex for the
  // driver state and the copy of the events only.
  std::string renderLatestEvents();
  // The "Last Scan" and "Next Scan" texts of a scan status at this moment.
  std::string lastScanText(const ScanInfo& info) const;
  static std::string nextScanText(const ScanInfo& info);

  const IntegrityPageTexts& texts() const { return texts_; }
  const Velun::EventBuffers& eventBuffers() const { return buffers_; }

 protected:
  IntegrityWebHandlers(const IntegrityPageTexts& texts, Configuration& configuration, Velun::Loadable& module,
                       Velun::AgentWebSite& site, const Velun::EventBuffers& buffers);
  // Registers the two routes; called by the derived constructor, once the object is whole.
  void addRoutes();

  // The module's driver (kept by the module for its whole life).
  virtual Driver& driver() const = 0;
  // A new directive of the module's kind.
  virtual std::shared_ptr<ScanDirective> makeDirective() const = 0;
  // The kind's own cells of one list row.
  virtual void setTargetCells(const ScanDirective& directive, Velun::PageTemplate& row) const = 0;
  // The kind's target controls ("str_file_name", ...) in the form's order, from the directive.
  virtual void addTargetControls(Velun::Form& form, const ScanDirective& directive) const = 0;
  // Stores the posted target into the directive; false when the directive is of another kind.
  virtual bool storeTarget(Velun::Form& form, ScanDirective& directive) const = 0;
  // The buffered events of the module, oldest first.
  virtual void copyRecentEvents(std::vector<std::shared_ptr<Velun::Event>>& events) const = 0;
  // The events table's time text of one event.
  virtual std::string eventTimeText(const Velun::Event& event) const = 0;
  // What the table names an event by, and its change summary.
  virtual std::string eventEntity(const Velun::Event& event) const = 0;
  virtual const char* eventsHeading() const = 0;
  virtual const char* entityHeading() const = 0;

  Velun::AgentWebSite& site() const { return site_; }

 private:
  std::string directiveRow(const ScanDirective& directive, bool loaded, Velun::Form& form);
  std::string directiveScripts() const;
  // The list page's action on the configuration, the locks held.
  void applyListAction(Velun::Form& posted, http::server::reply& rep, Velun::NotificationArea& notices,
                       const Velun::WebSite::SessionPtr& session);
  // The directive page's GET: builds the form into the session, or keeps the form of a failed
  // save; the form to show, none after a redirect.
  std::shared_ptr<Velun::Form> editForm(http::server::reply& rep, Velun::NotificationArea& notices,
                                        const Velun::WebSite::SessionPtr& session);
  void postDirective(const http::server::request& req, http::server::reply& rep, Velun::NotificationArea& notices,
                     const Velun::WebSite::SessionPtr& session);
  // The session's form when it is this page's; none otherwise.
  std::shared_ptr<Velun::Form> sessionForm(const Velun::WebSite::SessionPtr& session, const char* action) const;

  const IntegrityPageTexts& texts_;
  Configuration& configuration_;
  Velun::Loadable& module_;
  Velun::AgentWebSite& site_;
  const Velun::EventBuffers& buffers_;
};

// The module's entry of the latest-events page's module menu.
std::string renderEventModuleMenu(const std::string& section, const std::string& title, const std::string& tooltip,
                                  bool selected);

}  // namespace FIM
