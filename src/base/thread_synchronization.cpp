#include "base/thread_synchronization.h"

namespace Velun {

void ThreadSynchronization::reset() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  signalled_ = false;
}

void ThreadSynchronization::signal() {
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    signalled_ = true;
  }
  // Every requester waits for the same safe point (a stop and a remote restart may both wait):
  // all of them may go on now.
  signalledCondition_.notify_all();
}

bool ThreadSynchronization::isSignalled() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return signalled_;
}

void ThreadSynchronization::request() {
  boost::unique_lock<boost::mutex> lock(mutex_);
  if (!isWaitable() || signalled_) return;
  requested_ = true;
  requestCondition_.notify_one();
  signalledCondition_.wait(lock, [this] { return signalled_; });
}

void ThreadSynchronization::wait() {
  boost::unique_lock<boost::mutex> lock(mutex_);
  waitLocked(lock);
}

void ThreadSynchronization::waitLocked(boost::unique_lock<boost::mutex>& lock) {
  if (!isWaitable()) return;
  signalled_ = false;
  requested_ = false;
  requestCondition_.wait(lock, [this] { return requested_; });
}

}  // namespace Velun
