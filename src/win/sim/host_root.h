// The directory that holds the simulated Windows host's state.
#pragma once

#include <filesystem>

namespace win::sim {

// $VELUN_HOST_ROOT, else ~/.local/state/velun/host; created (with drive_c) on first use.
const std::filesystem::path& hostRoot();

// The directory behind drive C:.
std::filesystem::path driveCRoot();

}  // namespace win::sim
