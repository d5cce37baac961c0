#include <mutex>
#include <string>

#include "logaudit/driver.h"
#include "base/logging.h"
#include "win/environment.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/process_start.h"

namespace LogAudit {

// The web server's "netsh http flush logbuffer", started as a program of its own: no command
// interpreter reads the line, so nothing in it can change what runs. Its result does not
// matter; a start that fails is reported once.
void runHttpLogFlush() {
  char windows[win::MAX_PATH] = {};
  const win::DWORD length = win::ExpandEnvironmentStringsA("%SystemRoot%", windows, sizeof windows);
  if (length == 0 || length > sizeof windows) return;
  const std::string program = std::string(windows) + "\\System32\\netsh.exe";
  std::string commandLine = "netsh http flush logbuffer";
  win::STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  win::PROCESS_INFORMATION started{};
  if (!win::CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, win::FALSE, 0, nullptr, nullptr,
                           &startup, &started)) {
    static std::once_flag reported;
    const win::DWORD error = win::GetLastError();
    std::call_once(reported, [&] {
      VELUN_LOG("---", debug) << "HTTP log buffer flush could not start " << program << ": error " << error;
    });
    return;
  }
  // Nobody waits for the program: its handles go at once.
  const win::UniqueHandle process(started.hProcess);
  const win::UniqueHandle thread(started.hThread);
}

}  // namespace LogAudit
