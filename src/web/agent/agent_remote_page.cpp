// The access configuration page ("/remote"): who may use the console (host restriction,
// password, lock-out), its port and TLS floor, and the agent management console's address, port
// and key. Everything applies at the next restart. The page never sends the stored password
// record or the management key to the browser; a field left empty keeps what is stored.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "constants/security_constants.h"
#include "constants/settings_names.h"
#include "base/logging.h"
#include "settings/agent/agent_settings.h"
#include "settings/validators/auth_key_validator.h"
#include "platform/host_validator.h"
#include "settings/store/key_name.h"
#include "settings/validators/number_validator.h"
#include "platform/common/validation_exception.h"
#include "web/agent/agent_web_site.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "platform/common/password_auth.h"
#include "web/server/web_resources.h"

namespace Velun {

using http::server::reply;
using http::server::request;

namespace {

constexpr const char* PASSWORD_DISABLED_WARNING = "Password is set but remote control authentication is disabled";
constexpr std::uint16_t MANAGER_DEFAULT_PORT = 6262;

// A management console address, or nothing.
class ManagerHostValidator : public Validatable {
 public:
  void validate() override {
    if (value_.empty()) return;
    HostValidator check(HostValidator::ADDRESS_OR_HOSTNAME, HostValidator::IPV6_OR_IPV4, false);
    check.setValue(value_);
    check.validate();
  }
};

std::string managerKey(std::uint32_t index, const std::string& part) { return makeKeyName(KEY_VDQ, index, part); }

}  // namespace

std::string AgentWebSite::remoteManagerRows(Form& form, std::uint32_t index, const ConsoleServerConfiguration* server) const {
  PageTemplate rows(webTemplate("templates/agent/remote_manager_rows.html"));
  const std::string prefix = "VDQ" + std::to_string(index) + "_";
  auto ip = std::make_shared<TextField>(prefix + "IP", 0, 253);
  auto port = std::make_shared<TextField>(prefix + "Port", 0, 5);
  auto key = std::make_shared<TextField>(prefix + "AuthKey", 0, 4096);
  key->setMasked();
  const std::pair<const char*, std::string> parts[] = {
      {"VDEXIP_GPO", KEY_IP}, {"VDEXPort_GPO", KEY_VDQ_PORT}, {"VDEXAuthKey_GPO", KEY_AUTH_KEY}};
  if (server != nullptr) {
    ip->setValue(server->host);
    port->setValue(std::to_string(server->port));
    key->setValue(server->consoleKey);
    rows.set("vdexip_set", "", PageTemplate::ONE_SHOT);
    ip->setDisabled(keyReadOnly(SECTION_VDQ, managerKey(index, KEY_IP)));
    port->setDisabled(keyReadOnly(SECTION_VDQ, managerKey(index, KEY_VDQ_PORT)));
    key->setDisabled(keyReadOnly(SECTION_VDQ, managerKey(index, KEY_AUTH_KEY)));
    for (const auto& [placeholder, part] : parts) {
      rows.set(placeholder, keyMarker(SECTION_VDQ, managerKey(index, part)), PageTemplate::ONE_SHOT);
    }
  } else {
    port->setValue(settings_->getString(SECTION_VDQ, managerKey(1, KEY_VDQ_PORT)));
    key->setValue(settings_->getDecryptedAuthKey());
    rows.set("vdexip_set", "VDQ IP is not set", PageTemplate::ONE_SHOT);
    for (const auto& [placeholder, part] : parts) rows.set(placeholder, "", PageTemplate::ONE_SHOT);
  }
  ip->validators.push_back(std::make_shared<ManagerHostValidator>());
  port->validators.push_back(std::make_shared<NumberValidator<>>(1, 65535));
  key->validators.push_back(std::make_shared<VDQAuthKeyValidator>());
  form.fields.push_back(ip);
  form.fields.push_back(port);
  form.fields.push_back(key);
  // The controls render at the form's render, with the values it holds then.
  rows.set("VDEXIP", "@@@" + ip->name + "@@@", PageTemplate::ONE_SHOT);
  rows.set("VDEXPort", "@@@" + port->name + "@@@", PageTemplate::ONE_SHOT);
  rows.set("VDEXAuthKey", "@@@" + key->name + "@@@", PageTemplate::ONE_SHOT);
  rows.set("VDEXAuthKeyEye", eyeToggle(key->name), PageTemplate::ONE_SHOT);
  return rows.render();
}

void AgentWebSite::remoteManagerWarnings(Form& form, NotificationArea& notices) const {
  for (std::uint32_t index = 1;; ++index) {
    const std::string prefix = "VDQ" + std::to_string(index) + "_";
    if (form.getFieldsByPrefix(prefix).empty()) return;
    if (index != 1) continue;
    std::uint16_t port = 0;
    try {
      port = static_cast<std::uint16_t>(form.getField(prefix + "Port")->getIntValue());
    } catch (const std::exception&) {
      port = 0;  // not a number: the validator says so when the form is posted
    }
    const std::string key = form.getField(prefix + "AuthKey")->getValue();
    if (port != MANAGER_DEFAULT_PORT) {
      notices.add("You have configured Velun Agent Manager port to " + std::to_string(port) +
                      ", whereas Velun Agent Manager uses port " + std::to_string(MANAGER_DEFAULT_PORT) +
                      " as the default port.",
                  NotificationArea::WARNING, false);
    }
    if (key == TEXT_CONSOLE_AUTH_KEY_PLACEHOLDER) {
      notices.add("You have not configured Velun Agent Manager Authentication key yet. Using default Authentication key " +
                      key + ".",
                  NotificationArea::WARNING, false);
    }
  }
}

std::shared_ptr<Form> AgentWebSite::buildRemoteForm(NotificationArea& notices) {
  auto form = std::make_shared<Form>("RemoteConfig", "/remote");
  PageTemplate page(webTemplate("templates/agent/remote_page.html"));
  const auto set = [&page](const std::string& name, const std::string& value) { page.set(name, value, PageTemplate::PERSISTENT); };
  const auto prepare = [&](const std::shared_ptr<Field>& control, const std::string& section, const std::string& key,
                           const std::string& marker) {
    control->setDisabled(keyReadOnly(section, key));
    set(marker, keyMarker(section, key));
  };
  const auto checkBox = [&](const std::string& name, const std::string& section, const std::string& key) {
    return settingCheckBox(name, section, key, page, name + "_GPO");
  };
  const auto numberField = [&](const std::string& name, const std::string& key, std::uint32_t length, std::uint32_t low,
                               std::uint32_t high) {
    return settingNumberField(name, SECTION_REMOTE, key, length, low, high, page, name + "_GPO");
  };

  auto tls13 = checkBox("TLS13Minimum", SECTION_CONFIG, KEY_TLS13_MINIMUM);
  form->fields.push_back(tls13);
  std::string managerRows;
  const AgentSettings::ConsoleServers servers = settings_->getVDQServers();
  if (servers.empty()) {
    managerRows = remoteManagerRows(*form, 1, nullptr);
  } else {
    std::uint32_t index = 1;
    for (const auto& server : servers) managerRows += remoteManagerRows(*form, index++, &server);
  }
  // The rows hold their controls' placeholders: they go into the template's text.
  std::string& text = page.text();
  const std::string slot = "@@@VDEX_DESTINATIONS@@@";
  if (const auto at = text.find(slot); at != std::string::npos) text.replace(at, slot.size(), managerRows);

  auto restrict = checkBox("Restrict", SECTION_REMOTE, KEY_RESTRICT);
  auto restrictIp = std::make_shared<TextField>("RestrictIP", 0, 64009);
  restrictIp->setValue(settings_->getString(SECTION_REMOTE, KEY_RESTRICT_IP));
  prepare(restrictIp, SECTION_REMOTE, KEY_RESTRICT_IP, "RestrictIP_GPO");
  if (settings_->getDWORD(SECTION_REMOTE, KEY_RESTRICT) == 0) restrictIp->setDisabled(true);
  restrictIp->validators.push_back(std::make_shared<HostValidatorList>(true, ",", false));

  const bool accessKey = settings_->getDWORD(SECTION_REMOTE, KEY_ACCESS_KEY) != 0;
  auto maxFail = numberField("MaxFailAttempt", KEY_MAX_FAIL_ATTEMPT, 1, 3, 6);
  auto lockTime = numberField("Locktime", KEY_LOCK_TIME, 2, 15, 60);
  if (!accessKey) {
    maxFail->setDisabled(true);
    lockTime->setDisabled(true);
  }
  auto access = checkBox("AccessKey", SECTION_REMOTE, KEY_ACCESS_KEY);
  auto password = std::make_shared<PasswordField>("AccessKeyAuth");
  password->setSuffix("autocomplete=\"off\"");
  prepare(password, SECTION_REMOTE, KEY_ACCESS_KEY_AUTH, "AccessKeyAuth_GPO");
  if (passwordAuth_.isSet()) {
    set("accesskey_auth", "Password is set");
    if (!accessKey) notices.addOnce(PASSWORD_DISABLED_WARNING, NotificationArea::WARNING);
  } else {
    set("accesskey_auth", "No Password is set");
  }
  auto webPort = numberField("WebPort", KEY_WEB_PORT, 5, 1, 65535);

  auto submit = std::make_shared<Button>(Button::SUBMIT, "ui_submit");
  submit->setValue(std::string("Change Configuration"));
  auto reset = std::make_shared<Button>(Button::RESET, "ui_reset");
  reset->setValue(std::string("Reset Form"));
  set("GPODescription", policyDescription());
  form->setTemplate(page);
  for (const auto& control : std::vector<std::shared_ptr<Field>>{restrict, restrictIp, maxFail, lockTime, access, password,
                                                                 webPort, submit, reset}) {
    form->fields.push_back(control);
  }
  return form;
}

void AgentWebSite::saveRemoteForm(Form& form, NotificationArea& notices) {
  const std::uint32_t accessKey = static_cast<std::uint32_t>(form.getField("AccessKey")->getIntValue());
  const auto passwordField = form.getField("AccessKeyAuth");
  const std::string password = passwordField->getValue();
  // Every value is read (a forged number throws here) and the password rule checked before the
  // first write.
  const std::uint32_t restrict = static_cast<std::uint32_t>(form.getField("Restrict")->getIntValue());
  std::string restrictIp = form.getField("RestrictIP")->getValue();
  std::erase(restrictIp, ' ');
  const std::uint32_t webPort = static_cast<std::uint32_t>(form.getField("WebPort")->getIntValue());
  const std::uint32_t maxFail = static_cast<std::uint32_t>(form.getField("MaxFailAttempt")->getIntValue());
  const std::uint32_t lockTime = static_cast<std::uint32_t>(form.getField("Locktime")->getIntValue());
  const std::uint32_t tls13 = static_cast<std::uint32_t>(form.getField("TLS13Minimum")->getIntValue());
  AgentSettings::ConsoleServers servers;
  const AgentSettings::ConsoleServers stored = settings_->getVDQServers();
  for (std::uint32_t index = 1;; ++index) {
    const std::string prefix = "VDQ" + std::to_string(index) + "_";
    if (form.getFieldsByPrefix(prefix).empty()) break;
    ConsoleServerConfiguration server = index <= stored.size() ? stored[index - 1] : ConsoleServerConfiguration();
    if (index > stored.size()) server.protocol = NetworkConfiguration::TLS;
    std::string host = form.getField(prefix + "IP")->getValue();
    std::erase(host, ' ');
    server.host = host;
    server.port = static_cast<std::uint16_t>(form.getField(prefix + "Port")->getIntValue());
    server.consoleKey = form.getField(prefix + "AuthKey")->getValue();
    servers.push_back(server);
  }
  if (password.empty() && accessKey == 1 && settings_->getString(SECTION_REMOTE, KEY_ACCESS_KEY_AUTH).empty()) {
    throw ValidationException("You must have a password set to enable Authentication");
  }
  if (!password.empty()) {
    PasswordAuth record;
    if (!record.change(password)) throw ValidationException("The password could not be stored, please try again");
    settings_->setString(SECTION_REMOTE, KEY_ACCESS_KEY_AUTH, record.toString());
    passwordField->setValue(std::string());
    if (accessKey == 0) notices.addOnce(PASSWORD_DISABLED_WARNING, NotificationArea::WARNING);
  }
  settings_->setDWORD(SECTION_REMOTE, KEY_RESTRICT, restrict);
  settings_->setString(SECTION_REMOTE, KEY_RESTRICT_IP, restrictIp);
  settings_->setDWORD(SECTION_REMOTE, KEY_ACCESS_KEY, accessKey);
  settings_->setDWORD(SECTION_REMOTE, KEY_WEB_PORT, webPort);
  settings_->setDWORD(SECTION_REMOTE, KEY_MAX_FAIL_ATTEMPT, maxFail);
  settings_->setDWORD(SECTION_REMOTE, KEY_LOCK_TIME, lockTime);
  settings_->setDWORD(SECTION_CONFIG, KEY_TLS13_MINIMUM, tls13);
  settings_->setVDQServers(servers);
}

void AgentWebSite::remotePage(const request& req, reply& rep, SessionPtr session) {
  NotificationArea& notices = session->notifications();
  notices.remove(NotificationArea::WARNING);
  checkServiceStatus();
  std::shared_ptr<Form> form = buildRemoteForm(notices);
  remoteManagerWarnings(*form, notices);
  if (req.method == request::POST) {
    if (auto posted = shownForm(*session, form->name)) {
      form = posted;
      try {
        form->load(req);
        form->validate();
        saveRemoteForm(*form, notices);
        setConfigurationStatus(true);
        VELUN_LOG("---", info) << "Remote Configuration Settings updated successfully : agent restart required to apply changes";
        notices.addOnce("Configuration Settings updated successfully", NotificationArea::SUCCESS);
        session->removeAttribute(Session::FORM);
        rep.redirect("/remote");
        return;
      } catch (const ValidationException& error) {
        notices.addOnce(error.what(), NotificationArea::ERROR);
      }
    }
  }
  session->setAttribute(Session::FORM, form);
  rep.content = renderPage(form->render(), session, webTemplate("templates/agent/remote_scripts.html"));
}

}  // namespace Velun
