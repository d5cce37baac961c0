// The service's set-up of the web console at every start of its components: whether the console
// runs, a fresh site, the server certificate from the machine's store (the agent's own
// self-signed one when needed), the TLS versions, and the server's start. Failures leave the
// agent running without a console; nothing leaves setup().
//
// The program gives the service one of these as its console: the service calls setup() where it
// sets up the console and stop() where it stops the web server, and posts its notices on the
// site's notification area.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/console.h"

namespace Velun {

class AgentSettings;
class CertificateStore;
struct CertificateInfo;
class WebServer;
class WebSite;

// The common name (and issuer) of the agent's own self-signed certificate.
inline const std::string TEXT_AGENT_CERTIFICATE_NAME = "Velun Agent";

class WebConsoleSetup : public Console {
 public:
  using SiteFactory = std::function<std::shared_ptr<WebSite>()>;

  WebConsoleSetup(AgentSettings& settings, CertificateStore& store, SiteFactory createWebSite);
  ~WebConsoleSetup() override;
  WebConsoleSetup(const WebConsoleSetup&) = delete;
  WebConsoleSetup& operator=(const WebConsoleSetup&) = delete;

  void setup() override;
  // Stops and deletes the server, then releases the site.
  void stop() override;
  bool running() const override { return server_ != nullptr; }
  // On the site's notification area, at the error level.
  bool postErrorNotice(const std::string& text) override;
  bool clearErrorNotices() override;

  std::shared_ptr<WebSite> site() const { return site_; }
  WebServer* server() const { return server_.get(); }
  // The address the server listens on: every IPv4 address, or loopback while no console
  // password is set.
  const std::string& listenAddress() const { return address_; }

 private:
  CertificateInfo chooseCertificate();
  CertificateInfo agentCertificate(const char* createdMessage);
  // The agent's own certificate in place of one whose key cannot be used; a failure to find or
  // make it ends the set-up.
  CertificateInfo replacementCertificate();
  // Puts the chosen certificate and its key into the server's TLS context; when the store will
  // not give that key out, the agent's own certificate for this run.
  void serveCertificate(const CertificateInfo& chosen);
  void rememberCertificate(const std::string& thumbprint);
  bool passwordIsSet() const;

  AgentSettings& settings_;
  CertificateStore& store_;
  SiteFactory createWebSite_;
  std::shared_ptr<WebSite> site_;
  std::unique_ptr<WebServer> server_;
  std::string address_;
  // Whether the last set-up said that the console answers on loopback only: said again only
  // after a set-up with a password ended it.
  bool saidLoopbackOnly_ = false;
};

}  // namespace Velun
