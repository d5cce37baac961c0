// What tells one file from another on the local file system: device and inode, and since an inode
// number is given again to the next file made after a removal, the inode's generation number (or,
// where the file system keeps none, the file's birth time) beside them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

struct statx;

namespace win::sim {

struct FileIdentity {
  std::int64_t device = 0;
  std::int64_t inode = 0;
  // The inode's generation number, where the file system keeps one and lets it be read.
  std::optional<std::int64_t> generation;
  // The birth time in nanoseconds since 1970, where the file system records it.
  std::optional<std::int64_t> birth;

  // Whether both name the same file: the parts either side lacks are not compared.
  bool sameFileAs(const FileIdentity& other) const;
};

// The facts statx gives of an open file that its identity and security need (an O_PATH
// descriptor will do): one call for them all.
bool statOpenFile(int fd, struct statx& facts);

// The identity of the open file (a descriptor opened with O_PATH will do); none when statx fails.
std::optional<FileIdentity> fileIdentity(int fd);

// Device, inode and birth time from the facts of statOpenFile, without the generation, which
// takes a call of its own (inodeGeneration).
FileIdentity identityOfFacts(const struct statx& facts);

// The generation of the open file's inode, for files and folders (of that mode) only; none where
// the file system keeps none.
std::optional<std::int64_t> inodeGeneration(int fd, mode_t mode);

}  // namespace win::sim
