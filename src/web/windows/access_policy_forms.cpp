// The forms of the file and registry access policy pages: building the add and change forms from
// a policy, and reading a posted form back into a policy with every check the operator sees.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "constants/eventlog_names.h"
#include "eventlog/objectives/access_policy_objects.h"
#include "settings/agent/criticality_set.h"
#include "settings/validators/empty_validator.h"
#include "settings/validators/number_validator.h"
#include "settings/validators/regex_validator.h"
#include "platform/common/validation_exception.h"
#include "web/server/choice_fields.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "web/server/page_template.h"
#include "web/server/web_resources.h"
#include "web/windows/access_policy_kind.h"
#include "web/windows/windows_velun_agent_web_site.h"

namespace Velun {

namespace {

constexpr std::uint32_t ACCESS_POLICY_TEXT_SIZE = 80;
constexpr std::uint32_t ACCESS_POLICY_TEXT_LENGTH = 1023;

// The names and wording of the file policy pages. The first permission must stay the "all" one:
// accessPolicyForm gives the entry at index 0 the click handler and, for the registry, reads it to
// decide whether the others are fixed. The order of permissions and scopes is the order in which
// the form gets its boxes and buttons.
const AccessPolicyKind FAM_KIND = {
    false, "FAM", "/setfam", "Modify FAM", "Delete FAM", "Add FAM Policy", "objective_count_fam",
    "FAMObjectiveCount", "FAMInheritanceFlags", "templates/windows/fam_policy_form.html",
    "templates/windows/fam_policy_scripts.html",
    {"FAM_GENERIC_ALL", "FAM_GENERIC_EXECUTE", "FAM_GENERIC_WRITE", "FAM_GENERIC_READ", "FAM_DELETE", "FAM_WRITE_DAC",
     "FAM_WRITE_OWNER", "FAM_STANDARD_RIGHTS_REQUIRED", "FAM_SPECIFIC_RIGHTS_ALL"},
    {"FAM_OBJECT_INHERIT_ACE", "FAM_CONTAINER_INHERIT_ACE", "FAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE",
     "FAM_NO_PROPAGATE_INHERIT_ACE", "FAM_OBJECT_INHERIT_ACE|FAM_INHERIT_ONLY_ACE",
     "FAM_CONTAINER_INHERIT_ACE|FAM_INHERIT_ONLY_ACE",
     "FAM_OBJECT_INHERIT_ACE|FAM_CONTAINER_INHERIT_ACE|FAM_INHERIT_ONLY_ACE"},
};

// The registry counterpart, read by the same code, so each entry has to stand in the same position
// as in FAM_KIND. It names three scopes where the file kind names seven.
const AccessPolicyKind RAM_KIND = {
    true, "RAM", "/setram", "Modify RAM", "Delete RAM", "Add RAM Policy", "objective_count_ram",
    "RAMObjectiveCount", "RAMInheritanceFlags", "templates/windows/ram_policy_form.html",
    "templates/windows/ram_policy_scripts.html",
    {"RAM_GENERIC_ALL", "RAM_GENERIC_EXECUTE", "RAM_GENERIC_WRITE", "RAM_GENERIC_READ", "RAM_DELETE", "RAM_WRITE_DAC",
     "RAM_WRITE_OWNER", "RAM_STANDARD_RIGHTS_REQUIRED", "RAM_SPECIFIC_RIGHTS_ALL"},
    {"RAM_CONTAINER_INHERIT_ACE", "RAM_NO_PROPAGATE_INHERIT_ACE", "RAM_CONTAINER_INHERIT_ACE|RAM_INHERIT_ONLY_ACE", "",
     "", "", ""},
};

// The roots the registry form offers, in its order: the stored value and the shown name.
constexpr const char* ACCESS_POLICY_ROOTS[][2] = {
    {"CLASSES_ROOT", "HKEY_CLASSES_ROOT"}, {"CURRENT_USER", "HKEY_CURRENT_USER"}, {"MACHINE", "HKEY_LOCAL_MACHINE"},
    {"USERS", "HKEY_USERS"},               {"CONFIG", "HKEY_CURRENT_CONFIG"},
};

// An exact, case-sensitive match: "file" does not pass for "File".
bool isAccessPolicyWord(const std::string& text, const std::vector<std::string>& words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

std::shared_ptr<RadioGroup> accessPolicyRadio(const std::string& name, const std::vector<std::string>& values,
                                              const std::string& chosen) {
  auto radio = std::make_shared<RadioGroup>(name);
  for (const std::string& value : values) radio->options.emplace_back(value, value);
  radio->setValue(chosen);
  return radio;
}

std::shared_ptr<TextField> accessPolicyText(const std::string& name, const std::string& value) {
  auto field = std::make_shared<TextField>(name, ACCESS_POLICY_TEXT_SIZE, ACCESS_POLICY_TEXT_LENGTH);
  field->setValue(value);
  return field;
}

std::shared_ptr<CheckBox> accessPolicyCheckBox(const std::string& name, bool checked) {
  auto box = std::make_shared<CheckBox>(name);
  // The value is text, "1" or "0", and the validator holds a posted value to the same two.
  box->setValue(std::string(checked ? "1" : "0"));
  box->validators.push_back(std::make_shared<NumberValidator<>>(0, 1));
  return box;
}

// The value of a control the form must have; a form without it was not built by these pages.
std::string accessPolicyValue(const Form& form, const std::string& name) {
  const auto field = form.getField(name);
  if (!field) throw ValidationException("The form has no field " + name);
  return field->getValue();
}

// The numeric counterpart of accessPolicyValue, for check boxes: formToAccessPolicy stores the
// number as it is or turns it back into text.
std::int32_t accessPolicyBoxValue(const Form& form, const std::string& name) {
  const auto field = form.getField(name);
  if (!field) throw ValidationException("The form has no field " + name);
  return field->getIntValue();
}

// The kind's page with the parts both kinds share spliced in: one label per permission box, in
// the form's order, and the search and alert-level rows.
std::string accessPolicyFormText(const AccessPolicyKind& kind) {
  std::string text = webTemplate(kind.formTemplate);
  std::string boxes;
  for (const char* name : kind.permissions) {
    // For "FAM_DELETE" this writes the placeholders @@@FAM_DELETE@@@ for the box and
    // @@@FAM_DELETE_TEXT@@@ for its wording. accessPolicyForm fills the second under the same
    // name, so both places must build it alike.
    boxes += std::string("<label>@@@") + name + "@@@ @@@" + name + "_TEXT@@@</label><br>\n";
  }
  const auto splice = [&text](const std::string& placeholder, const std::string& part) {
    // Only the first occurrence is replaced, and a template without the placeholder stays as it
    // is, with no error.
    const std::size_t at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), part);
  };
  splice("@@@PERMISSION_CHECKBOXES@@@", boxes);
  splice("@@@SEARCH_ROWS@@@", webTemplate("templates/windows/access_policy_search_rows.html"));
  return AgentWebSite::withCriticalityRows(std::move(text), "FRAMCriticalities");
}

}  // namespace

