// Processes: processthreadsapi (the calling process, starting programs, exit codes), the working
// set limits of memoryapi and the C runtime's spawn calls.
//
// Programs are named by Windows paths through the drive map; C:\Windows\system32 holds the
// host's stand-ins of the system programs the agent runs (auditpol.exe). A command line is
// split into arguments by the rules Windows programs apply to theirs (blanks separate, double
// quotes group, backslashes escape only before a double quote).
#pragma once

#include <cstddef>
#include <cstdint>

#include "win/types.h"

namespace win {

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

using SIZE_T = std::size_t;
using PSIZE_T = SIZE_T*;

// The pseudo handle that stands for the calling process; it needs no closing.
HANDLE GetCurrentProcess();

// The calling process's identifier.
DWORD GetCurrentProcessId();

// --- Starting programs ----------------------------------------------------------------------

inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;

inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

// What a process ends with while it still runs.
inline constexpr DWORD STILL_ACTIVE = 259;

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
// C:\Windows\system32 and C:\Windows, with ".exe" added when it has no extension. The
// environment is the caller's unless a block ("name=value" texts each ending in NUL, a NUL
// after the last) is given; the working directory is the caller's unless given.
// CREATE_NEW_PROCESS_GROUP starts the program in a process group of its own, so a console
// interrupt of the caller does not reach it. With STARTF_USESTDHANDLES the program's standard
// handles are the given file handles. Both returned handles are closed with CloseHandle;
// ERROR_FILE_NOT_FOUND for a missing program, ERROR_ACCESS_DENIED for one that may not run,
// ERROR_BAD_EXE_FORMAT for a file that is no program, ERROR_DIRECTORY for a missing working
// directory.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);

// STILL_ACTIVE while the process runs, then its exit code (a program ended by a signal gives 128
// plus the signal's number). Needs a process handle of CreateProcess.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

// Ends the process; its exit code becomes the one given.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

// The identifier of a process handle's process.
DWORD GetProcessId(HANDLE process);

// --- The C runtime's spawn calls ------------------------------------------------------------

inline constexpr int _P_WAIT = 0;
inline constexpr int _P_NOWAIT = 1;

// Runs the program with the arguments (argv[0] the program, a null entry after the last). As the
// C runtime does, the arguments are joined with blanks into one command line, without quoting,
// and the program splits that line again: an argument holding a blank reaches it as two. A name
// without extension is tried with ".com" and ".exe" added. _P_WAIT waits and returns the exit
// code; _P_NOWAIT returns the process handle (close it with CloseHandle). -1 on failure, with
// errno ENOENT (no such program), ENOEXEC (no program), EACCES or EINVAL (a bad mode).
std::intptr_t _spawnv(int mode, const char* cmdname, const char* const* argv);

// --- Working set ----------------------------------------------------------------------------

// The minimum and maximum working set of the process (the calling one only: other handles give
// ERROR_ACCESS_DENIED). Windows' defaults until changed: 204800 and 1413120 bytes.
BOOL GetProcessWorkingSetSize(HANDLE process, PSIZE_T minimumWorkingSetSize, PSIZE_T maximumWorkingSetSize);
// Sets both limits: the minimum at least 20 pages and below the maximum (ERROR_INVALID_PARAMETER
// otherwise); both (SIZE_T)-1 empties the working set and keeps the limits. The simulated host
// keeps the values: Linux does not bound a process's resident memory this way.
BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimumWorkingSetSize, SIZE_T maximumWorkingSetSize);

}  // namespace win
