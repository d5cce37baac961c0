/*
 * Cuts a path into root, middle and last component, then judges the root by the mode. Root names
 * are compared exactly, and an unknown first component stays part of the rest instead of becoming
 * a root. The optional existence check comes after the text checks, so the registry is asked only
 * about a path that passed them.
 */
#include "settings/validators/registry_path_validator.h"

#include <array>
#include <string_view>

#include "platform/win_registry.h"

namespace Velun {

namespace {

constexpr std::array<std::string_view, 5> ROOT_NAMES{"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                                     "HKEY_USERS", "HKEY_CURRENT_CONFIG"};

}  // namespace

bool isRegistryRootName(const std::string& name) {
  for (const auto root : ROOT_NAMES) {
    if (name == root) return true;
  }
  return false;
}

// HKEY_USERS\A\B\C gives root HKEY_USERS, middle A\B and last C; SOFTWARE\Vendor gives no root,
// middle SOFTWARE and last Vendor.
RegistryPathParts splitRegistryPath(const std::string& path) {
  RegistryPathParts parts;
  std::string rest;
  const std::size_t firstSlash = path.find('\\');
  if (firstSlash == std::string::npos) {
    if (isRegistryRootName(path)) {
      parts.root = path;
    } else {
      parts.last = path;
    }
    return parts;
  }
  if (isRegistryRootName(path.substr(0, firstSlash))) {
    parts.root = path.substr(0, firstSlash);
    rest = path.substr(firstSlash + 1);
  } else {
    rest = path;
  }
  const std::size_t lastSlash = rest.rfind('\\');
  if (lastSlash == std::string::npos) {
    parts.last = rest;
  } else {
    parts.middle = rest.substr(0, lastSlash);
    parts.last = rest.substr(lastSlash + 1);
  }
  return parts;
}

RegistryPathValidator::RegistryPathValidator(std::int32_t mode) : mode_(mode) {}

void RegistryPathValidator::validate() {
  // An empty value passes in either mode.
  if (value_.empty()) return;
  if (value_.size() >= 256)
    throw ValidationException("Registry Path is too long (more than 255 characters): " + value_);
  const RegistryPathParts parts = splitRegistryPath(value_);
  if (mode_ == NO_ROOT) {
    if (!parts.root.empty())
      throw ValidationException("Registry Path is not expected to contain the root key: " + parts.root);
    return;
  }
  // A mode outside the enum gets only the length test.
  if (mode_ != ROOT_REQUIRED) return;
  if (!isRegistryRootName(parts.root))
    throw ValidationException("Registry Path contains invalid root key: " + value_);
  if (existenceCheck_) {
    // With no middle, as in HKEY_USERS\Key, joining would put a backslash before the key.
    const std::string key = parts.middle.empty() ? parts.last : parts.middle + "\\" + parts.last;
    if (!WinRegistry(WinRegistry::rootKeyFromName(parts.root), key).keyExists())
      throw ValidationException("Registry Path " + value_ + " does not exists.");
  }
}

}  // namespace Velun
