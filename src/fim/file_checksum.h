// The content checksum of the file integrity scans: the lower-case hexadecimal SHA-512 of a
// file's raw bytes, read in binary mode through the platform layer with full sharing, so that a
// scan neither alters what it measures nor blocks the file's writers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "win/types.h"

namespace FIM {

class FileChecksum {
 public:
  FileChecksum();
  ~FileChecksum();
  FileChecksum(const FileChecksum&) = delete;
  FileChecksum& operator=(const FileChecksum&) = delete;

  // The 128 hex digits of the file at the Windows path (UTF-8); none when the file could not be
  // opened or read to its end (`error` then holds the Windows error code).
  std::optional<std::string> compute(const std::string& path, std::uint32_t& error);
  // The same of a file open for reading, read from where the handle stands to the end.
  std::optional<std::string> compute(win::HANDLE file, std::uint32_t& error);

 private:
  struct Digest;
  std::unique_ptr<Digest> digest_;
  std::vector<unsigned char> buffer_;
};

// One checksum with a hasher of its own.
std::optional<std::string> fileChecksum(const std::string& path, std::uint32_t& error);

}  // namespace FIM
