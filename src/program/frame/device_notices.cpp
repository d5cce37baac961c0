/*
 * Turns device-interface events into records that wait in a message cache for a reader. An event's
 * path is first cut out of the raw record, then reshaped into an instance identifier and looked up
 * among the system's devices; the resulting text goes into a notice that is pushed under the
 * cache's lock. A failed lookup still yields a text that tells where it stopped, so the event is
 * not lost for that reason. Notices that do get lost are added to one process-wide counter. The
 * wait for the reader's mutex is separate from the cache lock.
 */
#include "program/frame/device_notices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/common/system_error.h"
#include "platform/common/text_conversion.h"
#include "base/logging.h"
#include "base/timing.h"
#include "win/error.h"
#include "win/synch.h"

namespace Velun {

namespace {

constexpr const char* kNoticeServiceChannel = "Service";
constexpr const char* kNoticeUsbChannel = "USB";
constexpr std::size_t kDeviceTextLimit = 511;

// Atomic because it is raised and read without a lock.
std::atomic<std::uint64_t> deviceNoticesDropped{0};

std::string cutDeviceText(std::string text) {
  if (text.size() > kDeviceTextLimit) text.resize(kDeviceTextLimit);
  return text;
}

// The path the record carries, bounded by the record's own size as well as by its NUL: the
// record comes from outside the process.
std::u16string deviceInterfacePath(const win::DEV_BROADCAST_DEVICEINTERFACE_W* record) {
  // The name is the last, variable-length member, so its room is the record's size less this
  // offset. With the name at offset 28, a record of 48 bytes has 20 left, which is 10 UTF-16
  // units; the division drops an odd last byte. A null record or one that ends before the name
  // gives an empty path.
  constexpr std::size_t nameOffset = offsetof(win::DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  if (record == nullptr || record->dbcc_size <= nameOffset) return {};
  const std::size_t units = (record->dbcc_size - nameOffset) / sizeof(win::WCHAR);
  const win::WCHAR* name = record->dbcc_name;
  std::size_t length = 0;
  while (length < units && name[length] != u'\0') ++length;
  return std::u16string(name, length);
}

// Destroys the device list on each return from the search. Build it only from a valid handle.
struct DeviceInfoList {
  win::HDEVINFO handle;
  ~DeviceInfoList() { win::SetupDiDestroyDeviceInfoList(handle); }
};

// The casts to unsigned char are needed because toupper is undefined for negative values, which a
// plain char may hold. The length test comes first, since std::equal reads as many characters of b
// as a has.
bool sameInstance(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

void countDroppedNotice(const std::string& device, const char* why) {
  // Uses the value of the increment itself, so that two losses at the same moment log different
  // totals.
  const std::uint64_t total = ++deviceNoticesDropped;
  VELUN_LOG(kNoticeUsbChannel, warning) << "USB: device notice dropped (" << why << "): " << device
                                        << " - notices dropped so far: " << total;
}

}  // namespace

win::HDEVNOTIFY registerDeviceInterfaceNotices(win::SERVICE_STATUS_HANDLE status) {
  win::DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = 32;
  filter.dbcc_devicetype = win::DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_reserved = 0;
  // With the flag for all interface classes Windows ignores the class GUID of the filter, which is
  // why none is set.
  const win::HDEVNOTIFY handle = win::RegisterDeviceNotificationW(
      status, &filter, win::DEVICE_NOTIFY_SERVICE_HANDLE | win::DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
  if (handle == nullptr) {
    VELUN_LOG(kNoticeServiceChannel, warning) << "Can't register all device notifications: " << win::GetLastError();
  }
  return handle;
}

std::string deviceInstanceFromPath(const std::string& path) {
  std::string text = path.size() > 4 ? path.substr(4) : std::string();
  const std::size_t last = text.rfind('#');
  if (last != std::string::npos) text.resize(last);
  for (char& c : text) {
    c = c == '#' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string deviceTextOf(const win::DEV_BROADCAST_DEVICEINTERFACE_W* record, win::DWORD eventType) {
  const std::string path = toNarrow(deviceInterfacePath(record));
  // Four characters are just the prefix, with no identifier behind it.
  if (path.size() <= 4) {
    VELUN_LOG(kNoticeUsbChannel, debug) << "Invalid device name - could not extract device ID. device: " << path;
    return cutDeviceText("Unknown device: " + path);
  }
  VELUN_LOG(kNoticeUsbChannel, trace) << "PRE dev name: " << cutDeviceText(path.substr(4));
  const std::string id = cutDeviceText(deviceInstanceFromPath(path));
  // The part before the first backslash names the enumerator, which narrows the search:
  // USB\VID_1234&PID_5678\ABC gives USB. Without a backslash find returns npos, and the minimum
  // turns that into the first 63 characters at most.
  const std::string enumerator = id.substr(0, std::min<std::size_t>(id.find('\\'), 63));
  VELUN_LOG(kNoticeUsbChannel, trace) << "dev ID: " << id << ", dev class: " << enumerator;

  win::DWORD flags = win::DIGCF_ALLCLASSES;
  // Only an arriving device can be expected to be present. On a removal the flag stays off, since
  // the device has already gone and would be missing from a list of present ones.
  if (eventType == win::DBT_DEVICEARRIVAL) flags |= win::DIGCF_PRESENT;
  const win::HDEVINFO set = win::SetupDiGetClassDevsA(nullptr, enumerator.c_str(), nullptr, flags);
  if (set == win::INVALID_HANDLE_VALUE || set == nullptr) {
    VELUN_LOG(kNoticeUsbChannel, trace) << "Error grabbing class information";
    return cutDeviceText("Unknown class: " + id);
  }
  // Comes after the check, so the destructor never sees an invalid handle.
  const DeviceInfoList list{set};
  win::SP_DEVINFO_DATA data{};
  // SetupAPI rejects the structure unless its size is filled in beforehand.
  data.cbSize = sizeof(data);
  // The enumeration returns false at the end of the list and on an error alike; either way the
  // text falls through to the <null>:: form.
  for (win::DWORD index = 0; win::SetupDiEnumDeviceInfo(set, index, &data); ++index) {
    char instance[260] = {};
    if (!win::SetupDiGetDeviceInstanceIdA(set, &data, instance, sizeof(instance), nullptr)) {
      VELUN_LOG(kNoticeUsbChannel, trace) << "Error in SetupDiGetDeviceInstanceId(): " << win::GetLastError();
      // The first device whose identifier cannot be read ends the search; later entries are not
      // tried.
      return cutDeviceText("Unknown instance: " + id);
    }
    VELUN_LOG(kNoticeUsbChannel, debug) << "Found device: " << instance << " || " << id;
    // Windows compares instance identifiers without regard to case; the path was upper-cased.
    if (sameInstance(instance, id)) return cutDeviceText(instance);
  }
  return cutDeviceText("<null>::" + id);
}

std::shared_ptr<_msgcache> makeDeviceNotice(DeviceChange change, const std::string& device, bool useUtc) {
  const bool arrival = change == DeviceChange::Arrival;
  const std::time_t now = std::chrono::system_clock::to_time_t(timing::now());
  std::tm broken{};
  if ((useUtc ? gmtime_r(&now, &broken) : localtime_r(&now, &broken)) == nullptr) {
    VELUN_LOG(kNoticeUsbChannel, trace) << "USB: time error";
    return nullptr;
  }
  auto notice = std::make_shared<_msgcache>();
  constexpr std::u16string_view computer = u"unknown";
  // Copies the characters without a terminator, so the end of the text depends on what the new
  // record holds behind them. The same goes for logName below.
  std::copy(computer.begin(), computer.end(), notice->computerName);
  std::strftime(notice->timeText, sizeof(notice->timeText), "%a %b %d %H:%M:%S %Y", &broken);
  notice->eventId = arrival ? USB_ARRIVAL_EVENT_ID : USB_REMOVAL_EVENT_ID;
  // The type bit and the type text both say "information".
  notice->eventTypeBit = EVENT_TYPE_INFORMATION;
  copyFixedText(notice->sourceName, sizeof(notice->sourceName), "Unknown");
  constexpr std::u16string_view log = u"System";
  std::copy(log.begin(), log.end(), notice->logName);
  copyFixedText(notice->userName, sizeof(notice->userName), "N/A");
  copyFixedText(notice->sidTypeText, sizeof(notice->sidTypeText), "N/A");
  copyFixedText(notice->eventTypeText, sizeof(notice->eventTypeText), "Information");
  copyFixedText(notice->categoryText, sizeof(notice->categoryText), "None");
  const std::string message = std::string("VELUN EVENT: Received a device interface ") +
                              (arrival ? "ARRIVAL" : "REMOVAL") + " notification for device: " + device;
  copyFixedText(notice->messageBuffer, sizeof(notice->messageBuffer), message.c_str());
  return notice;
}

void queueDeviceNotice(UsbMessageCache* cache, DeviceChange change, const std::string& device, bool useUtc) {
  const bool arrival = change == DeviceChange::Arrival;
  VELUN_LOG(kNoticeServiceChannel, trace) << (arrival ? "CNTService::OnDeviceArrive(" : "CNTService::OnDeviceRemove(")
                                          << device << ")";
  // Made before the lock is taken, so the cache is held only for the size test and the push.
  auto notice = makeDeviceNotice(change, device, useUtc);
  if (notice == nullptr) return countDroppedNotice(device, "no time");
  if (cache == nullptr) return countDroppedNotice(device, "no message cache");
  bool overwrote = false;
  {
    const std::lock_guard lock(*cache);
    // Has to be read before the push and under the same lock. Afterwards a cache that has just
    // become full would look the same as one that has lost its oldest record.
    overwrote = cache->size() == cache->capacity();
    cache->push(std::move(notice));
  }
  VELUN_LOG(kNoticeUsbChannel, trace) << (arrival ? "USB: Device arrival message added and waiting:"
                                                  : "USB: Device removal message added and waiting")
                                      << device;
  // The new notice is in the cache at this point; what is counted is the older one it displaced.
  // Logging waits until the lock has been released.
  if (overwrote) countDroppedNotice("the oldest waiting notice", "message cache full");
}

std::uint64_t droppedDeviceNotices() { return deviceNoticesDropped.load(); }

void handleDeviceInterfaceEvent(UsbMessageCache* cache, const win::DEV_BROADCAST_DEVICEINTERFACE_W* record,
                                win::DWORD eventType, bool useUtc) {
  // Worked out before the event type is examined, so the lookup and its log lines also run for
  // events that queue nothing.
  const std::string device = deviceTextOf(record, eventType);
  if (device.empty()) return;
  if (eventType == win::DBT_DEVICEARRIVAL) {
    queueDeviceNotice(cache, DeviceChange::Arrival, device, useUtc);
  } else if (eventType == win::DBT_DEVICEREMOVECOMPLETE) {
    queueDeviceNotice(cache, DeviceChange::Removal, device, useUtc);
  }
}

UsbPassLock waitForUsbPass(win::HANDLE mutex) {
  constexpr std::chrono::milliseconds passWait{500};
  // The kernel wait uses the real 500 ms; only the substitute sleep after a failure goes through
  // the scaled timing.
  switch (win::WaitForSingleObject(mutex, static_cast<win::DWORD>(passWait.count()))) {
    case win::WAIT_OBJECT_0: return UsbPassLock::Acquired;
    // Windows hands over ownership here as well, so the caller must release the mutex just as
    // after Acquired. The separate value tells that the former owner ended without releasing it.
    case win::WAIT_ABANDONED: return UsbPassLock::Abandoned;
    case win::WAIT_TIMEOUT: return UsbPassLock::Busy;
    default: break;
  }
  VELUN_LOG(kNoticeUsbChannel, warning) << "Waiting for the USB mutex failed (" << win::GetLastError() << ")";
  std::this_thread::sleep_for(timing::scaled(passWait));
  return UsbPassLock::Failed;
}

}  // namespace Velun
