/*
 * Opens programs, starts them with posix_spawn and collects their exit status. openProgram()
 * yields a checked descriptor, startProgram() runs the program from it and hands back a pid, and a
 * StartedProcess made for that pid does the waiting. The descriptor stays the caller's to close.
 * Host error numbers become Win32 errors on the way out, and errnoOfStartError() turns those back
 * for spawn calls.
 */
#include "win/sim/process/started_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "win/error.h"
#include "win/sim/files/file_object.h"

extern char** environ;

namespace win::sim {

namespace {

// Errors not listed, EACCES among them, are reported as access denied.
DWORD startErrorOf(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

// A descriptor of an open handle of the caller on the program, when it holds one for reading.
int heldProgramDescriptor(const std::filesystem::path& program) {
  int fd = -1;
  forEachHandle([&](HandleObject& object) {
    auto* file = dynamic_cast<FileObject*>(&object);
    if (file == nullptr || std::filesystem::path(file->path) != program || (file->desiredAccess & 0xA0000001u) == 0) return false;
    // The copy gets a number of 10 or higher, clear of descriptors 0 to 3, which startProgram()
    // fills in the new process. Being a copy, it can be closed without touching the caller's
    // handle.
    fd = ::fcntl(file->fd, F_DUPFD_CLOEXEC, 10);
    return fd >= 0;
  });
  return fd;
}

}  // namespace

StartedProcess::~StartedProcess() {
  std::lock_guard lock(mutex);
  if (!done) {
    // The wait may be long, so it runs on a detached thread and the destructor returns at once.
    // The pid is captured by value because the object is gone by then.
    std::thread([id = pid] {
      while (::waitpid(id, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

// Callers must not hold the mutex. It stays locked during a blocking wait, so others who ask
// meanwhile wait as well.
bool StartedProcess::collect(bool block) {
  std::lock_guard lock(mutex);
  if (done) return true;
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  // Zero comes back only from the WNOHANG call and means the program is still running.
  if (got == 0) return false;
  // Set for a failed wait too: the pid must not be waited for again, as the system may reuse it.
  done = true;
  if (got < 0) {
    // Someone else collected it (SIGCHLD ignored): the outcome is unknown, which is no success.
    exitCode = 1;
  } else if (WIFEXITED(status)) {
    exitCode = static_cast<DWORD>(WEXITSTATUS(status));
  } else {
    // Ended by a signal: SIGTERM, 15, gives 143.
    exitCode = 128u + static_cast<DWORD>(WTERMSIG(status));
  }
  return true;
}

int openProgram(const std::filesystem::path& program, DWORD& error) {
  int fd = heldProgramDescriptor(program);
  if (fd < 0) fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = startErrorOf(errno);
    return -1;
  }
  struct stat status {};
  // A folder can be opened for reading as well, so the type is checked, on the descriptor and
  // hence on the very file that will run.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    error = ERROR_ACCESS_DENIED;
    return -1;
  }
  // Mode 0644 becomes 0744; the mask drops the file type bits from st_mode.
  if (status.st_uid == ::geteuid() && (status.st_mode & S_IXUSR) == 0) ::fchmod(fd, (status.st_mode & 07777) | S_IXUSR);
  return fd;
}

DWORD startProgram(int programFd, const std::vector<std::string>& args, const StartOptions& options, pid_t& pid) {
  std::vector<char*> argv;
  // The pointers refer into args and options, which therefore must stay unchanged until
  // posix_spawn returns.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : options.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The streams are placed before the program, since one of their source descriptors may be 3,
  // which is overwritten next.
  for (int fd = 0; fd < 3; ++fd) {
    if (options.stdio[fd] >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdio[fd], fd);
  }
  // The program runs from descriptor 3 (a script's interpreter opens it as /dev/fd/3); nothing
  // else of the caller stays open but the standard streams.
  posix_spawn_file_actions_adddup2(&actions, programFd, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  if (options.directory) posix_spawn_file_actions_addchdir_np(&actions, options.directory->c_str());
  // The program starts with no signal blocked or ignored, whatever the caller's threads did.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A new session already brings a process group of its own, so newGroup matters only without it.
  // Group 0 means a group named after the new process's pid.
  if (options.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.newGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  // posix_spawn returns the error number itself, so rc is translated and not errno.
  const int rc = ::posix_spawn(&pid, "/dev/fd/3", &actions, &attributes, argv.data(),
                               options.environment.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc == 0 ? ERROR_SUCCESS : startErrorOf(rc);
}

// A dot in a folder name does not count: in "C:\dir.d\tool" the last dot comes before the last
// backslash.
bool programHasExtension(std::string_view name) {
  const std::size_t slash = name.find_last_of("\\/");
  const std::size_t dot = name.find_last_of('.');
  return dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
}

int errnoOfStartError(DWORD error) {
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

}  // namespace win::sim
