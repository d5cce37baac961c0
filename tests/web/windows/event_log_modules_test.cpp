// The latest events page of an agent with the log and both integrity modules: every module gets
// its menu entry, in the page's order, and its own table when chosen.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fim_page_site.h"
#include "logaudit/configuration.h"
#include "logaudit/driver.h"

namespace Velun::test {
namespace {

class EventLogModulesTest : public FimPageTest {
 protected:
  void TearDown() override {
    windows.reset();
    logModule.reset();
    FimPageTest::TearDown();
  }
  // Both integrity modules, then the log module, then the site over all three.
  void buildAllModules() {
    buildSite();
    ASSERT_FALSE(HasFatalFailure());
    logModule = service->getModules().add<LogAudit::Driver>(std::make_shared<LogAudit::Configuration>(1));
    windows = std::make_unique<WindowsVelunAgentWebSite>(service.get(), agent->settings.get());
    served = windows.get();
  }
  std::shared_ptr<Module<LogAudit::Driver>> logModule;
};

TEST_F(EventLogModulesTest, EachModuleHasItsEntryAndItsTable) {
  buildAllModules();
  struct Case {
    const char* query;
    const char* selected;  // the entry's title
    const char* heading;   // the table's
  };
  for (const Case& c : {Case{"", "Event Logs", "<h3>Audit Events</h3>"},
                        Case{"?LogAudit", "Log Audit", "<h3>Log Events</h3>"},
                        Case{"?FIM", "File Integrity", "<h3>File Integrity Monitoring Events</h3>"},
                        Case{"?RIM", "Registry Integrity", "<h3>Registry Integrity Monitoring Events</h3>"}}) {
    SCOPED_TRACE(c.query);
    const std::string page = get(std::string("/eventlog") + c.query).content;
    EXPECT_NE(std::string::npos, page.find(c.heading));
    EXPECT_NE(std::string::npos, page.find(std::string("class=\"btn selected\">") + c.selected));
    // The menu lists the kinds in one order, whichever is chosen.
    const auto eventLogs = page.find("?EventLog\"");
    const auto logAudit = page.find("?LogAudit\"");
    const auto files = page.find("?FIM\"");
    const auto registry = page.find("?RIM\"");
    ASSERT_NE(std::string::npos, registry);
    EXPECT_LT(eventLogs, logAudit);
    EXPECT_LT(logAudit, files);
    EXPECT_LT(files, registry);
  }
}

}  // namespace
}  // namespace Velun::test
