// Devices: the device notices of dbt and winuser's RegisterDeviceNotification, and the SetupAPI
// enumeration of device instances. The simulated host's devices are the USB devices that
// velun-host usb plug and unplug add and remove; each has an instance identifier
// ("USB\VID_0781&PID_5567\SERIAL") and a device interface of the USB device class whose path is
// "\\?\USB#VID_0781&PID_5567#SERIAL#{a5dcbf10-6530-11d2-901f-00c04fb951ed}".
#pragma once

#include "win/types.h"

namespace win {

using HDEVNOTIFY = PVOID;
using HDEVINFO = PVOID;

// The device types of a notice's header.
inline constexpr DWORD DBT_DEVTYP_OEM = 0x00000000;
inline constexpr DWORD DBT_DEVTYP_VOLUME = 0x00000002;
inline constexpr DWORD DBT_DEVTYP_PORT = 0x00000003;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x00000005;
inline constexpr DWORD DBT_DEVTYP_HANDLE = 0x00000006;

// The event types of device notices.
inline constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
inline constexpr DWORD DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr DWORD DBT_DEVICEQUERYREMOVEFAILED = 0x8002;
inline constexpr DWORD DBT_DEVICEREMOVEPENDING = 0x8003;
inline constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};
using PDEV_BROADCAST_HDR = DEV_BROADCAST_HDR*;

// A device interface: its class and, in a notice, its path (the array really holds the path and
// its NUL; dbcc_size counts them).
struct DEV_BROADCAST_DEVICEINTERFACE_A {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  char dbcc_name[1];
};
struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  WCHAR dbcc_name[1];
};
using PDEV_BROADCAST_DEVICEINTERFACE_W = DEV_BROADCAST_DEVICEINTERFACE_W*;

inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x00000000;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x00000001;
inline constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x00000004;

// The device interface classes the agent names.
inline constexpr GUID GUID_DEVINTERFACE_USB_DEVICE = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
inline constexpr GUID GUID_DEVINTERFACE_DISK = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID GUID_DEVINTERFACE_HID = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
inline constexpr GUID GUID_NDIS_LAN_CLASS = {0xAD498944, 0x762F, 0x11D0, {0x8D, 0xCB, 0x00, 0xC0, 0x4F, 0xC3, 0x35, 0x8C}};

// Asks for the device-interface notices of a service (recipient: its SERVICE_STATUS_HANDLE,
// flags DEVICE_NOTIFY_SERVICE_HANDLE) whose filter is a DEV_BROADCAST_DEVICEINTERFACE of one
// class, or of every class with DEVICE_NOTIFY_ALL_INTERFACE_CLASSES. The service's HandlerEx
// then gets SERVICE_CONTROL_DEVICEEVENT with DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE and a
// DEV_BROADCAST_DEVICEINTERFACE_W (services always get the UTF-16 form), once for each
// registration the interface matches. Null with ERROR_INVALID_HANDLE for a recipient that is no
// status handle of a HandlerEx, ERROR_INVALID_DATA for a filter that is no device-interface
// filter.
HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, LPVOID notificationFilter, DWORD flags);
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID notificationFilter, DWORD flags);
// A service passes its status handle, which Windows' HANDLE takes as it is.
struct ServiceStatusObject;
using SERVICE_STATUS_HANDLE = ServiceStatusObject*;
inline HDEVNOTIFY RegisterDeviceNotificationA(SERVICE_STATUS_HANDLE recipient, LPVOID notificationFilter, DWORD flags) {
  return RegisterDeviceNotificationA(reinterpret_cast<HANDLE>(recipient), notificationFilter, flags);
}
inline HDEVNOTIFY RegisterDeviceNotificationW(SERVICE_STATUS_HANDLE recipient, LPVOID notificationFilter, DWORD flags) {
  return RegisterDeviceNotificationW(reinterpret_cast<HANDLE>(recipient), notificationFilter, flags);
}
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

// --- SetupAPI -------------------------------------------------------------------------------

inline constexpr DWORD DIGCF_DEFAULT = 0x00000001;
inline constexpr DWORD DIGCF_PRESENT = 0x00000002;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
inline constexpr DWORD DIGCF_PROFILE = 0x00000008;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

// The device instances of an enumerator ("USB": identifiers beginning "USB\"), of every class
// with DIGCF_ALLCLASSES, only those present with DIGCF_PRESENT (an unplugged device stays known,
// not present). INVALID_HANDLE_VALUE with ERROR_INVALID_DATA for an enumerator the host has no
// devices of and does not know, ERROR_INVALID_PARAMETER without a class or DIGCF_ALLCLASSES.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, PVOID parentWindow, DWORD flags);
// The device at the index (cbSize must be sizeof(SP_DEVINFO_DATA)); ERROR_NO_MORE_ITEMS after
// the last.
BOOL SetupDiEnumDeviceInfo(HDEVINFO deviceInfoSet, DWORD memberIndex, PSP_DEVINFO_DATA deviceInfoData);
// The device's instance identifier; with a buffer too small ERROR_INSUFFICIENT_BUFFER and the
// size needed (with the NUL).
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData, LPSTR deviceInstanceId,
                                 DWORD deviceInstanceIdSize, LPDWORD requiredSize);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet);

}  // namespace win
