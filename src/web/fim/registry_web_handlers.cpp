/*
 * Fills the shared monitor pages with what is particular to registry targets: the page texts, the
 * list cells, the form controls, the storing of a posted target and the events table's time and
 * path texts. The shared base drives the pages and calls the overrides here, each of which first
 * checks or assumes that the directive or event is of the registry kind. One table of root keys
 * links the form and the stored directive: its names are offered as options, and a posted name is
 * turned back into a handle through it. Events come from the buffer registered under the driver's
 * module name and are handed over as shared pointers.
 */
#include "web/fim/registry_web_handlers.h"

#include <utility>

#include "fim/driver.h"
#include "fim/registry_event.h"
#include "fim/registry_scan_directive.h"
#include "platform/common/html.h"
#include "platform/win_registry.h"
#include "service/module.h"
#include "settings/validators/registry_path_validator.h"
#include "platform/common/validation_exception.h"
#include "web/agent/agent_web_site.h"
#include "web/server/choice_fields.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "web/server/page_template.h"

namespace FIM {

namespace {

// The values are matched to the struct's fields by position, so their order must follow the
// declaration. The base keeps only a reference to this object, which works because it has static
// storage.
const IntegrityPageTexts REGISTRY_PAGE_TEXTS = {
    "RIM",
    "/rim",
    "/setrim",
    "Registry Integrity Monitor Configuration",
    "The following registry keys and values are being monitored by Velun:",
    "\t\t\t<th>Registry Root Key</th>\n\t\t\t<th>Registry Key or Value</th>\n\t\t\t<th>Inclusions</th>\n"
    "\t\t\t<th>Exclusions</th>\n",
    "templates/fim/registry_directive_row.html",
    "templates/fim/registry_target_rows.html",
    " Key/Value(s)",
    "'Registry Key or Value' must contain 1-512 characters",
};

struct RegistryRootChoice {
  const char* name;
  win::HKEY key;
};

// The combo box options, the handle-to-name lookup and the check of a posted name all read this
// table, so a root added here reaches all three. Its order is the order of the options.
const RegistryRootChoice REGISTRY_ROOT_CHOICES[] = {
    {"HKEY_CLASSES_ROOT", win::HKEY_CLASSES_ROOT}, {"HKEY_CURRENT_USER", win::HKEY_CURRENT_USER},
    {"HKEY_LOCAL_MACHINE", win::HKEY_LOCAL_MACHINE}, {"HKEY_USERS", win::HKEY_USERS},
    {"HKEY_CURRENT_CONFIG", win::HKEY_CURRENT_CONFIG},
};

std::shared_ptr<Velun::TextField> registryFilterField(const char* name, const std::string& value) {
  auto field = std::make_shared<Velun::TextField>(name, 0, 1023);
  field->setValue(value);
  return field;
}

// Whether the directive's fixed key can be opened under its root.
bool registryRootExists(const RegistryScanDirective& directive) {
  // The splitter is given the full path with the root's name in front; only the parts after the
  // root are used below, since the root is passed on as a handle.
  const Velun::RegistryPathParts parts =
      Velun::splitRegistryPath(registryRootKeyName(directive.getRootKey()) + "\\" + directive.getRootPath());
  // The separator is added only when there is a middle part: "SOFTWARE\Velun" and "Agent" give
  // "SOFTWARE\Velun\Agent", while an empty middle gives "Agent" without a leading backslash.
  const std::string key = parts.middle + (parts.middle.empty() ? "" : "\\") + parts.last;
  return Velun::WinRegistry(directive.getRootKey(), key).keyExists();
}

}  // namespace

std::string registryRootKeyName(win::HKEY root) {
  for (const RegistryRootChoice& choice : REGISTRY_ROOT_CHOICES) {
    if (choice.key == root) return choice.name;
  }
  // An unlisted handle is not an error here: the list row shows an empty root name and the form's
  // combo box is set to an empty value.
  return {};
}

// The base initializers still read the module parameter. Bases are initialized before members, so
// moving it into module_ comes last and leaves them a valid pointer. The module, its driver and
// the site are dereferenced at once and must not be null.
RegistryWebHandlers::RegistryWebHandlers(std::shared_ptr<Velun::Module<RegistryDriver>> module,
                                         Velun::AgentWebSite* site, const Velun::EventBuffers& buffers)
    : Velun::AgentModule::WebHandlers<RegistryConfiguration>(module->getDriver()->getConfiguration(), site),
      IntegrityWebHandlers(REGISTRY_PAGE_TEXTS, *module->getDriver()->getConfiguration(), *module, *site, buffers),
      module_(std::move(module)) {
  addRoutes();
}

RegistryWebHandlers::~RegistryWebHandlers() = default;

Driver& RegistryWebHandlers::driver() const { return *module_->getDriver(); }

std::shared_ptr<ScanDirective> RegistryWebHandlers::makeDirective() const {
  return std::make_shared<RegistryScanDirective>();
}

// The values are escaped because they go into HTML; the status is fixed markup and goes in as it
// is. Each rendered row tests the key in the registry anew, so the status shows the moment of the
// page view.
void RegistryWebHandlers::setTargetCells(const ScanDirective& directive, Velun::PageTemplate& row) const {
  const auto* registry = dynamic_cast<const RegistryScanDirective*>(&directive);
  if (registry == nullptr) return;
  const auto set = [&row](const char* name, const std::string& value) {
    row.set(name, value, Velun::PageTemplate::ONE_SHOT);
  };
  set("RootKey", Velun::htmlEscape(registry->getPathFilter()));
  set("RegistryRootKey", Velun::htmlEscape(registryRootKeyName(registry->getRootKey())));
  set("Inclusion", Velun::htmlEscape(registry->getInclusions()));
  set("Exclusions", Velun::htmlEscape(registry->getExclusions().empty() ? "-" : registry->getExclusions()));
  set("Status", registryRootExists(*registry) ? "<span class='success'>OK</span>"
                                              : "<span class='warning'> Path does not exist</span>");
}

void RegistryWebHandlers::addTargetControls(Velun::Form& form, const ScanDirective& directive) const {
  // A directive of another kind still yields all four controls: root, path and inclusions are then
  // empty, and the exclusions come from the base class.
  const auto* registry = dynamic_cast<const RegistryScanDirective*>(&directive);
  auto roots = std::make_shared<Velun::ComboBox>("registryRootKeys");
  // The name serves as both strings of an option, and storeTarget compares the posted value with
  // these same names.
  for (const RegistryRootChoice& choice : REGISTRY_ROOT_CHOICES) roots->options.emplace_back(choice.name, choice.name);
  roots->setValue(registry ? registryRootKeyName(registry->getRootKey()) : std::string());
  form.fields.push_back(roots);
  form.fields.push_back(registryFilterField("str_file_name", registry ? registry->getPathFilter() : std::string()));
  form.fields.push_back(registryFilterField("str_inc_format", registry ? registry->getInclusions() : std::string()));
  form.fields.push_back(registryFilterField("str_exc_format", directive.getExclusions()));
}

bool RegistryWebHandlers::storeTarget(Velun::Form& form, ScanDirective& directive) const {
  auto* registry = dynamic_cast<RegistryScanDirective*>(&directive);
  if (registry == nullptr) return false;
  // The fields are fetched by the names addTargetControls gave them and used without a null check,
  // so a rename must be made in both methods.
  const std::string name = form.getField("registryRootKeys")->getValue();
  const RegistryRootChoice* root = nullptr;
  for (const RegistryRootChoice& choice : REGISTRY_ROOT_CHOICES) {
    if (name == choice.name) root = &choice;
  }
  // The form offers only the five roots: another name is refused, never scanned under a guess.
  if (root == nullptr) throw Velun::ValidationException("Unknown registry root key");
  // Reached only with a known root, so a refused post leaves the directive's filters as they were.
  registry->setFilters(root->key, 0, form.getField("str_file_name")->getValue(),
                       form.getField("str_inc_format")->getValue(), form.getField("str_exc_format")->getValue());
  return true;
}

void RegistryWebHandlers::copyRecentEvents(std::vector<std::shared_ptr<Velun::Event>>& events) const {
  // A vector of derived pointers cannot be passed as a vector of base pointers, hence the
  // intermediate list. The assignment converts each pointer and replaces whatever the caller's
  // vector held.
  std::vector<std::shared_ptr<RegistryEvent>> values;
  copyRecentRegistryEvents(eventBuffers(), values);
  events.assign(values.begin(), values.end());
}

std::string RegistryWebHandlers::eventTimeText(const Velun::Event& event) const {
  return IntegrityWebHandlers::site().eventTimeText(event.getTimestamp());
}

std::string RegistryWebHandlers::eventEntity(const Velun::Event& event) const {
  // The cast is unchecked: the event must be a RegistryEvent, as those from copyRecentEvents are.
  return static_cast<const RegistryEvent&>(event).getObjectName();
}

void renderRegistryEventModuleMenu(std::string& out, bool selected) {
  // The section is the same module name under which the event buffer is read.
  out = renderEventModuleMenu(RegistryDriver::MODULE_NAME, "Registry Integrity",
                              "View the latest registry integrity events", selected);
}

void renderRegistryLatestEvents(RegistryWebHandlers& handlers, std::string& out) {
  out = handlers.renderLatestEvents();
}

void copyRecentRegistryEvents(const Velun::EventBuffers& buffers, std::vector<std::shared_ptr<RegistryEvent>>& events) {
  const auto items = Velun::readEventBuffer<RegistryEvent>(buffers, RegistryDriver::MODULE_NAME);
  events.insert(events.end(), items.begin(), items.end());
}

}  // namespace FIM
