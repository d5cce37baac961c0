/*
 * Sets up the console's site in the constructor and turns page content into complete HTML for each
 * request. Construction reads the settings, gives the master frame its standing values and then
 * registers files, pages and the authentication hook. Afterwards a request takes a copy of the
 * frame, puts its content in it and passes it to renderPage, which adds product data and the
 * notices of site and session. Menu entries and the configuration status go through setFrameValue,
 * so they show up in copies taken later, not in ones already handed out.
 */
#include "web/agent/agent_web_site.h"

#include <chrono>
#include <ctime>
#include <string>

#include "constants/settings_names.h"
#include "platform/common/html.h"
#include "service/agent_service.h"
#include "settings/agent/agent_settings.h"
#include "web/server/form.h"
#include "web/server/notification_area.h"
#include "web/server/session.h"
#include "web/server/web_resources.h"

namespace Velun {

using http::server::reply;
using http::server::request;

namespace {

// Both names are set empty on the master frame at construction and filled on each request's copy
// by renderPage.
constexpr const char* PERSIST_PLACEHOLDER = "NOTIFICATIONAREA_PERSIST";
constexpr const char* ONE_SHOT_PLACEHOLDER = "NOTIFICATIONAREA_NPERSIST";

// Paths the pages load under other names or types than the library files carry.
struct SiteFileAlias {
  const char* path;
  // The name findWebResource looks up. It must match a library file, or building the site fails in
  // addStaticFiles.
  const char* source;
  const char* mimeType;
};
// Some entries only bridge a spelling: a page asks for /fontawesome_webfont.woff2 with an
// underscore, while the library file has a hyphen and lies under /fonts. The entry for
// /auth_login.js keeps its path and just fixes the type.
constexpr SiteFileAlias siteFileAliases[] = {
    {"/html5shiv.js", "/js/html5shiv.min.js", "text/javascript"},
    {"/libs.js", "/js/libs.js", "text/javascript"},
    {"/libs_with_rickshaw.js", "/js/libs_with_rickshaw.js", "text/javascript"},
    {"/auth_login.js", "/auth_login.js", "text/javascript"},
    {"/FontAwesome.otf", "/fonts/FontAwesome.otf", "application/x-font-opentype"},
    {"/fontawesome_webfont.eot", "/fonts/fontawesome-webfont.eot", "application/vnd.ms-fontobject"},
    {"/fontawesome_webfont.svg", "/fonts/fontawesome-webfont.svg", "image/svg+xml"},
    {"/fontawesome_webfont.ttf", "/fonts/fontawesome-webfont.ttf", "application/x-font-ttf"},
    {"/fontawesome_webfont.woff", "/fonts/fontawesome-webfont.woff", "application/font-woff"},
    {"/fontawesome_webfont.woff2", "/fonts/fontawesome-webfont.woff2", "application/font-woff2"},
};

// Joins the blocks of one kind in the order of the queue. With no notice of that kind the result
// is empty, which leaves the placeholder blank.
std::string siteNoticeBlocks(const std::deque<Notification>& notices, bool persistent) {
  std::string html;
  for (const Notification& notice : notices) {
    if (notice.persistent == persistent) html += NotificationArea::renderBlock(notice);
  }
  return html;
}

}  // namespace

// The service may be null, and then the event cache and destination manager are null too. The
// settings are dereferenced at once, so they must exist and, as the pointer is kept, outlive the
// site.
AgentWebSite::AgentWebSite(AgentService* service, AgentSettings* settings, const std::string& cookieName)
    : WebSite(cookieName),
      service_(service),
      settings_(settings),
      eventCache_(service != nullptr ? &service->getEventCache() : nullptr),
      destinationManager_(service != nullptr ? &service->getDestinationManager() : nullptr),
      frameTemplate_(webTemplate("templates/agent/frame.html")),
      loginFrame_(webTemplate("templates/agent/login.html")) {
  frameTemplate_.set(PERSIST_PLACEHOLDER, "", PageTemplate::PERSISTENT);
  frameTemplate_.set(ONE_SHOT_PLACEHOLDER, "", PageTemplate::PERSISTENT);

  eventSourceIdSupported_ = settings_->isEventSourceIdSupported();
  // Any value other than 0 turns the password on.
  passwordRequired_ = settings_->getDWORD(SECTION_REMOTE, KEY_ACCESS_KEY) != 0;
  locked_ = settings_->getDWORD(SECTION_STATE, KEY_AGENT_LOCKED) != 0;
  loginAttempts_ = settings_->getDWORD(SECTION_STATE, KEY_LOGIN_ATTEMPTS);
  const std::string stored = settings_->getString(SECTION_REMOTE, KEY_ACCESS_KEY_AUTH);
  // Without a stored record passwordAuth_ keeps its default state, so an empty text is never
  // parsed.
  if (!stored.empty()) passwordAuth_.SetFromString(stored);

  // Calls with false still matter: they give the placeholder an empty value. Only the audit policy
  // entry is on for every agent; a derived site turns on others by calling the same methods with
  // true, which replaces the empty value.
  addObjectiveMenu();
  addLogMenu(false);
  addFilterMenu(false);
  addFimMenu(false);
  addRimMenu(false);
  addUsersMenu(false);
  clearDisplayUsersMenu();
  clearDisplayGroupsMenu();
  clearDisplayGroupMembersMenu();
  addGeneralMenu(false);
  clearLookupEventIdMenu();
  clearEnumerateMssqlMenu();
  clearViewExEventsMenu();
  clearDomainInfoMenu();
  clearLastLoginsMenu();
  addAdvAuditPolicyMenu(false);

  // A standing default that a page's own scripts replace in its copy only.
  frameTemplate_.set("SCRIPTS", NO_SCRIPTS, PageTemplate::PERSISTENT);
  frameTemplate_.set("config_status", "applied", PageTemplate::PERSISTENT);
  productName_ = settings_->getProductName();
  fullVersion_ = settings_->getVersion() + "-93z2264o7";
  documentationId_ = settings_->getDocumentationId();
  vendor_ = settings_->getVendor();
  // Must follow the assignment of productName_, which it copies into the login frame. Called
  // earlier, it would put an empty name there.
  setFrameVariables();

  addRedirect("/", "/status");
  addStaticFiles();
  addPageHandler("/network", &AgentWebSite::destinationPage);
  addPageHandler("/agentlog", &AgentWebSite::agentLogPage);
  addPageHandler("/remote", &AgentWebSite::remotePage);
  addPageHandler("/api/v2/config", &AgentWebSite::configDocumentPage, "application/json");
  addPageHandler("/velunlog", &AgentWebSite::velunLogPage);
  addPageHandler("/stats", &AgentWebSite::statisticsPage);
  addPageHandler("/certificate", &AgentWebSite::certificatePage);
  addPageHandler("/auth/login", &AgentWebSite::showLoginPage);
  addPageHandler("/auth", &AgentWebSite::showLoginPage);
  addPageHandler("/auth/validate", &AgentWebSite::validateLogin);
  // statusPage has no body in this class. Registering it here works because the pointer is
  // resolved when a request arrives, not while the base is still being constructed.
  addPageHandler("/status", &AgentWebSite::statusPage);
  addPageHandler("/restart", &AgentWebSite::restartPage);
  // The hook captures this, as the page handlers do, so none of them may be called once the site
  // is gone.
  setAuthenticationHook([this](const request& req, reply& rep, SessionPtr session) {
    return authenticate(req, rep, session);
  });

  debugLogPath_ = settings_->getString(SECTION_STATE, KEY_DEBUG_LOG_PATH);
  debugLogDuration_ = settings_->getDWORD(SECTION_STATE, KEY_DEBUG_LOG_DURATION);
}

AgentWebSite::~AgentWebSite() = default;

// The page type defaults to UTF-8 HTML; the configuration document passes its JSON type instead.
void AgentWebSite::addPageHandler(const std::string& path,
                                  void (AgentWebSite::*page)(const request&, reply&, SessionPtr),
                                  const std::string& mimeType) {
  // Virtual pages dispatch through the pointer, so a derived site's override answers.
  addHandler(path, [this, page](const request& req, reply& rep, SessionPtr session) { (this->*page)(req, rep, session); },
             mimeType);
}

void AgentWebSite::addStaticFiles() {
  addStaticResources(*this);
  for (const SiteFileAlias& alias : siteFileAliases) {
    const WebResource* resource = findWebResource(alias.source);
    // Thrown from within the constructor, so a missing file stops the site from being built
    // instead of surfacing later as a broken page.
    if (resource == nullptr) throw std::runtime_error(std::string("The console lacks its file ") + alias.source);
    addStaticContent(alias.path, resource->bytes(), alias.mimeType);
  }
}

// The login frame gets its fixed values once, without frameMutex_, since this runs during
// construction. The main frame receives the product name in renderPage instead.
void AgentWebSite::setFrameVariables() {
  loginFrame_.set("agent_product_name", htmlEscape(productName_), PageTemplate::PERSISTENT);
  loginFrame_.set("SCRIPTS", NO_SCRIPTS, PageTemplate::PERSISTENT);
  loginFrame_.setNumber("USERNAME_MAX_LENGTH", USERNAME_MAX_LENGTH, PageTemplate::PERSISTENT);
  loginFrame_.setNumber("PASSWORD_MAX_LENGTH", PASSWORD_MAX_LENGTH, PageTemplate::PERSISTENT);
}

// ---- Frame and notices ----

PageTemplate AgentWebSite::getFrameTemplate() const {
  // The lock covers the copying, so a copy never holds a half-written value. The caller then fills
  // its copy without locking.
  std::lock_guard lock(frameMutex_);
  return frameTemplate_;
}

// The value goes in as given, because menu entries are HTML. Text from elsewhere must be escaped
// by the caller.
void AgentWebSite::setFrameValue(const std::string& name, const std::string& value) {
  std::lock_guard lock(frameMutex_);
  frameTemplate_.set(name, value, PageTemplate::PERSISTENT);
}

// Fills the caller's frame in place, so pass a copy from getFrameTemplate and never the master,
// which is guarded by a lock not taken here.
std::string AgentWebSite::renderPage(PageTemplate& frame, const SessionPtr& session) {
  frame.set("FULL_VERSION", htmlEscape(fullVersion_), PageTemplate::PERSISTENT);
  osCssClass(frame);
  const std::time_t now = std::chrono::system_clock::to_time_t(timing::now());
  std::tm local{};
  // localtime_r writes to the local structure, whereas localtime shares one buffer between
  // threads.
  localtime_r(&now, &local);
  // tm_year counts from 1900, so 125 gives 2025.
  frame.setNumber("COPYRIGHT_YEAR", static_cast<std::uint32_t>(local.tm_year + 1900), PageTemplate::PERSISTENT);
  frame.set("agent_product_name", htmlEscape(productName_), PageTemplate::PERSISTENT);
  frame.set("AGENT_DOCUMENTATION_ID", htmlEscape(documentationId_), PageTemplate::PERSISTENT);
  frame.set("VENDOR", htmlEscape(vendor_), PageTemplate::PERSISTENT);

  // The site's notices (service state, pending configuration) come first; a one-shot notice of
  // the site is shown once, like the session's own.
  std::string persistent;
  std::string oneShot;
  // Both areas are filled into this throwaway template, which is never rendered. The frame gets
  // the joined text of the two areas instead, since filling it from each in turn would aim both at
  // the same placeholders.
  PageTemplate scratch("@@@P@@@");
  const auto siteNotices = siteNotifications().notifications();
  persistent += siteNoticeBlocks(siteNotices, true);
  oneShot += siteNoticeBlocks(siteNotices, false);
  // Without a session the page still shows the site's notices.
  if (session) {
    const auto sessionNotices = session->notifications().notifications();
    persistent += siteNoticeBlocks(sessionNotices, true);
    oneShot += siteNoticeBlocks(sessionNotices, false);
    session->notifications().fill(scratch);
  }
  siteNotifications().fill(scratch);
  frame.set(PERSIST_PLACEHOLDER, persistent, PageTemplate::PERSISTENT);
  frame.set(ONE_SHOT_PLACEHOLDER, oneShot, PageTemplate::ONE_SHOT);
  return frame.render();
}

std::string AgentWebSite::renderPage(const std::string& content, const SessionPtr& session, const std::string& scripts) {
  PageTemplate frame = getFrameTemplate();
  frame.set("CONTENT", content, PageTemplate::ONE_SHOT);
  // With no scripts the standing NO_SCRIPTS comment stays in place.
  if (!scripts.empty()) frame.set("SCRIPTS", scripts, PageTemplate::ONE_SHOT);
  return renderPage(frame, session);
}

void AgentWebSite::checkServiceStatus() {
  if (service_ != nullptr) service_->reportCoreStatus();
}

void AgentWebSite::setConfigurationStatus(bool pending) {
  // Empties the whole site area, not just the pending notice, so repeated calls leave one pending
  // notice at most. Other site notices have to be added again afterwards.
  getNotifications().clear();
  if (pending) getNotifications().add(PENDING_NOTICE, NotificationArea::NOTICE, true);
  setFrameValue("config_status", pending ? "pending" : "applied");
}

std::shared_ptr<Form> AgentWebSite::shownForm(Session& session, const std::string& formName) const {
  const auto stored = session.getShared<Form>(Session::FORM);
  // A form of another page (another tab) is not this page's post.
  if (!stored || stored->name != formName) {
    // The message goes to the session, so only this operator sees it, on the next page rendered.
    // The caller must handle the null that follows.
    session.notifications().addOnce("Your session has become invalid, please try again", NotificationArea::WARNING);
    return nullptr;
  }
  // The post is loaded into a new Form object, not the one the session holds.
  return std::make_shared<Form>(*stored);
}

// ---- Menu entries ----

void AgentWebSite::setMenu(const std::string& placeholder, const std::string& link, const std::string& label, bool on) {
  // Link and label are inserted unescaped, so pass fixed text. For "/log" and "Log Configuration"
  // the entry is <li><a href="/log">Log Configuration</a></li>; switched off, it is an empty
  // string.
  setFrameValue(placeholder, on ? "<li><a href=\"" + link + "\">" + label + "</a></li>" : std::string());
}

void AgentWebSite::addGeneralMenu(bool on) { setMenu("general_configuration", "/general", "General Configuration", on); }
void AgentWebSite::addObjectiveMenu() { setMenu("objective_page", "/objective", "Audit Policy Configuration", true); }
void AgentWebSite::addAdvAuditPolicyMenu(bool on) {
  setMenu("viewAdvAuditPolicy_page", "/ViewAdvAuditPolicy", "View System Audit Policies", on);
}
void AgentWebSite::addLogMenu(bool on) { setMenu("log_page", "/log", "Log Configuration", on); }
void AgentWebSite::addFilterMenu(bool on) { setMenu("filter_page", "/filter", "Log Filter Configuration", on); }
void AgentWebSite::addFimMenu(bool on) { setMenu("fim_page", "/fim", "File Integrity Monitoring", on); }
void AgentWebSite::addRimMenu(bool on) { setMenu("rim_page", "/rim", "Registry Integrity Monitoring", on); }
void AgentWebSite::addUsersMenu(bool on) { setMenu("users_and_members", "/UsersAndMembers", "Users And Members", on); }
// The clear methods from here on only blank their placeholder; link and label for these entries
// are not known in this class.
void AgentWebSite::clearDisplayUsersMenu() { setFrameValue("display_users", ""); }
void AgentWebSite::clearDisplayGroupsMenu() { setFrameValue("display_groups", ""); }
void AgentWebSite::clearDisplayGroupMembersMenu() { setFrameValue("display_group_members", ""); }
void AgentWebSite::clearLookupEventIdMenu() { setFrameValue("lookup_evenID", ""); }
void AgentWebSite::clearEnumerateMssqlMenu() { setFrameValue("enumerate_MSSQL", ""); }
void AgentWebSite::clearViewExEventsMenu() { setFrameValue("viewExEvents_MSSQL", ""); }
void AgentWebSite::clearDomainInfoMenu() { setFrameValue("domain_info", ""); }
void AgentWebSite::clearLastLoginsMenu() { setFrameValue("last_logins", ""); }

// ---- Shared page pieces ----

std::string AgentWebSite::policyDescription() {
  // The legend for the markers statusSpan produces. Its colours follow the same rule: LR as
  // success, D plain, the others as error.
  return "<div class=\"gpo-description-wrapper\">\r\n"
         "  <h3>About Policies</h3>\r\n"
         "  <ul class=\"inline-list\">\r\n"
         "    <li><b><span class=\"error\">Remote</span></b> Remote Management</li>\r\n"
         "    <li><b><span class=\"error\">SGP</span></b> Super Group Policy</li>\r\n"
         "    <li><b><span class=\"error\">AGP</span></b> Agent Group Policy</li>\r\n"
         "    <li><b><span class=\"success\">LR</span></b> Local Registry</li>\r\n"
         "    <li><b>D</b> Default Value</li>\r\n"
         "  </ul>\r\n"
         "  <p class=\"supporting\">Remote, SGP and AGP settings are read-only and can only be edited by group policy "
         "administrator</p>\r\n"
         "</div>\r\n";
}

std::string AgentWebSite::statusSpan(const std::string& source, bool plain) {
  // "D" never gets markup, and plain returns any source as it stands, for use outside HTML
  // styling.
  if (plain || source == "D") return source;
  if (source == "LR") return "<span class='success'>LR</span>";
  // Every source other than D and LR lands here, so an unknown one is shown as an error too, with
  // its text escaped.
  return "<span class='error'><i class='fa fa-exclamation-triangle'></i>" + htmlEscape(source) + "</span>";
}

// The field name must also be the id of the input, since the toggle attribute points to it: "PWD"
// gives the id PWD_EYE and the target #PWD.
std::string AgentWebSite::eyeToggle(const std::string& fieldName) {
  const std::string name = htmlEscape(fieldName);
  return "<span id=\"" + name + "_EYE\" name=\"" + name + "_EYE\" toggle=\"#" + name +
         "\" class =\"fa fa-fw fa-eye eye-icon toggle-password\"/>";
}

}  // namespace Velun
