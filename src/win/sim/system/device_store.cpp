/*
 * Keeps the simulated USB devices in the host database as two tables: the present state of each
 * device, and a growing log of arrivals and removals. Plugging and unplugging share one routine,
 * which updates both tables in a single transaction and then announces the change to the services'
 * facility. Readers take the database lock and return copies. A reader of events remembers the
 * last sequence number it saw and asks for what came after.
 */
#include "win/sim/system/device_store.h"

#include <cctype>
#include <cstdio>

#include "win/devices.h"
#include "win/error.h"
#include "win/sim/host/guid_text.h"
#include "win/sim/host/host_db.h"
#include "win/sim/services/service_store.h"

namespace win::sim {

namespace {

constexpr const char* kDevicesFacility = "devices";
// The setup class of USB controllers and hubs, and of the devices on them.
constexpr GUID kUsbSetupClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// AUTOINCREMENT never hands out a number twice, which lets readers use seq as a bookmark.
void devicesVersion1(HostDb& db) {
  db.execute(
      "CREATE TABLE devices("
      "  instance TEXT PRIMARY KEY,"
      "  name TEXT NOT NULL,"
      "  class TEXT NOT NULL,"
      "  present INTEGER NOT NULL);"
      "CREATE TABLE device_events("
      "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
      "  type INTEGER NOT NULL,"
      "  class TEXT NOT NULL,"
      "  path TEXT NOT NULL);");
}

// The schema is required once per process, when the static is first initialised; later calls only
// return the reference.
HostDb& devicesDb() {
  static HostDb& db = []() -> HostDb& {
    static const HostDb::Facility facility{kDevicesFacility, {&devicesVersion1}};
    HostDb& db = HostDb::instance();
    db.require(facility);
    return db;
  }();
  return db;
}

// The backslash is excluded because it separates the parts of an instance identifier, and "#"
// because it takes that role in interface paths.
bool validDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '&' && c != '-') return false;
  }
  return true;
}

std::string instanceOf(std::uint16_t vendor, std::uint16_t product, std::string_view name) {
  // 16-bit ids always print as four hex digits, so the text is 22 characters long, as in
  // "USB\VID_0781&PID_5567\", and fits easily.
  char text[48];
  std::snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X\\", vendor, product);
  return text + std::string(name);
}

// Windows names interfaces by the instance identifier in lower case, "#" for "\".
std::string interfacePath(const std::string& instance) {
  std::string path = "\\\\?\\";
  for (const char c : instance) path += c == '\\' ? '#' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string guid = guidText(GUID_DEVINTERFACE_USB_DEVICE);
  for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path + "#" + guid;
}

DWORD changePresence(std::uint16_t vendor, std::uint16_t product, std::string_view name, bool plug) {
  if (!validDeviceName(name)) return ERROR_INVALID_PARAMETER;
  const std::string instance = instanceOf(vendor, product, name);
  HostDb& db = devicesDb();
  {
    // The check and both writes share this transaction, so two processes plugging in the same
    // device can't both find it absent.
    HostDb::WriteTransaction txn(db, kDevicesFacility);
    bool present = false;
    {
      Query q = db.query("SELECT present FROM devices WHERE instance = ?1");
      present = q.bind(1, instance).step() && q.integer(0) != 0;
    }
    // A device never seen counts as absent, so unplugging it gives ERROR_NOT_FOUND. Nothing has
    // been written yet at this point, and the transaction ends without a commit.
    if (present == plug) return plug ? ERROR_ALREADY_EXISTS : ERROR_NOT_FOUND;
    // Unplugging keeps the row. When a known device returns, only its present flag changes.
    db.query(
          "INSERT INTO devices(instance, name, class, present) VALUES(?1, ?2, ?3, ?4) "
          "ON CONFLICT(instance) DO UPDATE SET present = excluded.present")
        .bind(1, instance)
        .bind(2, name)
        .bind(3, guidText(kUsbSetupClass))
        .bind(4, std::int64_t{plug ? 1 : 0})
        .run();
    // The log carries the interface class, not the setup class stored with the device. Written in
    // the same transaction, an event can't exist without its change of state.
    db.query("INSERT INTO device_events(type, class, path) VALUES(?1, ?2, ?3)")
        .bind(1, std::int64_t{plug ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE})
        .bind(2, guidText(GUID_DEVINTERFACE_USB_DEVICE))
        .bind(3, interfacePath(instance))
        .run();
    txn.commit();
  }
  // The dispatchers of services wait on their own facility.
  db.announce(kServicesFacility);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD plugUsbDevice(std::uint16_t vendor, std::uint16_t product, std::string_view name) {
  return changePresence(vendor, product, name, true);
}

DWORD unplugUsbDevice(std::uint16_t vendor, std::uint16_t product, std::string_view name) {
  return changePresence(vendor, product, name, false);
}

std::vector<DeviceInfo> devices() {
  HostDb& db = devicesDb();
  auto lock = db.lock();
  Query q = db.query("SELECT instance, name, class, present FROM devices ORDER BY instance");
  std::vector<DeviceInfo> list;
  while (q.step()) {
    // A class that doesn't parse as a GUID becomes the all-zero GUID; the device is still listed.
    list.push_back({std::string(q.text(0)), std::string(q.text(1)), guidFromText(q.text(2)).value_or(GUID{}),
                    q.integer(3) != 0});
  }
  return list;
}

std::int64_t lastDeviceEvent() {
  HostDb& db = devicesDb();
  auto lock = db.lock();
  // MAX over an empty table is NULL, hence the 0. Numbering starts at 1, so 0 also works as
  // "before the first event".
  Query q = db.query("SELECT IFNULL(MAX(seq), 0) FROM device_events");
  return q.step() ? q.integer(0) : 0;
}

std::vector<DeviceEvent> deviceEventsAfter(std::int64_t sequence) {
  HostDb& db = devicesDb();
  auto lock = db.lock();
  // Strictly greater: after event 7 the list begins with the next one logged. Passing the last
  // sequence received neither repeats nor skips an event.
  Query q = db.query("SELECT seq, type, class, path FROM device_events WHERE seq > ?1 ORDER BY seq");
  q.bind(1, sequence);
  std::vector<DeviceEvent> list;
  while (q.step()) {
    list.push_back({q.integer(0), static_cast<DWORD>(q.integer(1)), guidFromText(q.text(2)).value_or(GUID{}),
                    std::string(q.text(3))});
  }
  return list;
}

}  // namespace win::sim
