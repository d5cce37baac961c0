// logaudit/: the log module: watch directives, followed files, parsers, filters, log events and
// the timer of its directory walks. It may use service/ and everything below it (the walk itself
// is filewalk/'s).
//
// The driver of the log file monitoring module: one follower per watch directive of the
// module's configuration. It is itself the file-system monitor whose timer lets every
// follower's observer walk its tree every 5 seconds; a worker thread of its own polls the
// followers (once a second, again at once while a file has more data, or as soon as the
// service's queues have room again after a pass stopped at a full one) and hands every message
// that passed a filter to the service as an event.
//
// The log module has no switch of its own: it is in use when its configuration holds a
// directive that is not switched off. Without one, start starts no thread.
//
// Lock order: the module's lock (held by the module registry and by the log pages), then the
// configuration's lock, then the monitor's lock, an observer's lock, a followed file set's lock.
// The pages take the module's lock before the configuration's, like the registry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/logic/tribool.hpp>

#include "events/queues/offering.h"
#include "logaudit/configuration.h"
#include "logaudit/file_system_monitor.h"
#include "service/driver.h"

namespace boost {
class thread;
}

namespace LogAudit {

class Watch;
class WatchFiles;
class WatchMatch;

class Driver : public Velun::Driver<Configuration>, public Velun::FileSystemMonitor {
 public:
  static constexpr const char* MODULE_NAME = "LogAudit";

  explicit Driver(std::shared_ptr<Configuration> configuration);
  ~Driver() override;

  // Builds the followers, starts the monitor and the worker thread. Reading waits for resume.
  // Throws boost::thread_resource_error when a thread cannot be made.
  void start() override;
  // Stops the monitor and the worker, keeps the followed file sets of the polled directives
  // (with their positions and undelivered messages) for the next start, drops the followers. The
  // next start keeps the sets of directives its configuration leaves out until they are mended or
  // removed.
  void stop() override;
  // The configuration the driver follows: the one the log pages show and change.
  const std::shared_ptr<Configuration>& getConfiguration() const { return configuration(); }
  bool resume() override { return active_.exchange(true); }
  bool pause() override { return active_.exchange(false); }
  bool isActive() const { return active_.load(); }
  // Whether the worker runs: between a start that found a directive to follow and the next stop.
  bool isRunning() const { return running_.load(); }

  // Builds the follower of one directive (replacing an older one of its uuid). Called by start
  // and by the page that saves a directive, under the module's lock.
  void createWatch(const std::shared_ptr<WatchDirective>& directive);
  // The files the directive's follower selects ("path,path,"), or "" without a follower.
  std::string getMatchingFiles(const std::shared_ptr<WatchDirective>& directive);
  // The follower's examination errors ("path: message,"), or "".
  std::string getWatchErrors(const std::shared_ptr<WatchDirective>& directive);
  // Delivers the passed messages of one read as events: true when all were taken,
  // indeterminate when all were taken and the service asks to slow down, false when one was
  // refused (it and those after it stay in the match).
  boost::logic::tribool onMessages(const std::shared_ptr<WatchMatch>& match);
  // Asks the web server to write its buffered HTTP log lines, at most once per poll interval.
  void flushIISLogs();

  // What a flush runs: the web server's "netsh http flush logbuffer", started directly (no
  // command interpreter) and waited for, within a bound (makeHttpLogFlush). Tests install a
  // recorder.
  using FlushCommand = std::function<void()>;
  void setFlushCommand(FlushCommand command) { flushCommand_ = std::move(command); }

 private:
  void run();
  void createWatches();
  // The follower of a set: polled (read), or only walking (a directive not yet active; a left-out
  // directive's set, which also holds what its names lead to after each walk).
  void watchFiles(const std::shared_ptr<WatchFiles>& files, const std::shared_ptr<WatchDirective>& directive,
                  bool polled, bool holdsNames = false);
  void releaseWatches();
  void stopWatches();
  // Waits one poll interval, or less when stop wakes it.
  void sleepInterval();

  std::unique_ptr<boost::thread> worker_;
  std::string hostAddress_;
  std::atomic<bool> running_{false};
  std::atomic<bool> active_{false};
  std::atomic<bool> iisFlush_{false};
  std::map<std::string, std::shared_ptr<Watch>> polledWatches_;
  std::map<std::string, std::shared_ptr<Watch>> allWatches_;
  std::map<std::string, std::shared_ptr<WatchFiles>> savedFiles_;
  // The uuids of the directives whose sets the last start kept because they were left out.
  std::set<std::string> leftOut_;
  std::mutex sleepMutex_;
  std::condition_variable wake_;
  FlushCommand flushCommand_;
  std::chrono::steady_clock::time_point lastFlush_{};
  // The pass that runs now met a full queue (a refusal, or a queue full after it took an
  // event). The worker thread's own.
  bool queueFull_ = false;
  // A refusal of the pass came from a full queue waited for beside one with room: the module
  // offers again within Queue::kRoomRecheck, so that its waits add up to the queues' time bound
  // and the slow destination is passed over then, not a poll interval later each time.
  bool heldBack_ = false;
  // The terms of the worker thread's offers: the followed files are its source, and holding back
  // loses lines while the file offered is far behind its writer.
  Velun::Offering offering_;
};

// The web server's HTTP log flush as a driver runs it before a poll: each call starts the flush
// and waits for it to end, at most 2 seconds (a hanging flush must not hold the reading of the
// logs); while one that outlived its wait still runs, no other is started.
Driver::FlushCommand makeHttpLogFlush();

}  // namespace LogAudit
