/*
 * Supplies the file-specific part of the integrity pages: the texts, the table cells, the form
 * controls and the recent events. The page flow itself runs in IntegrityWebHandlers, which calls
 * back into the overrides here with a ScanDirective or an Event, and these narrow it to the file
 * type. The constructor registers the routes, and the module pointer held here gives the base its
 * driver. Free functions at the end serve the latest-events page from the same event buffers.
 */
#include "web/fim/file_web_handlers.h"

#include <filesystem>
#include <utility>

#include "fim/driver.h"
#include "fim/file_event.h"
#include "fim/file_scan_directive.h"
#include "filewalk/watch_validators.h"
#include "platform/common/html.h"
#include "service/module.h"
#include "settings/validators/path_validator.h"
#include "web/agent/agent_web_site.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "web/server/page_template.h"
#include "win/file_system.h"

namespace FIM {

namespace {

// The entries are matched to the struct's members by position, so their order matters. "FIM" also
// names the forms and is compared when a post comes back. " Files" starts with a space because it
// is appended straight to a number, as in "120 Files".
const IntegrityPageTexts FILE_PAGE_TEXTS = {
    "FIM",
    "/fim",
    "/setfim",
    "File Integrity Monitor Configuration",
    "The following files are being monitored by Velun:",
    "\t\t\t<th>File or Directory</th>\n\t\t\t<th>File Format</th>\n\t\t\t<th>Exclusions</th>\n",
    "templates/fim/file_directive_row.html",
    "templates/fim/file_target_rows.html",
    " Files",
    "'File or Directory' must contain 1-512 characters",
};

std::shared_ptr<Velun::TextField> fileFilterField(const char* name, const std::string& value, std::uint32_t size) {
  auto field = std::make_shared<Velun::TextField>(name, size, 1023);
  field->setValue(value);
  return field;
}

}  // namespace

// Base classes are initialised before members, so both bases can still read module; the move into
// module_ comes last. Moving it earlier would leave them a null pointer.
FileWebHandlers::FileWebHandlers(std::shared_ptr<Velun::Module<FileDriver>> module, Velun::AgentWebSite* site,
                                 const Velun::EventBuffers& buffers)
    : Velun::AgentModule::WebHandlers<FileConfiguration>(module->getDriver()->getConfiguration(), site),
      IntegrityWebHandlers(FILE_PAGE_TEXTS, *module->getDriver()->getConfiguration(), *module, *site, buffers),
      module_(std::move(module)) {
  // Runs once module_ is set, because the registered pages reach the driver through it.
  addRoutes();
}

FileWebHandlers::~FileWebHandlers() = default;

Driver& FileWebHandlers::driver() const { return *module_->getDriver(); }

std::shared_ptr<ScanDirective> FileWebHandlers::makeDirective() const { return std::make_shared<FileScanDirective>(); }

// Fills the cells that only file monitors have; directiveRow has set the shared ones on the same
// row. A directive of another kind leaves the row untouched.
void FileWebHandlers::setTargetCells(const ScanDirective& directive, Velun::PageTemplate& row) const {
  const auto* file = dynamic_cast<const FileScanDirective*>(&directive);
  if (file == nullptr) return;
  const auto set = [&row](const char* name, const std::string& value) {
    row.set(name, value, Velun::PageTemplate::ONE_SHOT);
  };
  // A root whose existence cannot be told (an error other than a missing path) throws: the page
  // then starts again from the list.
  set("Status", std::filesystem::exists(win::toNativePath(file->getRootPath()))
                    ? "<span class='success'>OK</span>"
                    : "<span class='warning'>Path does not exist</span>");
  set("FileDirectory", Velun::htmlEscape(file->getDirFilter()));
  set("FileFormat", Velun::htmlEscape(file->getFileFilter()));
  set("Exclusions", Velun::htmlEscape(file->getExclusions().empty() ? "-" : file->getExclusions()));
}

// The field names are a contract: storeTarget reads all three, and saveDirective checks
// "str_file_name" and "str_inc_format" for empty text. A directive that is not a file one gives
// empty path and inclusion fields.
void FileWebHandlers::addTargetControls(Velun::Form& form, const ScanDirective& directive) const {
  const auto* file = dynamic_cast<const FileScanDirective*>(&directive);
  auto path = fileFilterField("str_file_name", file ? file->getDirFilter() : std::string(), 58);
  path->validators.push_back(std::make_shared<Velun::PathValidator>(""));
  path->validators.push_back(std::make_shared<Velun::DirFilterValidator>());
  auto inclusion = fileFilterField("str_inc_format", file ? file->getFileFilter() : std::string(), 0);
  inclusion->validators.push_back(std::make_shared<Velun::FileFilterValidator>());
  auto exclusion = fileFilterField("str_exc_format", directive.getExclusions(), 0);
  exclusion->validators.push_back(std::make_shared<Velun::FileFilterValidator>());
  form.fields.push_back(path);
  form.fields.push_back(inclusion);
  form.fields.push_back(exclusion);
}

// False tells saveDirective to report an error and leave the configuration alone. The fields are
// used without a null check, so the form must be one that addTargetControls has filled.
bool FileWebHandlers::storeTarget(Velun::Form& form, ScanDirective& directive) const {
  auto* file = dynamic_cast<FileScanDirective*>(&directive);
  if (file == nullptr) return false;
  file->setFilters(0, form.getField("str_file_name")->getValue(), form.getField("str_inc_format")->getValue(),
                   form.getField("str_exc_format")->getValue());
  return true;
}

void FileWebHandlers::copyRecentEvents(std::vector<std::shared_ptr<Velun::Event>>& events) const {
  std::vector<std::shared_ptr<FileEvent>> files;
  copyRecentFileEvents(eventBuffers(), files);
  // A vector of FileEvent pointers does not convert to one of Event pointers as a whole; assign
  // converts them one by one and replaces what events held.
  events.assign(files.begin(), files.end());
}

std::string FileWebHandlers::eventTimeText(const Velun::Event& event) const {
  return IntegrityWebHandlers::site().formatTimestamp(event.getDateTimeString(" "));
}

std::string FileWebHandlers::eventEntity(const Velun::Event& event) const {
  // The unchecked cast holds because renderLatestEvents passes in events from copyRecentEvents,
  // which collects FileEvent objects.
  return static_cast<const FileEvent&>(event).getObjectName();
}

// The same MODULE_NAME selects the menu entry's section here and the buffer read in
// copyRecentFileEvents.
void renderFileEventModuleMenu(std::string& out, bool selected) {
  out = renderEventModuleMenu(FileDriver::MODULE_NAME, "File Integrity", "View the latest file integrity events",
                              selected);
}

void renderFileLatestEvents(FileWebHandlers& handlers, std::string& out) { out = handlers.renderLatestEvents(); }

void copyRecentFileEvents(const Velun::EventBuffers& buffers, std::vector<std::shared_ptr<FileEvent>>& events) {
  const auto items = Velun::readEventBuffer<FileEvent>(buffers, FileDriver::MODULE_NAME);
  events.insert(events.end(), items.begin(), items.end());
}

}  // namespace FIM
