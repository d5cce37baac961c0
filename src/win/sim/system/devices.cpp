// Device notices of services and the SetupAPI enumeration of the host's devices.
#include "win/devices.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/guid.h"
#include "win/sim/host/case_fold.h"
#include "win/sim/system/device_store.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/handle_object.h"
#include "win/sim/services/service_dispatcher.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

// The enumerators a Windows host has, whether or not a device of theirs is plugged in.
constexpr const char* kEnumerators[] = {"USB", "USBSTOR", "HID", "PCI", "ROOT", "SWD", "STORAGE", "SCSI", "ACPI", "BTH"};

// A snapshot taken when the set is created. Devices plugged in or out later don't alter it, so
// indexes into it stay valid as long as the handle does.
struct DeviceInfoSet : HandleObject {
  std::vector<sim::DeviceInfo> devices;
};

// T{} gives FALSE or a null handle. SetupDiGetClassDevsA can't use this, as it fails with
// INVALID_HANDLE_VALUE.
template <typename T>
T deviceFailed(DWORD error) {
  SetLastError(error);
  return T{};
}

// Serves both the A and the W entry point: it reads only the fixed fields and the class, never the
// name, which is where the two layouts differ.
HDEVNOTIFY registerNotification(HANDLE recipient, LPVOID filter, DWORD flags) {
  if (const DWORD fault = sim::faultFor("RegisterDeviceNotificationW", [] { return std::string(); }))
    return deviceFailed<HDEVNOTIFY>(fault);
  // Only service status handles can receive notices; a registration for a window is refused here.
  if ((flags & DEVICE_NOTIFY_SERVICE_HANDLE) == 0 || !sim::isExtendedStatusHandle(recipient))
    return deviceFailed<HDEVNOTIFY>(ERROR_INVALID_HANDLE);
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
  // The size must reach up to the name, so the class copied below lies within what the caller
  // declared. The name itself may be missing.
  if (header == nullptr || header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) ||
      header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
    return deviceFailed<HDEVNOTIFY>(ERROR_INVALID_DATA);
  }
  sim::DeviceFilter wanted;
  std::memcpy(&wanted.interfaceClass,
              static_cast<const BYTE*>(filter) + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid),
              sizeof(GUID));
  wanted.allClasses = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
  const std::uintptr_t id = sim::addDeviceRegistration(wanted);
  // 0 is the sign of a refused registration. Any other id is returned as the handle value itself:
  // it is a number, not a pointer to follow.
  if (id == 0) return deviceFailed<HDEVNOTIFY>(ERROR_INVALID_HANDLE);
  return reinterpret_cast<HDEVNOTIFY>(id);
}

auto deviceInfoSetOf(HDEVINFO set) { return sim::handleAs<DeviceInfoSet>(static_cast<HANDLE>(set)); }

// Separates an unknown enumerator, which is an error, from a known one without devices. "pci"
// leads to an empty set if no such device exists, since case is ignored.
bool knownEnumerator(const std::u16string& wanted, const std::vector<sim::DeviceInfo>& all) {
  for (const char* e : kEnumerators) {
    if (sim::equalsIgnoreCase(wanted, sim::utf8To16(e))) return true;
  }
  for (const sim::DeviceInfo& d : all) {
    // The enumerator is the part before the first backslash: "USB" in "USB\VID_0781&PID_5567\AB1".
    if (sim::equalsIgnoreCase(wanted, sim::utf8To16(d.instanceId.substr(0, d.instanceId.find('\\'))))) return true;
  }
  return false;
}

}  // namespace

HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, LPVOID notificationFilter, DWORD flags) {
  return registerNotification(recipient, notificationFilter, flags);
}

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID notificationFilter, DWORD flags) {
  return registerNotification(recipient, notificationFilter, flags);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  if (const DWORD fault = sim::faultFor("UnregisterDeviceNotification", [] { return std::string(); }))
    return deviceFailed<BOOL>(fault);
  // Turns the handle back into the id that registerNotification returned.
  if (!sim::removeDeviceRegistration(reinterpret_cast<std::uintptr_t>(handle))) return deviceFailed<BOOL>(ERROR_INVALID_HANDLE);
  return TRUE;
}

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, PVOID /*parentWindow*/, DWORD flags) {
  if (const DWORD fault =
          sim::faultFor("SetupDiGetClassDevsA", [enumerator] { return std::string(enumerator ? enumerator : ""); })) {
    SetLastError(fault);
    return INVALID_HANDLE_VALUE;
  }
  // Without DIGCF_ALLCLASSES the filter below dereferences classGuid, so it may be null only with
  // that flag.
  if (classGuid == nullptr && (flags & DIGCF_ALLCLASSES) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<sim::DeviceInfo> all;
  // An exception from the device database must not leave a Windows-style call; it becomes a last
  // error.
  try {
    all = sim::devices();
  } catch (const std::exception&) {
    SetLastError(ERROR_INVALID_DATA);
    return INVALID_HANDLE_VALUE;
  }
  // A null enumerator becomes empty text, which means no filter by enumerator.
  const std::u16string wanted = enumerator != nullptr ? sim::utf8To16(enumerator) : std::u16string();
  if (!wanted.empty() && !knownEnumerator(wanted, all)) {
    SetLastError(ERROR_INVALID_DATA);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_shared<DeviceInfoSet>();
  // A device must pass every filter that applies. The entries are moved out of the list, so
  // nothing after this loop may read it.
  for (sim::DeviceInfo& d : all) {
    const std::u16string prefix = sim::utf8To16(d.instanceId.substr(0, d.instanceId.find('\\')));
    if (!wanted.empty() && !sim::equalsIgnoreCase(prefix, wanted)) continue;
    if ((flags & DIGCF_PRESENT) != 0 && !d.present) continue;
    if ((flags & DIGCF_ALLCLASSES) == 0 && !(d.setupClass == *classGuid)) continue;
    set->devices.push_back(std::move(d));
  }
  // The handle keeps the set until SetupDiDestroyDeviceInfoList releases it.
  return sim::registerHandle(std::move(set));
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO deviceInfoSet, DWORD memberIndex, PSP_DEVINFO_DATA deviceInfoData) {
  const auto set = deviceInfoSetOf(deviceInfoSet);
  if (set == nullptr) return deviceFailed<BOOL>(ERROR_INVALID_HANDLE);
  if (deviceInfoData == nullptr || deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
    return deviceFailed<BOOL>(ERROR_INVALID_USER_BUFFER);
  // Callers count up from 0 until this error, which marks the normal end of the list.
  if (memberIndex >= set->devices.size()) return deviceFailed<BOOL>(ERROR_NO_MORE_ITEMS);
  deviceInfoData->ClassGuid = set->devices[memberIndex].setupClass;
  // One more than the index, so that 0 can stand for "no device": index 2 gives 3. The number only
  // has meaning together with the set it came from.
  deviceInfoData->DevInst = memberIndex + 1;
  deviceInfoData->Reserved = 0;
  return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData, LPSTR deviceInstanceId,
                                 DWORD deviceInstanceIdSize, LPDWORD requiredSize) {
  const auto set = deviceInfoSetOf(deviceInfoSet);
  if (set == nullptr) return deviceFailed<BOOL>(ERROR_INVALID_HANDLE);
  // Accepts 1 up to the number of devices, which keeps the index DevInst - 1 in range.
  if (deviceInfoData == nullptr || deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA) || deviceInfoData->DevInst == 0 ||
      deviceInfoData->DevInst > set->devices.size()) {
    return deviceFailed<BOOL>(ERROR_INVALID_PARAMETER);
  }
  const std::string& id = set->devices[deviceInfoData->DevInst - 1].instanceId;
  if (const DWORD fault = sim::faultFor("SetupDiGetDeviceInstanceIdA", [&id] { return id; })) return deviceFailed<BOOL>(fault);
  // Filled in before the buffer is checked, so a first call with a null buffer learns the size. An
  // identifier of 25 characters reports 26, and a buffer of 25 is still too small.
  if (requiredSize != nullptr) *requiredSize = static_cast<DWORD>(id.size() + 1);
  if (deviceInstanceId == nullptr || deviceInstanceIdSize <= id.size()) return deviceFailed<BOOL>(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(deviceInstanceId, id.c_str(), id.size() + 1);
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet) {
  // The type is checked first, so a handle of another kind is refused rather than released.
  if (deviceInfoSetOf(deviceInfoSet) == nullptr || !sim::releaseHandle(static_cast<HANDLE>(deviceInfoSet)))
    return deviceFailed<BOOL>(ERROR_INVALID_HANDLE);
  return TRUE;
}

}  // namespace win
