// The payload file of a download in progress. Chunks are written at their index times the chunk
// size, as 64-bit offsets, straight to the file: no chunk stays in memory beyond its reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Velun {

class ChunkFile {
 public:
  ChunkFile() = default;
  ~ChunkFile() { close(); }
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;

  // Creates the file at the Windows path, or empties it: a new file of the agent's own (mode
  // 0600), never through a link. False when it cannot be opened.
  bool open(const std::string& windowsPath);
  bool writeChunk(std::uint16_t index, std::uint32_t chunkSize, std::string_view bytes);
  // Flushes and closes; false when that failed. Closing a closed file does nothing.
  bool close();
  bool isOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace Velun
