/*
 * Implements a small console site whose pages cover login, a settings form, logout, an error and a
 * slow reply. The constructor registers the routes and a hook that sends requests without a login
 * to the login page. Each form is kept in the session when it is shown, and the following POST is
 * loaded into that same object, validated and acted on. Saved settings are shared by all sessions
 * and guarded by mutex_, so pages work from a copy.
 */
#include "test_site.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/common/html.h"
#include "settings/validators/number_validator.h"
#include "web/server/choice_fields.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "web/server/js_tree.h"
#include "web/server/page_template.h"
#include "web/server/web_resources.h"

namespace Velun::test {

using http::server::reply;
using http::server::request;

namespace {

std::shared_ptr<Form> makeLoginForm() {
  auto form = std::make_shared<Form>("loginForm", "/auth/login");
  auto password = std::make_shared<PasswordField>("password");
  password->label = "Password";
  form->fields.push_back(password);
  form->fields.push_back(std::make_shared<Button>(Button::SUBMIT, "login"));
  return form;
}

// Builds a fresh form from a copy of the saved values. The field names are the keys formPage reads
// back after a POST, so both must change together.
std::shared_ptr<Form> makeSettingsForm(const TestSite::Saved& saved) {
  auto form = std::make_shared<Form>("settings", "/form");
  auto name = std::make_shared<TextField>("name", 30, 32);
  name->label = "Name";
  name->setValue(saved.name);
  auto level = std::make_shared<ComboBox>("level");
  level->options = {{"0", "Clear"}, {"1", "Information"}, {"2", "Warning"}, {"3", "Priority"}, {"4", "Critical"}};
  level->setValue(saved.level);
  // The range matches the option keys 0 to 4, so a posted level outside the list fails validation.
  level->validators.push_back(std::make_shared<NumberValidator<>>(0, 4));
  auto enabled = std::make_shared<CheckBox>("enabled");
  enabled->label = "Enabled";
  enabled->setValue(std::to_string(saved.enabled));
  auto secret = std::make_shared<PasswordField>("secret");
  secret->label = "Secret";
  secret->setValue(saved.secret);
  auto tree = std::make_shared<JSTree>("tree", "", "Selected: ", true, true, false, false);
  tree->addRootNode(JSTreeNode("logon", "Logon/Logoff"));
  // The box starts ticked when the saved selection contains this node's id. A substring search is
  // enough here, as no other node id contains "logon.success".
  tree->addChildNode(JSTreeNode("logon.success", "Logon success", "4624", true, saved.tree.find("logon.success") != std::string::npos));
  tree->addChildNode(JSTreeNode("logon.failure", "Logon failure", "", false, false));
  auto selected = std::make_shared<HiddenField>("SELECTED_NODES_IDS_tree");
  form->fields = {name, level, enabled, secret, tree, selected, std::make_shared<Button>(Button::SUBMIT, "save")};
  // The layout shows the tree, whose own hidden input carries the selection; the form's hidden
  // field of the same name only receives it.
  form->setTemplate(PageTemplate("<p>Name: @@@name@@@</p><p>Level: @@@level@@@</p><p>Enabled: @@@enabled@@@</p>"
                                 "<p>Secret: @@@secret@@@</p><div>@@@tree@@@</div><p>@@@save@@@</p>"));
  return form;
}

}  // namespace

// The handlers capture this, so the site object has to outlive any request it serves.
TestSite::TestSite() : WebSite("Windows"), password_(PASSWORD) {
  addStaticResources(*this);
  const std::string page = "<html><body><p>static page</p></body></html>";
  addContent("/static.html", page.data(), page.size(), "text/html; charset=utf-8");
  addHandler("/auth/login", [this](const request& q, reply& r, SessionPtr s) { loginPage(q, r, s); });
  addHandler("/form", [this](const request& q, reply& r, SessionPtr s) { formPage(q, r, s); });
  // Registered for POST, which is how the logout form added by formPage submits.
  addHandler(
      "/auth/logout", [this](const request& q, reply& r, SessionPtr s) { logoutPage(q, r, s); },
      "text/html; charset=utf-8", {}, request::POST);
  addHandler("/boom", [](const request&, reply&, SessionPtr) { throw std::runtime_error("boom"); });
  // A page that takes its time: as many milliseconds as the query says.
  addHandler("/slow", [](const request& q, reply& r, SessionPtr) {
    // The leading "0" keeps std::stoi from throwing when there is no number: "ms=250" becomes
    // "0250", or 250 ms. With an empty query, find gives npos, npos + 1 wraps to 0, and "0" means
    // no wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi("0" + q.query.substr(q.query.find('=') + 1))));
    r.content = "slow page";
  });
  addRedirect("/", "/form");
  setAuthenticationHook([this](const request& q, reply& r, SessionPtr s) { return checkLogin(q, r, s); });
}

// Returns a copy made under the lock, so callers can build a page from it without holding the
// mutex.
TestSite::Saved TestSite::saved() {
  std::lock_guard lock(mutex_);
  return saved_;
}

// Returns true once it has filled the reply with a redirect, and false to let the request go on.
// Paths that are not handler routes pass without a login, as does the login page itself, which
// would otherwise redirect to itself for ever.
bool TestSite::checkLogin(const request& req, reply& rep, const SessionPtr& session) {
  if (!isHandlerRoute(req.path) || req.path == "/auth/login" || req.path == "/boom" || req.path == "/slow" || session->isAuthenticated()) {
    return false;
  }
  rep.redirect("/auth/login");
  return true;
}

std::string TestSite::frame(const std::string& title, const std::string& content, const SessionPtr& session) {
  PageTemplate page(webTemplate("templates/frame.html"));
  // The title is plain text and gets escaped; the content is HTML that is already rendered and
  // goes in as it is.
  page.set("TITLE", htmlEscape(title), PageTemplate::ONE_SHOT);
  page.set("CONTENT", content, PageTemplate::ONE_SHOT);
  session->notifications().fill(page);
  return page.render();
}

void TestSite::loginPage(const request& req, reply& rep, const SessionPtr& session) {
  auto form = session->getShared<Form>("LoginForm");
  // A POST from a session that holds no form is treated like a GET and gets a new form.
  if (req.method == request::POST && form) {
    form->load(req);
    std::string message;
    try {
      form->validate();
      const std::string candidate = form->getField("password")->getValue();
      // The password check is passed as a callback, so the throttle decides by remote address
      // whether it runs.
      const auto verdict = loginThrottle().attempt(req.remoteAddress, [&] { return password_.verify(candidate); });
      if (verdict == LoginThrottle::Verdict::Accepted) {
        // logIn returns the session to use from here on, so the form is removed from that one and
        // not from the one passed in.
        SessionPtr renewed = logIn(session, rep, "admin");
        renewed->removeAttribute("LoginForm");
        rep.redirect("/form");
        return;
      }
      message = verdict == LoginThrottle::Verdict::Throttled ? "Too many login attempts, please wait" : "Invalid password";
    } catch (const FormValidationException& error) {
      message = error.what();
    }
    session->notifications().addOnce(message, NotificationArea::ERROR);
  }
  // Reached on GET and after a failed attempt. The new form replaces the old one, so the rejected
  // password is not carried over, and the message added above appears on this same page.
  form = makeLoginForm();
  session->setAttribute("LoginForm", form);
  PageTemplate page(webTemplate("templates/login.html"));
  page.set("TITLE", "Test Console", PageTemplate::ONE_SHOT);
  page.set("LOGIN_FORM", form->render(), PageTemplate::ONE_SHOT);
  session->notifications().fill(page);
  rep.content = page.render();
}

void TestSite::formPage(const request& req, reply& rep, const SessionPtr& session) {
  auto form = session->getShared<Form>(Session::FORM);
  if (req.method == request::POST && form) {
    form->load(req);
    try {
      form->validate();
      // Taken after validation and released when the try block is left. saved() below locks the
      // same non-recursive mutex, so holding it any longer would deadlock.
      std::lock_guard lock(mutex_);
      saved_.name = form->getField("name")->getValue();
      saved_.level = form->getField("level")->getValue();
      saved_.enabled = form->getField("enabled")->getIntValue();
      saved_.secret = form->getField("secret")->getValue();
      saved_.tree = form->getField("SELECTED_NODES_IDS_tree")->getValue();
      ++saved_.saves;
      // The redirect returns without rendering, so this message waits in the session for the next
      // page that calls fill.
      session->notifications().addOnce("Configuration Settings updated successfully", NotificationArea::SUCCESS);
      rep.redirect("/form");
      return;
    } catch (const FormValidationException& error) {
      session->notifications().addOnce(error.what(), NotificationArea::ERROR);
    }
  }
  // After a failed validation the form is rebuilt from the saved values, so the rejected input is
  // not shown again.
  form = makeSettingsForm(saved());
  session->setAttribute(Session::FORM, form);
  std::string content = form->render();
  content += "<form name=\"logout\" id =\"logout\" method=\"POST\" action=\"/auth/logout\">"
             "<input type=\"SUBMIT\" name=\"logout\" id=\"logout-button\" value=\"Logout\" /></form>";
  rep.content = frame("Test Console", content, session);
}

void TestSite::logoutPage(const request&, reply& rep, const SessionPtr& session) {
  endSession(session, rep);
  rep.redirect("/auth/login");
}

}  // namespace Velun::test
