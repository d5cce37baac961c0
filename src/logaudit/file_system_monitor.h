// The timer that lets every registered observer walk its tree every 5 seconds, on a thread of
// its own. Walks keep a fixed grid: each tick is due one interval after the one before, so a
// tick whose walks overran the interval is followed at once by the ticks it missed.
//
// Lock order: the monitor's lock (held for a whole tick), then an observer's lock.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

namespace boost {
class thread;
}

namespace Velun {

class FileSystemObserver;

class FileSystemMonitor {
 public:
  static constexpr int INTERVAL_SECONDS = 5;

  FileSystemMonitor();
  virtual ~FileSystemMonitor();
  FileSystemMonitor(const FileSystemMonitor&) = delete;
  FileSystemMonitor& operator=(const FileSystemMonitor&) = delete;

  // First walk one interval from now. Throws boost::thread_resource_error when the thread cannot
  // be made. A started monitor is left as it is.
  void start();
  // Ends the timer and joins the thread; start may follow. From the monitor thread itself it
  // throws boost::thread_resource_error (a thread cannot join itself).
  void stop();

  void addObserver(const std::shared_ptr<FileSystemObserver>& observer);
  void removeObserver(const std::shared_ptr<FileSystemObserver>& observer);
  void clearObservers();

 protected:
  // One tick: every observer walks, in set order.
  void onTimer();

 private:
  void run();

  using Observers = std::set<std::shared_ptr<FileSystemObserver>, std::owner_less<std::shared_ptr<FileSystemObserver>>>;
  Observers observers_;
  std::mutex mutex_;
  std::mutex timerMutex_;
  std::condition_variable timerWake_;
  bool stopping_ = false;
  std::unique_ptr<boost::thread> thread_;
};

}  // namespace Velun
