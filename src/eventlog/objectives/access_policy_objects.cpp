/*
 * Holds the rules for what a file or registry access policy may contain: which paths it accepts,
 * and which scopes and permissions it knows. The base constructor puts the fields at their
 * defaults, then the derived constructors fill the scope and permission tables; the methods here
 * only look rows up. A caller sets objectType first, because the file checks read it, then passes
 * object and scope through the setters. The setters return nothing: they empty the error text at
 * the start, so an empty text afterwards means success, and a refused value leaves the old one in
 * place.
 */
#include "eventlog/objectives/access_policy_objects.h"

#include <filesystem>
#include <system_error>

#include "constants/eventlog_names.h"
#include "eventlog/objectives/objective_pattern.h"
#include "settings/validators/path_validator.h"
#include "settings/validators/registry_path_validator.h"
#include "win/file_system.h"

namespace Velun {

namespace {

// The flag names come after the shown text in the parameters, yet they are the key. emplace keeps
// the first row if a name is added twice.
void addTableRow(FRAM_TABLE& table, const char* text, const char* name, std::int32_t value) {
  table.emplace(name, FRAM_TABLE_ENTRY{name, text, value});
}

}  // namespace

FAM_RAM_POLICY::FAM_RAM_POLICY() : eventIds{{4656, 4663}, {4670, 4670}, {4690, 4691}} { Reset(); }

// Has to run before a policy object is parsed into again: the parser appends to userList and
// emplaces into permissions, so old users and flags would otherwise survive. The event ID filter
// defaults to including "*", not to empty.
void FAM_RAM_POLICY::Reset() {
  objectType.clear();
  objectValue.clear();
  eventType.clear();
  scope.clear();
  permissions.clear();
  eventIdSearchType = "Include";
  eventIdSearchValue = "*";
  eventIdList = {"*"};
  generalSearchType.clear();
  generalSearchRegex.clear();
  generalSearchValue.clear();
  userSearchType.clear();
  userList.clear();
  userSearchValue.clear();
  criticality.clear();
}

std::string FAM_RAM_POLICY::GetPermissionText(const std::string& name) const {
  const FRAM_TABLE& table = GetPermissionTable();
  const auto found = table.find(name);
  return found == table.end() ? std::string() : found->second.text;
}

// ---- Files and folders -------------------------------------------------------------------------

FAM_POLICY::FAM_POLICY() {
  // The values are sums of the Windows inheritance flags: object inherit 1, container inherit 2,
  // no propagate 4, inherit only 8. "Subfolders and files only" is thus 1 + 2 + 8 = 11. Lookup
  // compares the whole key, so the order of the names around "|" matters, and it differs between
  // the rows for 3 and 11.
  addTableRow(scopeTable, "This folder only", "FAM_NO_PROPAGATE_INHERIT_ACE", 4);
  addTableRow(scopeTable, "This folder, subfolders and files", "FAM_CONTAINER_INHERIT_ACE|FAM_OBJECT_INHERIT_ACE", 3);
  addTableRow(scopeTable, "This folder and subfolders", "FAM_CONTAINER_INHERIT_ACE", 2);
  addTableRow(scopeTable, "This folder and files", "FAM_OBJECT_INHERIT_ACE", 1);
  addTableRow(scopeTable, "Subfolders and files only",
              "FAM_OBJECT_INHERIT_ACE|FAM_CONTAINER_INHERIT_ACE|FAM_INHERIT_ONLY_ACE", 11);
  addTableRow(scopeTable, "Subfolders only", "FAM_CONTAINER_INHERIT_ACE|FAM_INHERIT_ONLY_ACE", 10);
  addTableRow(scopeTable, "Files only", "FAM_OBJECT_INHERIT_ACE|FAM_INHERIT_ONLY_ACE", 9);

  // The values are Windows access mask bits. FAM_STANDARD_RIGHTS_REQUIRED, 0xF0000, already
  // contains FAM_DELETE, FAM_WRITE_DAC and FAM_WRITE_OWNER, so rows overlap.
  addTableRow(permissionTable, "All permissions", "FAM_GENERIC_ALL", 0x10000000);
  addTableRow(permissionTable, "All permissions except take ownership / change permissions",
              "FAM_SPECIFIC_RIGHTS_ALL", 0xFFFF);
  addTableRow(permissionTable, "Delete file / folder. Read / Change permissions. Take ownership",
              "FAM_STANDARD_RIGHTS_REQUIRED", 0xF0000);
  addTableRow(permissionTable, "Traverse folder. Execute file. Read attributes", "FAM_GENERIC_EXECUTE", 0x20000000);
  addTableRow(permissionTable, "Create files / folders. Write data / attributes. Read attributes / permissions",
              "FAM_GENERIC_WRITE", 0x40000000);
  addTableRow(permissionTable, "Delete file / folder", "FAM_DELETE", 0x10000);
  addTableRow(permissionTable, "Change file / folder permissions", "FAM_WRITE_DAC", 0x40000);
  addTableRow(permissionTable, "Take ownership of file / folder", "FAM_WRITE_OWNER", 0x80000);
  // The top bit does not fit a positive int32_t; the cast stores -2147483648, which has the same
  // 32 bits.
  addTableRow(permissionTable, "Read / List folder. Read attributes / permissions", "FAM_GENERIC_READ",
              static_cast<std::int32_t>(0x80000000u));
  objectTypes = {"File", "Folder"};
}

bool FAM_POLICY::ValidateObject(const std::string& object, std::string& error) const {
  error.clear();
  // Any objectType other than "File", the empty default included, is checked as a directory.
  PathValidator validator(object, objectType == "File" ? PathValidator::FILE : PathValidator::DIRECTORY,
                          PathValidator::EMPTY_IS_ERROR, false);
  try {
    validator.validate();
  } catch (const ValidationException& e) {
    error = std::string("FAM : Invalid path : ") + e.what();
    return false;
  }
  return true;
}

bool FAM_POLICY::ObjectExists(const std::string& object, std::string& error) const {
  error.clear();
  std::error_code failure;
  // The overload with an error code does not throw for a failed lookup. It follows symbolic links,
  // so a link to a regular file passes as a file.
  const auto status = std::filesystem::status(win::toNativePath(object), failure);
  // A missing path, or one that runs through a file as if it were a folder, goes on to the plain
  // message below. Other failures, such as denied access, keep the system's own text.
  if (failure && failure != std::errc::no_such_file_or_directory && failure != std::errc::not_a_directory) {
    error = failure.message();
    return false;
  }
  if (failure || status.type() == std::filesystem::file_type::not_found) {
    error = "Path does not exist";
    return false;
  }
  if (objectType == "File" && status.type() != std::filesystem::file_type::regular) {
    error = "Path is not a file";
    return false;
  }
  if (objectType == "Folder" && status.type() != std::filesystem::file_type::directory) {
    error = "Path is not a folder";
    return false;
  }
  return true;
}

void FAM_POLICY::SetObject(const std::string& object, std::string& error) {
  if (ValidateObject(object, error)) objectValue = object;
}

void FAM_POLICY::SetScope(const std::string& text, std::string& error) {
  error.clear();
  // A file has nothing below it to inherit the entry.
  if (objectType == "File") {
    scope = "FAM_NO_PROPAGATE_INHERIT_ACE";
    return;
  }
  if (text.empty()) {
    error = "FAM: Select scope value.";
    return;
  }
  // The text has to be a row's key, not its shown text: "FAM_OBJECT_INHERIT_ACE" is accepted,
  // "This folder and files" is refused.
  if (scopeTable.find(text) == scopeTable.end()) {
    error = "FAM: Invalid scope value : " + text;
    return;
  }
  scope = text;
}

// ---- Registry keys -----------------------------------------------------------------------------

RAM_POLICY::RAM_POLICY() {
  // No row carries object inheritance, since registry keys contain only further keys as securable
  // objects. "SubKeys only" is 2 + 8 = 10.
  addTableRow(scopeTable, "This key only", "RAM_NO_PROPAGATE_INHERIT_ACE", 4);
  addTableRow(scopeTable, "This key and subkeys", "RAM_CONTAINER_INHERIT_ACE", 2);
  addTableRow(scopeTable, "SubKeys only", "RAM_CONTAINER_INHERIT_ACE|RAM_INHERIT_ONLY_ACE", 10);

  addTableRow(permissionTable, "All permissions", "RAM_GENERIC_ALL", 0x10000000);
  addTableRow(permissionTable, "All permissions except Read, Delete, Write DAC / Owner", "RAM_SPECIFIC_RIGHTS_ALL",
              0xFFFF);
  addTableRow(permissionTable, "Delete. Write DAC / Owner. Read control", "RAM_STANDARD_RIGHTS_REQUIRED", 0xF0000);
  addTableRow(permissionTable, "Read / Query / Enumerate key and subkeys", "RAM_GENERIC_EXECUTE", 0x20000000);
  addTableRow(permissionTable, "Create / Set / Read key and subkeys", "RAM_GENERIC_WRITE", 0x40000000);
  addTableRow(permissionTable, "Delete registry key / subkey", "RAM_DELETE", 0x10000);
  addTableRow(permissionTable, "Write DAC", "RAM_WRITE_DAC", 0x40000);
  addTableRow(permissionTable, "Write Owner", "RAM_WRITE_OWNER", 0x80000);
  addTableRow(permissionTable, "Read registry key / subkey, Create link", "RAM_GENERIC_READ",
              static_cast<std::int32_t>(0x80000000u));
}

bool RAM_POLICY::ValidateObject(const std::string& object, std::string& error) const {
  error.clear();
  // Splits at the first backslash: HKLM\SOFTWARE gives the root HKLM and the rest \SOFTWARE. A
  // root on its own, without a backslash, is refused.
  const std::size_t slash = object.find('\\');
  if (slash == std::string::npos) {
    error = "RAM: Invalid registry path: " + object;
    return false;
  }
  const std::string root = object.substr(0, slash);
  const std::string& fullRoot = registryRootName(root);
  if (fullRoot.empty()) {
    error = "RAM: Invalid registry root value: " + root;
    return false;
  }
  RegistryPathValidator validator(RegistryPathValidator::ROOT_REQUIRED);
  // The rest still starts with its backslash, so it joins the full root name directly.
  validator.setValue(fullRoot + object.substr(slash));
  try {
    validator.validate();
  } catch (const ValidationException& e) {
    error = std::string("RAM: Invalid path: ") + e.what();
    return false;
  }
  return true;
}

void RAM_POLICY::SetObject(const std::string& object, std::string& error) {
  if (ValidateObject(object, error)) {
    // The object is stored as it was given; the full root name serves the check alone.
    objectValue = object;
    return;
  }
  // The path validator's refusal reads differently when a policy's value is being set.
  const std::string prefix = "RAM: Invalid path: ";
  // Only the validator's refusal starts with this prefix. "RAM: Invalid registry path: " and "RAM:
  // Invalid registry root value: " do not match it and pass through unchanged.
  if (error.compare(0, prefix.size(), prefix) == 0) error = "RAM: Invalid policy value: " + error.substr(prefix.size());
}

bool RAM_POLICY::ObjectExists(const std::string& object, std::string& error) const {
  error.clear();
  const std::size_t slash = object.find('\\');
  if (slash == std::string::npos) {
    error = object + " : registry root not found";
    return false;
  }
  const std::string& fullRoot = registryRootName(object.substr(0, slash));
  if (fullRoot.empty()) {
    error = object + " : registry GUI root not found";
    return false;
  }
  RegistryPathValidator validator(RegistryPathValidator::ROOT_REQUIRED);
  validator.enableExistenceCheck();
  validator.setValue(fullRoot + object.substr(slash));
  try {
    // With the existence check on, a malformed path and an absent key both end here and get the
    // same message.
    validator.validate();
  } catch (const ValidationException&) {
    error = "Registry Key does not exist";
    return false;
  }
  return true;
}

void RAM_POLICY::SetScope(const std::string& text, std::string& error) {
  error.clear();
  if (text.empty()) {
    error = "RAM: Select scope value.";
    return;
  }
  if (scopeTable.find(text) == scopeTable.end()) {
    error = "RAM: Invalid scope value : " + text;
    return;
  }
  scope = text;
}

}  // namespace Velun
