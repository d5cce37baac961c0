// The certificate page ("/certificate"): the certificate the console presents, a new self-signed
// one on request, and how strictly the destinations and the management console check their peers.
// The choices take effect when the agent restarts.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "constants/settings_names.h"
#include "platform/certificate_store.h"
#include "platform/system.h"
#include "base/logging.h"
#include "settings/agent/agent_settings.h"
#include "platform/common/validation_exception.h"
#include "web/agent/agent_web_site.h"
#include "web/server/choice_fields.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "web/server/web_resources.h"

namespace Velun {

using http::server::reply;
using http::server::request;

namespace {

// Builds the certificate form from the certificate store and the settings, takes its posts, and
// checks the chosen certificate when a restart is applied. A GET builds the form and keeps it in
// the session; a POST is loaded into that kept form, validated, and then either creates a
// certificate or writes the choices to settings_. Saving only marks the configuration as changed.
// The restart code later calls applyConfiguration, which looks the stored id up and may put back
// the one remembered in lastWebCertId_.
constexpr const char* SELF_SIGNED_NAME = "Velun Agent";

// The label of one certificate: its name and its thumbprint with colons between the byte pairs.
std::string certificateLabel(const CertificateInfo& certificate) {
  // Works on a copy, because the unchanged thumbprint is the option's value. "AB CD EF" is shown
  // as "AB:CD:EF".
  std::string thumbprint = certificate.thumbprint;
  for (char& c : thumbprint) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') c = ':';
  }
  return certificate.commonName + " (" + thumbprint + ")";
}

std::shared_ptr<ComboBox> verificationChoice(const std::string& name) {
  auto choice = std::make_shared<ComboBox>(name);
  // The first text of each pair is what the form posts and the settings store; the second is only
  // what the user reads.
  choice->options = {{"ANY", "Accept Any - Ideal for self signed certificates"},
                     {"STRICT", "Strict Checking - Verifies entire certificate chain"}};
  return choice;
}

std::shared_ptr<Button> certificateButton(std::int32_t kind, const std::string& name, const std::string& label) {
  auto button = std::make_shared<Button>(kind, name);
  button->setValue(label);
  return button;
}

}  // namespace

std::shared_ptr<Form> AgentWebSite::buildCertificateForm() {
  auto form = std::make_shared<Form>("CertificateConfig", "/certificate");
  PageTemplate page(webTemplate("templates/agent/certificate_page.html"));

  auto web = std::make_shared<ComboBox>("web_select");
  try {
    std::vector<CertificateInfo> usable = System::instance().getCertificateStore().getCertificates();
    // Only a certificate whose key the store holds can serve the console.
    std::erase_if(usable, [](const CertificateInfo& certificate) { return !certificate.hasPrivateKey; });
    // The stable sort leaves certificates with the same name in the store's order, and their
    // thumbprints tell them apart in the list.
    std::stable_sort(usable.begin(), usable.end(), [](const CertificateInfo& a, const CertificateInfo& b) {
      return a.commonName < b.commonName;
    });
    // The raw thumbprint is the value, so it is what ends up under KEY_WEB_CERT_ID and what
    // verifyWebCertificate later passes to findById.
    for (const CertificateInfo& certificate : usable) web->options.emplace_back(certificate.thumbprint, certificateLabel(certificate));
    if (usable.empty()) {
      web->options.emplace_back("", "The agent could not find any certificates with private keys available");
      // Disabling matters beyond the display: saveCertificateForm skips a disabled selection, so
      // the empty value of this message is not stored.
      web->setDisabled(true);
    } else {
      web->setValue(settings_->getString(SECTION_CERTIFICATE, KEY_WEB_CERT_ID));
      web->setDisabled(keyReadOnly(SECTION_CERTIFICATE, KEY_WEB_CERT_ID));
    }
    page.set("web_select_GPO", keyMarker(SECTION_CERTIFICATE, KEY_WEB_CERT_ID), PageTemplate::PERSISTENT);
  } catch (const CertificateStoreException& error) {
    VELUN_LOG("---", error) << "Certificate store unavailable: " << error.what();
    // An unavailable store leaves the page usable: the selection is disabled with a message, and
    // the two verification choices below can still be changed.
    web->options.emplace_back("", "Certificate Store Unavailable");
    web->setDisabled(true);
    // The marker is set on this path too, so that its placeholder does not stay in the page.
    page.set("web_select_GPO", "", PageTemplate::PERSISTENT);
  }

  // The name serves twice, as the field's name in the post and as the start of its marker in the
  // template: "destination_preference" fills "destination_preference_GPO".
  const auto preference = [&](const std::string& name, const std::string& key) {
    auto choice = verificationChoice(name);
    choice->setValue(settings_->getString(SECTION_CERTIFICATE, key));
    choice->setDisabled(keyReadOnly(SECTION_CERTIFICATE, key));
    page.set(name + "_GPO", keyMarker(SECTION_CERTIFICATE, key), PageTemplate::PERSISTENT);
    return choice;
  };
  auto destination = preference("destination_preference", KEY_DESTINATION_CERT_PREFERENCE);
  auto manager = preference("destination_preference_VDQ", KEY_DESTINATION_CERT_PREFERENCE_VDQ);
  // saveCertificateForm and certificatePage look these fields and the generate button up by name,
  // so a renamed one has to change there too.
  form->fields = {web,
                  destination,
                  manager,
                  certificateButton(Button::SUBMIT, "web_generate", "Generate"),
                  certificateButton(Button::SUBMIT, "ui_submit", "Submit"),
                  certificateButton(Button::RESET, "ui_reset", "Reset")};
  form->setTemplate(page);
  return form;
}

