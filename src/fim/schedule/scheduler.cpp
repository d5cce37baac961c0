/*
 * Keeps executors in a multimap keyed by run time, so the earliest is always in front. add()
 * inserts, and the loop in run() alternates between startDue(), which takes out, starts and
 * reinserts what is due, and a timed wait. The wait releases the mutex, which is when the other
 * methods get their turn. stopping_ outlasts the run that it ends, so a new run() needs reopen()
 * first.
 */
#include "fim/schedule/scheduler.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "fim/schedule/schedule.h"
#include "fim/scanner.h"
#include "base/logging.h"

namespace Velun {

namespace {

// The longest wait between two looks at the clock.
constexpr std::chrono::seconds kSchedulerTick{1};

}  // namespace

basic_scheduler::basic_scheduler() = default;

basic_scheduler::~basic_scheduler() = default;

std::uint64_t basic_scheduler::add(std::shared_ptr<basic_schedule> schedule, std::shared_ptr<Command> command) {
  auto entry = std::make_shared<executor>();
  entry->schedule = std::move(schedule);
  entry->command = std::move(command);
  // Asked before the lock and the id are taken: if the schedule throws, nothing has been
  // registered.
  entry->next = entry->schedule->next();
  std::lock_guard lock(mutex_);
  entry->id = nextId_++;
  executors_.emplace(entry->next, entry);
  wake_.notify_all();
  return entry->id;
}

bool basic_scheduler::nextRunTime(std::uint64_t id, timing::TimePoint& time) const {
  std::lock_guard lock(mutex_);
  for (const auto& [when, entry] : executors_) {
    if (entry->id == id) {
      time = entry->next;
      return true;
    }
  }
  return false;
}

void basic_scheduler::run() {
  std::unique_lock lock(mutex_);
  if (running_) return;
  running_ = true;
  while (!stopping_) {
    // Run times are on the schedule clock; the waits are real.
    const timing::TimePoint now = timing::scheduleNow();
    startDue(now);
    auto wait = timing::scaled(kSchedulerTick);
    if (!executors_.empty()) {
      const auto untilDue =
          timing::scheduleWait(std::chrono::duration_cast<std::chrono::microseconds>(executors_.begin()->first - now));
      if (untilDue < wait) wait = std::max(untilDue, std::chrono::microseconds(1));
    }
    // The predicate looks at stopping_ alone, so an add() does not end this wait; its executor is
    // seen at the next pass, at most one scaled tick later.
    wake_.wait_for(lock, wait, [this] { return stopping_; });
  }
  executors_.clear();
  running_ = false;
}

void basic_scheduler::startDue(timing::TimePoint now) {
  // Those due together start by their commands' priority, lowest first, else in time order.
  std::multimap<std::int32_t, std::shared_ptr<executor>> due;
  while (!executors_.empty() && executors_.begin()->first <= now) {
    due.emplace(executors_.begin()->second->command->priority, executors_.begin()->second);
    executors_.erase(executors_.begin());
  }
  for (auto& [priority, entry] : due) {
    try {
      if (entry->command->isReady()) entry->command->start();
    } catch (const std::exception& error) {
      VELUN_LOG("---", error) << "Failed to start a scheduled scan: " << error.what();
    }
    try {
      // Counted from the current clock, not from the missed time: an hourly executor due at 01:00
      // but first looked at by 04:10 starts once and moves to 05:00.
      entry->next = entry->schedule->next();
    } catch (const std::exception& error) {
      // A schedule with no run time left drops out.
      VELUN_LOG("---", error) << "No next run time for a scheduled scan: " << error.what();
      continue;
    }
    executors_.emplace(entry->next, entry);
  }
}

void basic_scheduler::stop() {
  std::lock_guard lock(mutex_);
  // startDue() holds the mutex for its whole pass, so this loop cannot run while due entries are
  // out of the map.
  for (const auto& [when, entry] : executors_) entry->command->stop();
  stopping_ = true;
  if (!running_) executors_.clear();
  wake_.notify_all();
}

void basic_scheduler::reopen() {
  std::lock_guard lock(mutex_);
  // While an old run() is still winding down the flag stays set, or that loop would carry on; the
  // old thread has to end first.
  if (!running_) stopping_ = false;
}

}  // namespace Velun
