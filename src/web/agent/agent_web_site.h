// web/agent/: the agent pages of the console. They may use web/server/, service/ and everything
// below them.
//
// The console's site as every agent has it: the page frame with its menu and notices, the login
// and lock-out rules, the restart guard, the console's static files and the routes of the agent
// pages. An operating-system site derives from it, supplies the status page and the apply step
// of a restart, switches its menu entries on and registers its own pages; modules register theirs
// on the same site.
//
// The frame is a master template: the standing values (menu entries, configuration status) live
// in it under a lock, and every request renders its own copy (renderPage), so no two requests
// fill one object. Notices come from the site's area (service state, pending configuration) and
// from the caller's session (what a page said to this operator).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "base/timing.h"
#include "web/server/page_template.h"
#include "platform/common/password_auth.h"
#include "web/server/web_site.h"

namespace Velun {

class AgentService;
class AgentSettings;
class DestinationManager;
class EventCache;
class CheckBox;
class Destination;
struct ListedDestination;
class ComboBox;
class Field;
class Form;
class TextField;
struct ConsoleServerConfiguration;
struct DestinationConfiguration;

// The machine's present offset of local time from UTC: "UTC+10:00", "UTC-03:30", "UTC+00:00".
std::string utcOffsetText();

class AgentWebSite : public WebSite {
 public:
  // The console's one user name, compared without regard to case.
  static constexpr const char* USER_NAME = "velun";
  static constexpr std::uint32_t USERNAME_MAX_LENGTH = 256;
  static constexpr std::uint32_t PASSWORD_MAX_LENGTH = 128;
  static constexpr const char* NO_SCRIPTS = "<!-- No scripts for this page -->";
  static constexpr const char* PENDING_NOTICE = "Changes have been updated but not yet applied";
  static constexpr const char* APPLIED_NOTICE = "All changes have been applied to the running system";

  // Reads the login, lock-out and debug log state from the settings; a setting that cannot be
  // read throws the settings' exception and no site is built.
  AgentWebSite(AgentService* service, AgentSettings* settings, const std::string& cookieName);
  ~AgentWebSite() override;

  // ---- What a derived site supplies ----
  virtual void statusPage(const http::server::request& req, http::server::reply& rep, SessionPtr session) = 0;
  virtual void restartPage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  // Persists the changes made through the store since the last load (values written to the
  // registry meanwhile by someone else stay as they are) and has the service restart its
  // components (which builds a new site).
  // An override saves, calls this body (the check of the console's certificate) and restarts.
  virtual void applyConfiguration() = 0;
  virtual void eventSourceIdRow(PageTemplate& page);
  // A persistent warning of the site, kept once however often the destination page builds it.
  virtual void eventSourceIdWarning(const std::string& text);
  // The frame's operating-system values of this request's copy.
  virtual void osCssClass(PageTemplate& frame);

  // ---- Frame and notices ----
  // A copy of the frame with its standing values; pages set CONTENT (and SCRIPTS) on it and give
  // it to renderPage.
  PageTemplate getFrameTemplate() const;
  // The frame copy with this request's standing values and notices, rendered.
  std::string renderPage(PageTemplate& frame, const SessionPtr& session);
  // The usual page: the content (and scripts) in a fresh frame copy.
  std::string renderPage(const std::string& content, const SessionPtr& session, const std::string& scripts = {});
  // Sets a standing value of the master frame (a derived site's own placeholders).
  void setFrameValue(const std::string& name, const std::string& value);
  NotificationArea& getNotifications() { return siteNotifications(); }
  void checkServiceStatus();
  void setConfigurationStatus(bool pending);

  // ---- Menu entries ----
  void addGeneralMenu(bool on);
  void addObjectiveMenu();
  void addAdvAuditPolicyMenu(bool on);
  void addLogMenu(bool on);
  void addFilterMenu(bool on);
  void addFimMenu(bool on);
  void addRimMenu(bool on);
  void addUsersMenu(bool on);
  void clearDisplayUsersMenu();
  void clearDisplayGroupsMenu();
  void clearDisplayGroupMembersMenu();
  void clearLookupEventIdMenu();
  void clearEnumerateMssqlMenu();
  void clearViewExEventsMenu();
  void clearDomainInfoMenu();
  void clearLastLoginsMenu();

