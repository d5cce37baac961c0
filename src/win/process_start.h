// Starting a program: processthreadsapi's CreateProcess (the installer of an upgrade, the
// programs the agent waits for). Its exit code: win/process.h.
#pragma once

#include "win/types.h"

namespace win {

inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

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

// Starts a program. The application (a Windows path) or, without one, the first argument of the
// command line names it; a bare name is looked for in the current directory, then in
// C:\Windows\system32 and C:\Windows, with ".exe" added when it has no extension. The command
// line reaches the program split by the rules Windows programs apply (blanks separate, double
// quotes group, backslashes escape only before a double quote). The environment is the caller's
// unless a block ("name=value" texts each ending in NUL, a NUL after the last; UTF-16 with
// CREATE_UNICODE_ENVIRONMENT) is given; the working directory is the caller's unless given.
// CREATE_NEW_PROCESS_GROUP starts it in a process group of its own, so a console interrupt of the
// caller does not reach it. Handles are not inherited: the program gets no descriptor of the
// caller but its standard streams, which STARTF_USESTDHANDLES sets to the given file handles.
// Close both returned handles (the program runs on; waiting for it and its exit code need the
// process handle). ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND for a missing program,
// ERROR_ACCESS_DENIED for one that may not run, ERROR_BAD_EXE_FORMAT for a file that is no
// program, ERROR_DIRECTORY for a missing working directory.
//
// While the caller holds the program's file open for reading (CreateFileW on the same path), the
// program runs from that open file, as on Windows, where a file held open without write or
// delete sharing cannot be changed or replaced under its name. Windows runs any program its
// owner may read: the host gives its own files the execute bit.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);

}  // namespace win
