// Program start on the simulated host: the program (a Linux executable or script under the drive
// map) runs detached from the agent (it is reparented at once, so nobody has to wait for it), in
// its own process group when asked, with no descriptor of the agent but its standard streams.
#include "win/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/file_system.h"
#include "win/sim/faults.h"
#include "win/sim/file_object.h"
#include "win/sim/handle_object.h"

extern char** environ;

namespace win {

namespace {

struct StartedProcessObject : HandleObject {
  explicit StartedProcessObject(pid_t id) : pid(id) {}
  pid_t pid;
};

// The command line split by the usual rules: blanks separate, double quotes group, a backslash
// escapes a double quote.
std::vector<std::string> splitStartCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      word += '"';
      ++i;
      inWord = true;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

DWORD startErrorOf(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_ACCESS_DENIED;
  }
}

// A descriptor of the caller's open handle on the program, when it holds one for reading.
int heldProgramDescriptor(const std::filesystem::path& program) {
  int fd = -1;
  sim::forEachHandle([&](HandleObject& object) {
    auto* file = dynamic_cast<sim::FileObject*>(&object);
    if (file == nullptr || file->path != program || (file->desiredAccess & 0xA0000001u) == 0) return false;
    fd = ::fcntl(file->fd, F_DUPFD_CLOEXEC, 10);
    return fd >= 0;
  });
  return fd;
}

bool readStartReport(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Runs in the grandchild: only calls that are safe after fork. The program's descriptor becomes
// 3 (a script's interpreter opens it as /dev/fd/3), the failure report 4; nothing else stays
// open but the standard streams.
[[noreturn]] void execStartedProgram(int program, int report, char* const* argv, const char* directory, bool newGroup) {
  int error = 0;
  if (newGroup && ::setpgid(0, 0) != 0) error = errno;
  if (error == 0 && directory != nullptr && ::chdir(directory) != 0) error = errno;
  if (error == 0) {
    const int reportCopy = ::fcntl(report, F_DUPFD_CLOEXEC, 20);
    const int programCopy = ::fcntl(program, F_DUPFD, 20);
    if (reportCopy < 0 || programCopy < 0) {
      error = errno;
    } else if (::dup2(programCopy, 3) < 0 || ::dup2(reportCopy, 4) < 0) {
      error = errno;
    } else {
      ::fcntl(4, F_SETFD, FD_CLOEXEC);
      ::close_range(5, ~0U, 0);
      ::fexecve(3, argv, environ);
      error = errno;
      (void)!::write(4, &error, sizeof error);
      ::_exit(127);
    }
  }
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, SECURITY_ATTRIBUTES* /*processAttributes*/,
                    SECURITY_ATTRIBUTES* /*threadAttributes*/, BOOL /*inheritHandles*/, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA /*startupInfo*/,
                    LPPROCESS_INFORMATION processInformation) {
  if (applicationName == nullptr || processInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (environment != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const std::string application = applicationName;
  if (const DWORD fault = sim::faultFor("CreateProcessA", [&application] { return application; })) {
    SetLastError(fault);
    return FALSE;
  }
  const std::filesystem::path program = toNativePath(application);
  int fd = heldProgramDescriptor(program);
  if (fd < 0) fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(startErrorOf(errno));
    return FALSE;
  }
  // Windows runs any program its owner may read; the host gives its own files the execute bit.
  struct stat status {};
  if (::fstat(fd, &status) == 0 && status.st_uid == ::geteuid() && (status.st_mode & S_IXUSR) == 0) {
    ::fchmod(fd, (status.st_mode & 07777) | S_IXUSR);
  }
  std::vector<std::string> words = splitStartCommandLine(commandLine != nullptr ? commandLine : "\"" + application + "\"");
  if (words.empty()) words.push_back(application);
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string directory = currentDirectory != nullptr ? toNativePath(currentDirectory).string() : std::string();

  int report[2];
  int pidPipe[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
    ::close(fd);
    ::close(report[0]);
    ::close(report[1]);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  const bool newGroup = (creationFlags & CREATE_NEW_PROCESS_GROUP) != 0;
  const pid_t child = ::fork();
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      execStartedProgram(fd, report[1], argv.data(), directory.empty() ? nullptr : directory.c_str(), newGroup);
    }
    (void)!::write(pidPipe[1], &grandchild, sizeof grandchild);
    ::_exit(grandchild > 0 ? 0 : 1);
  }
  ::close(fd);
  ::close(report[1]);
  ::close(pidPipe[1]);
  pid_t started = -1;
  const bool forked = child > 0 && readStartReport(pidPipe[0], &started, sizeof started) && started > 0;
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(pidPipe[0]);
  int execError = 0;
  const bool failed = readStartReport(report[0], &execError, sizeof execError);
  ::close(report[0]);
  if (!forked || failed) {
    SetLastError(!forked ? ERROR_NOT_ENOUGH_MEMORY : startErrorOf(execError));
    return FALSE;
  }
  processInformation->hProcess = sim::registerHandle(std::make_unique<StartedProcessObject>(started));
  processInformation->hThread = sim::registerHandle(std::make_unique<StartedProcessObject>(started));
  processInformation->dwProcessId = static_cast<DWORD>(started);
  processInformation->dwThreadId = static_cast<DWORD>(started);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace win
