/*
 * Backs the local heap calls with malloc and free.
 */
#include "win/memory.h"

#include <cstdlib>
#include <cstring>

#include "win/error.h"

namespace win {

HLOCAL LocalAlloc(UINT flags, std::size_t bytes) {
  // malloc(0) may return null, which would look like running out of memory.
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if ((flags & LMEM_ZEROINIT) != 0) std::memset(block, 0, bytes == 0 ? 1 : bytes);
  return block;
}

HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}

}  // namespace win
