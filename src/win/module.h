// Modules (program files and libraries): libloaderapi. The running program, the system
// libraries a program may load at run time (their entry points through GetProcAddress), and
// message modules loaded as data for their message tables (FormatMessage with
// FORMAT_MESSAGE_FROM_HMODULE).
#pragma once

#include <span>

#include "win/types.h"

namespace win {

inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

// LoadLibraryEx flags.
inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;

// The address of an entry point; cast to the entry point's own type before the call.
using FARPROC = void (*)();

// The full Windows path of the module's file; a null module is the running program. Returns the
// number of characters written without the terminating NUL; when the buffer is too small the
// text is cut to size - 1 characters plus NUL, the result is the buffer size and the last error is
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
// The same in the process code page (UTF-8 on the simulated host).
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

// Loads a module by its path; a bare file name is looked for in C:\Windows\System32. The host
// has the system libraries "wevtapi.dll", "advapi32.dll" and "kernel32.dll", the message modules
// it keeps (the files named by message-file values, such as
// C:\Windows\System32\adtschema.dll) and the running program. Loading a module again raises its
// reference count and gives the same handle. Null with ERROR_MOD_NOT_FOUND for another path.
// Environment variables in the path are not expanded (the caller expands them). The flags are
// accepted (every module is usable as data).
HMODULE LoadLibraryA(LPCSTR fileName);
HMODULE LoadLibraryW(LPCWSTR fileName);
HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags);
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);
// Lowers the reference count; the module goes when it reaches 0 (the running program never goes).
BOOL FreeLibrary(HMODULE module);
// The handle of a loaded module (null name: the running program), without a reference.
HMODULE GetModuleHandleA(LPCSTR moduleName);
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// An entry point of a loaded library by its name: null with ERROR_PROC_NOT_FOUND when the
// library has none of that name (a library whose entry point a test removes with a fault on
// GetProcAddress, target "<library>!<name>", behaves the same).
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// The message-table resource a program carries. A resource compiler puts it into the program
// file on Windows; here the program declares it once (a static object in one of its source
// files) and the host serves it for the program's path: FormatMessage with the program's module,
// and every process that loads the program's file as a message module (a reader of the records
// the program writes through its event source), find it. Texts are in the process code page.
struct MESSAGE_TABLE_ENTRY {
  DWORD id;
  LPCSTR text;
};
class ProgramMessageTable {
 public:
  explicit ProgramMessageTable(std::span<const MESSAGE_TABLE_ENTRY> entries);
  ProgramMessageTable(const ProgramMessageTable&) = delete;
  ProgramMessageTable& operator=(const ProgramMessageTable&) = delete;
};

}  // namespace win
