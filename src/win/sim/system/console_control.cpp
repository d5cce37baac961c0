// Console control events over POSIX signals: SIGINT is Ctrl+C, SIGTERM the console closing. The
// signal handler only writes the signal's number into a pipe; a thread of its own reads it and
// calls the routines, as Windows calls them on a thread it starts.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "win/console.h"
#include "win/error.h"

namespace win {

namespace {

int consoleSignalPipe[2] = {-1, -1};

void onConsoleSignal(int signalNumber) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  // A full pipe already holds a pending event: dropping one more loses nothing the routine needs.
  [[maybe_unused]] const ssize_t written = ::write(consoleSignalPipe[1], &byte, 1);
  errno = saved;
}

class ConsoleControl {
 public:
  static ConsoleControl& get() {
    static ConsoleControl* control = new ConsoleControl();  // lives until the process ends
    return *control;
  }

  BOOL add(PHANDLER_ROUTINE routine) {
    std::lock_guard lock(mutex_);
    if (!started_ && !start()) return FALSE;
    routines_.push_back(routine);
    return TRUE;
  }

  BOOL remove(PHANDLER_ROUTINE routine) {
    // The dispatch thread holds the mutex while a routine runs: removal waits for that call.
    std::lock_guard lock(mutex_);
    const auto it = std::find(routines_.rbegin(), routines_.rend(), routine);
    if (it == routines_.rend()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    routines_.erase(std::next(it).base());
    return TRUE;
  }

 private:
  bool start() {
    if (::pipe2(consoleSignalPipe, O_CLOEXEC) != 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    ::fcntl(consoleSignalPipe[1], F_SETFL, O_NONBLOCK);
    std::thread([this] { dispatch(); }).detach();
    struct sigaction action {};
    action.sa_handler = onConsoleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    started_ = true;
    return true;
  }

  void dispatch() {
    for (;;) {
      unsigned char byte = 0;
      const ssize_t got = ::read(consoleSignalPipe[0], &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1) return;
      const int signalNumber = byte;
      const DWORD event = signalNumber == SIGINT ? CTRL_C_EVENT : CTRL_CLOSE_EVENT;
      bool handled = false;
      {
        std::lock_guard lock(mutex_);
        for (auto it = routines_.rbegin(); it != routines_.rend() && !handled; ++it) handled = (*it)(event) != FALSE;
      }
      if (!handled) {
        // Nobody took it: the process ends as the signal ends it.
        ::signal(signalNumber, SIG_DFL);
        ::raise(signalNumber);
      }
    }
  }

  std::mutex mutex_;
  bool started_ = false;
  std::vector<PHANDLER_ROUTINE> routines_;
};

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  if (handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return add ? ConsoleControl::get().add(handler) : ConsoleControl::get().remove(handler);
}

}  // namespace win
