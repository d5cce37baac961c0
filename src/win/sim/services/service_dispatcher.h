// The service this process runs under the dispatcher, as the device calls need it: its status
// handle and the device notices it asked for, which the dispatcher hands to its HandlerEx.
#pragma once

#include <cstdint>

#include "win/types.h"

namespace win::sim {

struct DeviceFilter {
  GUID interfaceClass{};
  bool allClasses = false;
};

// Whether the handle is the status handle of the service this process runs, with a HandlerEx.
bool isExtendedStatusHandle(HANDLE recipient);

// A registration's identifier (never 0), or 0 when no service runs.
std::uintptr_t addDeviceRegistration(const DeviceFilter& filter);
bool removeDeviceRegistration(std::uintptr_t id);

}  // namespace win::sim