const AccessPolicyKind& accessPolicyKind(bool registry) { return registry ? RAM_KIND : FAM_KIND; }

std::string WindowsVelunAgentWebSite::accessPolicyScript(bool registry) {
  return webTemplate(accessPolicyKind(registry).scriptTemplate);
}

std::shared_ptr<Form> WindowsVelunAgentWebSite::famPolicyForm(FAM_RAM_POLICY& policy, const std::string& number,
                                                              bool add) {
  return accessPolicyForm(policy, number, add, false);
}

std::shared_ptr<Form> WindowsVelunAgentWebSite::ramPolicyForm(FAM_RAM_POLICY& policy, const std::string& number,
                                                              bool add) {
  return accessPolicyForm(policy, number, add, true);
}

// Builds the form in two passes: the fields first, with the defaults of a new policy, then, for a
// change, the stored values over them. The policy matters even when adding, since the scope
// choices, the permission texts and the alert levels come from it. Throws ValidationException for
// a stored registry path that cannot be split into a known root and a key.
std::shared_ptr<Form> WindowsVelunAgentWebSite::accessPolicyForm(FAM_RAM_POLICY& policy, const std::string& number,
                                                                 bool add, bool registry) {
  const AccessPolicyKind& kind = accessPolicyKind(registry);
  // The shared parts are spliced in before the PageTemplate is made, so the placeholders they
  // bring are part of its text.
  PageTemplate page(accessPolicyFormText(kind));
  auto form = std::make_shared<Form>(kind.name, kind.route);

  auto count = std::make_shared<HiddenField>(kind.countField);
  count->setValue(number);
  form->fields.push_back(count);

  std::shared_ptr<RadioGroup> objectTypes;
  std::shared_ptr<ComboBox> roots;
  if (registry) {
    // Only the registry form has this list and only the file form has FAMObjectTypes;
    // formToAccessPolicy tells the two apart by the latter.
    roots = std::make_shared<ComboBox>("RAMRootValues");
    for (const auto& root : ACCESS_POLICY_ROOTS) roots->options.emplace_back(root[0], root[1]);
    form->fields.push_back(roots);
  } else {
    const auto* files = dynamic_cast<const FAM_POLICY*>(&policy);
    // A policy that is not a FAM_POLICY gets the two basic types. A file policy needs at least one
    // type, because the first is chosen below.
    const std::vector<std::string> types = files != nullptr ? files->objectTypes : std::vector<std::string>{"File", "Folder"};
    objectTypes = accessPolicyRadio("FAMObjectTypes", types, types.front());
    objectTypes->setSuffix("onchange='handleFAMObjectTypesClick(this);'");
    form->fields.push_back(objectTypes);
  }

  // Both kinds use this field name: it holds the whole object for files and the key below the root
  // for the registry.
  auto object = accessPolicyText("FAMObjectValue", "");
  form->fields.push_back(object);

  // The third event type is the default, so the list must have at least three entries.
  auto eventTypes = accessPolicyRadio("EventTypes", TEXT_POLICY_EVENT_TYPES, TEXT_POLICY_EVENT_TYPES[2]);
  eventTypes->cssClass = "splitRadioButtons";
  form->fields.push_back(eventTypes);

  auto scope = std::make_shared<RadioGroup>(kind.scopeField);
  scope->cssClass = "splitRadioButtons";
  const FRAM_TABLE& scopes = policy.GetScopeTable();
  for (const char* key : kind.scopes) {
    // A key that the policy's own scope table lacks is left out; the wording comes from that
    // table.
    const auto found = scopes.find(key);
    if (found != scopes.end()) scope->options.emplace_back(found->first, found->second.text);
  }
  form->fields.push_back(scope);

  // A stored "all permissions" covers the others: the registry form shows them ticked and fixed.
  const auto permissionSet = [&policy](const std::string& name) {
    // Looked up with find, because indexing the map would add an entry for a permission that was
    // not stored; such a one counts as unticked.
    const auto found = policy.permissions.find(name);
    return found != policy.permissions.end() && found->second == 1;
  };
  // Example: a stored registry policy with RAM_GENERIC_ALL at 1 shows all nine boxes ticked and
  // the last eight disabled; the first stays usable, so the operator can take it back. File
  // policies and new ones are never fixed.
  const bool allFixed = registry && !add && permissionSet(kind.permissions[0]);
  for (std::size_t i = 0; i < kind.permissions.size(); ++i) {
    const char* name = kind.permissions[i];
    auto box = accessPolicyCheckBox(name, !add && (permissionSet(name) || allFixed));
    if (i == 0) {
      // The script function is named after the permission, as in handleFAM_GENERIC_ALLClick, so
      // renaming the permission means renaming it in the page scripts too.
      box->setSuffix(std::string("onclick='handle") + name + "Click(this);'");
    } else if (allFixed) {
      box->disabledText = "disabled";
    }
    page.set(std::string(name) + "_TEXT", policy.GetPermissionText(name), PageTemplate::PERSISTENT);
    form->fields.push_back(box);
  }

  // The alert levels are the form's own lists: a refused post comes back with the levels it carried.
  const CriticalitySet& levels = policy.criticality;
  criticalityRows(*form, levels[CriticalitySet::VELUN], levels[CriticalitySet::SYSLOG], levels[CriticalitySet::CEF],
                  levels[CriticalitySet::LEEF]);
  accessPolicySearchFields(*form, policy, number, add);
  form->setTemplate(page);

  if (add) return form;
  eventTypes->setValue(policy.eventType);
  scope->setValue(policy.scope);
  if (!registry) {
    objectTypes->setValue(policy.objectType);
    object->setValue(policy.objectValue);
    return form;
  }
  // Only the first backslash splits: "MACHINE\Software\App" gives the root "MACHINE" and the key
  // "Software\App", which formToAccessPolicy joins again the same way.
  const std::size_t slash = policy.objectValue.find('\\');
  if (slash == std::string::npos) throw ValidationException("FRAM: Invalid registry path : " + policy.objectValue);
  const std::string root = policy.objectValue.substr(0, slash);
  if (registryRootName(root).empty()) throw ValidationException("FRAM: Invalid registry root value : " + root);
  roots->setValue(root);
  object->setValue(policy.objectValue.substr(slash + 1));
  return form;
}

