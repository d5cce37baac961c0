/*
 * Moves the read position of an open file and reports its size. The position is kept in the Linux
 * descriptor and not in FileObject, so a seek here decides where the next ReadFile on that handle
 * starts.
 */
#include "win/file_position.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "win/error.h"
#include "win/sim/host/faults.h"
#include "win/sim/files/file_object.h"

namespace win {

namespace {

// ERROR_NEGATIVE_SEEK: a position before the start of the file.
constexpr DWORD kNegativeSeek = 131;

}  // namespace

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, PLARGE_INTEGER newPosition, DWORD moveMethod) {
  const auto object = sim::handleAs<sim::FileObject>(file);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int whence = SEEK_SET;
  // Any other method is refused here, before the position can change.
  switch (moveMethod) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  if (moveMethod == FILE_BEGIN && distanceToMove.QuadPart < 0) {
    SetLastError(kNegativeSeek);
    return FALSE;
  }
  // lseek leaves the offset alone when it fails. From position 10, FILE_CURRENT with -20 would
  // land at -10: lseek gives EINVAL, reported as kNegativeSeek, and the position stays 10. Landing
  // beyond the end of a regular file is allowed and does not lengthen it.
  const off_t position = ::lseek(object->fd, static_cast<off_t>(distanceToMove.QuadPart), whence);
  if (position < 0) {
    SetLastError(errno == EINVAL ? kNegativeSeek : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (newPosition != nullptr) newPosition->QuadPart = position;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  const auto object = sim::handleAs<sim::FileObject>(file);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (const DWORD fault = sim::faultFor("GetFileSizeEx", [object] { return object->path; })) {
    SetLastError(fault);
    return FALSE;
  }
  struct stat status {};
  if (::fstat(object->fd, &status) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Taken from the inode at the time of the call, so growth since the open shows and the read
  // position is not disturbed.
  size->QuadPart = status.st_size;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace win
