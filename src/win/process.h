// Processes: processthreadsapi (the calling process, the exit codes of started programs), the
// working set limits of memoryapi and the C runtime's spawn calls.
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

using SIZE_T = std::size_t;
using PSIZE_T = SIZE_T*;

// The pseudo handle that stands for the calling process; it needs no closing.
HANDLE GetCurrentProcess();

// The calling process's identifier.
DWORD GetCurrentProcessId();

// --- Started programs (CreateProcessA is in win/process_start.h) ----------------------------

// What a process ends with while it still runs.
inline constexpr DWORD STILL_ACTIVE = 259;

// STILL_ACTIVE while the process runs, then its exit code (a program ended by a signal gives 128
// plus the signal's number). Needs a process handle of CreateProcessA or _spawnv.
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
