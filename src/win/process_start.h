// Starting a program: processthreadsapi's CreateProcess, as far as the agent starts installers.
#pragma once

#include "win/types.h"

namespace win {

inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;

struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOA = STARTUPINFOA*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

struct SECURITY_ATTRIBUTES;

// Starts the program at the application path (a Windows path; required here) with the command
// line, in its own process group with CREATE_NEW_PROCESS_GROUP, in the working directory when
// one is given, with the caller's environment (a given environment block is not supported:
// ERROR_NOT_SUPPORTED). Handles are never inherited. The caller does not wait for the program;
// close both returned handles. ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when there is no
// such program, ERROR_ACCESS_DENIED when it cannot be run.
//
// While the caller holds the program's file open for reading (CreateFileW on the same path), the
// program runs from that open file, as on Windows, where a file held open without write or
// delete sharing cannot be changed or replaced under its name.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, SECURITY_ATTRIBUTES* processAttributes,
                    SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                    LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION processInformation);

}  // namespace win
