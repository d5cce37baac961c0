// Kernel object handles: handleapi.
#pragma once

#include "win/types.h"
#include "win/unique_resource.h"

namespace win {

// Closes a handle that a Create/Open call returned. FALSE with ERROR_INVALID_HANDLE for a null,
// invalid, pseudo or already closed handle.
BOOL CloseHandle(HANDLE handle);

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
