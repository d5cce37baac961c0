/*
 * Writes a download's chunks to one descriptor by position, so they may arrive in any order
 * between open and close.
 */
#include "remote/chunk_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "win/file_system.h"

namespace Velun {

bool ChunkFile::open(const std::string& windowsPath) {
  close();
  fd_ = ::open(win::toNativePath(windowsPath).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd_ >= 0;
}

bool ChunkFile::writeChunk(std::uint16_t index, std::uint32_t chunkSize, std::string_view bytes) {
  if (fd_ < 0) return false;
  // Widened before multiplying: index 65535 with chunks of 1048576 bytes passes 32 bits.
  off_t offset = static_cast<off_t>(static_cast<std::uint64_t>(index) * chunkSize);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

bool ChunkFile::close() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  // Forgotten before the close, so a failed close is not repeated on a reused descriptor.
  fd_ = -1;
  return ::close(fd) == 0;
}

}  // namespace Velun
