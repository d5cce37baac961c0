// The registry integrity module's console pages: "/rim" lists the registry monitors, "/setrim"
// edits one; and the module's part of the latest-events page.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fim/configuration.h"
#include "service/event_buffer.h"
#include "web/agent/agent_module_web_handlers.h"
#include "web/fim/integrity_web_handlers.h"
#include "win/registry.h"

namespace Velun {
template <class T>
class Module;
}

namespace FIM {

class RegistryDriver;
class RegistryEvent;

// The name of one of the five root keys the pages offer; empty for any other handle.
std::string registryRootKeyName(win::HKEY root);

class RegistryWebHandlers : public Velun::AgentModule::WebHandlers<RegistryConfiguration>,
                            public IntegrityWebHandlers {
 public:
  // Registers "/rim" and "/setrim" on the site. The site and the buffers outlive the handlers.
  RegistryWebHandlers(std::shared_ptr<Velun::Module<RegistryDriver>> module, Velun::AgentWebSite* site,
                      const Velun::EventBuffers& buffers);
  ~RegistryWebHandlers() override;

 protected:
  Driver& driver() const override;
  std::shared_ptr<ScanDirective> makeDirective() const override;
  void setTargetCells(const ScanDirective& directive, Velun::PageTemplate& row) const override;
  void addTargetControls(Velun::Form& form, const ScanDirective& directive) const override;
  bool storeTarget(Velun::Form& form, ScanDirective& directive) const override;
  void copyRecentEvents(std::vector<std::shared_ptr<Velun::Event>>& events) const override;
  std::string eventTimeText(const Velun::Event& event) const override;
  std::string eventEntity(const Velun::Event& event) const override;
  const char* eventsHeading() const override { return "Registry Integrity Monitoring Events"; }
  const char* entityHeading() const override { return "Registry Path"; }

 private:
  std::shared_ptr<Velun::Module<RegistryDriver>> module_;
};

void renderRegistryEventModuleMenu(std::string& out, bool selected);
void renderRegistryLatestEvents(RegistryWebHandlers& handlers, std::string& out);
// Appends the buffered registry events ("RIM"), oldest first; nothing when that buffer is missing
// or holds other events.
void copyRecentRegistryEvents(const Velun::EventBuffers& buffers, std::vector<std::shared_ptr<RegistryEvent>>& events);

}  // namespace FIM
