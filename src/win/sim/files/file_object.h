// win/sim/files/: files, folders, file identities and positions, and the volumes of the
// simulated host's drives. It may use host/.
//
// What stands behind a file handle of the simulated host.
#pragma once

#include <unistd.h>

#include <filesystem>

#include "win/sim/host/handle_object.h"

namespace win::sim {

struct FileObject : HandleObject {
  FileObject(int descriptor, std::filesystem::path nativePath, DWORD access)
      : fd(descriptor), path(std::move(nativePath)), desiredAccess(access) {}
  ~FileObject() override { ::close(fd); }
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  int fd;
  std::filesystem::path path;
  DWORD desiredAccess;
};

}  // namespace win::sim
