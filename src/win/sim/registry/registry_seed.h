// Writing registry keys and values inside a schema step of the registry facility: the steps that
// seed the keys a fresh Windows installation has run inside the step's transaction, below the
// handles and caches of the registry calls.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "win/registry.h"
#include "win/sim/registry/registry_store.h"

namespace win::sim {
class HostDb;
}

namespace win::sim::registry::seed {

// The id of the key at a full path ("HKEY_LOCAL_MACHINE\SOFTWARE"), created when missing.
KeyId ensureKey(HostDb& db, std::string_view path, std::int64_t now);
void setValue(HostDb& db, KeyId key, std::string_view name, DWORD type, std::span<const BYTE> data);
void setText(HostDb& db, KeyId key, std::string_view name, std::string_view text, DWORD type = REG_SZ);
void setDword(HostDb& db, KeyId key, std::string_view name, DWORD value);

}  // namespace win::sim::registry::seed
