// The Windows site with the integrity modules registered on the service: the client of the agent
// site tests, the two modules' configurations with directives the test lists, and a way to load
// a module as the service does.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <gtest/gtest.h>

#include "../../fim/fim_test_support.h"
#include "../../support/sim_host.h"
#include "../agent/page_site.h"
#include "windows_site_fixture.h"
#include "fim/configuration.h"
#include "fim/driver.h"
#include "fim/file_scan_directive.h"
#include "fim/registry_scan_directive.h"
#include "service/module.h"
#include "web/server/form.h"
#include "web/windows/windows_velun_agent_web_site.h"

namespace Velun::test {

using FimBody = std::vector<std::pair<std::string, std::string>>;

class FimPageTest : public WindowsPageTest {
 protected:
  void TearDown() override {
    for (auto* module : {static_cast<Loadable*>(files.get()), static_cast<Loadable*>(registry.get())}) {
      if (module == nullptr) continue;
      boost::lock_guard<Loadable> lock(*module);
      if (module->loaded) module->stop();
      module->loaded = false;
    }
    windows.reset();
    files.reset();
    registry.reset();
    WindowsPageTest::TearDown();
  }
  // The site over a service that holds both integrity modules, each with the directives of its
  // settings texts (source "LR" unless the test changes it).
  void buildSite(const std::vector<std::string>& fileTexts = {}, const std::vector<std::string>& registryTexts = {}) {
    build(false);
    ASSERT_FALSE(HasFatalFailure());
    auto fileConfiguration = std::make_shared<FIM::FileConfiguration>(stores.windowsPath(fileStore));
    auto registryConfiguration = std::make_shared<FIM::RegistryConfiguration>(stores.windowsPath("rim"));
    addDirectives<FIM::FileScanDirective>(*fileConfiguration, fileTexts);
    addDirectives<FIM::RegistryScanDirective>(*registryConfiguration, registryTexts);
    if (!policyFileText.empty()) {
      // A group policy supplies a monitor: the settings load reads it into the configuration.
      agent->agp.write(makeTree({{"FIM", "FIM1", policyFileText}, {"Network", "SyslogPriority", "5"}}));
      agent->settings->addModuleConfiguration("FIM", fileConfiguration);
      ASSERT_TRUE(agent->settings->load());
    }
    files = service->getModules().add<FIM::FileDriver>(fileConfiguration);
    registry = service->getModules().add<FIM::RegistryDriver>(registryConfiguration);
    windows = std::make_unique<WindowsVelunAgentWebSite>(service.get(), agent->settings.get());
    served = windows.get();
  }
  template <class D>
  static void addDirectives(FIM::Configuration& configuration, const std::vector<std::string>& texts) {
    Configuration::Lock lock(configuration);
    for (const std::string& text : texts) {
      auto directive = std::make_shared<D>();
      ASSERT_TRUE(directive->parse(text, "5")) << text;
      directive->source = "LR";
      configuration.setDirective(directive);
    }
  }
  FIM::FileConfiguration& fileConfiguration() { return *files->getDriver()->getConfiguration(); }
  FIM::RegistryConfiguration& registryConfiguration() { return *registry->getDriver()->getConfiguration(); }
  // The directives' settings texts, in list order.
  static std::vector<std::string> listed(FIM::Configuration& configuration) {
    Configuration::Lock lock(configuration);
    std::vector<std::string> texts;
    for (const auto& directive : configuration.getDirectives()) texts.push_back(directive->describe());
    return texts;
  }
  // Marks the module loaded, starting its driver first when asked (as the service does).
  static void load(Loadable& module, bool start) {
    boost::lock_guard<Loadable> lock(module);
    if (start) module.start();
    module.loaded = true;
  }
  // The notices the client's next page shows (read from the rendered status page).
  std::string nextPage(const std::string& path) { return get(path).content; }
  // The list page's form posted with the button pressed.
  reply pressButton(const std::string& list, const std::string& button, const std::string& value) {
    return postForm(list, {{button, value}});
  }
  static bool has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

  FIM::test::TreeDir stores;
  std::string fileStore = "fim";  // under stores
  std::string policyFileText;     // a file monitor of the AGP source
  std::shared_ptr<Module<FIM::FileDriver>> files;
  std::shared_ptr<Module<FIM::RegistryDriver>> registry;
};

}  // namespace Velun::test
