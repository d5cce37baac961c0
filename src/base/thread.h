// The base of every long-running worker that owns one thread of its own.
#pragma once

#include <memory>

#include <boost/thread/mutex.hpp>

namespace boost {
class thread;
}

namespace Velun {

class Thread {
 public:
  Thread();
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Creates the thread running run() unless one exists; throws boost::thread_resource_error when
  // no thread can be created.
  virtual void start();
  // Clears the running flag, calls onStop() and joins the thread; from the thread itself it
  // throws the self-join error after onStop().
  virtual void stop();
  virtual bool isRunning();

 protected:
  // The thread body; workers loop while isRunning() is true.
  virtual void run() = 0;
  // Called by stop() after the running flag is cleared and before the join: make run() return.
  virtual void onStop() {}

 private:
  std::unique_ptr<boost::thread> thread_;
  boost::mutex mutex_;
  bool running_ = false;
};

}  // namespace Velun
