/*
 * Tells the process which program file it runs from, by reading the /proc/self/exe link and
 * turning the target into a Windows path. Both entry points take only a null module and leave the
 * buffer rules to copyOut().
 */
#include "win/module.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "win/error.h"
#include "win/file_system.h"
#include "win/sim/text.h"

namespace win {

namespace {

std::string programPath() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return toWindowsPath(std::string(buf.data(), static_cast<std::size_t>(n)));
}

// The copy-and-truncate convention of GetModuleFileName for both character widths.
template <typename Char>
DWORD copyOut(const std::basic_string<Char>& text, Char* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The NUL needs a place, so an equal size is already too small: 10 characters with size 10 give
  // 9 characters, a NUL and the result 10; with size 11 they fit, and the last error tells the two
  // apart.
  if (text.size() >= size) {
    std::copy_n(text.begin(), size - 1, buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(text.size());
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  if (module != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return copyOut(sim::utf8To16(programPath()), buffer, size);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  if (module != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return copyOut(programPath(), buffer, size);
}

}  // namespace win
