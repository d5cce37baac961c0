// A failed call's two halves: the thread's last error set, and the value the call answers with.
#pragma once

#include "win/error.h"
#include "win/types.h"

namespace win::sim {

// For calls that answer a BOOL.
inline BOOL refusedWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// For calls that answer a handle.
inline HANDLE noHandleWith(DWORD error) {
  SetLastError(error);
  return nullptr;
}

}  // namespace win::sim
