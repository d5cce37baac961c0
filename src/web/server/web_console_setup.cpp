#include "web/server/web_console_setup.h"

#include <stdexcept>

#include "constants/settings_names.h"
#include "platform/certificate_store.h"
#include "base/logging.h"
#include "settings/agent/agent_settings.h"
#include "platform/common/password_auth.h"
#include "web/server/web_server.h"
#include "web/server/web_site.h"

namespace Velun {

namespace {

constexpr const char* ANY_ADDRESS = "0.0.0.0";
constexpr const char* LOOPBACK = "127.0.0.1";
constexpr const char* CONSOLE_KEY_UNUSABLE =
    "Private key for Remote Web Console Certificate specified cannot be found. Generating new self signed certificate.";

}  // namespace

WebConsoleSetup::WebConsoleSetup(AgentSettings& settings, CertificateStore& store, SiteFactory createWebSite)
    : settings_(settings), store_(store), createWebSite_(std::move(createWebSite)) {}

WebConsoleSetup::~WebConsoleSetup() { stop(); }

void WebConsoleSetup::stop() {
  if (server_) {
    server_->stop();
    server_.reset();
  }
  site_.reset();
}

bool WebConsoleSetup::postErrorNotice(const std::string& text) {
  const std::shared_ptr<WebSite> site = site_;
  if (!site) return false;
  site->siteNotifications().addOnce(text, NotificationArea::ERROR);
  return true;
}

bool WebConsoleSetup::clearErrorNotices() {
  const std::shared_ptr<WebSite> site = site_;
  if (!site) return false;
  site->siteNotifications().remove(NotificationArea::ERROR);
  return true;
}

bool WebConsoleSetup::passwordIsSet() const {
  if (settings_.getDWORD(SECTION_REMOTE, KEY_ACCESS_KEY) == 0) return false;
  PasswordAuth record;
  record.SetFromString(settings_.getString(SECTION_REMOTE, KEY_ACCESS_KEY_AUTH));
  return record.isSet();
}

void WebConsoleSetup::rememberCertificate(const std::string& thumbprint) {
  // A value a policy or remote management owns is theirs: written back it would be skipped or,
  // worse, differ from what the next load reads and restart the components again and again.
  if (settings_.isKeyReadOnly(SECTION_CERTIFICATE, KEY_WEB_CERT_ID)) {
    VELUN_LOG("---", info) << "WebCertID is set by '" << settings_.getKeySource(SECTION_CERTIFICATE, KEY_WEB_CERT_ID)
                           << "': the console serves certificate '" << thumbprint
                           << "' for this run and leaves the setting as it is";
    return;
  }
  settings_.setString(SECTION_CERTIFICATE, KEY_WEB_CERT_ID, thumbprint);
  if (!settings_.saveChanges()) throw std::runtime_error("Failed to save settings");
}

// The agent's own certificate, made when the store holds none with a usable key.
CertificateInfo WebConsoleSetup::agentCertificate(const char* createdMessage) {
  try {
    CertificateInfo found = store_.findByName(TEXT_AGENT_CERTIFICATE_NAME, TEXT_AGENT_CERTIFICATE_NAME, true);
    if (found.hasPrivateKey) return found;
  } catch (const CertificateStoreException&) {
  }
  const std::string id = store_.createSelfSignedCertificate(TEXT_AGENT_CERTIFICATE_NAME);
  VELUN_LOG("---", info) << createdMessage << id << "'";
  return store_.findById(id);
}

CertificateInfo WebConsoleSetup::chooseCertificate() {
  const std::string certId = settings_.getString(SECTION_CERTIFICATE, KEY_WEB_CERT_ID);
  CertificateInfo record;
  if (certId.empty()) {
    record = agentCertificate("Generated new self signed host certificate with ID: '");
    rememberCertificate(record.thumbprint);
  } else {
    try {
      record = store_.findById(certId);
    } catch (const CertificateStoreException&) {
      try {
        record = store_.findByName(TEXT_AGENT_CERTIFICATE_NAME, TEXT_AGENT_CERTIFICATE_NAME, true);
        if (!record.hasPrivateKey) throw CertificateStoreException("no usable key");
        rememberCertificate(record.thumbprint);
        VELUN_LOG("---", info) << "Successfully reverted to previously created self signed certificate with ID: '"
                               << record.thumbprint << "'";
      } catch (...) {
        VELUN_LOG("---", info) << "Failed to revert to previously created self signed certificate.";
        VELUN_LOG("---", info) << "Failed to find certificate with ID: '" << certId
                               << "': Generating new self signed certificate.";
        const std::string id = store_.createSelfSignedCertificate(TEXT_AGENT_CERTIFICATE_NAME);
        rememberCertificate(id);
        record = store_.findById(id);
      }
    }
  }
  if (!record.hasPrivateKey) {
    VELUN_LOG("---", info) << CONSOLE_KEY_UNUSABLE;
    record = replacementCertificate();
    rememberCertificate(record.thumbprint);
  }
  return record;
}

CertificateInfo WebConsoleSetup::replacementCertificate() {
  try {
    // The agent's own certificate when one is there: a new one at every start would fill the
    // store when the setting cannot be written back.
    return agentCertificate("Generated new self signed host certificate with ID: '");
  } catch (const CertificateStoreException& error) {
    VELUN_LOG("---", error) << "Certificate creation exception: " << error.what();
    throw std::runtime_error(
        "Failed to generate new self-signed certificate or insufficent privilege, unable to start webserver");
  }
}

void WebConsoleSetup::serveCertificate(const CertificateInfo& chosen) {
  std::string refusal;
  try {
    store_.useCertificate(chosen.thumbprint, server_->nativeTlsContext());
    return;
  } catch (const CertificateStoreException& error) {
    refusal = error.what();
  }
  VELUN_LOG("---", info) << CONSOLE_KEY_UNUSABLE;
  const CertificateInfo own = replacementCertificate();
  if (own.thumbprint == chosen.thumbprint) throw CertificateStoreException(refusal);
  // The console stays up with the agent's own certificate for this run. WebCertID keeps the
  // operator's choice: the store may give its key out again once whatever holds it is mended.
  VELUN_LOG("---", info) << "The console serves certificate '" << own.thumbprint << "' for this run; WebCertID stays '"
                         << chosen.thumbprint << "'";
  store_.useCertificate(own.thumbprint, server_->nativeTlsContext());
}

void WebConsoleSetup::setup() {
  if (settings_.getDWORD(SECTION_REMOTE, KEY_ALLOW) == 0) {
    stop();
    return;
  }
  const std::string port = settings_.getString(SECTION_REMOTE, KEY_WEB_PORT);
  const std::vector<std::string> allowed = settings_.getRestrictIPs();
  stop();
  site_ = createWebSite_();
  if (settings_.getDWORD(SECTION_REMOTE, KEY_RESTRICT) != 0) site_->resolveAllowedHosts(allowed);
  // Without a password anyone who reaches the port would own the console: it stays on this host.
  const bool loopbackOnly = !passwordIsSet();
  site_->setLoopbackOnly(loopbackOnly);
  address_ = loopbackOnly ? LOOPBACK : ANY_ADDRESS;
  // The safe default, not a mistake: said once when the console comes up so, not at every Apply.
  if (loopbackOnly && !saidLoopbackOnly_) {
    VELUN_LOG("---", info) << "No console password is set: the web console answers on 127.0.0.1 only";
  }
  saidLoopbackOnly_ = loopbackOnly;

  try {
    const CertificateInfo record = chooseCertificate();
    const std::int32_t restriction = settings_.isTLS13Minimum() ? 1 : 0;
    server_.reset();
    server_ = std::make_unique<WebServer>(port, *site_, restriction, address_, "Web");
    // The key goes from the store straight into the server's TLS context, and nowhere else.
    serveCertificate(record);
    server_->start();
  } catch (const std::runtime_error& error) {
    VELUN_LOG("---", error) << "Unable to start Remote Web Console: " << error.what();
  }
}

}  // namespace Velun