void AgentWebSite::saveCertificateForm(Form& form) {
  // A selection shown disabled because the store offered nothing holds no choice: writing its
  // empty value would drop the certificate the console serves now.
  const auto web = form.getField("web_select");
  // A selection that is disabled because its key is read-only is skipped here as well.
  if (!web->disabled) settings_->setString(SECTION_CERTIFICATE, KEY_WEB_CERT_ID, web->getValue());
  settings_->setString(SECTION_CERTIFICATE, KEY_DESTINATION_CERT_PREFERENCE,
                       form.getField("destination_preference")->getValue());
  settings_->setString(SECTION_CERTIFICATE, KEY_DESTINATION_CERT_PREFERENCE_VDQ,
                       form.getField("destination_preference_VDQ")->getValue());
}

void AgentWebSite::certificatePage(const request& req, reply& rep, SessionPtr session) {
  checkServiceStatus();
  std::shared_ptr<Form> form = buildCertificateForm();
  NotificationArea& notices = session->notifications();
  if (req.method == request::POST) {
    // The post is loaded into the form this session was shown, not into the new one. If the
    // session holds no such form, nothing is saved and the page is simply shown again.
    if (auto posted = shownForm(*session, form->name)) {
      try {
        posted->load(req);
        // Has to come before both branches: a failure throws, so neither a certificate is created
        // nor a setting written.
        posted->validate();
        // Generating ends the request here, so choices changed in the same post are not saved.
        if (posted->pressedButton && posted->pressedButton->name == "web_generate") {
          System::instance().getCertificateStore().createSelfSignedCertificate(SELF_SIGNED_NAME);
          notices.addOnce("Self Signed certificate successfully created and installed", NotificationArea::SUCCESS);
          // The kept form lists the certificates from before the creation. The redirect makes the
          // browser fetch a newly built one, and reloading that page does not create another
          // certificate.
          session->removeAttribute(Session::FORM);
          rep.redirect("/certificate");
          return;
        }
        saveCertificateForm(*posted);
        // Marks changes as waiting for a restart; restartPage sets this back to false when it
        // applies them.
        setConfigurationStatus(true);
        VELUN_LOG("---", info)
            << "Certificate Configuration Settings updated successfully : agent restart required to apply changes";
        notices.add("Certificate Settings updated successfully", NotificationArea::SUCCESS, false);
        // The page shows what is stored now.
        form = buildCertificateForm();
      } catch (const ValidationException& error) {
        // The form built before the post is still in place, so the page shows the stored settings
        // beside the error, not the rejected input.
        notices.addOnce(error.what(), NotificationArea::ERROR);
      } catch (const CertificateStoreException& error) {
        notices.addOnce(error.what(), NotificationArea::ERROR);
      }
    }
  }
  // Stored after the last possible rebuild, so the next post is loaded into the same form that the
  // user sees.
  session->setAttribute(Session::FORM, form);
  rep.content = renderPage(form->render(), session);
}

// Runs inside applyClaimedRestart: an exception that leaves it releases the restart claim and is
// reported by restartPage as a failure.
void AgentWebSite::applyConfiguration() { verifyWebCertificate(); }

void AgentWebSite::verifyWebCertificate() {
  const std::string current = settings_->getString(SECTION_CERTIFICATE, KEY_WEB_CERT_ID);
  // Used once: a later apply must not put back what an earlier import replaced.
  const std::optional<std::string> remembered = std::exchange(lastWebCertId_, std::nullopt);
  // Two levels are needed because a handler does not catch what is thrown inside a sibling
  // handler: a ValidationException raised while the remembered id is written back reaches the
  // outer catch.
  try {
    try {
      // The result is not used; the call matters for its exception when the id cannot be found.
      System::instance().getCertificateStore().findById(current);
    } catch (const CertificateStoreException& error) {
      // A remembered id replaces the one that was not found and is saved at once. Without one the
      // setting stays as it is, and an empty id is passed over without a warning.
      if (remembered) {
        settings_->setString(SECTION_CERTIFICATE, KEY_WEB_CERT_ID, *remembered);
        settings_->saveChanges();
      } else if (!current.empty()) {
        // The administrator's other changes still apply; the console's start-up falls back to
        // the agent's own certificate.
        VELUN_LOG("---", warning) << "Unable to find the Remote Web Console certificate with ID: '" << current
                                  << "': " << error.what();
      }
    }
  } catch (const ValidationException& error) {
    VELUN_LOG("---", error) << "cannot find the newWebCertId:" << current
                            << " Reverting to existingWebCertID: " << remembered.value_or("")
                            << " Error: " << error.what();
  }
}

}  // namespace Velun
