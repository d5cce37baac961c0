// The system message table of the simulated host (message_table.cpp).
#pragma once

#include <optional>
#include <string_view>

#include "win/types.h"

namespace win::sim {

// The system's text for an error code, ending in "\r\n"; nothing when the table has none.
std::optional<std::string_view> systemMessage(DWORD code);

}  // namespace win::sim