// Adds the search, user and button fields at the end of the form, alike for both kinds. Both terms
// start as "*" with the first search type; on a change the stored values then replace these
// defaults.
void WindowsVelunAgentWebSite::accessPolicySearchFields(Form& form, const FAM_RAM_POLICY& policy,
                                                        const std::string& /*number*/, bool add) {
  auto generalType = accessPolicyRadio("GeneralSearchType", TEXT_POLICY_SEARCH_TYPES, TEXT_POLICY_SEARCH_TYPES[0]);
  auto generalTerm = accessPolicyText("GeneralSearchVal", "*");
  generalTerm->validators.push_back(std::make_shared<NonEmptyValidator>());
  auto generalRegex = accessPolicyCheckBox("GeneralSearchRegex", false);
  auto userType = accessPolicyRadio("UserSearchType", TEXT_POLICY_SEARCH_TYPES, TEXT_POLICY_SEARCH_TYPES[0]);
  auto userTerm = accessPolicyText("UserSearchVal", "*");
  userTerm->validators.push_back(std::make_shared<NonEmptyValidator>());
  if (!add) {
    generalType->setValue(policy.generalSearchType);
    generalTerm->setValue(policy.generalSearchValue);
    generalRegex->setValue(policy.generalSearchRegex);
    userType->setValue(policy.userSearchType);
    userTerm->setValue(policy.userSearchValue);
  }
  auto submit = std::make_shared<Button>(Button::SUBMIT, "ui_ChangeConfiguration");
  submit->setValue(std::string("Change Configuration"));
  auto reset = std::make_shared<Button>(Button::RESET, "ui_reset");
  reset->setValue(std::string("Reset Form"));
  // Only the server's copy of the form carries it: the templates give it no place.
  auto addFlag = std::make_shared<HiddenField>("addFAM");
  addFlag->setValue(std::string(add ? "1" : "0"));
  form.fields.insert(form.fields.end(), {generalType, generalTerm, generalRegex, userType, userTerm, submit, reset, addFlag});
}

