// win/sim/files/: files, folders, file identities and positions, and the volumes of the
// simulated host's drives. It may use host/.
//
// What stands behind a file handle of the simulated host.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "win/sim/files/file_identity.h"
#include "win/sim/host/handle_object.h"

namespace win::sim {

struct FileObject : HandleObject {
  // `opened`: what statx found of the file right after the open.
  FileObject(int descriptor, std::string nativePath, DWORD access, const struct statx& opened)
      : fd(descriptor),
        path(std::move(nativePath)),
        desiredAccess(access),
        identity(identityOfFacts(opened)),
        mode(opened.stx_mode),
        uid(opened.stx_uid) {}
  ~FileObject() override { ::close(fd); }
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  // The identity of the open file with its generation, which is read on first use (most handles
  // never need it); none of it changes while the file is open.
  FileIdentity fullIdentity() const {
    std::call_once(generationRead_, [this] { generation_ = inodeGeneration(fd, mode); });
    FileIdentity full = identity;
    full.generation = generation_;
    return full;
  }

  int fd;
  // The local path it was opened by.
  std::string path;
  DWORD desiredAccess;
  // As the open found the file, so that the calls on the handle need not ask again: its identity
  // (without the generation), its kind and its Linux owner (which the security's default owner
  // follows; a change of owner shows from the next open on).
  FileIdentity identity;
  mode_t mode;
  uid_t uid;

 private:
  mutable std::once_flag generationRead_;
  mutable std::optional<std::int64_t> generation_;
};

}  // namespace win::sim
