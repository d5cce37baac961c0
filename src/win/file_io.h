// Reading an open file and moving files: fileapi's ReadFile and winbase's MoveFileEx.
#pragma once

#include "win/types.h"

namespace win {

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x00000002;

struct OVERLAPPED;

// Reads up to the number of bytes from the current position of a file opened for reading;
// TRUE with 0 bytes read at the end of the file. Overlapped reads are not supported
// (ERROR_NOT_SUPPORTED); ERROR_INVALID_HANDLE for a handle that is no open file.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD numberOfBytesToRead, LPDWORD numberOfBytesRead,
              OVERLAPPED* overlapped);

// Moves (renames) a file. Without MOVEFILE_REPLACE_EXISTING an existing target gives
// ERROR_ALREADY_EXISTS; with MOVEFILE_COPY_ALLOWED a move to another volume copies and deletes.
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);

}  // namespace win
