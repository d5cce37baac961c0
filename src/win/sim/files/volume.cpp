#include "win/sim/files/volume.h"

#include <string>

#include "win/sim/files/local_path.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/host/host_root.h"

namespace win::sim {

namespace {

// Whether the local path is drive C:'s folder or lies below it, compared as text: this is asked
// for every file whose facts are read. A relative path is taken for one outside it.
bool withinDriveC(const std::string& nativePath) {
  if (nativePath.empty() || nativePath.front() != '/') return false;
  static const std::string root = normalLocalPath(driveCRoot().native());
  std::string storage;
  const std::string_view path = normalLocalPathView(nativePath, storage);
  return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

DWORD systemVolumeSerial() { return static_cast<DWORD>(hostFactNumber("VolumeSerial")); }

DWORD volumeSerialOf(const std::string& nativePath, dev_t device) {
  if (withinDriveC(nativePath)) return systemVolumeSerial();
  // Spread the device number over 32 bits so neighbouring devices get unlike serials.
  const auto mixed = static_cast<std::uint64_t>(device) * 0x9E3779B97F4A7C15ull;
  return static_cast<DWORD>(mixed >> 32);
}

}  // namespace win::sim
