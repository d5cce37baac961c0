// The process environment of the Windows host: processenv.
#pragma once

#include "win/types.h"

namespace win {

// Replaces every %NAME% whose variable is set by its value; unknown names stay as written.
// Returns the characters needed including the terminating NUL (the buffer is filled only when
// it is large enough), 0 on failure.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR buffer, DWORD size);
DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR buffer, DWORD size);

// The value of one variable: the characters written without NUL, or when the buffer is too small
// the size needed including NUL; 0 with ERROR_ENVVAR_NOT_FOUND when the variable is not set.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);

}  // namespace win

namespace win {

// Sets (or, with a null value, removes) a variable of this process's environment.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);

}  // namespace win
