// Runs commands at the times their schedules give: one thread (run) serves every executor of an
// integrity module. It wakes at the earliest run time, or once a second (scaled by the timing
// seam) when that is further away, starts every executor that has come due and is ready, and
// moves each due executor to its schedule's following run time. A command that is not ready at
// its time misses that run.
//
// One mutex guards the executors and is held while commands are asked and started (a scanner
// starts its own thread and returns at once). Lock order: the scheduler's mutex, then a
// scanner's and its store's locks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/timing.h"

namespace Velun {

class basic_schedule;
class Command;

class basic_scheduler {
 public:
  struct executor {
    std::uint64_t id = 0;
    timing::TimePoint next;
    std::shared_ptr<basic_schedule> schedule;
    std::shared_ptr<Command> command;
  };

  basic_scheduler();
  ~basic_scheduler();
  basic_scheduler(const basic_scheduler&) = delete;
  basic_scheduler& operator=(const basic_scheduler&) = delete;

  // Adds an executor at the schedule's next run time; its id. What the schedule throws passes.
  std::uint64_t add(std::shared_ptr<basic_schedule> schedule, std::shared_ptr<Command> command);
  // The next run time of the executor; false when there is none of that id.
  bool nextRunTime(std::uint64_t id, timing::TimePoint& time) const;
  // The thread body: runs until stop(), then removes every executor. A second concurrent run
  // returns at once.
  void run();
  // Stops every executor's command and makes run() return (also one that has not begun yet).
  void stop();
  // Lets run() run again after a stop; called before the thread of a new start is made.
  void reopen();

 private:
  void startDue(timing::TimePoint now);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<timing::TimePoint, std::shared_ptr<executor>> executors_;
  std::uint64_t nextId_ = 0;
  bool running_ = false;
  bool stopping_ = false;
};

}  // namespace Velun
