// The Windows site for the page tests: the agent fixture's settings, service double and client,
// serving a WindowsVelunAgentWebSite over the simulated host.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../../support/sim_host.h"
#include "../agent/page_site.h"
#include "web/windows/windows_velun_agent_web_site.h"

namespace Velun::test {

class WindowsPageTest : public AgentSiteTest {
 protected:
  void SetUp() override {
    AgentSiteTest::SetUp();
    resetSimHost();
  }
  void TearDown() override {
    served = nullptr;
    windows.reset();
    AgentSiteTest::TearDown();
  }
  // Settings from the rows, then the Windows site over them (a fresh client).
  void buildWindows(const Rows& rows = {}) {
    windows.reset();
    cookie.clear();
    build(false, rows);
    ASSERT_FALSE(HasFatalFailure());
    windows = std::make_unique<WindowsVelunAgentWebSite>(service.get(), agent->settings.get());
    served = windows.get();
  }
  // The value the writable source holds once the settings are saved ("<missing>": none).
  std::string written(const std::string& section, const std::string& key) {
    EXPECT_TRUE(agent->settings->save());
    return stored(section, key);
  }

  std::unique_ptr<WindowsVelunAgentWebSite> windows;
};

}  // namespace Velun::test