  // ---- Shared page pieces ----
  static std::string policyDescription();
  static std::string statusSpan(const std::string& source, bool plain);
  static std::string eyeToggle(const std::string& fieldName);
  static std::string architectureText();
  static std::string eventIdList(const std::string& text);
  static bool isEventIdListValid(const std::string& text);
  // The time as the console shows it: local time, or UTC with the zone text when UseUTC is on.
  std::string eventTimeText(timing::TimePoint time) const;
  std::string moduleView(const http::server::request& req, http::server::reply& rep, const SessionPtr& session);
  std::string remoteManagerGroupRows() const;
  void getEventSourceIdDisplay(std::int32_t& type, std::string& text) const;
  std::string destinationsStatusTable();
  std::string formatTimestamp(const std::string& time) const;
  std::string convertTimestamp(const std::string& time, const std::string& inputFormat,
                               const std::string& outputFormat) const;

  // The "Select the Alert Level" row: four lists (own, syslog, CEF, LEEF) appended to the form.
  static std::string criticalityRows(Form& form, const std::string& own, const std::string& syslog,
                                     const std::string& cef, const std::string& leef);
  // The template text with its placeholder (@@@Criticalities@@@ unless named) replaced by that
  // row with the four lists left as placeholders of the form, which renders them with their
  // present values: a form kept for a retry shows the levels that were posted. The lists still
  // come from criticalityRows.
  static std::string withCriticalityRows(std::string text, const std::string& placeholder = "Criticalities");

  // ---- Destination configuration page ----
  void destinationPage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  // The page's form from the current settings, with its template.
  std::shared_ptr<Form> buildDestinationForm();
  // The page's scripts with the event source id state to show.
  std::string destinationPageScripts(std::int32_t type, const std::string& value, const std::string& validation) const;
  // One row of the network table (row number n; the empty row without a destination); its
  // controls are appended to the form and its HTML keeps their placeholders for the form's render.
  std::string networkDestinationRow(Form& form, std::uint32_t n, const DestinationConfiguration* destination) const;
  std::string fileOutputRow(Form& form, std::uint32_t n, const DestinationConfiguration* output) const;
  // Warnings about ports, protocols, formats and delimiters of the stored destinations.
  void checkDestinationPorts(NotificationArea& notices) const;
  void checkDestinationDelimiters(NotificationArea& notices) const;
  // The event options block spliced into the page's template; its three controls.
  std::vector<std::shared_ptr<Field>> buildEventOptions(PageTemplate& page);
  void setEventSourceIdScriptData(PageTemplate& script, std::int32_t type, const std::string& value,
                                  const std::string& validation) const;
  static void clearEventSourceIdScriptData(PageTemplate& script);
  static void updateValidatorEventSourceIdInput(Form& form);
  static void updateInitialEvtSourceIdInfo(Form& form, std::int32_t& type, std::string& value, std::string& validation);
  // Writes a validated post into the settings store; throws ValidationException for what the
  // controls alone cannot see (TLS_AUTH, delimiters, duplicates).
  void saveDestinationForm(Form& form);

  // ---- Heartbeat and agent log page ----
  void agentLogPage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  std::shared_ptr<Form> buildAgentLogForm();
  // Writes a validated post; the log level applies at once.
  void saveAgentLogSettings(Form& form);

  // ---- Access configuration page ----
  void remotePage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  std::shared_ptr<Form> buildRemoteForm(NotificationArea& notices);
  // Writes a validated post; a new password is stored as its record, never in clear.
  void saveRemoteForm(Form& form, NotificationArea& notices);
  // The management console's rows (its controls appended to the form); none: the stored defaults.
  std::string remoteManagerRows(Form& form, std::uint32_t index, const ConsoleServerConfiguration* server) const;
  void remoteManagerWarnings(Form& form, NotificationArea& notices) const;

  // ---- Certificate page ----
  void certificatePage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  // The page's form from the store's certificates and the current settings, with its template.
  std::shared_ptr<Form> buildCertificateForm();
  void saveCertificateForm(Form& form);
  // Looks the console's certificate up in the machine's store. After an import, one the store does
  // not hold gives way to the one before; otherwise the miss is logged and the setting kept, since
  // the console's start-up chooses another certificate itself.
  void verifyWebCertificate();

  // ---- Debug log page ----
  void velunLogPage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  std::shared_ptr<Form> buildVelunLogForm();
  // The severity name in its colour for the message list.
  static std::string colourSeverity(const std::string& severity);
  // The file of a debug log started at that local time in that directory.
  static std::string debugLogFileName(const std::string& directory, timing::TimePoint start);

  // ---- Statistics page ----
  void statisticsPage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  // The graph's points: completed periods at their ends, the running one at the present time.
  static std::string dailyPlotText(const std::vector<double>& values, std::int64_t firstTime, std::int64_t step);
  // The page's content and script for these destinations, in list order, each under the number
  // its entry has in the registry.
  std::string statisticsContent(const std::vector<ListedDestination>& destinations) const;

