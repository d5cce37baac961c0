/*
 * Settles which directory stands for the simulated host and lists the drives found in it. The root
 * is worked out and given its default folders once, on the first call of hostRoot(), and stays
 * fixed for the process; driveCRoot() and driveMap() go through that call, so a later change of
 * the environment has no effect on them.
 */
#include "win/sim/host_root.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace win::sim {

namespace {

std::filesystem::path locateRoot() {
  if (const char* env = std::getenv("VELUN_HOST_ROOT"); env != nullptr && *env != '\0') {
    return std::filesystem::absolute(env);
  }
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home != nullptr && *home != '\0') ? home : "/tmp";
  return base / ".local" / "state" / "velun" / "host";
}

// The folders a fresh Windows installation has on its system drive.
void createDefaults(const std::filesystem::path& root) {
  const std::filesystem::path c = root / "drive_c";
  for (const char* dir : {"Windows/system32/LogFiles", "Windows/Temp", "Program Files", "ProgramData",
                          "Windows/system32/config/systemprofile/AppData/Roaming"}) {
    // A folder that cannot be made is skipped, so the start does not fail on a read-only root.
    std::error_code ec;
    std::filesystem::create_directories(c / dir, ec);
  }
}

}  // namespace

const std::filesystem::path& hostRoot() {
  static const std::filesystem::path root = [] {
    auto r = locateRoot();
    createDefaults(r);
    return r;
  }();
  return root;
}

std::filesystem::path driveCRoot() { return hostRoot() / "drive_c"; }

std::vector<DriveMapping> driveMap() {
  std::vector<DriveMapping> drives;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(hostRoot(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "drive_d" has 7 characters and gives 'D'. 'z' is left out because Z: is added below.
    if (name.size() == 7 && name.starts_with("drive_") && name[6] >= 'a' && name[6] < 'z' && it->is_directory()) {
      drives.push_back({static_cast<char>(name[6] - 'a' + 'A'), it->path()});
    }
  }
  drives.push_back({'Z', "/"});
  std::sort(drives.begin(), drives.end(), [](const DriveMapping& a, const DriveMapping& b) { return a.letter < b.letter; });
  return drives;
}

}  // namespace win::sim
