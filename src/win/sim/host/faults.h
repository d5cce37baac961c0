// Injected faults: the simulated host can be told to fail a given call with a given error code, so
// tests reach the agent's failure paths ("make the 2nd RegQueryValueExW on this key fail with
// ERROR_ACCESS_DENIED"). Faults live in the host database, so velun-host can set them for a
// running agent; a call checks them in a few nanoseconds while none is set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace win::sim {

struct Fault {
  std::int64_t id = 0;
  // The call's name as the layer declares it ("RegQueryValueExW"; the narrow calls rest on the
  // wide ones, so a fault on the wide call covers both). Compared without regard to case.
  std::string operation;
  // The key or path the call works on ("HKEY_LOCAL_MACHINE\SOFTWARE\..."), compared without regard
  // to case; empty matches every call, a trailing "*" every target that begins with the rest.
  std::string target;
  DWORD error = 0;
  // Failures still to give; 0 fails every matching call until the fault is cleared.
  DWORD count = 1;
  // Matching calls still to let through before the first failure (1 fails the 2nd call).
  DWORD skip = 0;
};

// True while any fault is set (and this process is not the host's control tool).
bool faultsPending() noexcept;
// The error that a fault makes this call fail with, or ERROR_SUCCESS; counts the call.
DWORD injectedFault(std::string_view operation, std::string_view target);

// Checks the faults, building the target text only when some fault is set.
template <typename TargetFn>
DWORD faultFor(std::string_view operation, TargetFn&& target) {
  return faultsPending() ? injectedFault(operation, target()) : 0;
}

std::int64_t addFault(const Fault& fault);
bool removeFault(std::int64_t id);
void clearFaults();
std::vector<Fault> listFaults();

}  // namespace win::sim
