// The file and registry access policy pages: the rows of the stored policies that the objectives
// page lists, the pages "/setfam" and "/setram" that show the add or change form and store its
// post, and the save. Policies are read and written only through the event-log reader.
#include <any>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/logic/tribool.hpp>

#include "eventlog/objectives/access_policy_objects.h"
#include "eventlog/objectives/core.h"
#include "platform/common/html.h"
#include "service/agent_service.h"
#include "base/logging.h"
#include "settings/agent/agent_settings.h"
#include "settings/agent/criticality_set.h"
#include "platform/common/validation_exception.h"
#include "web/server/form.h"
#include "web/server/http/reply.h"
#include "web/server/http/request.h"
#include "web/server/input_fields.h"
#include "web/server/page_template.h"
#include "web/server/session.h"
#include "web/server/web_resources.h"
#include "web/windows/access_policy_kind.h"
#include "web/windows/windows_velun_agent_web_site.h"

namespace Velun {

using http::server::reply;
using http::server::request;

namespace {

constexpr const char* ACCESS_POLICY_SESSION_INVALID = "Your session has become invalid, please try again";

std::unique_ptr<FAM_RAM_POLICY> newAccessPolicy(bool registry) {
  if (registry) return std::make_unique<RAM_POLICY>();
  return std::make_unique<FAM_POLICY>();
}

// The decimal number at the start of the text; 0 when there is none (or it does not fit).
std::uint32_t leadingAccessPolicyNumber(const std::string& text) {
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > 0x7fffffff) return 0;
  }
  return static_cast<std::uint32_t>(number);
}

// A text attribute of the session; none when it is absent or holds another type.
std::optional<std::string> accessPolicyAttribute(const Session& session, const std::string& name) {
  const std::any value = session.getAttribute(name);
  const auto* text = std::any_cast<std::string>(&value);
  if (text == nullptr) return std::nullopt;
  return *text;
}

Core& accessPolicyCore(AgentService* service) {
  Core* core = service != nullptr ? service->getCore() : nullptr;
  if (core == nullptr) throw std::runtime_error("the event-log reader is not running");
  return *core;
}

boost::logic::tribool readAccessPolicy(Core& core, bool registry, std::uint32_t number, FAM_RAM_POLICY& policy,
                                       std::string& error) {
  const int index = static_cast<int>(number);
  return registry ? core.ReadRAMPolicy(index, policy, error) : core.ReadFAMPolicy(index, policy, error);
}

// Whether a policy source fixes the stored value; a value nobody stores is the operator's.
bool accessPolicyFixed(const AgentSettings& settings, const std::string& section, const std::string& key) {
  return settings.getOptionalString(section, key).has_value() && settings.isKeyReadOnly(section, key);
}

std::string accessPolicyButton(const std::string& name, const std::string& action, bool disabled, Form& form) {
  auto button = std::make_shared<Button>(Button::SUBMIT, name);
  button->setValue(action);
  button->setDisabled(disabled);
  form.fields.push_back(button);
  return button->render();
}

}  // namespace

// ---- Rows of the objectives page ----

std::string& WindowsVelunAgentWebSite::famPolicyRows(std::string& out, Form& form) {
  return accessPolicyRows(out, form, false);
}

std::string& WindowsVelunAgentWebSite::ramPolicyRows(std::string& out, Form& form) {
  return accessPolicyRows(out, form, true);
}

