#include "win/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "win/error.h"
#include "win/file_system.h"
#include "win/sim/host/faults.h"
#include "win/sim/files/file_object.h"
#include "win/sim/files/local_path.h"
#include "win/sim/host/filetime.h"
#include "win/sim/host/host_root.h"
#include "win/sim/host/text.h"
#include "win/sim/files/volume.h"

namespace win {

namespace {

constexpr DWORD kWriteAccess = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr DWORD kReadAccess = GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA;

DWORD errorOfOpen(int error, const std::filesystem::path& path) {
  switch (error) {
    case ENOENT: {
      std::error_code ec;
      return std::filesystem::is_directory(path.parent_path(), ec) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

// A path's wildcards and emptiness are refused before the file system is asked.
DWORD errorOfName(const std::string& name) {
  if (name.empty()) return ERROR_PATH_NOT_FOUND;
  // One pass over the name: asked for every file opened.
  const bool wildcard = std::any_of(name.begin(), name.end(), [](char c) { return c == '*' || c == '?'; });
  return wildcard ? ERROR_INVALID_NAME : ERROR_SUCCESS;
}

// Sharing, as the host keeps it with the Linux processes beside it: a writer that holds its file
// without read sharing takes an exclusive flock on it, and while it does, an open that reads the
// file's data fails with ERROR_SHARING_VIOLATION. An open for the file's facts alone is no share
// of its data and is not refused. The host takes no lock for its own handles: it checks at the
// open only.
bool readShared(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  ::flock(fd, LOCK_UN);
  return true;
}

// A descriptor opened for data, checked for sharing; its facts, and the handle made of both.
HANDLE registerReadingDescriptor(int fd, std::string path, DWORD access, DWORD flags) {
  if ((access & kReadAccess) != 0 && !readShared(fd)) {
    ::close(fd);
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  // One look at the file serves the directory check here and the handle's identity later.
  struct statx facts {};
  if (!sim::statOpenFile(fd, facts) || (S_ISDIR(facts.stx_mode) && (flags & FILE_FLAG_BACKUP_SEMANTICS) == 0)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return sim::registerHandle(std::make_shared<sim::FileObject>(fd, std::move(path), access, facts));
}

HANDLE openFile(const std::string& name, DWORD access, DWORD disposition, DWORD flags) {
  if (const DWORD error = errorOfName(name)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition != OPEN_EXISTING || (access & kWriteAccess) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  if (const DWORD fault = sim::faultFor("CreateFileW", [&name] { return name; })) {
    SetLastError(fault);
    return INVALID_HANDLE_VALUE;
  }
  // An open for the facts alone (no data access) can be failed on its own: the data of the file
  // stays readable while its attributes and identity cannot be had.
  if ((access & kReadAccess) == 0) {
    if (const DWORD fault = sim::faultFor("CreateFileW.facts", [&name] { return name; })) {
      SetLastError(fault);
      return INVALID_HANDLE_VALUE;
    }
  }
  std::string path = sim::nativePathText(name);
  // Without read access only the facts are wanted: a path descriptor neither reads nor blocks
  // on a FIFO. Reading opens never block either.
  const int mode = (access & kReadAccess) != 0 ? (O_RDONLY | O_NONBLOCK) : O_PATH;
  const int fd = ::open(path.c_str(), mode | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    SetLastError(errorOfOpen(errno, path));
    return INVALID_HANDLE_VALUE;
  }
  return registerReadingDescriptor(fd, std::move(path), access, flags);
}

DWORD attributesOf(const struct stat& status, const std::string& path) {
  DWORD attributes = 0;
  if (S_ISDIR(status.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISREG(status.st_mode)) attributes |= FILE_ATTRIBUTE_ARCHIVE;
  if ((status.st_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  // The last component, as filename() gives it, read in place: asked for every file scanned.
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (name.size() > 1 && name[0] == '.' && name != "..") attributes |= FILE_ATTRIBUTE_HIDDEN;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

// The attributes of what lies at a Windows path, or INVALID_FILE_ATTRIBUTES and the reason.
DWORD fileAttributes(const std::string& name) {
  DWORD error = errorOfName(name);
  if (error == ERROR_SUCCESS) error = sim::faultFor("GetFileAttributesW", [&name] { return name; });
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  const std::filesystem::path path = toNativePath(name);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    SetLastError(errorOfOpen(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  SetLastError(ERROR_SUCCESS);
  return attributesOf(status, path.native());
}

// The drive directory behind a volume root such as "C:\".
bool volumeRoot(const std::string& root, std::filesystem::path& native) {
  if (root.size() != 3 || !std::isalpha(static_cast<unsigned char>(root[0])) || root[1] != ':' ||
      (root[2] != '\\' && root[2] != '/')) {
    return false;
  }
  native = toNativePath(root);
  return true;
}

template <typename Char>
void putText(const std::string& text, Char* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return;
  std::basic_string<Char> out;
  if constexpr (sizeof(Char) == 1) {
    out = text;
  } else {
    out = sim::utf8To16(text);
  }
  const std::size_t length = std::min<std::size_t>(out.size(), size - 1);
  std::copy_n(out.begin(), length, buffer);
  buffer[length] = 0;
}

template <typename Char>
BOOL volumeInformation(const std::string& root, Char* volumeName, DWORD volumeNameSize, LPDWORD serial,
                       LPDWORD maximumComponentLength, LPDWORD fileSystemFlags, Char* fileSystemName,
                       DWORD fileSystemNameSize) {
  if (const DWORD fault = sim::faultFor("GetVolumeInformationW", [&root] { return root; })) {
    SetLastError(fault);
    return FALSE;
  }
  std::filesystem::path native;
  if (!volumeRoot(root, native)) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  struct stat status {};
  if (::stat(native.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (serial != nullptr) {
    try {
      *serial = sim::volumeSerialOf(native.native(), status.st_dev);
    } catch (const std::exception&) {
      SetLastError(ERROR_NOT_READY);
      return FALSE;
    }
  }
  putText(std::string(), volumeName, volumeNameSize);
  putText(std::string("NTFS"), fileSystemName, fileSystemNameSize);
  if (maximumComponentLength != nullptr) *maximumComponentLength = 255;
  // Case-sensitive search, case-preserved names, Unicode names, persistent ACLs.
  if (fileSystemFlags != nullptr) *fileSystemFlags = 0x0000000F;
  return TRUE;
}

}  // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD /*shareMode*/, LPSECURITY_ATTRIBUTES /*attributes*/,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
  return openFile(fileName == nullptr ? std::string() : std::string(fileName), desiredAccess, creationDisposition,
                  flagsAndAttributes);
}

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD /*shareMode*/, LPSECURITY_ATTRIBUTES /*attributes*/,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
  const std::string name = fileName == nullptr ? std::string() : sim::fileNameTo8({fileName, sim::wideLength(fileName)});
  return openFile(name, desiredAccess, creationDisposition, flagsAndAttributes);
}

HANDLE ReOpenFile(HANDLE originalFile, DWORD desiredAccess, DWORD /*shareMode*/, DWORD flagsAndAttributes) {
  const auto original = sim::handleAs<sim::FileObject>(originalFile);
  if (!original) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  if ((desiredAccess & kWriteAccess) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  // The descriptor's own link opens the file it has, whatever name it has now, or none.
  const std::string self = "/proc/self/fd/" + std::to_string(original->fd);
  const int mode = (desiredAccess & kReadAccess) != 0 ? (O_RDONLY | O_NONBLOCK) : O_PATH;
  const int fd = ::open(self.c_str(), mode | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return registerReadingDescriptor(fd, original->path, desiredAccess, flagsAndAttributes);
}

DWORD GetFileAttributesA(LPCSTR fileName) {
  return fileAttributes(fileName == nullptr ? std::string() : std::string(fileName));
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
  return fileAttributes(fileName == nullptr ? std::string() : sim::fileNameTo8({fileName, sim::wideLength(fileName)}));
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
  const auto object = sim::handleAs<sim::FileObject>(file);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (const DWORD fault = sim::faultFor("GetFileInformationByHandle", [&object] { return toWindowsPath(object->path); })) {
    SetLastError(fault);
    return FALSE;
  }
  struct statx status {};
  if (::statx(object->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  struct stat basic {};
  basic.st_mode = status.stx_mode;
  DWORD serial = 0;
  try {
    serial = sim::volumeSerialOf(object->path, makedev(status.stx_dev_major, status.stx_dev_minor));
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  const auto& born = (status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime : status.stx_ctime;
  *information = BY_HANDLE_FILE_INFORMATION{};
  information->dwFileAttributes = attributesOf(basic, object->path);
  information->ftCreationTime = sim::fileTimeFromUnix(born.tv_sec, born.tv_nsec);
  information->ftLastAccessTime = sim::fileTimeFromUnix(status.stx_atime.tv_sec, status.stx_atime.tv_nsec);
  information->ftLastWriteTime = sim::fileTimeFromUnix(status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec);
  information->dwVolumeSerialNumber = serial;
  information->nFileSizeHigh = static_cast<DWORD>(status.stx_size >> 32);
  information->nFileSizeLow = static_cast<DWORD>(status.stx_size & 0xFFFFFFFFu);
  information->nNumberOfLinks = status.stx_nlink;
  information->nFileIndexHigh = static_cast<DWORD>(status.stx_ino >> 32);
  information->nFileIndexLow = static_cast<DWORD>(status.stx_ino & 0xFFFFFFFFu);
  return TRUE;
}

BOOL GetVolumeInformationA(LPCSTR rootPathName, LPSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                           LPSTR fileSystemNameBuffer, DWORD fileSystemNameSize) {
  return volumeInformation<char>(rootPathName == nullptr ? "C:\\" : rootPathName, volumeNameBuffer, volumeNameSize,
                                 volumeSerialNumber, maximumComponentLength, fileSystemFlags, fileSystemNameBuffer,
                                 fileSystemNameSize);
}

BOOL GetVolumeInformationW(LPCWSTR rootPathName, LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                           LPWSTR fileSystemNameBuffer, DWORD fileSystemNameSize) {
  const std::string root =
      rootPathName == nullptr ? "C:\\" : sim::utf16To8({rootPathName, sim::wideLength(rootPathName)});
  return volumeInformation<char16_t>(root, volumeNameBuffer, volumeNameSize, volumeSerialNumber, maximumComponentLength,
                                     fileSystemFlags, fileSystemNameBuffer, fileSystemNameSize);
}

}  // namespace win
