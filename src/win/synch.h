// Synchronisation objects: synchapi. Events (manual and auto reset), mutexes (owned by a thread,
// recursive, abandoned when the owning thread or process ends) and the waits on them.
//
// Unnamed objects belong to the calling process. Named objects are shared by every process on the
// host: a second process that creates or opens the same name gets the same object. The names
// "Global\X" and "Local\X" name the same object (the host's programs all run in one session), and
// names compare with regard to case, as Windows compares them.
#pragma once

#include "win/types.h"

namespace win {

inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
// WAIT_TIMEOUT (258) is in win/error.h, as Windows keeps it among the error codes.
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

inline constexpr DWORD ERROR_NOT_OWNER = 288;

// Access rights of events and mutexes. Waiting needs SYNCHRONIZE; SetEvent and ResetEvent need
// EVENT_MODIFY_STATE. Create calls give all rights.
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;

// Creates an event, or opens the existing named object of that name (the last error is then
// ERROR_ALREADY_EXISTS and the flags are not applied). A name held by a mutex gives
// ERROR_INVALID_HANDLE; a name longer than MAX_PATH ERROR_FILENAME_EXCED_RANGE; a "\" after the
// namespace prefix ERROR_PATH_NOT_FOUND. A named object belongs to the account that made it: a
// program of another account neither creates nor opens it (ERROR_ACCESS_DENIED). Null on failure.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
// Opens an existing named event: ERROR_FILE_NOT_FOUND when there is none.
HANDLE OpenEventA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// A manual-reset event stays signalled until reset and releases every waiter; an auto-reset
// event releases one waiter and is reset by that wait.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Creates a mutex (owned by the calling thread when initialOwner is set and the mutex is new), or
// opens the existing one with ERROR_ALREADY_EXISTS, with the name rules of CreateEvent.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE OpenMutexA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// Gives up one level of the calling thread's ownership; ERROR_NOT_OWNER when the thread does not
// own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

// Waits until the object is signalled (an event set, a mutex free or owned by the calling
// thread, which then owns it once more) or the time-out in milliseconds (INFINITE: none) ends.
// WAIT_OBJECT_0; WAIT_ABANDONED when the mutex's owner ended without releasing it (the caller
// owns it now); WAIT_TIMEOUT; WAIT_FAILED with the last error ERROR_INVALID_HANDLE when the
// handle is not open or is closed by another thread during the wait, ERROR_ACCESS_DENIED without
// SYNCHRONIZE.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Waits for one (waitAll FALSE: WAIT_OBJECT_0 + the lowest index that is signalled, or
// WAIT_ABANDONED_0 + index) or for all of 1 to MAXIMUM_WAIT_OBJECTS objects, taken at once.
// WAIT_FAILED with ERROR_INVALID_PARAMETER for a count of 0 or above 64, no array, or one object
// twice in a wait for all.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Suspends the calling thread for the time given in milliseconds.
void Sleep(DWORD milliseconds);

}  // namespace win
