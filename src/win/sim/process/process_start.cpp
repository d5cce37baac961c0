// CreateProcessA over the host's program starts.
#include "win/process_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/file_system.h"
#include "win/sim/process/command_line.h"
#include "win/sim/host/faults.h"
#include "win/sim/files/file_object.h"
#include "win/sim/process/started_process.h"
#include "win/sim/process/system_programs.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

// Links are followed, and a folder or a path that cannot be examined counts as no file.
bool startIsFile(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A program named on a command line: a bare name is looked for where Windows looks. The path to
// open; for a name that is nowhere, the path as named (so the open reports it missing).
std::filesystem::path startProgramPath(const std::string& name, bool search) {
  const bool bare = name.find_first_of("\\/:") == std::string::npos;
  const std::string withExtension = sim::programHasExtension(name) ? name : name + ".exe";
  // A name with a folder or drive, or one that must not be searched for, is used as given if that
  // file exists, else with ".exe" added where it has no extension.
  if (!search || !bare) return toNativePath(startIsFile(toNativePath(name)) ? name : withExtension);
  // The first match wins, so the order matters: "auditpol" is tried as "auditpol.exe" without a
  // folder, then under system32, then under Windows.
  for (const char* dir : {"", "C:\\Windows\\system32\\", "C:\\Windows\\"}) {
    const auto path = toNativePath(dir + withExtension);
    if (startIsFile(path)) return path;
  }
  return toNativePath(withExtension);
}

// "name=value" texts of an environment block.
std::vector<std::string> startEnvironment(const void* block, bool wide) {
  // The block is a run of zero-terminated texts closed by an empty one. For "A=1", "B=2" each step
  // moves 3 + 1 characters, over the text and its terminator, and the loop stops at the zero that
  // follows.
  std::vector<std::string> out;
  if (wide) {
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

BOOL startFailed(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

// Works out the program and its arguments, gathers the start options, then opens and starts the
// program. processInformation is written only after a successful start; on every failure returned
// here it is left as it was.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES /*processAttributes*/,
                    LPSECURITY_ATTRIBUTES /*threadAttributes*/, BOOL /*inheritHandles*/, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
  if (processInformation == nullptr || (applicationName == nullptr && commandLine == nullptr))
    return startFailed(ERROR_INVALID_PARAMETER);
  std::vector<std::string> args = sim::splitCommandLine(commandLine == nullptr ? "" : commandLine);
  // applicationName picks the file to run but does not replace the first argument, which still
  // comes from the command line when there is one.
  const std::string program =
      applicationName != nullptr ? std::string(applicationName) : (args.empty() ? std::string() : args.front());
  // Reached, for example, with no applicationName and a command line of blanks only.
  if (program.empty()) return startFailed(ERROR_INVALID_PARAMETER);
  // With an applicationName and no usable command line, the program still gets its own name as
  // first argument.
  if (args.empty()) args.push_back(program);
  if (const DWORD fault = sim::faultFor("CreateProcessA", [&program] { return program; })) return startFailed(fault);
  sim::installSystemPrograms();
  sim::StartOptions options;
  if (currentDirectory != nullptr) {
    options.directory = toNativePath(currentDirectory);
    std::error_code ec;
    // Checked ahead of the start so that a bad folder is reported as ERROR_DIRECTORY and not as a
    // failure to start the program. The error code overload keeps a failed lookup from throwing.
    if (!std::filesystem::is_directory(*options.directory, ec)) return startFailed(ERROR_DIRECTORY);
  }
  // Without a block the list stays empty, which startProgram() takes as the caller's environment.
  if (environment != nullptr)
    options.environment = startEnvironment(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
  options.newGroup = (creationFlags & CREATE_NEW_PROCESS_GROUP) != 0;
  // The file objects stay open (and their descriptors valid) until the program has started.
  std::vector<decltype(sim::handleAs<sim::FileObject>(nullptr))> held;
  if (startupInfo != nullptr && (startupInfo->dwFlags & STARTF_USESTDHANDLES) != 0) {
    const HANDLE handles[3] = {startupInfo->hStdInput, startupInfo->hStdOutput, startupInfo->hStdError};
    for (int i = 0; i < 3; ++i) {
      // A stream without a handle keeps its -1, so the program shares the caller's stream there.
      if (handles[i] == nullptr || handles[i] == INVALID_HANDLE_VALUE) continue;
      auto file = sim::handleAs<sim::FileObject>(handles[i]);
      if (file == nullptr) return startFailed(ERROR_INVALID_HANDLE);
      options.stdio[i] = file->fd;
      held.push_back(std::move(file));
    }
  }
  DWORD error = ERROR_SUCCESS;
  // Only a name taken from the command line is searched for; an applicationName is not looked up
  // in the system folders.
  const int fd = sim::openProgram(startProgramPath(program, applicationName == nullptr), error);
  if (fd < 0) return startFailed(error);
  pid_t pid = 0;
  // The started program has its own copy of the descriptor, so this one is closed whether the
  // start worked or not.
  error = sim::startProgram(fd, args, options, pid);
  ::close(fd);
  if (error != ERROR_SUCCESS) return startFailed(error);
  // The process object now has the duty to collect the pid, even if the caller closes the handle
  // early.
  processInformation->hProcess = sim::registerHandle(std::make_shared<sim::StartedProcess>(pid));
  processInformation->hThread = sim::registerHandle(std::make_shared<sim::StartedThread>());
  processInformation->dwProcessId = static_cast<DWORD>(pid);
  // On Linux the first thread of a process has the process's id as its thread id.
  processInformation->dwThreadId = static_cast<DWORD>(pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace win
