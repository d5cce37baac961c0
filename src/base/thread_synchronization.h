// The request-and-acknowledge handshake between a working thread, which announces safe points
// with signal(), and requesters, which must not proceed until such a point is reached.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

namespace Velun {

class ThreadSynchronization {
 public:
  ThreadSynchronization() = default;
  virtual ~ThreadSynchronization() = default;
  ThreadSynchronization(const ThreadSynchronization&) = delete;
  ThreadSynchronization& operator=(const ThreadSynchronization&) = delete;

  // Blocks the working thread until a request is posted (clears both flags first).
  virtual void wait();
  // The working thread has reached a safe point: wakes every waiting requester.
  virtual void signal();
  // Gates wait() and request(); true in the base.
  virtual bool isWaitable() { return true; }

  // The working thread enters a region where it must not be interrupted.
  void reset();
  // Returns at once when signalled; otherwise posts a request and waits for signal().
  void request();
  bool isSignalled();

 protected:
  // The body of wait() for a caller that already holds the lock.
  void waitLocked(boost::unique_lock<boost::mutex>& lock);

  boost::mutex mutex_;

 private:
  boost::condition_variable signalledCondition_;
  boost::condition_variable requestCondition_;
  bool signalled_ = true;
  bool requested_ = false;
};

}  // namespace Velun
