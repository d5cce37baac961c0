/*
 * Opens, measures and reads a followed log file without getting in its writer's way, and takes the
 * identity that tells one file from another at the same path. open() must succeed before size()
 * and read() are used. When a writer refuses read sharing, open() keeps a second handle that has
 * attribute access only, and later calls go through that handle until one succeeds or close()
 * drops it.
 */
#include "logaudit/followed_file.h"

#include <algorithm>
#include <limits>

#include "platform/common/text_conversion.h"
#include "win/error.h"
#include "win/file.h"
#include "win/file_io.h"
#include "win/file_position.h"
#include "win/sysinfo.h"

namespace LogAudit {

namespace {

constexpr win::DWORD kShareAll = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;

// OPEN_EXISTING makes a missing file an error instead of creating it. The caller owns the returned
// handle.
win::HANDLE openPath(const std::string& path, win::DWORD access) {
  const std::u16string wide = Velun::toWide(path);
  return win::CreateFileW(wide.c_str(), access, kShareAll, nullptr, win::OPEN_EXISTING, 0, nullptr);
}

// Joins the two halves into one number that can be compared: high 1 and low 2 give 4294967298.
std::uint64_t valueOf(const win::FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::optional<FileIdentity> identityOfHandle(win::HANDLE handle) {
  win::BY_HANDLE_FILE_INFORMATION info{};
  if (!win::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  FileIdentity identity;
  identity.volume = info.dwVolumeSerialNumber;
  identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity.creation = valueOf(info.ftCreationTime);
  return identity;
}

}  // namespace

bool FollowedFile::open(const std::string& path, win::DWORD& error) {
  // The old file is let go first, so after a failed open isOpen() is false and the identity is
  // empty.
  handle_.reset();
  identity_ = {};
  // A file first met while its writer held it without read sharing is opened through the handle
  // kept on it then, so that it is the file met, whatever name it has now.
  reopened_ = static_cast<bool>(facts_);
  win::UniqueHandle handle(reopened_ ? win::ReOpenFile(facts_.get(), win::GENERIC_READ, kShareAll, 0)
                                     : openPath(path, win::GENERIC_READ));
  if (!handle) {
    // Taken at once, because the attribute open below would overwrite the thread's last error.
    error = win::GetLastError();
    // Its facts are no share of its data: a writer's sharing does not refuse them.
    if (!facts_ && error == win::ERROR_SHARING_VIOLATION) facts_.reset(openPath(path, win::FILE_READ_ATTRIBUTES));
    return false;
  }
  facts_.reset();
  const auto identity = identityOfHandle(handle.get());
  if (!identity) {
    error = win::GetLastError();
    return false;
  }
  // The handle is stored only once its identity is known, so an open file comes with its identity.
  handle_ = std::move(handle);
  identity_ = *identity;
  return true;
}

// Dropping the attribute handle as well makes the next open() go by name again.
void FollowedFile::close() {
  handle_.reset();
  facts_.reset();
  identity_ = {};
}

std::optional<std::uint64_t> FollowedFile::size() const {
  win::LARGE_INTEGER size{};
  if (!win::GetFileSizeEx(handle_.get(), &size) || size.QuadPart < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Bytes go after what out already holds. With 10 bytes in out, 100 asked for and 30 left in the
// file, out ends at 40 bytes and the result is true: reaching the end is no failure. A failed read
// keeps the bytes that earlier rounds got.
bool FollowedFile::read(std::uint64_t offset, std::size_t amount, std::string& out) const {
  const std::size_t start = out.size();
  out.resize(start + amount);
  std::size_t done = 0;
  win::LARGE_INTEGER at{};
  at.QuadPart = static_cast<win::LONGLONG>(offset);
  // The position belongs to the handle, so each call sets it anew, and two reads of one object
  // must not overlap.
  if (!win::SetFilePointerEx(handle_.get(), at, nullptr, win::FILE_BEGIN)) {
    out.resize(start);
    return false;
  }
  // ReadFile counts in 32 bits and may return less than asked, so large amounts take several
  // rounds: 5 GiB asks for 4294967295 bytes first.
  while (done < amount) {
    win::DWORD got = 0;
    const auto want =
        static_cast<win::DWORD>(std::min<std::size_t>(amount - done, std::numeric_limits<win::DWORD>::max()));
    if (!win::ReadFile(handle_.get(), out.data() + start + done, want, &got, nullptr)) {
      out.resize(start + done);
      return false;
    }
    if (got == 0) break;
    done += got;
  }
  out.resize(start + done);
  return true;
}

std::optional<FileIdentity> FollowedFile::identityOf(const std::string& path) {
  // Attribute access is not refused by a writer's sharing mode, so this also works on a file that
  // cannot be read at the moment.
  win::UniqueHandle handle(openPath(path, win::FILE_READ_ATTRIBUTES));
  if (!handle) return std::nullopt;
  return identityOfHandle(handle.get());
}

std::uint64_t FollowedFile::systemTime() {
  win::FILETIME now{};
  win::GetSystemTimeAsFileTime(&now);
  return valueOf(now);
}

}  // namespace LogAudit
