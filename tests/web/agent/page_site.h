// The agent site for the tests: a service double that counts restarts and a site whose status
// page and apply step the test controls.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "remote/version.h"
#include "service/agent_service.h"
#include "settings/agent_settings.h"
#include "web/agent/agent_web_site.h"

namespace Velun::test {

using http::server::reply;
using http::server::request;

// The service as far as the pages use it: no components run, restarts are counted.
class PageService : public AgentService {
 public:
  explicit PageService(AgentSettings& settings) : AgentService(settings, components()) {}
  void restartCore() override { ++restarts; }
  std::vector<ConfigError> applyRemoteConfiguration(const boost::property_tree::ptree&, const Version&) override {
    return {};
  }
  bool coreExists() override { return false; }
  bool coreAvailable() override { return false; }
  std::shared_ptr<WebSite> createWebSite() override { return nullptr; }
  int restarts = 0;

 private:
  static Components components() {
    Components parts;
    parts.remoteWorker = [](RemoteManagedService&, AgentSettings&) { return std::unique_ptr<Thread>(); };
    return parts;
  }
};

class PageSite : public AgentWebSite {
 public:
  PageSite(PageService* service, AgentSettings* settings) : AgentWebSite(service, settings, "Windows") {}
  void statusPage(const request&, reply& rep, SessionPtr session) override {
    rep.content = renderPage("<p>status of the agent</p>", session, scripts);
  }
  void applyConfiguration() override {
    ++applied;
    if (!applyError.empty()) throw std::runtime_error(applyError);
    getService()->restartCore();
  }
  int applied = 0;
  std::string applyError;
  std::string scripts;
};

}  // namespace Velun::test
