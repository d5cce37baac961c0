// Every page of the Windows site in a real browser, with advanced auditing on and the log and
// integrity modules present: no script error on any page, one jQuery a page, and every tree and
// graph drawn, the advanced objective form's tree included.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lock_guard.hpp>

#include "../../fim/fim_test_support.h"
#include "../browser/console_browser.h"
#include "fim/configuration.h"
#include "fim/driver.h"
#include "logaudit/configuration.h"
#include "logaudit/driver.h"
#include "objective_site.h"
#include "platform/common/password_auth.h"
#include "service/module.h"

namespace Velun::test {
namespace {

constexpr const char* BROWSER_PASSWORD = "windows pages password";

class WindowsBrowserTest : public ObjectiveSiteTest {
 protected:
  void TearDown() override {
    windows.reset();
    readerService.reset();
    ObjectiveSiteTest::TearDown();
  }
  // The site as the agent builds it with advanced auditing on, one advanced objective stored, a
  // console password, and the log, file and registry modules registered.
  void buildEverything() {
    boost::property_tree::ptree local;
    const Rows rows = {{"Network", "SyslogPriority", "5"},
                       {"Config", "AdvancedAudit", "1"},
                       {"Config", "Audit", "1"},
                       {"AdvObjective", "AdvObjective1", storedAdvObjective({"Logon.Failure"})},
                       {"Remote", "AccessKey", "1"},
                       {"Remote", "AccessKeyAuth", PasswordAuth(BROWSER_PASSWORD).toString()}};
    for (const auto& [section, key, value] : rows) local.put(settingsPath(makeSettingsPath(section, key)), value);
    agent = std::make_unique<test::WindowsAgent>(local);
    auto log = std::make_shared<LogAudit::Configuration>(1);
    agent->settings->addModuleConfiguration("LogAudit", log);
    ASSERT_TRUE(agent->load());
    readerService = std::make_unique<ReaderPageService>(*agent->settings);
    auto& modules = readerService->getModules();
    modules.add<LogAudit::Driver>(log);
    modules.add<FIM::FileDriver>(std::make_shared<FIM::FileConfiguration>(stores.windowsPath("fim")));
    modules.add<FIM::RegistryDriver>(std::make_shared<FIM::RegistryConfiguration>(stores.windowsPath("rim")));
    windows = std::make_unique<WindowsVelunAgentWebSite>(readerService.get(), agent->settings.get());
    showStatisticsWithHistory(*windows, io);
    // The browser keeps cookies by its own clock: the site runs on the real one.
    timing::setNowSource({});
  }

  boost::asio::io_context io;  // the statistics' destination's, outlives the site
  FIM::test::TreeDir stores;
};

TEST_F(WindowsBrowserTest, EveryPageWithoutScriptErrorsAndWithItsTreesAndGraphsDrawn) {
  if (const std::string missing = ConsoleBrowser::missing(); !missing.empty()) GTEST_SKIP() << missing;
  buildEverything();
  ASSERT_FALSE(HasFatalFailure());
  const std::string routes = routeList(*windows);
  for (const char* route : {"/ViewAdvAuditPolicy", "/objective", "/stats", "/eventlog"}) {
    ASSERT_NE(routes.find(route), std::string::npos) << route << " in " << routes;
  }
  ConsoleBrowser browser(*windows);
  const ProcessResult result = browser.run("browser/console_pages_check.js", {BROWSER_PASSWORD, routes, "advanced"});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("\"ok\":true"), std::string::npos) << result.out;
  for (const std::string& page :
       {std::string("{\"route\":\"/ViewAdvAuditPolicy\",\"url\":\"/ViewAdvAuditPolicy\",\"status\":200,\"trees\":1,"
                    "\"drawnTrees\":1,"),
        std::string("{\"route\":\"/objective Add Advanced Policy\",\"url\":\"/setAdvObjective\",\"status\":null,\"trees\":1,"
                    "\"drawnTrees\":1,"),
        std::string("{\"route\":\"/stats\",\"url\":\"/stats\",\"status\":200,\"trees\":0,\"drawnTrees\":0,\"charts\":1,"
                    "\"drawnCharts\":1,\"jqueries\":1,\"jquery\":\"3.5.1\"}"),
        std::string("{\"route\":\"/restart\"")}) {
    EXPECT_NE(result.out.find(page), std::string::npos) << page << "\n" << result.out;
  }
}

}  // namespace
}  // namespace Velun::test
