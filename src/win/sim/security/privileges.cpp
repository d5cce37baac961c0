/*
 * Keeps a fixed table that pairs each privilege name with the low part of its identifier, and
 * answers look-ups in both directions from it. Both look-ups scan the table from the start through
 * the same accessor, so a new row is at once visible to each of them. The table is built on the
 * first call and then only read, so no set-up call is needed. The names are views of string
 * literals, which is why a returned name stays valid for the whole run.
 */
#include "win/sim/security/privileges.h"

#include <algorithm>
#include <cctype>

namespace win::sim {

const std::vector<PrivilegeInfo>& privileges() {
  static const std::vector<PrivilegeInfo> table = {
      {"SeCreateTokenPrivilege", 2},
      {"SeAssignPrimaryTokenPrivilege", 3},
      {"SeLockMemoryPrivilege", 4},
      {"SeIncreaseQuotaPrivilege", 5},
      {"SeMachineAccountPrivilege", 6},
      {"SeTcbPrivilege", 7},
      {"SeSecurityPrivilege", 8},
      {"SeTakeOwnershipPrivilege", 9},
      {"SeLoadDriverPrivilege", 10},
      {"SeSystemProfilePrivilege", 11},
      {"SeSystemtimePrivilege", 12},
      {"SeProfileSingleProcessPrivilege", 13},
      {"SeIncreaseBasePriorityPrivilege", 14},
      {"SeCreatePagefilePrivilege", 15},
      {"SeCreatePermanentPrivilege", 16},
      {"SeBackupPrivilege", 17},
      {"SeRestorePrivilege", 18},
      {"SeShutdownPrivilege", 19},
      {"SeDebugPrivilege", 20},
      {"SeAuditPrivilege", 21},
      {"SeSystemEnvironmentPrivilege", 22},
      {"SeChangeNotifyPrivilege", 23},
      {"SeRemoteShutdownPrivilege", 24},
      {"SeUndockPrivilege", 25},
      {"SeSyncAgentPrivilege", 26},
      {"SeEnableDelegationPrivilege", 27},
      {"SeManageVolumePrivilege", 28},
      {"SeImpersonatePrivilege", 29},
      {"SeCreateGlobalPrivilege", 30},
      {"SeTrustedCredManAccessPrivilege", 31},
      {"SeRelabelPrivilege", 32},
      {"SeIncreaseWorkingSetPrivilege", 33},
      {"SeTimeZonePrivilege", 34},
      {"SeCreateSymbolicLinkPrivilege", 35},
      {"SeDelegateSessionUserImpersonatePrivilege", 36},
  };
  return table;
}

std::optional<DWORD> privilegeLuid(std::string_view name) {
  for (const PrivilegeInfo& p : privileges()) {
    // The lengths must match first, because this form of std::equal takes no end for the second
    // range and would read past a shorter name.
    if (p.name.size() == name.size() &&
        std::equal(p.name.begin(), p.name.end(), name.begin(), [](char a, char b) {
          // The casts matter: std::tolower is undefined for negative char values.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return p.luid;
    }
  }
  return std::nullopt;
}

std::string_view privilegeName(DWORD luid) {
  for (const PrivilegeInfo& p : privileges()) {
    if (p.luid == luid) return p.name;
  }
  return {};
}

}  // namespace win::sim
