// win/sim/system/: system facts, environment, code pages, loaded modules, COM, the console,
// network adapters and devices of the simulated host. It may use host/, eventlog/ and services/.
//
// The modules this process has loaded (libraries and message modules), for FormatMessage and
// the event source.
#pragma once

#include <optional>
#include <string>

#include "win/types.h"

namespace win::sim::modules {

// The text of a message of a loaded module (a null module: the running program). On failure,
// nothing and `error` says why: ERROR_INVALID_HANDLE for a handle that is no loaded module,
// ERROR_RESOURCE_TYPE_NOT_FOUND for a module without a message table, ERROR_MR_MID_NOT_FOUND
// for an id the table lacks.
std::optional<std::string> message(HMODULE module, DWORD id, DWORD& error);

// The message of a module by its path (expanded, as a message-file value names it), without
// loading it into the process: the host's message modules and the running program.
std::optional<std::string> messageAt(const std::string& windowsPath, DWORD id);

// Stores the running program's declared message table under the program's path in the host's
// message modules, so other processes find it (done when the program registers an event source).
void publishProgramTable();

// The running program's Windows path.
std::string programPath();

}  // namespace win::sim::modules
