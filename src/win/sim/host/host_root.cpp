/*
 * Finds the host's directory, makes it private to the effective user and maps drive letters to
 * folders below it. The first call of hostRoot() does the set-up, and the other public functions
 * go through it, so none of them sees a root that has not been checked. Files in the root are
 * created or tightened one by one by privateHostFile().
 */
#include "win/sim/host/host_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace win::sim {

namespace {

// An empty variable counts as unset. A relative override is made absolute at once, so a later
// change of the working directory does not move the root.
std::filesystem::path locateRoot() {
  if (const char* env = std::getenv("VELUN_HOST_ROOT"); env != nullptr && *env != '\0') {
    return std::filesystem::absolute(env);
  }
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home != nullptr && *home != '\0') ? home : "/tmp";
  return base / ".local" / "state" / "velun" / "host";
}

// The folders a fresh Windows installation has on its system drive, and the agent's install
// folder: the host is one the agent is installed on, and the agent keeps its own files there.
void createDefaults(const std::filesystem::path& root) {
  const std::filesystem::path c = root / "drive_c";
  for (const char* dir : {"Windows/system32/LogFiles", "Windows/Temp", "Program Files", "Program Files/Velun",
                          "ProgramData", "Windows/system32/config/systemprofile/AppData/Roaming"}) {
    // Errors are dropped: a folder that cannot be made does not stop the host from starting.
    std::error_code ec;
    std::filesystem::create_directories(c / dir, ec);
  }
}

[[noreturn]] void refuseRoot(const std::filesystem::path& path, const std::string& reason) {
  throw std::runtime_error("The simulated host's root " + path.string() + " " + reason);
}

// Only its owner may enter the root: everything the host keeps lies below it.
void makeRootPrivate(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  // The outcome of create_directories is judged here. lstat does not follow links, so a root that
  // is itself a symbolic link is refused as not being a directory.
  struct stat status {};
  if (::lstat(root.c_str(), &status) != 0) refuseRoot(root, std::string("cannot be made: ") + std::strerror(errno));
  if (!S_ISDIR(status.st_mode)) refuseRoot(root, "is not a directory");
  if (status.st_uid != ::geteuid()) refuseRoot(root, "belongs to another user");
  // The mask takes in the set-id and sticky bits too: 0755 or 01700 is changed to 0700, and a root
  // already at 0700 is left alone.
  if ((status.st_mode & 07777) != S_IRWXU && ::chmod(root.c_str(), S_IRWXU) != 0) {
    refuseRoot(root, std::string("cannot be made private: ") + std::strerror(errno));
  }
}

}  // namespace

const std::filesystem::path& hostRoot() {
  // Runs once per process, so later changes to the environment have no effect. If it throws, the
  // next call tries again. The privacy check comes first, so nothing is created in a refused root.
  static const std::filesystem::path root = [] {
    auto r = locateRoot();
    makeRootPrivate(r);
    createDefaults(r);
    return r;
  }();
  return root;
}

std::filesystem::path privateHostFile(const std::string& name) {
  const std::filesystem::path path = hostRoot() / name;
  // O_NOFOLLOW makes the open fail if the name is a link. The mode given here applies only to a
  // new file, hence the fchmod for one that already exists.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) refuseRoot(path, std::string("cannot be opened: ") + std::strerror(errno));
  const bool privateNow = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!privateNow) refuseRoot(path, std::string("cannot be made private: ") + std::strerror(error));
  return path;
}

std::filesystem::path driveCRoot() { return hostRoot() / "drive_c"; }

std::vector<DriveMapping> driveMap() {
  std::vector<DriveMapping> drives;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(hostRoot(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "drive_d" becomes D:. The letter z is left out because Z: is added below for the Linux root
    // and must not appear twice.
    if (name.size() == 7 && name.starts_with("drive_") && name[6] >= 'a' && name[6] < 'z' && it->is_directory()) {
      drives.push_back({static_cast<char>(name[6] - 'a' + 'A'), it->path()});
    }
  }
  drives.push_back({'Z', "/"});
  // Directory iteration has no defined order.
  std::sort(drives.begin(), drives.end(), [](const DriveMapping& a, const DriveMapping& b) { return a.letter < b.letter; });
  return drives;
}

}  // namespace win::sim
