// The entry points of the system libraries the host offers to GetProcAddress.
#pragma once

#include <span>
#include <string_view>

#include "win/module.h"

namespace win::sim {

struct Export {
  std::string_view name;
  FARPROC address;
};

// The library's entry points by its file name in lower case ("wevtapi.dll"); empty for a library
// without any, nothing (false) for a name that is no system library of the host.
bool systemLibrary(std::string_view fileName, std::span<const Export>& exports);

}  // namespace win::sim
