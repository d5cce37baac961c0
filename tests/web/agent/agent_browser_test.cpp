// A real browser against the agent's console: headless Chromium, driven by a small Node script,
// through the login page, the status page in the frame and a post of the destination page.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "../../settings/agent/agent_settings_test_support.h"
#include "../../support/child_process.h"
#include "../../support/peer_helpers.h"
#include "../../support/test_pki.h"
#include "../browser/console_browser.h"
#include "constants/settings_names.h"
#include "events/destination_configuration.h"
#include "page_site.h"
#include "settings/store/settings_tree.h"
#include "web/agent/default_agent_web_site.h"
#include "platform/common/password_auth.h"
#include "web/server/web_server.h"

namespace Velun::test {
namespace {

TEST(AgentBrowserTest, LoginStatusAndDestinationPagesWithoutScriptErrors) {
  const std::filesystem::path chromium = "/usr/bin/chromium";
  const std::filesystem::path driver = std::filesystem::path(VELUN_TEST_SOURCE_DIR) / "node_modules/puppeteer-core";
  if (!std::filesystem::exists(chromium) || !std::filesystem::exists("/usr/bin/node") ||
      !std::filesystem::exists(driver)) {
    GTEST_SKIP() << "Chromium, Node or puppeteer-core is missing (scripts/setup installs them): the browser test "
                    "is skipped";
  }
  const std::string password = "browser console password";
  boost::property_tree::ptree tree;
  tree.put(settingsPath(makeSettingsPath("Network", "SyslogPriority")), "5");
  tree.put(settingsPath(makeSettingsPath(SECTION_REMOTE, KEY_ACCESS_KEY)), "1");
  tree.put(settingsPath(makeSettingsPath(SECTION_REMOTE, KEY_ACCESS_KEY_AUTH)), PasswordAuth(password).toString());
  WindowsAgent agent(tree);
  ASSERT_TRUE(agent.load());
  PageService service(*agent.settings);
  DefaultAgentWebSite site(&service, agent.settings.get());

  TestPki pki;
  TestPki::Options options;
  options.subject = "/CN=127.0.0.1";
  options.subjectAltNames = "IP:127.0.0.1";
  options.rsa = true;
  const auto certificate = pki.selfSigned("console", options);
  WebServer server("0", site, 0, "127.0.0.1", "Web");
  server.tlsContext().use_certificate_chain_file(certificate.certificate.string());
  server.tlsContext().use_private_key_file(certificate.key.string(), boost::asio::ssl::context::pem);
  server.start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.boundPort() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(server.boundPort(), 0);

  TemporaryDirectory profile;
  const std::filesystem::path screenshot = std::filesystem::path(VELUN_TEST_BINARY_DIR) / "agent-console.png";
  std::filesystem::remove(screenshot);
  const ProcessResult result = runProcess(
      {"/usr/bin/node", std::string(VELUN_TEST_SOURCE_DIR) + "/tests/web/agent/agent_console_check.js",
       "https://127.0.0.1:" + std::to_string(server.boundPort()), password, screenshot.string(), profile.path().string()},
      std::chrono::seconds(120));
  server.stop();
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
  boost::property_tree::ptree tree;
  tree.put(settingsPath(makeSettingsPath("Network", "SyslogPriority")), "5");
  tree.put(settingsPath(makeSettingsPath(SECTION_REMOTE, KEY_ACCESS_KEY)), "1");
  tree.put(settingsPath(makeSettingsPath(SECTION_REMOTE, KEY_ACCESS_KEY_AUTH)), PasswordAuth(password).toString());
  WindowsAgent agent(tree);
  ASSERT_TRUE(agent.load());
  boost::asio::io_context io;  // the statistics' destination's, outlives the site
  PageService service(*agent.settings);
  DefaultAgentWebSite site(&service, agent.settings.get());
  showStatisticsWithHistory(site, io);

  ConsoleBrowser browser(site);
  const ProcessResult result = browser.run("console_pages_check.js", {password, routeList(site)});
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
