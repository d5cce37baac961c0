// The timed debug log: a file that receives every agent log record for a number of minutes while
// every channel logs at trace and the JSON-bodied renderings copy their lines into the log. Its timer is a thread of its own that this object joins before it
// is gone (at a stop, at the next start, at destruction), so no timer outlives the service.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/timing.h"

namespace Velun {

class DebugLog {
 public:
  // `agentLevel` gives the level specification to restore when the debug log ends (the AgentLog
  // setting); it is asked outside the debug log's mutex.
  DebugLog(std::string osName, std::string version, std::function<std::string()> agentLevel);
  ~DebugLog();
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  // Opens (appending) the file at the Windows path for that many minutes. False with the reason
  // in errorText when the file cannot be opened or written; a debug log already running is
  // stopped first.
  bool start(const std::string& path, std::uint32_t minutes, std::string& errorText);
  // Closes the debug log and restores the agent's level; nothing when none runs.
  void stop();
  // True with the whole seconds left (negative once the end has passed) while a debug log runs.
  bool remaining(std::int64_t& seconds);
  // While a debug log runs: sets trace for every channel, the console flag and the debug copy of
  // rendered lines again (a component start has just replaced the level); false when none runs.
  bool reapplyTraceLevel();
  // Appends one record; a failed write closes the debug log and logs why.
  void write(const std::string& severity, const std::string& timeText, std::string_view message);

 private:
  void timerBody(std::chrono::steady_clock::time_point deadline);
  // Trace for every channel, the console flag and the debug copy of rendered lines.
  static void traceEverything();
  // With the mutex held: ends the debug log and returns whether one was open. The level is
  // restored by the caller after the mutex is released.
  bool closeLocked(const char* lastLine);
  void restoreLevel();
  void joinTimer();

  std::string osName_;
  std::string version_;
  std::function<std::string()> agentLevel_;
  std::mutex mutex_;
  std::condition_variable wake_;
  int fd_ = -1;
  timing::TimePoint end_{};
  bool stopping_ = false;
  // Joined only by threads other than itself, outside the mutex.
  std::thread timer_;
  std::mutex timerMutex_;
};

}  // namespace Velun
