// A real browser against the agent's console: headless Chromium, driven by small Node scripts,
// through the login page, the status page in the frame and a post of the destination page; and
// over every page of the site.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>

#include "../../settings/agent/agent_settings_test_support.h"
#include "../browser/console_browser.h"
#include "constants/settings_names.h"
#include "destinations/destination_configuration.h"
#include "page_site.h"
#include "platform/common/password_auth.h"
#include "settings/store/settings_tree.h"
#include "web/agent/default_agent_web_site.h"

namespace Velun::test {
namespace {

// The agent's settings with a console password.
boost::property_tree::ptree settingsWithPassword(const std::string& password) {
  boost::property_tree::ptree tree;
  tree.put(settingsPath(makeSettingsPath("Network", "SyslogPriority")), "5");
  tree.put(settingsPath(makeSettingsPath(SECTION_REMOTE, KEY_ACCESS_KEY)), "1");
  tree.put(settingsPath(makeSettingsPath(SECTION_REMOTE, KEY_ACCESS_KEY_AUTH)), PasswordAuth(password).toString());
  return tree;
}

TEST(AgentBrowserTest, LoginStatusAndDestinationPagesWithoutScriptErrors) {
  if (const std::string missing = ConsoleBrowser::missing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string password = "browser console password";
  WindowsAgent agent(settingsWithPassword(password));
  ASSERT_TRUE(agent.load());
  PageService service(*agent.settings);
  DefaultAgentWebSite site(&service, agent.settings.get());

  const std::filesystem::path screenshot = std::filesystem::path(VELUN_TEST_BINARY_DIR) / "agent-console.png";
  std::filesystem::remove(screenshot);
  ConsoleBrowser browser(site);
  const ProcessResult result = browser.run("agent/agent_console_check.js", {password, screenshot.string()});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("\"ok\":true"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\"errors\":[]"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("FontAwesome"), std::string::npos) << "the icon font's style sheet applies: " << result.out;
  ASSERT_TRUE(std::filesystem::exists(screenshot));
  const auto destinations = agent.settings->getDestinations();
  ASSERT_EQ(destinations.size(), 1u);
  EXPECT_EQ(destinations[0].network.host, "browser.example");
  EXPECT_EQ(destinations[0].network.protocol, NetworkConfiguration::TCP);
  EXPECT_EQ(agent.settings->getString(SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TEXT), "browser-site");
}

// Every page of the agent's site in a real browser: no script error, one jQuery a page, and the
// statistics page draws its graph.
TEST(AgentBrowserTest, EveryPageWithoutScriptErrorsAndWithItsGraphsDrawn) {
  if (const std::string missing = ConsoleBrowser::missing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string password = "every page password";
  WindowsAgent agent(settingsWithPassword(password));
  ASSERT_TRUE(agent.load());
  boost::asio::io_context io;  // the statistics' destination's, outlives the site
  PageService service(*agent.settings);
  DefaultAgentWebSite site(&service, agent.settings.get());
  showStatisticsWithHistory(site, io);

  ConsoleBrowser browser(site);
  const ProcessResult result = browser.run("browser/console_pages_check.js", {password, routeList(site)});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("\"ok\":true"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("{\"route\":\"/stats\",\"url\":\"/stats\",\"status\":200,\"trees\":0,\"drawnTrees\":0,"
                            "\"charts\":1,\"drawnCharts\":1,\"jqueries\":1,\"jquery\":\"3.5.1\"}"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("{\"route\":\"/restart\""), std::string::npos) << "every route was walked";
}

}  // namespace
}  // namespace Velun::test
