// File handles and file facts: fileapi (CreateFile, GetFileAttributes, GetFileInformationByHandle,
// GetVolumeInformation). Paths are Windows paths, resolved through toNativePath.
#pragma once

#include "win/access_rights.h"
#include "win/types.h"

namespace win {

inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;

inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Opens a file (or, with FILE_FLAG_BACKUP_SEMANTICS, a directory) to read its facts or its
// contents. The simulated host opens existing objects for reading only (OPEN_EXISTING, no write
// access; anything else gives ERROR_NOT_SUPPORTED). On failure INVALID_HANDLE_VALUE with
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED (also for a directory opened
// without FILE_FLAG_BACKUP_SEMANTICS), ERROR_SHARING_VIOLATION (the data asked for while another
// holds the file without read sharing) or ERROR_INVALID_NAME (wildcards in the name). Close the
// handle with CloseHandle.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Opens the file an open handle has again, with other access, whatever name it has now (or
// none). A handle opened for the file's facts alone (FILE_READ_ATTRIBUTES), which no writer's
// sharing refuses, is turned so into one that reads once the writer shares the file again. An
// open that reads the file's data fails with ERROR_SHARING_VIOLATION while another holds the
// file without read sharing, here as at CreateFile. ERROR_INVALID_HANDLE for a handle that is
// no open file.
HANDLE ReOpenFile(HANDLE originalFile, DWORD desiredAccess, DWORD shareMode, DWORD flagsAndAttributes);

// The attributes of the file or directory at a path, without opening it (the attributes are those
// GetFileInformationByHandle gives). INVALID_FILE_ATTRIBUTES when there is nothing there, with
// ERROR_FILE_NOT_FOUND, or ERROR_PATH_NOT_FOUND when a folder on the way is missing (also for an
// empty path); ERROR_INVALID_NAME for wildcards in the name, ERROR_ACCESS_DENIED when a folder on
// the way may not be searched.
DWORD GetFileAttributesA(LPCSTR fileName);
DWORD GetFileAttributesW(LPCWSTR fileName);

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;

// The facts of an open file. On the simulated host the file index is the Linux inode number, the
// volume serial that of the drive (C: has the host's configured serial, any other file system
// one derived from its device number), the creation time the file's birth time where the file
// system keeps one (else its last status change). Attributes: DIRECTORY, READONLY when the owner
// may not write, HIDDEN for names beginning with ".", ARCHIVE for regular files, NORMAL when
// nothing else applies.
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);

// Facts of the volume whose root directory is given ("C:\", with the final backslash). Any
// output may be null. ERROR_PATH_NOT_FOUND for a drive the host does not have, ERROR_INVALID_NAME
// for a root without the final backslash.
BOOL GetVolumeInformationA(LPCSTR rootPathName, LPSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                           LPSTR fileSystemNameBuffer, DWORD fileSystemNameSize);
BOOL GetVolumeInformationW(LPCWSTR rootPathName, LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                           LPWSTR fileSystemNameBuffer, DWORD fileSystemNameSize);

}  // namespace win
