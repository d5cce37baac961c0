// Processes: the calling one, programs started from Windows paths, their exit codes, and the
// working set limits.
#include "win/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win/error.h"
#include "win/file_system.h"
#include "win/sim/command_line.h"
#include "win/sim/faults.h"
#include "win/sim/file_object.h"
#include "win/sim/handle_object.h"
#include "win/sim/system_programs.h"
#include "win/sim/text.h"

extern char** environ;

namespace win {

namespace {

// A started program. The exit status is collected once, by whoever asks first; a process whose
// handle goes before it ended is collected by a thread of its own, so none is left a zombie.
struct ProcessObject : HandleObject {
  explicit ProcessObject(pid_t id) : pid(id) {}
  ~ProcessObject() override {
    std::lock_guard lock(mutex);
    // The thread gets a copy of the pid, because the object is gone long before the program ends.
    if (!done) std::thread([pid = pid] { while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {} }).detach();
  }

  // Collects the status when the process has ended (blocking: waits for it). True once ended.
  bool collect(bool block) {
    // Held across the waitpid, so one caller takes the status and later ones find done set. A
    // blocking call keeps the others out until the program ends; it is used here only after
    // SIGKILL and on an object that has no handle yet.
    std::lock_guard lock(mutex);
    if (done) return true;
    int status = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    // With WNOHANG, 0 means that the program is still running.
    if (got == 0) return false;
    done = true;
    if (got < 0) {
      // Someone else collected it (SIGCHLD ignored): the outcome is unknown, which is no success.
      exitCode = 1;
    } else if (WIFEXITED(status)) {
      exitCode = static_cast<DWORD>(WEXITSTATUS(status));
    } else {
      // The shell's convention: a program ended by SIGKILL (9) gives 137.
      exitCode = 128u + static_cast<DWORD>(WTERMSIG(status));
    }
    return true;
  }

  const pid_t pid;
  std::mutex mutex;
  bool done = false;
  DWORD exitCode = 0;
};

// Carries no state. It gives hThread a handle of its own, which the caller can close apart from
// the process handle.
struct ThreadObject : HandleObject {};

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool isProgramFile(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool hasExtension(std::string_view name) {
  const std::size_t slash = name.find_last_of("\\/");
  const std::size_t dot = name.find_last_of('.');
  // A dot counts only behind the last separator: "C:\a.b\tool" has no extension, "C:\a.b\tool.exe"
  // has one.
  return dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
}

std::optional<std::filesystem::path> withExtensions(const std::string& name, std::initializer_list<const char*> tries) {
  // A name with an extension is tried as it stands and nothing is added: "tool.exe" is never
  // looked for as "tool.exe.exe".
  if (hasExtension(name)) {
    const auto path = toNativePath(name);
    if (isProgramFile(path)) return path;
    return std::nullopt;
  }
  for (const char* extension : tries) {
    const auto path = toNativePath(name + extension);
    if (isProgramFile(path)) return path;
  }
  return std::nullopt;
}

// A program named on a command line: a bare name is looked for where Windows looks.
std::optional<std::filesystem::path> findProgram(const std::string& name, bool search) {
  const bool bare = name.find_first_of("\\/:") == std::string::npos;
  // A name with a separator or a colon says where the program is, so the system folders are not
  // searched for it.
  if (!search || !bare) return withExtensions(name, {".exe"});
  // The order decides which of several programs with the same name runs: first the name as given,
  // then system32, then the Windows folder.
  for (const char* dir : {"", "C:\\Windows\\system32\\", "C:\\Windows\\"}) {
    if (auto found = withExtensions(dir + name, {".exe"})) return found;
  }
  return std::nullopt;
}

struct SpawnOptions {
  std::vector<std::string> environment;  // empty: the caller's
  std::optional<std::filesystem::path> directory;
  bool newGroup = false;
  int stdio[3] = {-1, -1, -1};  // descriptors for the child's 0, 1, 2; -1: inherited
};

// Starts the program; the errno of the failure, or 0.
int spawn(const std::filesystem::path& program, const std::vector<std::string>& args, const SpawnOptions& options,
          pid_t& pid) {
  std::vector<char*> argv;
  // The pointers lead into args, which must outlive the spawn; posix_spawn does not write to the
  // strings, so the const_cast is only for its signature.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : options.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (options.directory) posix_spawn_file_actions_addchdir_np(&actions, options.directory->c_str());
  for (int fd = 0; fd < 3; ++fd) {
    // The copying happens in the child, so the caller's own descriptors 0 to 2 do not change.
    if (options.stdio[fd] >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdio[fd], fd);
  }
  // The program starts with no signal blocked or ignored, whatever the caller's threads did.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  // Runs the path as given, without a search in PATH. The error comes back as the result and not
  // in errno.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                               options.environment.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc;
}

DWORD errorOfErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ENOTDIR:
      return ERROR_DIRECTORY;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

// Used for injected faults, which are Windows codes, while _spawnv reports through errno. It is no
// exact inverse of errorOfErrno(): two codes become ENOENT, and that maps back to
// ERROR_FILE_NOT_FOUND alone.
int errnoOfError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_BAD_EXE_FORMAT:
      return ENOEXEC;
    case ERROR_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    default:
      return EINVAL;
  }
}

// "name=value" texts of an environment block.
std::vector<std::string> environmentOf(const void* block, bool wide) {
  std::vector<std::string> out;
  if (wide) {
    // Each entry ends with a NUL and an empty entry ends the block: "A=1", NUL, "B=2", NUL, NUL
    // gives two entries, with p moving on by 4 each time.
    for (const auto* p = static_cast<const char16_t*>(block); *p != 0;) {
      const std::size_t n = sim::wideLength(p);
      out.push_back(sim::utf16To8({p, n}));
      p += n + 1;
    }
  } else {
    for (const auto* p = static_cast<const char*>(block); *p != 0;) {
      out.emplace_back(p);
      p += out.back().size() + 1;
    }
  }
  return out;
}

// The working set limits: Windows' defaults until the process changes them.
struct WorkingSet {
  std::mutex mutex;
  // In pages of 4096 bytes these are 50 and 345.
  SIZE_T minimum = 204800;
  SIZE_T maximum = 1413120;
};

WorkingSet& workingSet() {
  // Never deleted, so threads that still run while the process exits can use it.
  static WorkingSet* const limits = new WorkingSet();
  return *limits;
}

constexpr SIZE_T kPage = 4096;

}  // namespace

