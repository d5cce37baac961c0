// Reading positions as the events carry them (the reader base saves them after delivery).
#include "eventlog/objectives/event_log_position.h"

#include <utility>

#include "eventlog/objectives/position_trail.h"

namespace Velun {

// Giving the event a new position arms it again: after a clear or a take, hasWideNames turns true
// once more, provided the name is not empty.
void EventLogPosition::setWideNames(std::u16string name, std::u16string text) {
  const std::lock_guard lock(mutex_);
  name_ = std::move(name);
  text_ = std::move(text);
  cleared_ = false;
}

bool EventLogPosition::hasWideNames() const {
  const std::lock_guard lock(mutex_);
  return !cleared_ && !name_.empty();
}

void EventLogPosition::clearWideNames() {
  const std::lock_guard lock(mutex_);
  cleared_ = true;
}

bool EventLogPosition::takeWideNames(std::u16string& name, std::u16string& text) {
  const std::lock_guard lock(mutex_);
  // An empty name counts as no position even if a text was set, and the caller's strings stay
  // untouched on false.
  if (cleared_ || name_.empty()) return false;
  name = std::move(name_);
  text = std::move(text_);
  name_.clear();
  text_.clear();
  cleared_ = true;
  return true;
}

void EventLogPosition::setTrail(std::shared_ptr<PositionTrail> trail, std::uint64_t key) {
  const std::lock_guard lock(mutex_);
  // The weak reference has to be taken before the next line moves the pointer away, or it would be
  // empty.
  missTrail_ = trail;
  trail_ = std::move(trail);
  key_ = key;
}

bool EventLogPosition::takeTrail(std::shared_ptr<PositionTrail>& trail, std::uint64_t& key) {
  const std::lock_guard lock(mutex_);
  if (!trail_) return false;
  trail = std::move(trail_);
  trail_.reset();
  key = key_;
  return true;
}

void EventLogPosition::noteMissedBy(Queue& queue, std::uint64_t turn) {
  std::shared_ptr<PositionTrail> trail;
  {
    const std::lock_guard lock(mutex_);
    trail = missTrail_.lock();
  }
  // The call runs after mutex_ is released, so the trail's work never happens under this event's
  // lock. Once the trail is gone, lock() gives null and the miss is dropped.
  if (trail && record_ != 0) trail->noteMissed(record_, queue, turn);
}

}  // namespace Velun
