// A chain of folders whose path grows longer than the system takes in one path (PATH_MAX), made
// and removed through handles of the folders themselves, as anyone who may make folders in a tree
// can make it. Removing it by its paths would fail, so it goes with the object.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace Velun::test {

class LongPathChain {
 public:
  // `levels` folders, each named by `length` copies of the letter, below the parent; an empty
  // file "in.txt" in the second one (still reachable by its path).
  LongPathChain(const std::filesystem::path& parent, int levels = 20, std::size_t length = 250, char letter = 'x')
      : name_(length, letter) {
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < levels && fd >= 0; ++level) {
      fds_.push_back(fd);
      if (::mkdirat(fd, name_.c_str(), 0755) != 0) break;
      fd = ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (level == 1 && fd >= 0) ::close(::openat(fd, "in.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    if (fd >= 0 && static_cast<int>(fds_.size()) == levels) fds_.push_back(fd);
    made_ = static_cast<int>(fds_.size()) == levels + 1;
  }
  ~LongPathChain() {
    // From the deepest folder up: each is empty by the time its parent removes it.
    for (std::size_t n = fds_.size(); n-- > 0;) {
      if (n + 1 < fds_.size()) ::unlinkat(fds_[n], name_.c_str(), AT_REMOVEDIR);
      if (n == 2) ::unlinkat(fds_[n], "in.txt", 0);
      ::close(fds_[n]);
    }
  }
  LongPathChain(const LongPathChain&) = delete;
  LongPathChain& operator=(const LongPathChain&) = delete;

  // Every folder was made, and the deepest path is longer than PATH_MAX.
  bool made() const { return made_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::vector<int> fds_;
  bool made_ = false;
};

}  // namespace Velun::test