// Copies a posted form into the policy step by step. A refusal is a ValidationException, not a
// false result, and it leaves the fields handled so far changed, so the caller should not go on
// using the policy after one.
bool WindowsVelunAgentWebSite::formToAccessPolicy(const Form& form, FAM_RAM_POLICY& policy) {
  const bool registry = form.getField("FAMObjectTypes") == nullptr;
  const AccessPolicyKind& kind = accessPolicyKind(registry);
  // The registry form has no type field, so its type is fixed here.
  const std::string type = registry ? std::string("Registry") : accessPolicyValue(form, "FAMObjectTypes");
  // The file form offers only the file policy's own types: "Registry" there would store a file
  // policy that reads back as a registry one.
  const auto* files = dynamic_cast<const FAM_POLICY*>(&policy);
  if (!isAccessPolicyWord(type, files != nullptr ? files->objectTypes : TEXT_POLICY_OBJECT_TYPES)) {
    throw ValidationException("Invalid value for audit policy type : " + type);
  }
  policy.objectType = type;

  std::string error;
  const std::string object = registry ? accessPolicyValue(form, "RAMRootValues") + "\\" +
                                            accessPolicyValue(form, "FAMObjectValue")
                                      : accessPolicyValue(form, "FAMObjectValue");
  // SetObject and SetScope report through error; it is tested after each call, so the second
  // starts with it empty.
  policy.SetObject(object, error);
  if (!error.empty()) throw ValidationException(error);
  policy.SetScope(accessPolicyValue(form, kind.scopeField), error);
  if (!error.empty()) throw ValidationException(error);

  bool anyPermission = false;
  for (const char* name : kind.permissions) {
    const std::int32_t value = accessPolicyBoxValue(form, name);
    // Zeros are stored too, so a box the operator has unticked overwrites an earlier 1.
    policy.permissions[name] = value;
    anyPermission = anyPermission || value == 1;
  }
  if (!anyPermission) throw ValidationException("Select at least one permissions value");

  const std::string eventType = accessPolicyValue(form, "EventTypes");
  if (!isAccessPolicyWord(eventType, TEXT_POLICY_EVENT_TYPES)) {
    throw ValidationException("Invalid event type value : " + eventType);
  }
  policy.eventType = eventType;

  const std::string generalType = accessPolicyValue(form, "GeneralSearchType");
  if (!isAccessPolicyWord(generalType, TEXT_POLICY_SEARCH_TYPES)) {
    throw ValidationException("Invalid general search type : " + generalType);
  }
  policy.generalSearchType = generalType;
  // Goes through a number, so the stored text is the number's plain form, which the test for "1"
  // below relies on.
  policy.generalSearchRegex = std::to_string(accessPolicyBoxValue(form, "GeneralSearchRegex"));
  policy.generalSearchValue = accessPolicyValue(form, "GeneralSearchVal");
  if (policy.generalSearchRegex == "1") {
    RegexValidator pattern;
    pattern.setValue(policy.generalSearchValue);
    pattern.validate();
  }
  if (generalType == "Exclude" && policy.generalSearchValue == "*") {
    throw ValidationException("Cannot exclude everything \"*\" for General Search Term");
  }

  const std::string userType = accessPolicyValue(form, "UserSearchType");
  if (!isAccessPolicyWord(userType, TEXT_POLICY_SEARCH_TYPES)) {
    throw ValidationException("Invalid user search type : " + userType);
  }
  policy.userSearchType = userType;
  policy.userSearchValue = accessPolicyValue(form, "UserSearchVal");
  // Emptied first, or the names of the old policy would stay beside the new ones.
  policy.userList.clear();
  std::size_t from = 0;
  // Splits at commas and skips empty parts. "a,,b" has size 4: from 0 the comma at 1 gives "a",
  // from 2 the comma at 2 gives nothing, from 3 the end at 4 gives "b", and from becomes 5, which
  // ends the loop. Spaces are kept as part of a name.
  while (from <= policy.userSearchValue.size()) {
    std::size_t comma = policy.userSearchValue.find(',', from);
    if (comma == std::string::npos) comma = policy.userSearchValue.size();
    if (comma > from) policy.userList.push_back(policy.userSearchValue.substr(from, comma - from));
    from = comma + 1;
  }
  if (userType == "Exclude" && policy.userSearchValue == "*") {
    throw ValidationException("Cannot exclude everything \"*\" for User Search Term");
  }

  policy.criticality[CriticalitySet::VELUN] = accessPolicyValue(form, "VelunAlertLevel");
  const std::string syslog = accessPolicyValue(form, "SyslogAlertLevel");
  // The page has one syslog level for three stored ones; accessPolicyForm shows only the SYSLOG
  // entry, so all three are kept equal.
  for (const auto index : {CriticalitySet::SYSLOG, CriticalitySet::SYSLOG_ALT, CriticalitySet::SYSLOG_5424}) {
    policy.criticality[index] = syslog;
  }
  policy.criticality[CriticalitySet::CEF] = accessPolicyValue(form, "CefAlertLevel");
  policy.criticality[CriticalitySet::LEEF] = accessPolicyValue(form, "LeefAlertLevel");
  return true;
}

}  // namespace Velun