// A constant with all bits set, not a registered handle. Functions that accept it have to compare
// with it before they look the handle up.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(~std::uintptr_t{0}); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES /*processAttributes*/,
                    LPSECURITY_ATTRIBUTES /*threadAttributes*/, BOOL /*inheritHandles*/, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
  if (startupInfo == nullptr || processInformation == nullptr || (applicationName == nullptr && commandLine == nullptr))
    return fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> args = sim::splitCommandLine(commandLine == nullptr ? "" : commandLine);
  // The application name picks the file alone; the arguments still come from the command line,
  // including the first. Without an application name the first word serves as both.
  const std::string program = applicationName != nullptr ? std::string(applicationName)
                                                         : (args.empty() ? std::string() : args.front());
  if (program.empty()) return fail(ERROR_INVALID_PARAMETER);
  if (args.empty()) args.push_back(program);
  // Asked before the search, so a fault can be set for a program that does not exist.
  if (const DWORD fault = sim::faultFor("CreateProcessW", [&program] { return program; })) return fail(fault);
  sim::installSystemPrograms();
  const auto native = findProgram(program, applicationName == nullptr);
  if (!native) return fail(ERROR_FILE_NOT_FOUND);
  SpawnOptions options;
  if (currentDirectory != nullptr) {
    options.directory = toNativePath(currentDirectory);
    std::error_code ec;
    // Checked here because a failed change of directory in the child would come back as ENOENT and
    // be reported as a missing program.
    if (!std::filesystem::is_directory(*options.directory, ec)) return fail(ERROR_DIRECTORY);
  }
  if (environment != nullptr) {
    options.environment = environmentOf(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
  }
  options.newGroup = (creationFlags & CREATE_NEW_PROCESS_GROUP) != 0;
  // The file objects stay open (and their descriptors valid) until the program has started.
  std::vector<decltype(sim::handleAs<sim::FileObject>(nullptr))> held;
  if ((startupInfo->dwFlags & STARTF_USESTDHANDLES) != 0) {
    const HANDLE handles[3] = {startupInfo->hStdInput, startupInfo->hStdOutput, startupInfo->hStdError};
    for (int i = 0; i < 3; ++i) {
      // Such an entry keeps its -1, so the child inherits that descriptor from the caller.
      if (handles[i] == nullptr || handles[i] == INVALID_HANDLE_VALUE) continue;
      auto file = sim::handleAs<sim::FileObject>(handles[i]);
      if (file == nullptr) return fail(ERROR_INVALID_HANDLE);
      options.stdio[i] = file->fd;
      held.push_back(std::move(file));
    }
  }
  pid_t pid = 0;
  if (const int rc = spawn(*native, args, options, pid)) return fail(errorOfErrno(rc));
  processInformation->hProcess = sim::registerHandle(std::make_unique<ProcessObject>(pid));
  processInformation->hThread = sim::registerHandle(std::make_unique<ThreadObject>());
  processInformation->dwProcessId = static_cast<DWORD>(pid);
  // On Linux the first thread of a process has the process's id.
  processInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  if (exitCode == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (process == GetCurrentProcess()) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  const auto object = sim::handleAs<ProcessObject>(process);
  if (object == nullptr) return fail(ERROR_INVALID_HANDLE);
  *exitCode = object->collect(false) ? object->exitCode : STILL_ACTIVE;
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  const auto object = sim::handleAs<ProcessObject>(process);
  if (object == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (object->collect(false)) return fail(ERROR_ACCESS_DENIED);  // Windows: the process has ended
  ::kill(object->pid, SIGKILL);
  // Waits for the end, so the process is gone when the call returns.
  object->collect(true);
  std::lock_guard lock(object->mutex);
  // Has to follow collect(), which stored 137 for the SIGKILL. From here on GetExitCodeProcess
  // gives the code the caller chose.
  object->exitCode = exitCode;
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  if (process == GetCurrentProcess()) return GetCurrentProcessId();
  const auto object = sim::handleAs<ProcessObject>(process);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(object->pid);
}

std::intptr_t _spawnv(int mode, const char* cmdname, const char* const* argv) {
  if ((mode != _P_WAIT && mode != _P_NOWAIT) || cmdname == nullptr || argv == nullptr || argv[0] == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (const DWORD fault = sim::faultFor("_spawnv", [cmdname] { return std::string(cmdname); })) {
    errno = errnoOfError(fault);
    return -1;
  }
  // The C runtime hands the program one command line: the arguments joined by blanks.
  std::string line;
  // Nothing is quoted on the way: "tool" and "a b" become the line tool a b, so a caller must
  // quote an argument that holds a blank.
  for (const char* const* arg = argv; *arg != nullptr; ++arg) {
    if (!line.empty()) line += ' ';
    line += *arg;
  }
  sim::installSystemPrograms();
  // Unlike CreateProcessA, this tries ".com" before ".exe" and does not look in the system
  // folders.
  const auto native = withExtensions(cmdname, {".com", ".exe"});
  if (!native) {
    errno = ENOENT;
    return -1;
  }
  pid_t pid = 0;
  if (const int rc = spawn(*native, sim::splitCommandLine(line), SpawnOptions{}, pid)) {
    errno = rc;
    return -1;
  }
  auto object = std::make_unique<ProcessObject>(pid);
  // The handle table takes over the object, and the caller gets the handle as the result.
  if (mode == _P_NOWAIT) return reinterpret_cast<std::intptr_t>(sim::registerHandle(std::move(object)));
  // The object stays local. Once the status is collected, its destructor has no thread to start.
  object->collect(true);
  return static_cast<std::intptr_t>(object->exitCode);
}

BOOL GetProcessWorkingSetSize(HANDLE process, PSIZE_T minimumWorkingSetSize, PSIZE_T maximumWorkingSetSize) {
  if (minimumWorkingSetSize == nullptr || maximumWorkingSetSize == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (const DWORD fault = sim::faultFor("GetProcessWorkingSetSize", [] { return std::string(); })) return fail(fault);
  if (process != GetCurrentProcess()) return fail(ERROR_ACCESS_DENIED);
  // Both limits are read under one lock, so they come from the same change.
  std::lock_guard lock(workingSet().mutex);
  *minimumWorkingSetSize = workingSet().minimum;
  *maximumWorkingSetSize = workingSet().maximum;
  return TRUE;
}

BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimumWorkingSetSize, SIZE_T maximumWorkingSetSize) {
  if (const DWORD fault = sim::faultFor("SetProcessWorkingSetSize", [] { return std::string(); })) return fail(fault);
  if (process != GetCurrentProcess()) return fail(ERROR_ACCESS_DENIED);
  const auto trim = static_cast<SIZE_T>(-1);
  // Both values at the maximum ask for a trim and set no limits. They would pass the range check
  // below and be stored, so they have to be caught first.
  if (minimumWorkingSetSize == trim && maximumWorkingSetSize == trim) return TRUE;
  // The smallest minimum is 20 * 4096 = 81920 bytes; 81919 is refused. A maximum equal to the
  // minimum is accepted.
  if (minimumWorkingSetSize < 20 * kPage || maximumWorkingSetSize < minimumWorkingSetSize)
    return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(workingSet().mutex);
  workingSet().minimum = minimumWorkingSetSize;
  workingSet().maximum = maximumWorkingSetSize;
  return TRUE;
}

}  // namespace win