  // ---- Configuration document ----
  void configDocumentPage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  // {"status": "success" | "error", "msg": [message]} (no "msg" for an empty message).
  static void apiStatus(boost::property_tree::ptree& tree, bool success, const std::string& message);

  // ---- Restart guard ----
  bool tryBeginRestart();
  bool isRestartInProgress() const;
  // Runs the apply step of a claimed restart, after `prepare` when given. When either throws, no
  // restart is under way, so the guard is let go: otherwise every request, the one that shows the
  // failure included, would be answered 503 until the service restarted by other means.
  void applyClaimedRestart(const std::function<void()>& prepare = {});

  // ---- Login ----
  // Virtual so that a test can hold a check in the middle of its turn.
  virtual bool isUserAuthorized(const std::string& user, const std::string& password);
  // The remaining lock-out as text ("14 minutes and 59 seconds").
  static std::string durationText(std::int64_t seconds);

  AgentService* getService() const { return service_; }
  AgentSettings& settings() const { return *settings_; }

 protected:
  void addPageHandler(const std::string& path,
                      void (AgentWebSite::*page)(const http::server::request&, http::server::reply&, SessionPtr),
                      const std::string& mimeType = "text/html; charset=utf-8");

  // A copy of the form this session was last shown, named `formName`, to load a post into; null,
  // with the operator told so, when the session holds none.
  std::shared_ptr<Form> shownForm(Session& session, const std::string& formName) const;

 private:
  bool authenticate(const http::server::request& req, http::server::reply& rep, const SessionPtr& session);
  void showLoginPage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  void validateLogin(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  // In the check's turn: unless the console is locked by then, checks the credentials and counts
  // the outcome (login, failure or lock); true for a login. The reply says where to go next.
  bool judgeLogin(const std::string& user, const std::string& password, const SessionPtr& session,
                  http::server::reply& rep);
  // Under loginMutex_, with the console locked: back to the locked login page, or, once the lock
  // has ended, unlocked and back to the login page.
  void answerLocked(http::server::reply& rep);
  // Under loginMutex_: the console unlocked, the counter back at 1, both saved.
  void unlockLocked();
  void saveLoginState();
  std::optional<std::chrono::system_clock::time_point> lockEnd() const;
  bool useUtc() const;

  // The marker of a setting's source for the "_GPO" placeholders.
  std::string keyMarker(const std::string& section, const std::string& key) const;
  std::string keySource(const std::string& section, const std::string& key) const;
  // Whether a read-only source owns the key; a key nobody stores is writable.
  bool keyReadOnly(const std::string& section, const std::string& key) const;
  // One setting's control: its value, disabled for a read-only source, its marker set on the page.
  std::shared_ptr<CheckBox> settingCheckBox(const std::string& name, const std::string& section, const std::string& key,
                                            PageTemplate& page, const std::string& marker) const;
  std::shared_ptr<TextField> settingNumberField(const std::string& name, const std::string& section,
                                                const std::string& key, std::uint32_t maxLength, std::uint32_t low,
                                                std::uint32_t high, PageTemplate& page, const std::string& marker) const;
  // The table's entries as options in number order; the stored number chosen, else "0".
  static void fillTableChoice(ComboBox& select, const std::map<std::int32_t, std::string>& table, std::uint32_t stored);

  void setMenu(const std::string& placeholder, const std::string& link, const std::string& label, bool on);
  void addStaticFiles();
  void setFrameVariables();

  AgentService* service_;
  AgentSettings* settings_;
  EventCache* eventCache_;
  DestinationManager* destinationManager_;

  mutable std::mutex frameMutex_;
  PageTemplate frameTemplate_;
  PageTemplate loginFrame_;

  mutable std::mutex restartMutex_;
  bool restartInProgress_ = false;

  // Makes the look-up and the addition of a site warning one step between requests.
  std::mutex siteWarningMutex_;

  // Guards the login state: two logins judged at once must not lose a failure or a lock.
  std::mutex loginMutex_;
  bool passwordRequired_ = false;
  PasswordAuth passwordAuth_;
  std::uint32_t loginAttempts_ = 1;
  bool locked_ = false;

  bool eventSourceIdSupported_ = false;
  std::string debugLogPath_;
  std::uint32_t debugLogDuration_ = 0;
  // The console certificate before an import, until the check after it has used it.
  std::optional<std::string> lastWebCertId_;

  // Standing values of every frame, known at construction.
  std::string productName_;
  std::string fullVersion_;
  std::string documentationId_;
  std::string vendor_;
};

}  // namespace Velun
