// Snapshots of the running processes: tlhelp32.
#pragma once

#include "win/types.h"

namespace win {

inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;

// One process of a snapshot. dwSize must hold sizeof the structure before the first call; the
// narrow and wide forms differ only in the executable's name.
template <typename Char>
struct ProcessEntry {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  Char szExeFile[MAX_PATH];
};
using PROCESSENTRY32 = ProcessEntry<CHAR>;
using PROCESSENTRY32W = ProcessEntry<WCHAR>;
using LPPROCESSENTRY32 = PROCESSENTRY32*;
using LPPROCESSENTRY32W = PROCESSENTRY32W*;

// A snapshot of the processes running now (flags TH32CS_SNAPPROCESS; the process id is ignored
// for it). INVALID_HANDLE_VALUE on failure; close the snapshot with CloseHandle. The
// executable name of a process is its program's file name as Windows shows it ("sshd.exe").
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);

// The first and the following processes of the snapshot. FALSE with ERROR_NO_MORE_FILES after
// the last, ERROR_BAD_LENGTH when dwSize is wrong, ERROR_INVALID_HANDLE for a handle that is no
// open snapshot.
BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry);
BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry);
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);

}  // namespace win
