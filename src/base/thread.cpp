#include "base/thread.h"

#include <cstdlib>
#include <exception>

#include <boost/thread/thread.hpp>

namespace Velun {

Thread::Thread() = default;

Thread::~Thread() {
  // The subclass part is gone already: only the base's stop() can run here. A worker whose
  // onStop() matters stops itself in its own destructor.
  if (isRunning()) {
    try {
      Thread::stop();
    } catch (...) {
      std::terminate();
    }
  }
}

void Thread::start() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (thread_) return;
  // Set before the thread exists so that its first isRunning() already sees true.
  running_ = true;
  try {
    thread_ = std::make_unique<boost::thread>([this] { run(); });
  } catch (...) {
    running_ = false;
    throw;
  }
}

void Thread::stop() {
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    running_ = false;
  }
  onStop();
  if (!thread_) return;
  if (thread_->get_id() == boost::this_thread::get_id()) {
    boost::throw_exception(boost::thread_resource_error(static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
                                                        "boost thread: trying joining itself"));
  }
  thread_->join();
  thread_.reset();
}

bool Thread::isRunning() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return running_;
}

}  // namespace Velun
