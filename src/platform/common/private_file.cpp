/*
 * Opens, writes, reads and renames files through direct system calls, so that flags such as
 * O_NOFOLLOW and O_EXCL take effect in the same step as the opening. The open functions hand back
 * an owning descriptor, and failures leave their cause in errno or, for reading, in the error
 * argument.
 */
#include "platform/common/private_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace Velun {

namespace {

constexpr mode_t PRIVATE_MODE = S_IRUSR | S_IWUSR;
constexpr int TEMPORARY_ATTEMPTS = 100;

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    descriptor_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() {
  const int descriptor = descriptor_;
  descriptor_ = -1;
  return descriptor;
}

bool FileDescriptor::close() {
  if (descriptor_ < 0) return true;
  // The object is emptied before the system call, so the destructor cannot close the same number
  // again after a failure, when it may already belong to another file.
  const int result = ::close(release());
  return result == 0;
}

bool FileDescriptor::writeAll(std::string_view bytes, std::size_t& written) const {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t result = ::write(descriptor_, bytes.data() + written, bytes.size() - written);
    if (result < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Taking nothing without an error would loop forever, so it counts as a full disk.
    if (result == 0) {
      errno = ENOSPC;
      return false;
    }
    written += static_cast<std::size_t>(result);
  }
  return true;
}

FileDescriptor openPrivateForAppend(const std::filesystem::path& path) {
  return FileDescriptor(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, PRIVATE_MODE));
}

FileDescriptor createPrivateTemporary(const std::filesystem::path& path, std::filesystem::path& created) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
    std::filesystem::path candidate = path;
    // The process id separates processes, the atomic counter the threads and calls within one.
    candidate += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    // O_EXCL: a name that exists already, a planted link among them, is never opened.
    const int descriptor =
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, PRIVATE_MODE);
    if (descriptor >= 0) {
      created = std::move(candidate);
      return FileDescriptor(descriptor);
    }
    // Only a taken name is worth another number; other errors would recur.
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

bool readWithoutFollowing(const std::filesystem::path& path, std::string& text, int& error, std::size_t limit) {
  text.clear();
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!file) {
    error = errno;
    return false;
  }
  char chunk[65536];
  while (text.size() < limit) {
    // The last request shrinks to what the limit leaves: with a limit of 70000 and 65536 bytes
    // read, it asks for 4464.
    const ssize_t result = ::read(file.get(), chunk, std::min(sizeof chunk, limit - text.size()));
    if (result < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (result == 0) break;
    text.append(chunk, static_cast<std::size_t>(result));
  }
  error = 0;
  return true;
}

bool renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& target) {
  // The kernel checks and moves in one step, leaving no gap in which another process could create
  // the target.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace Velun
