/*
 * Drives periodic directory walks from one thread of its own: run waits for the next due time,
 * then onTimer calls observe on each registered observer. Two locks keep the timer apart from the
 * observers: timerMutex_ guards stopping_, while mutex_ guards observers_ and stays held for a
 * whole tick. So stop can raise its flag during a walk, but its join still waits for that tick to
 * end. Neither lock guards thread_, so callers must not run start and stop at the same time.
 */
#include "logaudit/file_system_monitor.h"

#include <chrono>

#include <boost/thread/thread.hpp>

#include "filewalk/file_system_observer.h"
#include "base/timing.h"

namespace Velun {

FileSystemMonitor::FileSystemMonitor() = default;

FileSystemMonitor::~FileSystemMonitor() {
  if (thread_ && thread_->get_id() != boost::this_thread::get_id()) stop();
  clearObservers();
}

void FileSystemMonitor::start() {
  if (thread_) return;
  {
    // Cleared before the thread exists: a flag left from an earlier stop would end the new run at
    // its first wait.
    std::lock_guard lock(timerMutex_);
    stopping_ = false;
  }
  thread_ = std::make_unique<boost::thread>([this] { run(); });
}

void FileSystemMonitor::stop() {
  if (!thread_) return;
  if (thread_->get_id() == boost::this_thread::get_id()) {
    throw boost::thread_resource_error(static_cast<int>(std::errc::resource_deadlock_would_occur),
                                       "the file-system monitor cannot stop itself");
  }
  {
    // Set under the lock, so the change cannot fall between run's check of the flag and its wait,
    // where the notification would be lost.
    std::lock_guard lock(timerMutex_);
    stopping_ = true;
  }
  timerWake_.notify_all();
  thread_->join();
  thread_.reset();
}

void FileSystemMonitor::run() {
  using Clock = std::chrono::steady_clock;
  const auto interval = timing::scaled(std::chrono::seconds(INTERVAL_SECONDS));
  auto next = Clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lock(timerMutex_);
      if (timerWake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    onTimer();
    // A fixed grid: a tick whose walks overran the interval is followed at once by the next.
    next += interval;
  }
}

void FileSystemMonitor::onTimer() {
  std::lock_guard lock(mutex_);
  for (const auto& observer : observers_) observer->observe();
}

void FileSystemMonitor::addObserver(const std::shared_ptr<FileSystemObserver>& observer) {
  std::lock_guard lock(mutex_);
  observers_.insert(observer);
}

// Waits for a running tick, so once it returns this monitor no longer walks the observer.
void FileSystemMonitor::removeObserver(const std::shared_ptr<FileSystemObserver>& observer) {
  std::lock_guard lock(mutex_);
  observers_.erase(observer);
}

void FileSystemMonitor::clearObservers() {
  std::lock_guard lock(mutex_);
  observers_.clear();
}

}  // namespace Velun
