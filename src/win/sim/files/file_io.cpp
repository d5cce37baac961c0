/*
 * Reads and moves the simulated host's files through Linux calls and reports the outcome as a BOOL
 * with the cause in the last error. Both calls check their arguments first, then let faultFor name
 * an error to return in place of the work, and only then touch the file. Success sets the last
 * error too, so an earlier failure's code does not linger.
 */
#include "win/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "win/error.h"
#include "win/file_system.h"
#include "win/sim/host/faults.h"
#include "win/sim/files/file_object.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

// An errno without a case of its own, such as EACCES, or EXDEV when copying was not allowed,
// becomes ERROR_ACCESS_DENIED.
DWORD moveErrorOf(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST:
    case ENOTEMPTY: return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    default: return ERROR_ACCESS_DENIED;
  }
}

}  // namespace

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD numberOfBytesToRead, LPDWORD numberOfBytesRead,
              OVERLAPPED* overlapped) {
  // Cleared ahead of the checks, so that every failure below leaves a count of 0.
  if (numberOfBytesRead != nullptr) *numberOfBytesRead = 0;
  if (overlapped != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const auto object = sim::handleAs<sim::FileObject>(file);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (const DWORD fault = sim::faultFor("ReadFile", [object] { return object->path; })) {
    SetLastError(fault);
    return FALSE;
  }
  ssize_t n = -1;
  do {
    // Reads from the descriptor's own offset and advances it, the same offset SetFilePointerEx
    // sets. A read that a signal interrupts before any data arrives is repeated.
    n = ::read(object->fd, buffer, numberOfBytesToRead);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastError(errno == EISDIR ? ERROR_INVALID_FUNCTION : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Fewer bytes than asked for is still success: with 10 bytes left and 64 requested the count is
  // 10, and at the end of the file it is 0 with TRUE returned.
  if (numberOfBytesRead != nullptr) *numberOfBytesRead = static_cast<DWORD>(n);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
  if (existingFileName == nullptr || newFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string from = sim::fileNameTo8(existingFileName);
  const std::string to = sim::fileNameTo8(newFileName);
  if (const DWORD fault = sim::faultFor("MoveFileExW", [&from] { return from; })) {
    SetLastError(fault);
    return FALSE;
  }
  const std::filesystem::path source = toNativePath(from);
  const std::filesystem::path target = toNativePath(to);
  if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) {
    // Refused without touching the target; linkat-style exclusivity is not needed for the agent.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
  }
  if (::rename(source.c_str(), target.c_str()) == 0) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  // A rename cannot cross file systems, so the move becomes a copy followed by a removal. The
  // source goes only once the copy has succeeded.
  if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) != 0) {
    std::error_code ec;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::filesystem::remove(source, ec);
    if (!ec) {
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  SetLastError(moveErrorOf(errno));
  return FALSE;
}

}  // namespace win
