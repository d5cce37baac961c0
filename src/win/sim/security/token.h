// The process's access token inside the simulated host: the account it runs as (host fact
// ProcessAccount, read when the state is first needed and again after any change of the host's
// facts or accounts), the groups and privileges that account holds, and which privileges the
// process has enabled. Every token handle of the process shares this one state.
#pragma once

#include <string>
#include <vector>

#include "win/types.h"

namespace win::sim {

struct TokenFacts {
  std::string user;                  // SID text
  std::vector<std::string> groups;   // SID texts, without the user
  std::vector<DWORD> held;           // privilege identifiers, ascending
  std::vector<DWORD> enabled;        // the held ones the process has enabled, ascending
  bool administrator = false;
};

// A copy of the token's current state. Throws HostDbError when the host cannot be read.
TokenFacts processToken();

// Whether the process's account holds the privilege and the process has enabled it; false when
// the host cannot be read.
bool privilegeEnabled(DWORD luid) noexcept;

// Whether the process's account is an administrator; false when the host cannot be read.
bool processIsAdministrator() noexcept;

// Forgets which privileges the process enabled, as a process starting afresh (for tests that
// bring the host back to its defaults).
void resetProcessToken();

}  // namespace win::sim
