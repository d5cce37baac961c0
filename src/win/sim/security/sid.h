// The binary and text forms of security identifiers inside the simulated host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace win::sim {

using SidBytes = std::vector<BYTE>;

// True when the bytes at sid form a SID of revision 1 with at most 15 sub-authorities.
bool isValidSidBytes(const void* sid);
// 8 + 4 per sub-authority; 0 for an invalid SID.
DWORD sidByteLength(const void* sid);

// "S-1-5-21-1-2-3-500" and back; the text parser accepts the authority in decimal or, as
// Windows writes authorities above 32 bits, in "0x" hexadecimal.
std::string sidText(const void* sid);
std::optional<SidBytes> sidFromText(std::string_view text);

}  // namespace win::sim
