// What the simulated registry offers beyond the Windows calls: registry paths as people write
// them, and keys made read-only to the agent (policy keys, the product-name key) so that its
// access-denied paths can be reached. For velun-host and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "win/registry.h"

namespace win::sim {

struct RegistryPath {
  HKEY root = nullptr;
  std::string subKey;  // without leading or trailing "\"
};

// "HKLM\SOFTWARE\X", "HKEY_LOCAL_MACHINE\SOFTWARE\X", "hkcu", ...: the root by its full or short
// name in any case, then the key path. Nothing when the root is not a predefined key.
std::optional<RegistryPath> parseRegistryPath(std::string_view path);

// The full name of the root ("HKEY_LOCAL_MACHINE"), empty for a handle that is no predefined key.
std::string registryRootName(HKEY root);

// The path of a key where it is kept, the form that fault targets use: the top key spelled out
// and HKEY_CURRENT_USER, HKEY_CLASSES_ROOT and HKEY_CURRENT_CONFIG resolved to the keys they stand
// for ("HKEY_USERS\.DEFAULT\Software" for HKCU\Software).
std::string canonicalRegistryPath(const RegistryPath& path);

// The full path of an open key ("HKEY_LOCAL_MACHINE\SOFTWARE\..."), empty for an invalid handle.
std::string registryKeyPath(HKEY key);

// Makes the key and everything below it read-only to the agent (on) or writable again (off).
LSTATUS protectRegistryKey(HKEY key, bool on);
// Whether the key itself is marked, and whether it or a key above it is.
LSTATUS registryKeyProtection(HKEY key, bool& own, bool& effective);

// The key's row in the host database (what other facilities' rows about the key refer to) and
// whether it is read-only to the agent.
LSTATUS registryKeyIdentity(HKEY key, std::int64_t& id, bool& readOnly);

}  // namespace win::sim
