// Registry key paths such as HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Key.
#pragma once

#include <cstdint>
#include <string>

#include "platform/common/validatable.h"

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

class RegistryPathValidator : public Validatable {
 public:
  enum Mode : std::int32_t { ROOT_REQUIRED = 0, NO_ROOT = 1 };

  explicit RegistryPathValidator(std::int32_t mode = ROOT_REQUIRED);

  // The key must exist (root required mode only).
  void enableExistenceCheck() { existenceCheck_ = true; }

  void validate() override;

 private:
  std::int32_t mode_;
  bool existenceCheck_ = false;
};

}  // namespace Velun
