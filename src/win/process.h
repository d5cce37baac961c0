// The calling process: processthreadsapi.
#pragma once

#include "win/types.h"

namespace win {

// The pseudo handle that stands for the calling process; it needs no closing.
HANDLE GetCurrentProcess();

// The calling process's identifier.
DWORD GetCurrentProcessId();

}  // namespace win
