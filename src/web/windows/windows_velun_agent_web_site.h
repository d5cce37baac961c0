// The console site of the Windows agent: the agent's site with the Windows menu entries, the
// "Agent Status" page (also at "/"), the apply step of a restart and the routes of the Windows
// audit pages. The pages of the integrity and log modules hang on this site only when the service
// registered that module when the site was built.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/event_buffer.h"
#include "service/module.h"
#include "service/module_registry.h"
#include "web/agent/agent_web_site.h"

class WindowsAgentEvent;

namespace win {
struct VARIANT;
}  // namespace win

namespace Velun {

// One event category an objective can match: the value stored in the objective and its label.
struct EventCategory {
  const char* key;
  const char* label;
};

// The categories the objective form offers, in the form's order.
extern const std::array<EventCategory, 10> EVENT_CATEGORIES;

// The module registered under that name when it has the driver type T; empty otherwise (a
// module of another type under the name counts as absent). Shares ownership with the registry.
template <class T>
std::shared_ptr<Module<T>> getModule(const ModuleRegistry& registry, const std::string& name) {
  const auto found = registry.getModules().find(name);
  if (found == registry.getModules().end()) return {};
  return std::dynamic_pointer_cast<Module<T>>(found->second);
}

// Appends the latest Windows events of the "EventLog" buffer, oldest first; nothing when that
// buffer is missing or holds another kind of event. Copies the pointers under the buffer's lock,
// not the events.
void getLatestEvents(const EventBuffers& buffers, std::vector<std::shared_ptr<WindowsAgentEvent>>& events);

class WindowsVelunAgentWebSite : public AgentWebSite {
 public:
  static constexpr const char* BUILD_ID = "-5c0e81a3f";
  static constexpr const char* OPENSSL_VERSION_TEXT = "OpenSSL 3.1.5 30 Jan 2024";
  // Where the "EventLog" page's own refresh goes, and the idle time it gives the session.
  static constexpr std::uint16_t EVENTLOG_REFRESH_SECONDS = 900;

  // Throws what the base site or the settings throw; nothing is kept of a site not built.
  WindowsVelunAgentWebSite(AgentService* service, AgentSettings* settings);
  ~WindowsVelunAgentWebSite() override;

  void statusPage(const http::server::request& req, http::server::reply& rep, SessionPtr session) override;
  // Saves the settings first, so that the restarted event-log reader loads what was saved, then
  // has the service restart its components.
  void applyConfiguration() override;

  bool isEventXmlEnabled() const { return eventXmlEnabled_; }
  bool famPoliciesPresent() const { return famPoliciesPresent_; }
  bool ramPoliciesPresent() const { return ramPoliciesPresent_; }
  void setFamPoliciesPresent(bool present) { famPoliciesPresent_ = present; }
  void setRamPoliciesPresent(bool present) { ramPoliciesPresent_ = present; }

  // The status page's content (without the frame) for this moment.
  std::string statusContent();

  // Users and groups reports, the advanced audit policy view and the general configuration page.
  void generalPage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  // The page's form from the current settings, with its template.
  std::shared_ptr<Form> buildGeneralForm();
  // Writes a validated post; keys a read-only source supplies keep their values.
  void saveGeneralForm(Form& form);
  bool generalKeyReadOnly(const std::string& section, const std::string& key) const;
  // The check box named after the key, locked for a read-only key, its source badge set.
  std::shared_ptr<CheckBox> generalCheckBox(const std::string& section, const std::string& key,
                                            PageTemplate& page) const;
  void generalBadge(const std::string& section, const std::string& key, PageTemplate& page) const;

  void ShowUsersAndMembers(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  // Plain-text reports; without a domain the domain reports redirect to "/" with the reason.
  void ShowLocalUsers(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  void ShowDomainUsers(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  void ShowLocalGroupMembers(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  void ShowDomainGroupMembers(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  // The account's SID text into sidText (*size bytes; "Unknown" when it cannot be found, then
  // false). With a domain and its controller, an account that this machine resolves to another
  // domain is looked up on the controller.
  static bool GetUserSid(const char* account, char* sidText, std::uint32_t* size, const char* domain = nullptr,
                         const char* controller = nullptr);
  // Runs a report: its text is the reply; false or an exception sends the browser to "/" with
  // the notice.
  static void sendReport(http::server::reply& rep, const SessionPtr& session,
                         bool (*report)(std::string&, NotificationArea&));
  // True when the domain object's ntMixedDomain reads 0: the group report then takes the
  // directory method. The thread must have joined an apartment.
  static bool ADIsMixedMode();
  // Appends one line per directory user: its relative name without the "CN=", a tab, the names of
  // its token groups joined by commas.
  static bool DGWin2k(std::string& report);
  // The account name (without its domain) of a SID; empty when it cannot be looked up.
  static std::string SidToName(const void* sid);
  // Copies the bytes of the variant's array into a new buffer (freed with std::free): 0, or the
  // generic failure code for a missing array or a size of 0 or above 16384.
  static std::int32_t VarToBytes(const win::VARIANT* value, std::uint8_t** bytes, std::uint32_t* size);
  // Appends the members of one domain group, joined by commas.
  static void ShowThisDomainGroupMembersNT(const std::u16string& group, const std::u16string& controller,
                                           std::string& report);

  void viewAdvAuditPolicyPage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  // The view of the system's advanced audit policy as it is now; the subcategory named by the
  // filter (any case) is selected. A policy that cannot be read shows the reason in red.
  std::shared_ptr<Form> buildAdvAuditPolicyView(const std::string& filter);

  // Audit objective pages.

  // File and registry access policy pages.
  // Append the rows of the stored policies of one kind to out, register their buttons and the
  // count field with the objectives page's form, and return out.
  std::string& famPolicyRows(std::string& out, Form& form);
  std::string& ramPolicyRows(std::string& out, Form& form);

  // Latest events page.

  // Module pages.

 private:
  void addWindowsRoutes();
  // Each family of pages registers its own routes.
  void addObjectiveRoutes();
  void addAccessPolicyRoutes();
  void addGeneralAndUserRoutes();
  void addEventLogRoutes();
  void addModulePages();

  bool eventXmlEnabled_ = false;
  bool famPoliciesPresent_ = false;
  bool ramPoliciesPresent_ = false;
};

}  // namespace Velun
