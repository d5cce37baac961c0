// web/windows/: the Windows audit pages and the Windows site of the console. They may use the
// other web/ folders, the modules and everything below them.
//
// The console site of the Windows agent: the agent's site with the Windows menu entries, the
// "Agent Status" page (also at "/"), the apply step of a restart and the routes of the Windows
// audit pages. The pages of the integrity and log modules hang on this site only when the service
// registered that module when the site was built.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/event_buffer.h"
#include "service/module.h"
#include "service/module_registry.h"
#include "web/agent/agent_web_site.h"

class WindowsAgentEvent;

namespace FIM {
class FileWebHandlers;
class RegistryWebHandlers;
}  // namespace FIM
namespace LogAudit {
class WebHandlers;
}

namespace Velun {
class FAM_RAM_POLICY;
}  // namespace Velun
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
  // "/objective": the classic or advanced objectives (advanced when "AdvancedAudit" and "Audit"
  // are both on) and the access policies; a post deletes, moves or opens an entry.
  void objectivePage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  // The list form of either kind built into `form`, with its template.
  Form& buildObjectiveList(Form& form);
  Form& buildAdvObjectiveList(Form& form);
  // Deletes the entry of the row name ("Objective3", "FAM2") of the kind ("Audit", "FAM", "RAM";
  // anything else fails) and moves every later entry down by one; false with the reason in
  // `error`. Settings errors pass as exceptions.
  bool removeObjective(const std::string& rowName, const std::string& kind, std::string& error);
  bool removeAdvObjective(const std::string& rowName, const std::string& kind, std::string& error);
  bool advancedAuditing() const;
  // Whether the name is one of the running reader's objective categories.
  bool isObjectiveCategory(const std::string& name) const;
  // "/setobjective" and "/setAdvObjective": the form of a new or a changed objective, as the list
  // page chose in the session; a sound post is written and the list shown again.
  void setObjectivePage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  void setAdvObjectivePage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  // The form built into `form`; count is the objective's number, or when adding the number of
  // objectives listed. (The record type is the event-log reader's.)
  Form& buildObjectiveForm(Form& form, const struct ObjectiveRecord& record, const std::string& count, bool adding);
  Form& buildAdvObjectiveForm(Form& form, const boost::property_tree::ptree& stored, const std::string& count,
                              bool adding);
  // Write a validated post as the objective; every refusal is a ValidationException.
  bool saveObjective(Form& form, bool adding);
  bool saveAdvObjective(Form& form, bool adding);
  // The items of a comma list of tree ids that name events (".Success" and ".Failure" leaves,
  // "Velun USB", "Any Events"), joined with ",".
  static std::string filterSelectedEvents(const std::string& ids);
  // A tree id with only dots, word characters and blanks kept, as the tree control renders it.
  static std::string cleanNodeId(const std::string& id);

  // File and registry access policy pages.
  // Append the rows of the stored policies of one kind to out, register their buttons and the
  // count field with the objectives page's form, and return out.
  std::string& famPolicyRows(std::string& out, Form& form);
  std::string& ramPolicyRows(std::string& out, Form& form);
  std::string& accessPolicyRows(std::string& out, Form& form, bool registry);
  // "/setfam" and "/setram": the add or change form of one policy, and its post.
  void setFamPage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  void setRamPage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  void accessPolicyPage(const http::server::request& req, http::server::reply& rep, const SessionPtr& session,
                        bool registry);
  // Read, check and store a posted form; throw ValidationException with the operator's message.
  bool saveFamPolicy(Form& form, bool add);
  bool saveRamPolicy(Form& form, bool add);
  bool saveAccessPolicy(Form& form, bool add, bool registry);
  // The add form (empty policy, the stored count as number) or the change form of a stored
  // policy (its own number); throws ValidationException for a stored registry key it cannot split.
  std::shared_ptr<Form> famPolicyForm(FAM_RAM_POLICY& policy, const std::string& number, bool add);
  std::shared_ptr<Form> ramPolicyForm(FAM_RAM_POLICY& policy, const std::string& number, bool add);
  std::shared_ptr<Form> accessPolicyForm(FAM_RAM_POLICY& policy, const std::string& number, bool add, bool registry);
  static void accessPolicySearchFields(Form& form, const FAM_RAM_POLICY& policy, const std::string& number, bool add);
  // Reads a validated post into an empty policy of the form's kind; throws ValidationException
  // with the first failing check's message.
  static bool formToAccessPolicy(const Form& form, FAM_RAM_POLICY& policy);
  // The browser script of the kind's form.
  static std::string accessPolicyScript(bool registry);

  // Latest events page.
  void eventLogPage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  void eventLogAutoRefreshPage(const http::server::request& req, http::server::reply& rep, SessionPtr session);
  // Appends the menu entry of the event-log records, marked when selected.
  std::string& eventLogModuleMenu(std::string& out, bool selected);
  // Appends the table of the latest delivered event-log records, newest first.
  std::string& eventLogTable(std::string& out);
  // The page's per-module parts: the chosen module's table, and the menu of the modules shown.
  std::string eventsView(const std::string& module);
  std::string eventModuleItems(const std::string& module);

  // Module pages.
  // Each module's pages, or none when the service held no such module when the site was built.
  FIM::FileWebHandlers* getFileWebHandlers() const { return fileWebHandlers.get(); }
  FIM::RegistryWebHandlers* getRegistryWebHandlers() const { return registryWebHandlers.get(); }
  LogAudit::WebHandlers* getLogWebHandlers() const { return logWebHandlers.get(); }

 private:
  void addWindowsRoutes();
  // Each family of pages registers its own routes.
  void addObjectiveRoutes();
  void addAccessPolicyRoutes();
  void addGeneralAndUserRoutes();
  void addEventLogRoutes();
  void addModulePages();

  // Audit objective pages.
  // Adds the warnings the stored state calls for to `warnings` when given.
  Form& buildObjectiveListOf(Form& form, bool advanced, std::vector<std::string>* warnings);
  // One row of the list; entry is the ObjectiveRecord or, advanced, the property tree read.
  // first, last: whether the row is the list's first or last (no "Up", no "Down").
  std::string objectiveRow(Form& form, const std::string& section, int number, bool first, bool last,
                           const void* entry, bool advanced);
  bool removeObjectiveFrom(const std::string& auditSection, const std::string& rowName, const std::string& kind,
                           std::string& error);
  // True when the post ended the request (a redirect); false: show the page from `form`.
  bool handleObjectivePost(const http::server::request& req, http::server::reply& rep, Session& session,
                           std::shared_ptr<Form>& form, bool advanced);
  void moveObjective(const std::string& rowName, bool up, bool advanced, NotificationArea& notices);
  void addObjectiveFormEnd(Form& form, PageTemplate& page, const std::string& count, const std::string (&levels)[4]);
  void objectiveFormPage(const http::server::request& req, http::server::reply& rep, const SessionPtr& session,
                         bool advanced);
  void handleObjectiveFormPost(const http::server::request& req, http::server::reply& rep, Session& session,
                               bool advanced);
  std::shared_ptr<Form> buildObjectiveFormFor(int number);
  std::shared_ptr<Form> buildAdvObjectiveFormFor(int number);

  bool eventXmlEnabled_ = false;
  // Written by whichever request lists the policies last, read by others at the same time.
  std::atomic<bool> famPoliciesPresent_ = false;
  std::atomic<bool> ramPoliciesPresent_ = false;
  // Members go in reverse order, so the log pages go first, then the registry's, then the files'.
  std::unique_ptr<FIM::FileWebHandlers> fileWebHandlers;
  std::unique_ptr<FIM::RegistryWebHandlers> registryWebHandlers;
  std::unique_ptr<LogAudit::WebHandlers> logWebHandlers;
};

}  // namespace Velun
