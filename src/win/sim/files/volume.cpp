#include "win/sim/files/volume.h"

#include "win/sim/host/host_facts.h"
#include "win/sim/host/host_root.h"

namespace win::sim {

DWORD systemVolumeSerial() { return static_cast<DWORD>(hostFactNumber("VolumeSerial")); }

DWORD volumeSerialOf(const std::filesystem::path& nativePath, dev_t device) {
  const auto relative = nativePath.lexically_normal().lexically_relative(driveCRoot().lexically_normal());
  if (!relative.empty() && *relative.begin() != "..") return systemVolumeSerial();
  // Spread the device number over 32 bits so neighbouring devices get unlike serials.
  const auto mixed = static_cast<std::uint64_t>(device) * 0x9E3779B97F4A7C15ull;
  return static_cast<DWORD>(mixed >> 32);
}

}  // namespace win::sim
