// The agent site the service serves until an operating-system site with its own pages takes its
// place: a status page with the agent's identity and its outputs, and the apply step of a restart.
#pragma once

#include <string>

#include "web/agent/agent_web_site.h"

namespace Velun {

class DefaultAgentWebSite : public AgentWebSite {
 public:
  DefaultAgentWebSite(AgentService* service, AgentSettings* settings);

  void statusPage(const http::server::request& req, http::server::reply& rep, SessionPtr session) override;
  // Saves the settings and has the service restart its components.
  void applyConfiguration() override;
};

}  // namespace Velun