std::string& WindowsVelunAgentWebSite::accessPolicyRows(std::string& out, Form& form, bool registry) {
  const AccessPolicyKind& kind = accessPolicyKind(registry);
  Core* core = getService() != nullptr ? getService()->getCore() : nullptr;
  PageTemplate row(webTemplate("templates/windows/access_policy_row.html"));
  // Every policy stored is listed under its own number, past any gap (as the reader loads them).
  // Without a reader there is nothing to list; the save refuses to write over what it cannot see.
  const std::vector<int> stored = core != nullptr ? core->StoredNumbers(kind.name, kind.name) : std::vector<int>();
  std::uint32_t listed = 0;
  for (const int number : stored) {
    const auto n = static_cast<std::uint32_t>(number);
    const std::unique_ptr<FAM_RAM_POLICY> policy = newAccessPolicy(registry);
    std::string error;
    const boost::logic::tribool read = readAccessPolicy(*core, registry, n, *policy, error);
    if (!read) continue;
    ++listed;
    // Stored texts are foreign to the page: everything placed into the row is escaped.
    const auto set = [&row](const char* name, const std::string& value) {
      row.set(name, htmlEscape(value), PageTemplate::ONE_SHOT);
    };
    set("ObjectType", policy->objectType);
    set("ObjectValue", policy->objectValue);
    if (!error.empty()) {
      set("EventType", policy->eventType);
      set("Scope", policy->scope);
      row.set("errorMessage", "<div class=\"error\">" + htmlEscape(error) + "</div>", PageTemplate::ONE_SHOT);
      out += row.render();
      VELUN_LOG("Main", error) << kind.name << ": ignoring policy : " << n << " : " << error;
      continue;
    }
    const std::string valueName = kind.name + std::to_string(n);
    const bool readOnly = accessPolicyFixed(settings(), kind.name, valueName);
    row.set("EditFRAM", accessPolicyButton(valueName, kind.modifyAction, readOnly, form), PageTemplate::ONE_SHOT);
    row.set("RemoveFRAM", accessPolicyButton(valueName, kind.deleteAction, readOnly, form), PageTemplate::ONE_SHOT);
    const std::string& velun = policy->criticality[CriticalitySet::VELUN];
    row.set("Criticality", criticalityName(static_cast<std::int32_t>(leadingAccessPolicyNumber(velun))),
            PageTemplate::ONE_SHOT);
    set("EventType", policy->eventType == "Both" ? std::string("Success, Fail") : policy->eventType);
    const FRAM_TABLE& scopes = policy->GetScopeTable();
    const auto scope = scopes.find(policy->scope);
    set("Scope", scope != scopes.end() ? scope->second.text : std::string());
    std::string permissions;
    for (const char* name : kind.permissions) {
      const auto found = policy->permissions.find(name);
      if (found != policy->permissions.end() && found->second == 1) {
        permissions += htmlEscape(policy->GetPermissionText(name)) + "<br>";
      }
    }
    row.set("Permissions", permissions, PageTemplate::ONE_SHOT);
    std::string missing;
    row.set("errorMessage",
            policy->ObjectExists(policy->objectValue, missing)
                ? std::string("<div class=\"success\"> OK </div>")
                : "<div class=\"warning\"> " + htmlEscape(missing) + " </div>",
            PageTemplate::ONE_SHOT);
    out += row.render();
  }
  // The highest number stored: an add writes past it, never over a policy the list could not show.
  auto countField = std::make_shared<HiddenField>(kind.countKey);
  countField->setValue(std::to_string(stored.empty() ? 0 : stored.back()));
  form.fields.push_back(countField);
  if (registry) {
    setRamPoliciesPresent(listed != 0);
  } else {
    setFamPoliciesPresent(listed != 0);
  }
  return out;
}

// ---- The pages ----

void WindowsVelunAgentWebSite::setFamPage(const request& req, reply& rep, SessionPtr session) {
  accessPolicyPage(req, rep, session, false);
}

void WindowsVelunAgentWebSite::setRamPage(const request& req, reply& rep, SessionPtr session) {
  accessPolicyPage(req, rep, session, true);
}

