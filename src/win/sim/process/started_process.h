// win/sim/process/: the calling process, programs the host starts, the stand-ins of system
// programs, command lines and process snapshots. It may use host/ and files/.
//
// Programs the simulated host starts for CreateProcessA and the C runtime's spawn calls: what
// stands behind their process handles, and the start itself.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/sim/host/handle_object.h"
#include "win/types.h"

namespace win::sim {

// A started program. Its exit status is collected once, by whoever asks first; a program whose
// handle goes before it ended is collected by a thread of its own, so none is left a zombie.
struct StartedProcess : HandleObject {
  explicit StartedProcess(pid_t id) : pid(id) {}
  ~StartedProcess() override;
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;

  // Collects the status once the program has ended (with block: waits for that). True once ended.
  bool collect(bool block);

  const pid_t pid;
  std::mutex mutex;
  bool done = false;
  DWORD exitCode = 0;
};

// The primary thread's handle, which callers only close.
struct StartedThread : HandleObject {};

struct StartOptions {
  std::vector<std::string> environment;  // "name=value"; empty: the caller's
  std::optional<std::filesystem::path> directory;
  bool newGroup = false;
  bool newSession = false;  // a session (and process group) of its own, as a service runs
  int stdio[3] = {-1, -1, -1};  // descriptors for the program's 0, 1, 2; -1: the caller's
};

// Starts the program from the open descriptor (which the program is run from, so that a file
// put under its name meanwhile is not what runs); the program gets no other descriptor of the
// caller than its standard streams. The Win32 error, or 0.
DWORD startProgram(int programFd, const std::vector<std::string>& args, const StartOptions& options, pid_t& pid);

// Opens the program for starting: a descriptor the caller already holds for reading on that file
// (CreateFile), else the file itself. The owner's own file gets the execute bit, as Windows runs
// any program its owner may read. -1 with the Win32 error.
int openProgram(const std::filesystem::path& program, DWORD& error);

// Whether a program name carries an extension (a dot in its last part).
bool programHasExtension(std::string_view name);

// The errno of a spawn call for a Win32 error.
int errnoOfStartError(DWORD error);

}  // namespace win::sim
