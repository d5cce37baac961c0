// Kernel object handles: handleapi.
#pragma once

#include "win/types.h"
#include "win/unique_resource.h"

namespace win {

inline constexpr DWORD HANDLE_FLAG_INHERIT = 0x00000001;
inline constexpr DWORD HANDLE_FLAG_PROTECT_FROM_CLOSE = 0x00000002;

// Closes a handle that a Create/Open call returned. FALSE with ERROR_INVALID_HANDLE for a null,
// invalid, pseudo, already closed or protected handle. A wait on the handle in another thread
// then ends with WAIT_FAILED.
BOOL CloseHandle(HANDLE handle);

// The handle's flags: HANDLE_FLAG_INHERIT (set from the security attributes' bInheritHandle when
// the handle was made: a process started with handle inheritance gets it) and
// HANDLE_FLAG_PROTECT_FROM_CLOSE (CloseHandle refuses the handle).
BOOL GetHandleInformation(HANDLE handle, LPDWORD flags);
// Sets the flags named in mask to their values in flags; ERROR_INVALID_PARAMETER for other bits.
BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);

struct CloseHandleRelease {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};

// The Create/Open calls report failure with null or with INVALID_HANDLE_VALUE: both hold nothing.
struct IsNoKernelHandle {
  bool operator()(HANDLE handle) const { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }
};

// Owns one kernel object handle and closes it when it goes.
using UniqueHandle = UniqueResource<HANDLE, CloseHandleRelease, IsNoKernelHandle>;

}  // namespace win
