// The Windows site with the log module registered: its configuration loaded from the local
// source (and a policy source when a test gives one), its driver in the service's registry and
// its latest-events buffer, and a client of the site's log pages.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "../../settings/agent/agent_settings_test_support.h"
#include "../../support/sim_host.h"
#include "../agent/page_site.h"
#include "windows_site_fixture.h"
#include "logaudit/configuration.h"
#include "logaudit/driver.h"
#include "logaudit/filter.h"
#include "logaudit/log_event.h"
#include "logaudit/watch_directive.h"
#include "base/timing.h"
#include "service/event_buffer.h"
#include "settings/store/settings_tree.h"
#include "web/logaudit/log_web_handlers.h"
#include "web/server/form.h"
#include "web/windows/windows_velun_agent_web_site.h"

namespace Velun::test {

// The stored text of a log watch directive (state 1 unless given).
inline std::string logPageDirective(const std::string& uuid, const std::string& dirFilter,
                                    const std::string& fileFilter = "*.log", int state = 1) {
  LogAudit::WatchDirective directive;
  directive.configure(0, LogAudit::WatchDirective::makeLogType(0, ""), LogAudit::WatchDirective::makeWatchType(0, ""),
                      LogAudit::WatchDirective::makeLineType(0, ""), dirFilter, fileFilter);
  directive.uuid = uuid;
  directive.state = state;
  return directive.toString();
}

// The stored text of a log filter.
inline std::string logPageFilter(const std::string& uuid, const std::string& match, bool regex = false,
                                 std::uint32_t criticality = 1, std::int32_t matchType = 0) {
  LogAudit::Filter filter;
  filter.uuid = uuid;
  filter.state = 1;
  filter.matchText = match;
  filter.useRegex = regex;
  filter.matchType = matchType;
  filter.criticality = {criticality, 6, 6, 6, 3, 3};
  return filter.toString();
}

// The rendered submit button of a list row or form.
inline std::string logPageButtonHtml(const std::string& name, const std::string& value, bool disabled) {
  return "name=\"" + name + "\" id=\"" + name + "\" value=\"" + value + "\"" + (disabled ? " disabled" : "") + " />";
}

class LogPagesTest : public WindowsPageTest {
 protected:
  void TearDown() override {
    windows.reset();
    if (module) {
      std::lock_guard lock(*module);
      if (module->loaded) module->stop();
      module->loaded = false;
    }
    module.reset();
    timing::setScale(1);
    WindowsPageTest::TearDown();
  }
  // The site over these local rows and, when given, rows of a policy source (AGP).
  void buildLog(const Rows& rows = {}, const Rows& policy = {}) {
    build(false, rows);
    ASSERT_FALSE(HasFatalFailure());
    if (!policy.empty()) {
      boost::property_tree::ptree tree;
      for (const auto& [section, key, value] : policy) tree.put(settingsPath(makeSettingsPath(section, key)), value);
      tree.put(settingsPath(makeSettingsPath("Network", "SyslogPriority")), "5");
      agent->agp.write(tree);
    }
    agent->settings->addModuleConfiguration("LogAudit", configuration);
    ASSERT_TRUE(agent->load());
    module = service->getModules().add<LogAudit::Driver>(configuration);
    buffer = new EventBuffer<LogAudit::Event>(20);
    service->getEventBuffers()["LogAudit"].reset(buffer);
    windows = std::make_unique<WindowsVelunAgentWebSite>(service.get(), agent->settings.get());
    served = windows.get();
  }
  // Starts the module as the registry does and lets it read (resume), walking the files often.
  void startModule() {
    timing::setScale(0.01);
    std::lock_guard lock(*module);
    module->start();
    module->loaded = true;
    module->resume();
  }
  std::vector<std::string> directiveUuids() {
    Configuration::Lock lock(*configuration);
    std::vector<std::string> uuids;
    for (const auto& directive : configuration->getDirectives()) uuids.push_back(directive->uuid);
    return uuids;
  }
  std::vector<std::string> filterUuids() {
    Configuration::Lock lock(*configuration);
    std::vector<std::string> uuids;
    for (const auto& filter : configuration->getFilters()) uuids.push_back(filter->uuid);
    return uuids;
  }
  // The page the client sees after following a redirect (what a browser shows).
  std::string follow(const reply& rep) { return rep.status == 302 ? get(rep.location).content : rep.content; }

  std::shared_ptr<LogAudit::Configuration> configuration = std::make_shared<LogAudit::Configuration>(1);
  std::shared_ptr<Module<LogAudit::Driver>> module;
  EventBuffer<LogAudit::Event>* buffer = nullptr;  // owned by the service's registry
};

}  // namespace Velun::test
