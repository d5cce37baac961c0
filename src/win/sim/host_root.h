// The directory that holds the simulated Windows host's state.
#pragma once

#include <filesystem>
#include <vector>

namespace win::sim {

// $VELUN_HOST_ROOT, else ~/.local/state/velun/host; created (with drive_c) on first use.
const std::filesystem::path& hostRoot();

// The directory behind drive C:.
std::filesystem::path driveCRoot();

// The drives the host has and the directories behind them: C: and any other drive_<letter>
// folder of the host root, and Z:, the Linux root.
struct DriveMapping {
  char letter;
  std::filesystem::path root;
};
std::vector<DriveMapping> driveMap();

}  // namespace win::sim
