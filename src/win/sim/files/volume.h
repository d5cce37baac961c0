// Volume serial numbers of the simulated host's drives.
#pragma once

#include <sys/types.h>

#include <string>

#include "win/types.h"

namespace win::sim {

// The serial of drive C: (host fact VolumeSerial).
DWORD systemVolumeSerial();

// The serial of the volume holding a file: C:'s for a file under drive C:'s directory, else
// one derived from the Linux device number of the file system.
DWORD volumeSerialOf(const std::string& nativePath, dev_t device);

}  // namespace win::sim
