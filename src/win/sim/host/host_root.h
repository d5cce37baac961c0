// The directory that holds the simulated Windows host's state.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace win::sim {

// $VELUN_HOST_ROOT, else ~/.local/state/velun/host; created (with drive_c) on first use. The
// host keeps private keys and the agent key: the root is made 0700, and a root that belongs to
// another user is refused (std::runtime_error), since its owner could read or swap all of it.
const std::filesystem::path& hostRoot();

// The file of that name in the host root, created with mode 0600 when missing (never through a
// link), and an existing one made 0600: for the host's databases and their companion files.
// Throws std::runtime_error when it cannot be made private.
std::filesystem::path privateHostFile(const std::string& name);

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
