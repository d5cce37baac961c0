// The general configuration page ("/general"): whether the agent sets the audit policy itself,
// the criticality scan, automatic audit entries for access policies, the event log cache size,
// USB auditing, IIS log flushing, the one-time import of the older agent's settings and the
// truncate list. A saved change applies when the agent restarts its components.
#include <cstdint>
#include <memory>
#include <string>

#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "logaudit/lumbra_installation.h"
#include "base/logging.h"
#include "settings/agent/agent_settings.h"
#include "settings/validators/number_validator.h"
#include "platform/common/validation_exception.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "web/server/page_template.h"
#include "web/server/session.h"
#include "web/server/web_resources.h"
#include "web/windows/windows_velun_agent_web_site.h"

namespace Velun {

using http::server::reply;
using http::server::request;

namespace {

// Shows the general settings as a form and writes a posted form back to the settings. generalPage
// builds a fresh form from the settings on each request; a post is loaded into a copy of the form
// kept in the session, validated, and only then passed to saveGeneralForm. After a save the kept
// form is dropped and the browser redirected; otherwise the fresh form, or the refused copy, is
// kept and rendered. generalKeyReadOnly decides both which fields are locked and which keys are
// written, so page and save agree.
constexpr const char* GENERAL_SESSION_INVALID = "Your session has become invalid, please try again";
constexpr std::uint32_t GENERAL_CACHE_SIZE_MAX_MB = 1024;

struct GeneralCheckBox {
  const char* name;
  const std::string& section;
};

// The "Config" check boxes before the IIS row, in the page's order; each is named after its key.
const GeneralCheckBox GENERAL_CONFIG_BOXES[] = {
    {"AdvancedAudit", SECTION_CONFIG}, {"Audit", SECTION_CONFIG},     {"AuditAll", SECTION_CONFIG},
    {"CritAudit", SECTION_CONFIG},     {"FileAudit", SECTION_CONFIG}, {"EnableUSB", SECTION_CONFIG},
};

// The stored list keeps each entry followed by a tab; the text area shows one entry per line.
std::string truncateListLines(const std::string& stored) {
  std::string lines;
  // In the worst case each character is a tab, which becomes two characters.
  lines.reserve(stored.size() * 2);
  for (const char c : stored) {
    if (c == '\t') {
      lines += "\r\n";
    } else {
      lines += c;
    }
  }
  return lines;
}

// The reverse of truncateListLines. Carriage returns are dropped, so both line ending styles work:
// "a", a line break and "b" become "a", tab, "b", tab.
std::string truncateListSetting(const std::string& posted) {
  if (posted.empty()) return posted;
  std::string stored;
  stored.reserve(posted.size() + 1);
  for (const char c : posted) {
    if (c == '\n') {
      stored += '\t';
    } else if (c != '\r') {
      stored += c;
    }
  }
  // Each entry must be followed by a tab, the last one too; text that already ended in a line
  // break has it and gets no second one.
  if (stored.back() != '\t') stored += '\t';
  return stored;
}

std::string lumbraImportMessage(bool complete, bool installed) {
  if (complete) return "Lumbra settings can be imported only ONCE. Lumbra settings has already been imported.";
  if (installed) return "Lumbra settings can be imported only ONCE.";
  return "Lumbra settings can be imported only ONCE. No Lumbra settings detected. Import will be performed when "
         "Lumbra settings are detected.";
}

}  // namespace

bool WindowsVelunAgentWebSite::generalKeyReadOnly(const std::string& section, const std::string& key) const {
  // hasKey comes first: a key nobody stores counts as writable, and its read-only state is not
  // asked for.
  return settings().hasKey(section, key) && settings().isKeyReadOnly(section, key);
}

// The value, lock and badge of a key are set together. The badge goes to the template passed in,
// which for the IIS and import rows is the row's and not the page's.
std::shared_ptr<CheckBox> WindowsVelunAgentWebSite::generalCheckBox(const std::string& section, const std::string& key,
                                                                    PageTemplate& page) const {
  auto box = std::make_shared<CheckBox>(key);
  box->setValue(std::to_string(settings().getDWORD(section, key)));
  box->setDisabled(generalKeyReadOnly(section, key));
  generalBadge(section, key, page);
  return box;
}

void WindowsVelunAgentWebSite::generalBadge(const std::string& section, const std::string& key,
                                            PageTemplate& page) const {
  // A key nobody stores is at its default.
  const std::string source = settings().hasKey(section, key) ? settings().getKeySource(section, key) : "D";
  page.set(key + "_GPO", statusSpan(source, false), PageTemplate::PERSISTENT);
}

std::shared_ptr<Form> WindowsVelunAgentWebSite::buildGeneralForm() {
  auto form = std::make_shared<Form>("GeneralConfig", "/general");
  PageTemplate page(webTemplate("templates/windows/general_page.html"));
  for (const GeneralCheckBox& box : GENERAL_CONFIG_BOXES) {
    form->fields.push_back(generalCheckBox(box.section, box.name, page));
  }

  PageTemplate iisRow(webTemplate("templates/windows/general_iis_row.html"));
  auto iis = generalCheckBox(SECTION_CONFIG, KEY_IIS_LOG_FLUSH, iisRow);
  // The row takes the finished text of the box, so value and lock must be set before render. The
  // box is also added to the fields below, where a post finds it.
  iisRow.set(KEY_IIS_LOG_FLUSH, iis->render(), PageTemplate::PERSISTENT);
  page.set("IISLogFlushConfig", iisRow.render(), PageTemplate::PERSISTENT);
  form->fields.push_back(iis);

  const bool installed = LumbraInstallation().isInstalled();
  const bool complete = settings().getDWORD(SECTION_CONFIG, KEY_LUMBRA_IMPORT_COMPLETE) != 0;
  PageTemplate importRow(webTemplate("templates/windows/general_import_row.html"));
  auto import = generalCheckBox(SECTION_CONFIG, KEY_LUMBRA_IMPORT, importRow);
  if (complete) import->disabledText = "1";
  importRow.set(KEY_LUMBRA_IMPORT, import->render(), PageTemplate::PERSISTENT);
  importRow.set("LumbraImportMsg", lumbraImportMessage(complete, installed), PageTemplate::PERSISTENT);
  page.set("LumbraSettingsImport", importRow.render(), PageTemplate::PERSISTENT);
  form->fields.push_back(import);

  auto truncate = std::make_shared<TextArea>(KEY_TRUNCATE_LIST, 30, 10);
  truncate->setValue(truncateListLines(settings().getString(SECTION_NETWORK, KEY_TRUNCATE_LIST)));
  truncate->setDisabled(generalKeyReadOnly(SECTION_NETWORK, KEY_TRUNCATE_LIST));
  generalBadge(SECTION_NETWORK, KEY_TRUNCATE_LIST, page);
  form->fields.push_back(truncate);

  form->fields.push_back(generalCheckBox(SECTION_NETWORK, KEY_CACHE_SIZE_SET, page));

  auto cacheSize = std::make_shared<TextField>(KEY_CACHE_SIZE_EVENT_LOG, 0, 10);
  cacheSize->validators.push_back(std::make_shared<NumberValidator<>>(0, 4294967295u));
  // The first range is all that an unsigned 32-bit number holds, this one narrows it to 1024; the
  // cast in saveGeneralForm relies on the bound.
  cacheSize->validators.push_back(std::make_shared<NumberValidator<>>(0, GENERAL_CACHE_SIZE_MAX_MB));
  cacheSize->setValue(std::to_string(settings().getDWORD(SECTION_NETWORK, KEY_CACHE_SIZE_EVENT_LOG)));
  cacheSize->setDisabled(generalKeyReadOnly(SECTION_NETWORK, KEY_CACHE_SIZE_EVENT_LOG));
  // Unless the switch is stored as exactly 1, the size is locked and shown as 0, whatever number
  // is stored. This comes after the lines above so that it overrides them.
  if (settings().getDWORD(SECTION_NETWORK, KEY_CACHE_SIZE_SET) != 1) {
    cacheSize->setDisabled(true);
    cacheSize->setValue(std::string("0"));
  }
  generalBadge(SECTION_NETWORK, KEY_CACHE_SIZE_EVENT_LOG, page);
  form->fields.push_back(cacheSize);

  auto submit = std::make_shared<Button>(Button::SUBMIT, "ui_submit");
  submit->setValue(std::string("Change Configuration"));
  auto reset = std::make_shared<Button>(Button::RESET, "ui_reset");
  reset->setValue(std::string("Reset Form"));
  form->fields.push_back(submit);
  form->fields.push_back(reset);
  page.set("GPODescription", policyDescription(), PageTemplate::PERSISTENT);
  form->setTemplate(page);
  return form;
}

void WindowsVelunAgentWebSite::saveGeneralForm(Form& form) {
  // A key that a read-only source supplies keeps its value: the page shows it locked, and a
  // crafted post must not write it behind the policy's back.
  const auto write = [&](const std::string& section, const std::string& key, std::uint32_t value) {
    if (!generalKeyReadOnly(section, key)) settings().setDWORD(section, key, value);
  };
  // Check boxes are stored as 0 or 1 only; a value such as 2 becomes 0.
  const auto box = [&](const std::string& name) {
    return static_cast<std::uint32_t>(form.getField(name)->getIntValue() == 1 ? 1 : 0);
  };
  // KEY_AUDIT has to be written in this loop, as the next statement reads it back.
  for (const std::string& key : {KEY_ADVANCED_AUDIT, KEY_CRIT_AUDIT, KEY_AUDIT}) write(SECTION_CONFIG, key, box(key));
  // AuditAll counts only while Audit is on, judged by the setting as it now stands and not by the
  // post: with Audit locked at 1, a posted 0 for it leaves AuditAll as posted.
  write(SECTION_CONFIG, KEY_AUDIT_ALL,
        settings().getDWORD(SECTION_CONFIG, KEY_AUDIT) != 0 ? box(KEY_AUDIT_ALL) : 0);
  for (const std::string& key : {KEY_FILE_AUDIT, KEY_ENABLE_USB, KEY_IIS_LOG_FLUSH, KEY_LUMBRA_IMPORT}) {
    write(SECTION_CONFIG, key, box(key));
  }
  if (!generalKeyReadOnly(SECTION_NETWORK, KEY_TRUNCATE_LIST)) {
    settings().setString(SECTION_NETWORK, KEY_TRUNCATE_LIST,
                         truncateListSetting(form.getField(KEY_TRUNCATE_LIST)->getValue()));
  }
  write(SECTION_NETWORK, KEY_CACHE_SIZE_SET, box(KEY_CACHE_SIZE_SET));
  // Relies on validate having passed the text: stoul throws when it finds no number at the start.
  write(SECTION_NETWORK, KEY_CACHE_SIZE_EVENT_LOG,
        static_cast<std::uint32_t>(std::stoul(form.getField(KEY_CACHE_SIZE_EVENT_LOG)->getValue())));
}

void WindowsVelunAgentWebSite::generalPage(const request& req, reply& rep, SessionPtr session) {
  NotificationArea& notices = session->notifications();
  try {
    checkServiceStatus();
    std::shared_ptr<Form> form = buildGeneralForm();
    if (req.method == request::POST) {
      const auto stored = session->getShared<Form>(Session::FORM);
      // A form of another page, or none, does not end the visit: the fresh form is shown with a
      // warning and nothing is written.
      if (!stored || stored->name != form->name) {
        notices.addOnce(GENERAL_SESSION_INVALID, NotificationArea::WARNING);
      } else {
        // A copy: a refused post leaves the kept form as the operator was shown it.
        auto posted = std::make_shared<Form>(*stored);
        try {
          posted->load(req);
          // The kept form has the size locked while the stored switch is off. When this post ticks
          // the switch, the size is unlocked after load, which brings the tick, and before
          // validate, which then sees an enabled field. A key locked by a read-only source stays
          // locked.
          if (posted->getField(KEY_CACHE_SIZE_SET)->getIntValue() == 1 &&
              !generalKeyReadOnly(SECTION_NETWORK, KEY_CACHE_SIZE_EVENT_LOG)) {
            posted->getField(KEY_CACHE_SIZE_EVENT_LOG)->setDisabled(false);
          }
          posted->validate();
          saveGeneralForm(*posted);
          setConfigurationStatus(true);
          VELUN_LOG("---", info) << " General configurations updated : agent restart required to apply changes";
          notices.addOnce("Configuration Settings updated successfully", NotificationArea::SUCCESS);
          // Dropped once saved; the redirect then makes the page build its form from the new
          // settings, and reloading it repeats no post.
          session->removeAttribute(Session::FORM);
          rep.redirect("/general");
          return;
        } catch (const ValidationException& error) {
          notices.addOnce(error.what(), NotificationArea::ERROR);
        }
        // The refused copy, with the input it took in, becomes the form that is kept and shown.
        form = posted;
      }
    }
    session->setAttribute(Session::FORM, form);
    rep.content = renderPage(form->render(), session, webTemplate("templates/windows/general_scripts.html"));
  } catch (const ValidationException& error) {
    notices.addOnce(error.what(), NotificationArea::ERROR);
    rep.redirect("/");
  } catch (const std::exception&) {
    notices.addOnce(GENERAL_SESSION_INVALID, NotificationArea::WARNING);
    rep.redirect("/");
  }
}

}  // namespace Velun
