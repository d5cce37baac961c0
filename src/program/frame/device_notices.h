// USB device notices of the service: the device-interface notifications it asks Windows for, the
// device text of an interface path, and the raw records that carry an arrival (4230) or a removal
// (4231) through the process-wide USB message cache to the event-log reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "eventlog/objectives/msg_cache.h"
#include "service/event_buffer.h"
#include "win/devices.h"
#include "win/types.h"

namespace Velun {

using UsbMessageCache = EventBuffer<_msgcache>;

inline constexpr std::size_t USB_MESSAGE_CACHE_SLOTS = 100;
inline constexpr std::int32_t USB_ARRIVAL_EVENT_ID = 4230;
inline constexpr std::int32_t USB_REMOVAL_EVENT_ID = 4231;

// Asks for the device-interface notices of the service's status handle. Windows sends a notice
// once for every registration an interface matches, so a single registration for every interface
// class is made: the classes the agent cares about (USB devices, disks, HID, network adapters)
// are all covered by it, and no device is reported twice. Null (logged, WARNING "Service") when
// the registration fails; the service runs on without notices.
win::HDEVNOTIFY registerDeviceInterfaceNotices(win::SERVICE_STATUS_HANDLE status);

// The device text of an interface notice: the device's instance identifier as the system names
// it when the device is found (case ignored, as Windows compares instance identifiers), else
// "Unknown device: ...", "Unknown class: ...", "Unknown instance: ..." or "<null>::..." as the
// search ends. The text is at most 511 characters.
std::string deviceTextOf(const win::DEV_BROADCAST_DEVICEINTERFACE_W* record, win::DWORD eventType);

// The instance identifier of an interface path: the leading "\\?\" dropped, upper-cased, the last
// "#" ending the text and every earlier "#" a "\".
std::string deviceInstanceFromPath(const std::string& path);

enum class DeviceChange { Arrival, Removal };

// A notice record filled for the device text at the current time (UTC or local); null when the
// time cannot be broken down.
std::shared_ptr<_msgcache> makeDeviceNotice(DeviceChange change, const std::string& device, bool useUtc);

// Makes the notice and puts it into the cache under the cache's own lock, which the reader holds
// only while it drains the cache, so a notice never waits for a whole reader pass and is never
// dropped for want of the lock. A notice that cannot be made, or that pushes the oldest record
// out of a full cache, is counted and logged. No cache (the service is going away): counted too.
void queueDeviceNotice(UsbMessageCache* cache, DeviceChange change, const std::string& device, bool useUtc);

// The notices lost so far in this process (not made, no cache, or overwritten in a full cache).
std::uint64_t droppedDeviceNotices();

// A device-interface event as HandlerEx receives it (event data of SERVICE_CONTROL_DEVICEEVENT
// with the device type DBT_DEVTYP_DEVICEINTERFACE): works out the device text and queues an
// arrival or a removal notice; other event types queue nothing.
void handleDeviceInterfaceEvent(UsbMessageCache* cache, const win::DEV_BROADCAST_DEVICEINTERFACE_W* record,
                                win::DWORD eventType, bool useUtc);

// How the reader's pass fared with the USB named mutex.
enum class UsbPassLock { Acquired, Abandoned, Busy, Failed };

// Waits at most 500 ms for the USB named mutex before a reader pass. A failed wait (a closed or
// broken handle) would come back at once on every turn of the pass loop; it waits the time-out
// out (through the timing seam) so that the loop cannot spin.
UsbPassLock waitForUsbPass(win::HANDLE mutex);

}  // namespace Velun
