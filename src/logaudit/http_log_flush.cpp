#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/logging.h"
#include "base/timing.h"
#include "logaudit/driver.h"
#include "win/environment.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/process.h"
#include "win/process_start.h"

namespace LogAudit {

namespace {

// How long a poll waits for the flush: it takes a fraction of a second, and a flush that hangs
// must not hold the reading of every log file.
constexpr std::chrono::seconds kFlushWait{2};
// How often the wait looks whether the flush has ended.
constexpr std::chrono::milliseconds kFlushLook{5};

bool hasEnded(win::HANDLE process) {
  win::DWORD code = 0;
  return !win::GetExitCodeProcess(process, &code) || code != win::STILL_ACTIVE;
}

// Starts "netsh http flush logbuffer" as a program of its own: no command interpreter reads the
// line, so nothing in it can change what runs. Empty when it could not start (reported once).
win::UniqueHandle startFlush() {
  char windows[win::MAX_PATH] = {};
  const win::DWORD length = win::ExpandEnvironmentStringsA("%SystemRoot%", windows, sizeof windows);
  if (length == 0 || length > sizeof windows) return {};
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
    return {};
  }
  const win::UniqueHandle thread(started.hThread);
  return win::UniqueHandle(started.hProcess);
}

// The flush of one driver. A flush that outlives its wait is left to end on its own; no other
// starts until it has, so a hanging one does not pile up processes.
class HttpLogFlush {
 public:
  void run() {
    if (lingering_ && !hasEnded(lingering_.get())) return;
    lingering_.reset();
    win::UniqueHandle process = startFlush();
    if (!process) return;
    const auto deadline = std::chrono::steady_clock::now() + Velun::timing::scaled(kFlushWait);
    while (!hasEnded(process.get())) {
      if (std::chrono::steady_clock::now() >= deadline) {
        lingering_ = std::move(process);
        return;
      }
      std::this_thread::sleep_for(kFlushLook);
    }
  }

 private:
  win::UniqueHandle lingering_;
};

}  // namespace

Driver::FlushCommand makeHttpLogFlush() {
  return [flush = std::make_shared<HttpLogFlush>()] { flush->run(); };
}

}  // namespace LogAudit
