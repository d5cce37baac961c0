// Processes: the calling one, the exit codes of started programs, the C runtime's spawn and the
// working set limits.
#include "win/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/file_system.h"
#include "win/sim/process/command_line.h"
#include "win/sim/host/faults.h"
#include "win/sim/process/started_process.h"
#include "win/sim/process/system_programs.h"

namespace win {

namespace {

BOOL processFailed(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The working set limits: Windows' defaults until the process changes them.
struct WorkingSet {
  std::mutex mutex;
  SIZE_T minimum = 204800;
  SIZE_T maximum = 1413120;
};

WorkingSet& workingSet() {
  // Allocated once and never destroyed, so code that runs while the process exits can still use
  // the limits and their mutex.
  static WorkingSet* const limits = new WorkingSet();
  return *limits;
}

constexpr SIZE_T kWorkingSetPage = 4096;

// The program _spawnv runs: the name as given, else with ".com" or ".exe" added.
int spawnProgramFd(const std::string& name, DWORD& error) {
  if (sim::programHasExtension(name)) return sim::openProgram(toNativePath(name), error);
  // Only "not found" moves the search on to the next extension; any other error ends it and is
  // reported. When both are missing, the error left is the one for ".exe".
  for (const char* extension : {".com", ".exe"}) {
    const int fd = sim::openProgram(toNativePath(name + extension), error);
    if (fd >= 0 || error != ERROR_FILE_NOT_FOUND) return fd;
  }
  return -1;
}

}  // namespace

// A pseudo handle with all bits set. No object stands behind it, so functions that accept it
// compare for it before they look a handle up.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(~std::uintptr_t{0}); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  if (exitCode == nullptr) return processFailed(ERROR_INVALID_PARAMETER);
  if (process == GetCurrentProcess()) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  // The status is polled without waiting. A program whose own exit code equals STILL_ACTIVE looks
  // here as if it were still running.
  const auto object = sim::handleAs<sim::StartedProcess>(process);
  if (object == nullptr) return processFailed(ERROR_INVALID_HANDLE);
  *exitCode = object->collect(false) ? object->exitCode : STILL_ACTIVE;
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  const auto object = sim::handleAs<sim::StartedProcess>(process);
  if (object == nullptr) return processFailed(ERROR_INVALID_HANDLE);
  // This check comes before the kill because the pid of a collected program may already belong to
  // another process.
  if (object->collect(false)) return processFailed(ERROR_ACCESS_DENIED);  // Windows: the process has ended
  ::kill(object->pid, SIGKILL);
  // Waits until the killed program is gone. collect() takes the object's mutex itself, so the lock
  // below may only be taken afterwards.
  object->collect(true);
  std::lock_guard lock(object->mutex);
  // Replaces the 137 (128 + SIGKILL's 9) that collect() stores for a killed program with the code
  // the caller asked for.
  object->exitCode = exitCode;
  return TRUE;
}

// Zero is the failure result. The pid is fixed when the object is made, so it is read without the
// lock and stays available after the program has ended.
DWORD GetProcessId(HANDLE process) {
  if (process == GetCurrentProcess()) return GetCurrentProcessId();
  const auto object = sim::handleAs<sim::StartedProcess>(process);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(object->pid);
}

// Returns the exit code for _P_WAIT, a process handle for _P_NOWAIT, and -1 with errno set when
// nothing could be started.
std::intptr_t _spawnv(int mode, const char* cmdname, const char* const* argv) {
  if ((mode != _P_WAIT && mode != _P_NOWAIT) || cmdname == nullptr || argv == nullptr || argv[0] == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (const DWORD fault = sim::faultFor("_spawnv", [cmdname] { return std::string(cmdname); })) {
    errno = sim::errnoOfStartError(fault);
    return -1;
  }
  // The C runtime hands the program one command line: the arguments joined by blanks.
  std::string line;
  // Nothing is quoted here: the arguments "prog" and "b c" become the line "prog b c", which is
  // split into three. A caller that wants a blank kept has to put the quotes into the argument
  // itself.
  for (const char* const* arg = argv; *arg != nullptr; ++arg) {
    if (!line.empty()) line += ' ';
    line += *arg;
  }
  sim::installSystemPrograms();
  DWORD error = ERROR_SUCCESS;
  // cmdname alone decides which file runs; argv[0] is only what the program sees as its first
  // argument.
  const int fd = spawnProgramFd(cmdname, error);
  if (fd < 0) {
    errno = sim::errnoOfStartError(error);
    return -1;
  }
  pid_t pid = 0;
  error = sim::startProgram(fd, sim::splitCommandLine(line), sim::StartOptions{}, pid);
  ::close(fd);
  if (error != ERROR_SUCCESS) {
    errno = sim::errnoOfStartError(error);
    return -1;
  }
  // From here the object is responsible for collecting the pid. With _P_WAIT it gets no handle: it
  // is collected below, so its destructor has nothing left to wait for.
  auto object = std::make_shared<sim::StartedProcess>(pid);
  if (mode == _P_NOWAIT) return reinterpret_cast<std::intptr_t>(sim::registerHandle(object));
  object->collect(true);
  return static_cast<std::intptr_t>(object->exitCode);
}

BOOL GetProcessWorkingSetSize(HANDLE process, PSIZE_T minimumWorkingSetSize, PSIZE_T maximumWorkingSetSize) {
  if (minimumWorkingSetSize == nullptr || maximumWorkingSetSize == nullptr) return processFailed(ERROR_INVALID_PARAMETER);
  if (const DWORD fault = sim::faultFor("GetProcessWorkingSetSize", [] { return std::string(); })) return processFailed(fault);
  if (process != GetCurrentProcess()) return processFailed(ERROR_ACCESS_DENIED);
  // Held over both reads, so the caller gets a minimum and maximum that were set together.
  std::lock_guard lock(workingSet().mutex);
  *minimumWorkingSetSize = workingSet().minimum;
  *maximumWorkingSetSize = workingSet().maximum;
  return TRUE;
}

BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimumWorkingSetSize, SIZE_T maximumWorkingSetSize) {
  if (const DWORD fault = sim::faultFor("SetProcessWorkingSetSize", [] { return std::string(); })) return processFailed(fault);
  if (process != GetCurrentProcess()) return processFailed(ERROR_ACCESS_DENIED);
  // Both limits at the maximum SIZE_T is Windows' request to trim the working set. It succeeds and
  // leaves the stored limits alone; it must be recognised before the range check, which would
  // otherwise let it through as ordinary limits.
  const auto trim = static_cast<SIZE_T>(-1);
  if (minimumWorkingSetSize == trim && maximumWorkingSetSize == trim) return TRUE;
  // The minimum is at least 20 pages, 20 * 4096 = 81920 bytes, and may equal the maximum.
  if (minimumWorkingSetSize < 20 * kWorkingSetPage || maximumWorkingSetSize < minimumWorkingSetSize)
    return processFailed(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(workingSet().mutex);
  workingSet().minimum = minimumWorkingSetSize;
  workingSet().maximum = maximumWorkingSetSize;
  return TRUE;
}

}  // namespace win
