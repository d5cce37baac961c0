// The privileges the simulated host knows: their names and the locally unique identifiers that
// Windows gives them (the low part; the high part is 0).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace win::sim {

struct PrivilegeInfo {
  std::string_view name;
  DWORD luid;
};

const std::vector<PrivilegeInfo>& privileges();

// By name without regard to case; nothing for an unknown name.
std::optional<DWORD> privilegeLuid(std::string_view name);
// The name of an identifier; empty for an unknown one.
std::string_view privilegeName(DWORD luid);

}  // namespace win::sim
