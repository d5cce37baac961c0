// The console of the process: consoleapi and processenv's standard handles. On the simulated host
// the console is the terminal of the process's standard streams; input that is no terminal (a
// pipe, a file) has no console mode, as redirected input on Windows has none.
#pragma once

#include "win/types.h"

namespace win {

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// Input modes.
inline constexpr DWORD ENABLE_PROCESSED_INPUT = 0x0001;
inline constexpr DWORD ENABLE_LINE_INPUT = 0x0002;
inline constexpr DWORD ENABLE_ECHO_INPUT = 0x0004;
// Output modes.
inline constexpr DWORD ENABLE_PROCESSED_OUTPUT = 0x0001;
inline constexpr DWORD ENABLE_WRAP_AT_EOL_OUTPUT = 0x0002;

// The handle of a standard stream; the same handle every time, not to be closed.
// INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER for another number.
HANDLE GetStdHandle(DWORD stdHandle);

// The mode of a console handle. On a terminal: ENABLE_ECHO_INPUT while the terminal echoes,
// ENABLE_LINE_INPUT while it edits lines, ENABLE_PROCESSED_INPUT while Ctrl+C interrupts.
// ERROR_INVALID_HANDLE for a stream that is no terminal or a handle that is no console's.
BOOL GetConsoleMode(HANDLE console, LPDWORD mode);
// Sets those three of an input terminal (output modes are kept as they are).
BOOL SetConsoleMode(HANDLE console, DWORD mode);

}  // namespace win

namespace win {

// Console control events: Ctrl+C, Ctrl+Break, the console window closing, log-off and system
// shut-down. On the simulated host SIGINT arrives as CTRL_C_EVENT and SIGTERM as
// CTRL_CLOSE_EVENT.
inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
inline constexpr DWORD CTRL_LOGOFF_EVENT = 5;
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

// TRUE when the routine handled the event; FALSE passes it to the routine added before it.
using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

// Adds (add TRUE) or removes a routine; the routines are called on a thread of their own, the
// last added first. When none handles an event the process ends as it would without routines.
// Removing a routine waits until a call of it that is under way has returned. FALSE with
// ERROR_INVALID_PARAMETER when the
// routine to remove was not added or the routine is null.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

}  // namespace win
