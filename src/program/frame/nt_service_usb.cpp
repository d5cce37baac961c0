// The frame's side of USB device notices: the notification registration made with HandlerEx, and
// the device-interface events it passes on. The work itself is in device_notices.cpp.
#include <cstring>
#include <memory>
#include <string>

#include "platform/common/text_conversion.h"
#include "program/frame/device_notices.h"
#include "program/frame/nt_service.h"
#include "win/devices.h"

namespace {

const win::DEV_BROADCAST_DEVICEINTERFACE_W* usbInterfaceRecord(const win::DEV_BROADCAST_HDR* header) {
  if (header == nullptr || header->dbch_devicetype != win::DBT_DEVTYP_DEVICEINTERFACE) return nullptr;
  return reinterpret_cast<const win::DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
}

}  // namespace

void CNTService::RegisterDeviceNotifications() {
  // One registration covers every interface class; the other slots stay empty, so that the
  // stop and shutdown controls find what they unregister in the same place as before.
  auto handles = std::make_unique<win::LPVOID[]>(DEVICE_NOTIFICATION_COUNT);
  handles[0] = Velun::registerDeviceInterfaceNotices(statusHandle());
  setDeviceNotifications(std::move(handles), DEVICE_NOTIFICATION_COUNT);
}

void CNTService::OnDeviceInterfaceEvent(const win::DEV_BROADCAST_HDR* header, win::DWORD eventType) {
  const CNTService* service = instance();
  Velun::handleDeviceInterfaceEvent(usbMessageCache(), usbInterfaceRecord(header), eventType,
                                    service != nullptr && service->usesUTC());
}

void CNTService::GetDeviceId(const win::DEV_BROADCAST_HDR* header, win::DWORD eventType, char* output) {
  if (output == nullptr) return;
  const std::string text = Velun::deviceTextOf(usbInterfaceRecord(header), eventType);
  Velun::copyFixedText(output, DEVICE_TEXT_SIZE, text.c_str());
}

void CNTService::OnDeviceArrive(const char* device, bool useUTC) {
  Velun::queueDeviceNotice(usbMessageCache(), Velun::DeviceChange::Arrival, device != nullptr ? device : "", useUTC);
}

void CNTService::OnDeviceRemove(const char* device, bool useUTC) {
  Velun::queueDeviceNotice(usbMessageCache(), Velun::DeviceChange::Removal, device != nullptr ? device : "", useUTC);
}
