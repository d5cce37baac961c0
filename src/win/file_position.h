// The position and size of an open file: fileapi's SetFilePointerEx and GetFileSizeEx.
#pragma once

#include <cstdint>

#include "win/types.h"

namespace win {

using LONGLONG = std::int64_t;

// A 64-bit signed value in two halves or whole.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

// Moves the position of an open file (the next ReadFile reads there) by the distance from the
// method's origin; the new position goes to newPosition when it is given. A position before the
// start gives ERROR_NEGATIVE_SEEK; ERROR_INVALID_HANDLE for a handle that is no open file.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, PLARGE_INTEGER newPosition, DWORD moveMethod);

// The size of the open file.
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);

}  // namespace win
