// The console over the terminal of the standard streams.
#include "win/console.h"

#include <termios.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "win/error.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/handle_object.h"

namespace win {

namespace {

// Borrows the descriptor of a standard stream: there is no destructor that closes it.
struct ConsoleObject : HandleObject {
  explicit ConsoleObject(int descriptor) : fd(descriptor) {}
  const int fd;
};

BOOL consoleFailed(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Registered once each, on first use; never closed by the process.
HANDLE standardHandle(int fd) {
  static std::once_flag once;
  static HANDLE handles[3] = {};
  std::call_once(once, [] {
    // The first request for any stream registers all three. Later calls return the same values, so
    // callers may compare handles.
    for (int i = 0; i < 3; ++i) handles[i] = sim::registerHandle(std::make_unique<ConsoleObject>(i));
  });
  // fd indexes the array directly and must be 0, 1 or 2.
  return handles[fd];
}

}  // namespace

HANDLE GetStdHandle(DWORD stdHandle) {
  switch (stdHandle) {
    case STD_INPUT_HANDLE:
      return standardHandle(STDIN_FILENO);
    case STD_OUTPUT_HANDLE:
      return standardHandle(STDOUT_FILENO);
    case STD_ERROR_HANDLE:
      return standardHandle(STDERR_FILENO);
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
}

BOOL GetConsoleMode(HANDLE console, LPDWORD mode) {
  if (mode == nullptr) return consoleFailed(ERROR_INVALID_PARAMETER);
  if (const DWORD fault = sim::faultFor("GetConsoleMode", [] { return std::string(); })) return consoleFailed(fault);
  const auto object = sim::handleAs<ConsoleObject>(console);
  termios settings{};
  // tcgetattr fails on anything but a terminal, so a stream redirected to a file or pipe is
  // reported as an invalid handle. Callers can use that to tell whether they talk to a console.
  if (object == nullptr || ::tcgetattr(object->fd, &settings) != 0) return consoleFailed(ERROR_INVALID_HANDLE);
  // Output has no matching terminal flags here, so its mode is a fixed answer.
  if (object->fd != STDIN_FILENO) {
    *mode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
    return TRUE;
  }
  *mode = ((settings.c_lflag & ECHO) != 0 ? ENABLE_ECHO_INPUT : 0) |
          ((settings.c_lflag & ICANON) != 0 ? ENABLE_LINE_INPUT : 0) |
          ((settings.c_lflag & ISIG) != 0 ? ENABLE_PROCESSED_INPUT : 0);
  return TRUE;
}

BOOL SetConsoleMode(HANDLE console, DWORD mode) {
  if (const DWORD fault = sim::faultFor("SetConsoleMode", [] { return std::string(); })) return consoleFailed(fault);
  const auto object = sim::handleAs<ConsoleObject>(console);
  termios settings{};
  if (object == nullptr || ::tcgetattr(object->fd, &settings) != 0) return consoleFailed(ERROR_INVALID_HANDLE);
  // Any mode is accepted for output but changes nothing, and GetConsoleMode goes on reporting its
  // fixed pair.
  if (object->fd != STDIN_FILENO) return TRUE;
  // Works on the settings just read, so terminal flags without a console counterpart keep their
  // values.
  auto apply = [&settings](tcflag_t flag, bool on) {
    settings.c_lflag = on ? (settings.c_lflag | flag) : (settings.c_lflag & ~flag);
  };
  // A mode of ENABLE_PROCESSED_INPUT alone turns off echo and line buffering but keeps the signal
  // keys, as a password prompt that reads key by key would want.
  apply(ECHO, (mode & ENABLE_ECHO_INPUT) != 0);
  apply(ICANON, (mode & ENABLE_LINE_INPUT) != 0);
  apply(ISIG, (mode & ENABLE_PROCESSED_INPUT) != 0);
  // TCSANOW applies the change at once, without waiting for pending output or dropping typed
  // input.
  if (::tcsetattr(object->fd, TCSANOW, &settings) != 0) return consoleFailed(ERROR_INVALID_HANDLE);
  return TRUE;
}

}  // namespace win
