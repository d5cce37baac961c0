// The base of one monitoring module's pages on the console: the module's configuration, which the
// pages read and change, and the site the pages are registered on. Each module derives its own
// handlers from it; the site that created them owns them.
#pragma once

#include <memory>
#include <utility>

namespace Velun {

class AgentWebSite;

namespace AgentModule {

template <class C>
class WebHandlers {
 public:
  WebHandlers(std::shared_ptr<C> configuration, AgentWebSite* site)
      : configuration(std::move(configuration)), site(site) {}
  WebHandlers(const WebHandlers&) = delete;
  WebHandlers& operator=(const WebHandlers&) = delete;
  virtual ~WebHandlers() = default;

 protected:
  std::shared_ptr<C> configuration;
  AgentWebSite* site;  // not owned: the site outlives its handlers
};

}  // namespace AgentModule
}  // namespace Velun