void WindowsVelunAgentWebSite::accessPolicyPage(const request& req, reply& rep, const SessionPtr& session,
                                                bool registry) {
  const AccessPolicyKind& kind = accessPolicyKind(registry);
  NotificationArea& notices = session->notifications();
  checkServiceStatus();
  for (const char* name : {"Action", "objective_count", "objective_count_fam", "objective_count_ram"}) {
    if (!session->hasAttribute(name) || !session->getAttribute(name).has_value()) {
      notices.addOnce(ACCESS_POLICY_SESSION_INVALID, NotificationArea::WARNING);
      rep.redirect("/objective");
      return;
    }
  }

  if (req.method == request::POST) {
    const auto stored = session->getShared<Form>(Session::FORM);
    // Only a form these pages built for this kind is judged here: another page's form, whatever
    // its nonce, says nothing about a policy.
    if (!stored || stored->name != kind.name || !stored->getField("addFAM") || !stored->getField(kind.countField)) {
      VELUN_LOG("Main", debug) << "bad_any_cast Exception: " << (stored ? "not a " + std::string(kind.name) + " form"
                                                                         : std::string("no form in the session"));
      notices.addOnce(ACCESS_POLICY_SESSION_INVALID, NotificationArea::WARNING);
      rep.redirect("/");
      return;
    }
    // The number and the add flag are the server's: they choose which stored value is written,
    // so a posted value for either must not move the write elsewhere.
    const std::string number = stored->getField(kind.countField)->getValue();
    const std::string addFlag = stored->getField("addFAM")->getValue();
    auto posted = std::make_shared<Form>(*stored);
    try {
      posted->load(req);
      posted->getField(kind.countField)->setValue(number);
      posted->getField("addFAM")->setValue(addFlag);
      posted->validate();
      const bool add = leadingAccessPolicyNumber(addFlag) != 0;
      if (registry) {
        saveRamPolicy(*posted, add);
      } else {
        saveFamPolicy(*posted, add);
      }
    } catch (const ValidationException& error) {
      notices.addOnce(error.what(), NotificationArea::ERROR);
      session->setAttribute(Session::FORM, posted);
      session->setAttribute("AddRetry", std::string("true"));
      rep.redirect(kind.route);
      return;
    } catch (const std::exception& error) {
      VELUN_LOG("Main", error) << kind.name << " policy not saved: " << error.what();
      notices.addOnce(ACCESS_POLICY_SESSION_INVALID, NotificationArea::WARNING);
      rep.redirect("/");
      return;
    }
    setConfigurationStatus(true);
    VELUN_LOG("---", info) << "New " << kind.name << " audit policy added. Agent restart required to apply changes";
    notices.add(std::string(kind.name) + " Audit Policy Settings updated successfully", NotificationArea::SUCCESS,
                false);
    rep.redirect("/objective");
    return;
  }

  try {
    const std::string action = accessPolicyAttribute(*session, "Action").value_or("");
    const bool retry = accessPolicyAttribute(*session, "AddRetry").value_or("") == "true";
    const std::string count = accessPolicyAttribute(*session, kind.countKey).value_or("");
    if (!retry && (action == "Modify FAM" || action == "Modify RAM")) {
      const std::string name = accessPolicyAttribute(*session, "objective_name").value_or("");
      if (name.size() < 3) throw std::runtime_error("no policy named for a change");
      const std::uint32_t number = leadingAccessPolicyNumber(name.substr(3));
      if (number == 0) {
        notices.add(std::string("Invalid ") + kind.name + " Audit Policy number given for modification",
                    NotificationArea::ERROR, false);
        rep.redirect("/objective");
        return;
      }
      const std::unique_ptr<FAM_RAM_POLICY> policy = newAccessPolicy(registry);
      std::string error;
      const boost::logic::tribool read = readAccessPolicy(accessPolicyCore(getService()), registry, number, *policy, error);
      if (!read || boost::logic::indeterminate(read)) {
        notices.add(std::string("Invalid ") + kind.name + " : " + error, NotificationArea::ERROR, false);
        rep.redirect("/objective");
        return;
      }
      session->setAttribute(Session::FORM, accessPolicyForm(*policy, std::to_string(number), false, registry));
    } else if (!retry && (action == "Add FAM Policy" || action == "Add RAM Policy")) {
      const std::unique_ptr<FAM_RAM_POLICY> policy = newAccessPolicy(registry);
      session->setAttribute(Session::FORM, accessPolicyForm(*policy, count, true, registry));
    }
    const auto form = session->getShared<Form>(Session::FORM);
    if (!form || form->name != kind.name) throw std::runtime_error("no form of this kind in the session");
    rep.content = renderPage(form->render(), session, accessPolicyScript(registry));
  } catch (const ValidationException& error) {
    notices.addOnce(error.what(), NotificationArea::ERROR);
    rep.redirect("/");
  } catch (const std::exception& error) {
    VELUN_LOG("Main", error) << kind.name << " policy page: " << error.what();
    notices.addOnce(ACCESS_POLICY_SESSION_INVALID, NotificationArea::WARNING);
    rep.redirect("/");
  }
}

// ---- The save ----

bool WindowsVelunAgentWebSite::saveFamPolicy(Form& form, bool add) { return saveAccessPolicy(form, add, false); }

bool WindowsVelunAgentWebSite::saveRamPolicy(Form& form, bool add) { return saveAccessPolicy(form, add, true); }

bool WindowsVelunAgentWebSite::saveAccessPolicy(Form& form, bool add, bool registry) {
  const AccessPolicyKind& kind = accessPolicyKind(registry);
  const auto countField = form.getField(kind.countField);
  if (!countField) throw ValidationException(std::string("The form has no field ") + kind.countField);
  const std::uint32_t n = leadingAccessPolicyNumber(countField->getValue());
  const std::unique_ptr<FAM_RAM_POLICY> policy = newAccessPolicy(registry);
  formToAccessPolicy(form, *policy);
  const std::uint32_t number = add ? n + 1 : n;
  if (number == 0) throw ValidationException(std::string("Invalid ") + kind.name + " Audit Policy number given for modification");
  Core& core = accessPolicyCore(getService());
  const std::string valueName = kind.name + std::to_string(number);
  // A value a policy source fixes is not the operator's to change (its buttons are disabled).
  if (accessPolicyFixed(settings(), kind.name, valueName)) {
    throw ValidationException(valueName + " is set by a policy and cannot be changed");
  }
  // The count came from the list the operator saw: a policy added since then under that number
  // must not be overwritten by this add.
  if (add) {
    const std::unique_ptr<FAM_RAM_POLICY> present = newAccessPolicy(registry);
    std::string error;
    const boost::logic::tribool taken = readAccessPolicy(core, registry, number, *present, error);
    if (taken || boost::logic::indeterminate(taken)) {
      throw ValidationException(std::string("The ") + kind.name +
                                " policies have changed since this page was shown, please try again");
    }
  }
  // Another stored policy of the kind that names the same object, in any letter case.
  if (core.SetPolicyValue(kind.name, policy->objectValue, static_cast<int>(number))) {
    throw ValidationException(std::string("Cannot add duplicate ") + kind.name + " policy for : " + policy->objectValue);
  }
  if (registry) {
    core.SaveRAMPolicy(static_cast<int>(number), *policy, !add);
  } else {
    core.SaveFAMPolicy(static_cast<int>(number), *policy, !add);
  }
  return true;
}

}  // namespace Velun
