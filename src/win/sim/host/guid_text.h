// The text form of GUIDs inside the simulated host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "win/types.h"

namespace win::sim {

// "{0CCE921D-69AE-11D9-BED3-505054503030}" and back (braces optional, any case).
std::string guidText(const GUID& guid);
std::optional<GUID> guidFromText(std::string_view text);

}  // namespace win::sim
