#include "win/sim/files/file_identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace win::sim {

bool FileIdentity::sameFileAs(const FileIdentity& other) const {
  if (device != other.device || inode != other.inode) return false;
  if (generation && other.generation && *generation != *other.generation) return false;
  return !(birth && other.birth && *birth != *other.birth);
}

bool statOpenFile(int fd, struct statx& facts) {
  return ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &facts) == 0;
}

FileIdentity identityOfFacts(const struct statx& facts) {
  // Device and inode as stat gives them, the form rows of earlier host roots hold.
  FileIdentity identity;
  identity.device = static_cast<std::int64_t>(makedev(facts.stx_dev_major, facts.stx_dev_minor));
  identity.inode = static_cast<std::int64_t>(facts.stx_ino);
  if ((facts.stx_mask & STATX_BTIME) != 0) {
    identity.birth = static_cast<std::int64_t>(facts.stx_btime.tv_sec) * 1'000'000'000 + facts.stx_btime.tv_nsec;
  }
  return identity;
}

// Asked of files and folders only: on a device the request would reach its driver, and
// reopening a pipe could block. FS_IOC_GETVERSION needs a descriptor opened for reading; one
// opened with O_PATH is reopened through /proc.
std::optional<std::int64_t> inodeGeneration(int fd, mode_t mode) {
  if (!S_ISREG(mode) && !S_ISDIR(mode)) return std::nullopt;
  long value = 0;  // the ioctl is declared for a long; file systems write an int into it
  if (::ioctl(fd, FS_IOC_GETVERSION, &value) == 0) return static_cast<std::uint32_t>(value);
  if (errno != EBADF) return std::nullopt;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int readable = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (readable < 0) return std::nullopt;
  const bool known = ::ioctl(readable, FS_IOC_GETVERSION, &value) == 0;
  ::close(readable);
  if (!known) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<FileIdentity> fileIdentity(int fd) {
  struct statx facts {};
  if (!statOpenFile(fd, facts)) return std::nullopt;
  FileIdentity identity = identityOfFacts(facts);
  identity.generation = inodeGeneration(fd, facts.stx_mode);
  return identity;
}

}  // namespace win::sim
