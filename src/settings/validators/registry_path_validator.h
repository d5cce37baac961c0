// Registry key paths such as HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Key.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "settings/validators/validatable.h"

namespace Velun {

// A registry path cut into its root key name (empty when the path does not start with a valid
// one), the path between root and last backslash, and its last component.
struct RegistryPathParts {
  std::string root;
  std::string middle;
  std::string last;
};

// The root key names are exactly HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE,
// HKEY_USERS and HKEY_CURRENT_CONFIG (case-sensitive, no short forms).
bool isRegistryRootName(const std::string& name);
RegistryPathParts splitRegistryPath(const std::string& path);

inline constexpr const char* EVENT_SOURCE_ID_REGISTRY_PARENT = "HKEY_LOCAL_MACHINE\\SOFTWARE";

class RegistryPathValidator : public Validatable {
 public:
  enum Mode : std::int32_t { ROOT_REQUIRED = 0, NO_ROOT = 1 };

  explicit RegistryPathValidator(std::int32_t mode = ROOT_REQUIRED);

  // The check of the registry value that an event source identifier of type 2 names: rooted,
  // strictly below EVENT_SOURCE_ID_REGISTRY_PARENT, no existence check. The agent reads that
  // value on an operator's word, so the path cannot reach other parts of the registry.
  static RegistryPathValidator forEventSourceId();

  // The key must exist (root required mode only).
  void enableExistenceCheck() { existenceCheck_ = true; }

  // The path must lie strictly below this key, given as root name and subkey path
  // ("HKEY_LOCAL_MACHINE\SOFTWARE"); subkey names compare without regard to case, as the
  // registry does.
  void requireBelow(std::string key) { requiredParent_ = std::move(key); }

  void validate() override;

 private:
  void checkBelowRequiredParent(const RegistryPathParts& parts) const;

  std::int32_t mode_;
  bool existenceCheck_ = false;
  std::string requiredParent_;
};

}  // namespace Velun
