// Comparing globally unique identifiers (guiddef); the type itself is in win/types.h.
#pragma once

#include "win/types.h"

namespace win {

using LPCGUID = const GUID*;

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }

}  // namespace win
