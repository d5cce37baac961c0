// Reading positions as the events carry them (the reader base saves them after delivery).
#include "eventlog/objectives/event_log_position.h"

#include <utility>

namespace Velun {

void EventLogPosition::setWideNames(std::u16string name, std::u16string text) {
  const std::lock_guard lock(mutex_);
  name_ = std::move(name);
  text_ = std::move(text);
}

bool EventLogPosition::hasWideNames() const {
  const std::lock_guard lock(mutex_);
  return !name_.empty();
}

void EventLogPosition::clearWideNames() {
  const std::lock_guard lock(mutex_);
  name_.clear();
  text_.clear();
}

bool EventLogPosition::takeWideNames(std::u16string& name, std::u16string& text) {
  const std::lock_guard lock(mutex_);
  if (name_.empty()) return false;
  name = std::move(name_);
  text = std::move(text_);
  name_.clear();
  text_.clear();
  return true;
}

}  // namespace Velun
