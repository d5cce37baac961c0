// Local memory blocks: the allocations some calls hand to their caller (security descriptors,
// SID texts), released with LocalFree.
#pragma once

#include <cstddef>

#include "win/types.h"

namespace win {

using HLOCAL = void*;

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// A fixed block of the given size (zeroed with LMEM_ZEROINIT); null with
// ERROR_NOT_ENOUGH_MEMORY when none can be had.
HLOCAL LocalAlloc(UINT flags, std::size_t bytes);

// Releases a block; null on success, the block itself on failure (as Windows answers).
HLOCAL LocalFree(HLOCAL block);

}  // namespace win
