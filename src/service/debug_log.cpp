#include "service/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/escaped_log_text.h"
#include "base/logging.h"
#include "events/rendering/debug_output.h"
#include "service/console_mode.h"
#include "win/file_system.h"

namespace Velun {

namespace {

// Writes the whole text; false when the file takes no more.
bool writeDebugLogText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

DebugLog::DebugLog(std::string osName, std::string version, std::function<std::string()> agentLevel)
    : osName_(std::move(osName)), version_(std::move(version)), agentLevel_(std::move(agentLevel)) {}

DebugLog::~DebugLog() {
  stop();
  joinTimer();
}

bool DebugLog::start(const std::string& path, std::uint32_t minutes, std::string& errorText) {
  stop();
  joinTimer();
  std::unique_lock lock(mutex_);
  // The agent's own file: created private, never through a link someone planted.
  const int fd = ::open(win::toNativePath(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || !writeDebugLogText(fd, "Velun debug log started\n")) {
    if (fd >= 0) ::close(fd);
    errorText = "Cannot enable the debug log : " + path +
                " : unable to open or write to file. Please try a different log path.";
    VELUN_LOG("---", error) << errorText;
    return false;
  }
  fd_ = fd;
  stopping_ = false;
  const auto duration = std::chrono::minutes(minutes);
  end_ = timing::now() + duration;
  const auto deadline = std::chrono::steady_clock::now() + timing::scaled(duration);
  traceEverything();
  {
    std::lock_guard timerLock(timerMutex_);
    timer_ = std::thread([this, deadline] { timerBody(deadline); });
  }
  VELUN_LOG("---", info) << "Debug log started at " << path << " for " << minutes << " minutes";
  return true;
}

void DebugLog::stop() {
  finish();
  wake_.notify_all();
  joinTimer();
}

bool DebugLog::remaining(std::int64_t& seconds) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) {
    seconds = 0;
    return false;
  }
  seconds = std::chrono::duration_cast<std::chrono::seconds>(end_ - timing::now()).count();
  return true;
}

bool DebugLog::reapplyTraceLevel() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return false;
  traceEverything();
  return true;
}

void DebugLog::traceEverything() {
  setConsoleMode(true);
  debugOutputEnabled = true;
  setLoggingLevels("9");
}

void DebugLog::write(const std::string& severity, const std::string& timeText, std::string_view message) {
  std::string line;
  bool failed = false;
  {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    line.reserve(osName_.size() + version_.size() + severity.size() + timeText.size() + message.size() + 8);
    line.append(osName_).append("-").append(version_).append(" [").append(severity).append("][");
    // One record, one line: the message may carry foreign text with line ends of its own.
    line.append(timeText).append("] ");
    appendEscapedLogText(line, message);
    line.append("\n");
    if (writeDebugLogText(fd_, line)) return;
    failed = closeLocked(nullptr);
  }
  wake_.notify_all();
  if (!failed) return;
  VELUN_LOG("---", error) << "The debug log could not be written and has been closed";
  restoreLevel();
}

void DebugLog::timerBody(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, deadline, [this] { return stopping_ || fd_ < 0; });
  }
  finish();
}

// Closes the file and gives the agent its own level back in one step under the lock, so that
// whoever finds the log ended (the page, a restart) finds the agent's level in place too.
void DebugLog::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Nothing open: no level to hand back (the service may be half gone at its destruction).
    if (fd_ < 0) return;
  }
  const std::string level = agentLevel_ ? agentLevel_() : std::string("2");
  std::lock_guard lock(mutex_);
  if (closeLocked("Velun debug log stopped\n")) applyAgentLevelLocked(level);
}

bool DebugLog::closeLocked(const char* lastLine) {
  stopping_ = true;
  if (fd_ < 0) return false;
  if (lastLine != nullptr) writeDebugLogText(fd_, lastLine);
  ::close(fd_);
  fd_ = -1;
  return true;
}

void DebugLog::restoreLevel() {
  const std::string level = agentLevel_ ? agentLevel_() : std::string("2");
  std::lock_guard lock(mutex_);
  // A debug log started meanwhile keeps its trace level.
  if (fd_ < 0) applyAgentLevelLocked(level);
}

void DebugLog::applyAgentLevelLocked(const std::string& level) {
  setConsoleMode(false);
  debugOutputEnabled = false;
  setLoggingLevels(level);
}

void DebugLog::joinTimer() {
  std::lock_guard timerLock(timerMutex_);
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
}

}  // namespace Velun
