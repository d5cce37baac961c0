// The file integrity module's console pages: "/fim" lists the file monitors, "/setfim" edits one;
// and the module's part of the latest-events page.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fim/configuration.h"
#include "service/event_buffer.h"
#include "web/agent/agent_module_web_handlers.h"
#include "web/fim/integrity_web_handlers.h"

namespace Velun {
template <class T>
class Module;
}

namespace FIM {

class FileDriver;
class FileEvent;

class FileWebHandlers : public Velun::AgentModule::WebHandlers<FileConfiguration>, public IntegrityWebHandlers {
 public:
  // Registers "/fim" and "/setfim" on the site. The site and the buffers outlive the handlers.
  FileWebHandlers(std::shared_ptr<Velun::Module<FileDriver>> module, Velun::AgentWebSite* site,
                  const Velun::EventBuffers& buffers);
  ~FileWebHandlers() override;

 protected:
  Driver& driver() const override;
  std::shared_ptr<ScanDirective> makeDirective() const override;
  void setTargetCells(const ScanDirective& directive, Velun::PageTemplate& row) const override;
  void addTargetControls(Velun::Form& form, const ScanDirective& directive) const override;
  bool storeTarget(Velun::Form& form, ScanDirective& directive) const override;
  void copyRecentEvents(std::vector<std::shared_ptr<Velun::Event>>& events) const override;
  std::string eventTimeText(const Velun::Event& event) const override;
  std::string eventEntity(const Velun::Event& event) const override;
  const char* eventsHeading() const override { return "File Integrity Monitoring Events"; }
  const char* entityHeading() const override { return "File Name"; }

 private:
  std::shared_ptr<Velun::Module<FileDriver>> module_;
};

// The module's entry of the latest-events page's menu; replaces out.
void renderFileEventModuleMenu(std::string& out, bool selected);
// The module's events table; replaces out.
void renderFileLatestEvents(FileWebHandlers& handlers, std::string& out);
// Appends the buffered file events ("FIM"), oldest first; nothing when that buffer is missing or
// holds other events. Copies the pointers under the buffer's lock.
void copyRecentFileEvents(const Velun::EventBuffers& buffers, std::vector<std::shared_ptr<FileEvent>>& events);

}  // namespace FIM
