#include "service/module_registry.h"

#include <mutex>

#include "base/logging.h"

namespace Velun {

// A driver's exception leaves the walk with the module's mutex released; the modules after it
// are not visited and the caller sees the exception.

void ModuleRegistry::updateModules() {
  for (const auto& [name, module] : modules_) {
    std::lock_guard lock(*module);
    if (module->loaded) continue;
    module->start();
    module->loaded = true;
    VELUN_LOG("---", info) << "Module '" << name << "' has been loaded";
  }
}

void ModuleRegistry::unloadModules() {
  for (const auto& [name, module] : modules_) {
    std::lock_guard lock(*module);
    if (!module->loaded) continue;
    module->pause();
    module->stop();
    module->loaded = false;
  }
}

void ModuleRegistry::resumeModules() {
  for (const auto& [name, module] : modules_) {
    std::lock_guard lock(*module);
    if (module->loaded) module->resume();
  }
}

void ModuleRegistry::pauseModules() {
  for (const auto& [name, module] : modules_) {
    std::lock_guard lock(*module);
    if (module->loaded) module->pause();
  }
}

}  // namespace Velun
