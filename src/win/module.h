// Module (program file) facts: libloaderapi.
#pragma once

#include "win/types.h"

namespace win {

// The full Windows path of the module's file; a null module is the running program. Returns the
// number of characters written without the terminating NUL; when the buffer is too small the
// text is cut to size - 1 characters plus NUL, the result is the buffer size and the last error is
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
// The same in the process code page (UTF-8 on the simulated host).
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

}  // namespace win
