/*
 * Checks the simulated USB devices through the SetupAPI listing calls and through the recorded
 * device events. Devices are plugged and unplugged in the simulated store, and a helper then lists
 * them as a caller of SetupAPI would, turning a failure into a text that can be compared like a
 * result. The store keeps a device after it is unplugged, so a listing depends on whether only
 * present devices are asked for. The last test covers refused notification handles.
 */
#include "win/devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/sim_host.h"
#include "../support/sim_setup.h"
#include "win/error.h"
#include "win/sim/system/device_store.h"

namespace win {
namespace {

// The instance identifiers SetupAPI lists for the enumerator, or the error.
std::vector<std::string> instances(const char* enumerator, DWORD flags) {
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, enumerator, nullptr, flags);
  if (set == INVALID_HANDLE_VALUE) return {"error " + std::to_string(GetLastError())};
  std::vector<std::string> ids;
  SP_DEVINFO_DATA device{};
  // SetupAPI checks this size to recognise the structure, so it has to be set before the first
  // enumeration call.
  device.cbSize = sizeof(device);
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    DWORD needed = 0;
    // The first call has no buffer and only asks for the size. That size counts the terminating
    // null, which c_str() drops again when the identifier is stored.
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set, &device, nullptr, 0, &needed));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    std::string id(needed, '\0');
    EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(set, &device, id.data(), needed, &needed));
    ids.push_back(id.c_str());
  }
  // Read before the list is destroyed, since that call may change the last error.
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, GetLastError());
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  return ids;
}

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }
};

TEST_F(DevicesTest, SetupApiListsTheDevicesOfAnEnumerator) {
  // Afterwards one device is present and one is known but unplugged; the repeated plug, the serial
  // with a backslash and the second unplug are refused.
  ASSERT_EQ(ERROR_SUCCESS, sim::plugUsbDevice(0x0781, 0x5567, "4C530001"));
  ASSERT_EQ(ERROR_SUCCESS, sim::plugUsbDevice(0x046d, 0xc52b, "lower_case"));
  ASSERT_EQ(ERROR_ALREADY_EXISTS, sim::plugUsbDevice(0x0781, 0x5567, "4C530001"));
  ASSERT_EQ(ERROR_INVALID_PARAMETER, sim::plugUsbDevice(0x0781, 0x5567, "a\\b"));
  ASSERT_EQ(ERROR_SUCCESS, sim::unplugUsbDevice(0x0781, 0x5567, "4C530001"));
  ASSERT_EQ(ERROR_NOT_FOUND, sim::unplugUsbDevice(0x0781, 0x5567, "4C530001"));

  const DWORD all = DIGCF_ALLCLASSES;
  // Vendor and product numbers appear as upper-case hex, while the serial keeps its case.
  EXPECT_EQ((std::vector<std::string>{"USB\\VID_046D&PID_C52B\\lower_case"}), instances("USB", all | DIGCF_PRESENT));
  EXPECT_EQ((std::vector<std::string>{"USB\\VID_046D&PID_C52B\\lower_case", "USB\\VID_0781&PID_5567\\4C530001"}),
            instances("usb", all));
  // A known enumerator with nothing present gives an empty set; an unknown one is an error.
  EXPECT_TRUE(instances("HID", all | DIGCF_PRESENT).empty());
  EXPECT_EQ(std::vector<std::string>{"error " + std::to_string(ERROR_INVALID_DATA)}, instances("NOSUCH", all));
  EXPECT_EQ(std::vector<std::string>{"error " + std::to_string(ERROR_INVALID_PARAMETER)}, instances("USB", 0));
  Velun::test::injectFault("SetupDiGetClassDevsA", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(std::vector<std::string>{"error " + std::to_string(ERROR_NOT_ENOUGH_MEMORY)}, instances("USB", all));

  // The notices name the interface the way Windows does: the identifier in lower case.
  const std::vector<sim::DeviceEvent> events = sim::deviceEventsAfter(0);
  // Two arrivals and one removal: the refused calls leave no event.
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(DBT_DEVICEARRIVAL, events[0].type);
  EXPECT_EQ("\\\\?\\usb#vid_0781&pid_5567#4c530001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", events[0].path);
  EXPECT_EQ(DBT_DEVICEREMOVECOMPLETE, events[2].type);
}

TEST_F(DevicesTest, NoticesNeedAServiceWithAnExtendedHandler) {
  // The size 32 comes from three DWORDs (12), the GUID (16) and one name character, 29 bytes
  // rounded up to a multiple of 4.
  DEV_BROADCAST_DEVICEINTERFACE_A filter{32, DBT_DEVTYP_DEVICEINTERFACE, 0, GUID_DEVINTERFACE_USB_DEVICE, {0}};
  EXPECT_EQ(nullptr, RegisterDeviceNotificationA(static_cast<HANDLE>(nullptr), &filter, DEVICE_NOTIFY_SERVICE_HANDLE));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  // The value 1 stands for a handle that no registration returned.
  EXPECT_FALSE(UnregisterDeviceNotification(reinterpret_cast<HDEVNOTIFY>(1)));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

}  // namespace
}  // namespace win
