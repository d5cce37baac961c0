// The devices of the simulated host (host.db, facility "devices"): USB devices that velun-host
// plugs and unplugs, with their instance identifiers and device interfaces, and the arrival and
// removal notices of those interfaces in order. A change also wakes the service dispatchers,
// which hand the notices to the services that asked for them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace win::sim {

struct DeviceInfo {
  std::string instanceId;  // "USB\VID_0781&PID_5567\SERIAL"
  std::string name;        // what the device calls itself
  GUID setupClass{};
  bool present = false;
};

struct DeviceEvent {
  std::int64_t sequence = 0;
  DWORD type = 0;  // DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE
  GUID interfaceClass{};
  std::string path;  // "\\?\usb#vid_0781&pid_5567#serial#{a5dcbf10-...}"
};

// Plugs in (or out) a USB device of vendor and product id and name (the last part of its
// instance identifier: letters, digits and "_.&-", at most 64); the Win32 error, or 0:
// ERROR_INVALID_PARAMETER for a name that is not one, ERROR_ALREADY_EXISTS for a device that is
// plugged in already, ERROR_NOT_FOUND for one that is not when unplugged.
DWORD plugUsbDevice(std::uint16_t vendor, std::uint16_t product, std::string_view name);
DWORD unplugUsbDevice(std::uint16_t vendor, std::uint16_t product, std::string_view name);

// Every device the host knows, plugged in or not, in instance order.
std::vector<DeviceInfo> devices();

std::int64_t lastDeviceEvent();
std::vector<DeviceEvent> deviceEventsAfter(std::int64_t sequence);

}  // namespace win::sim
