// The service's monitoring modules by name. Filled while the service is built, before any other
// thread runs, and not changed afterwards, so the walks read the map without a lock; each walk
// takes one module's mutex at a time, in name order.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "service/module.h"

namespace Velun {

class ModuleRegistry {
 public:
  using Modules = std::map<std::string, std::shared_ptr<Loadable>>;

  // Makes the driver of type T on the configuration and registers its module under
  // T::MODULE_NAME, replacing a module of that name. The caller sets the driver's event callback
  // with the module's mutex held.
  template <class T>
  std::shared_ptr<Module<T>> add(std::shared_ptr<typename T::Configuration> configuration) {
    auto driver = std::make_shared<T>(std::move(configuration));
    auto module = std::make_shared<Module<T>>(driver);
    module->start = [driver] { driver->start(); };
    module->stop = [driver] { driver->stop(); };
    module->resume = [driver] { driver->resume(); };
    module->pause = [driver] { driver->pause(); };
    modules_[T::MODULE_NAME] = module;
    return module;
  }

  bool hasModule(const std::string& name) const { return modules_.count(name) != 0; }
  const Modules& getModules() const { return modules_; }

  // Starts every module that is not loaded (each driver decides in its start whether its module
  // is enabled) and logs "Module '<name>' has been loaded".
  void updateModules();
  // Pauses, then stops, every loaded module.
  void unloadModules();
  // Resumes every loaded module: a destination is available again.
  void resumeModules();
  // Pauses every loaded module: no destination is available.
  void pauseModules();

 private:
  Modules modules_;
};

}  // namespace Velun
