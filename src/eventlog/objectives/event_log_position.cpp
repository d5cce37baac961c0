// Reading positions: carried by the events, saved in the status key after delivery.
#include "eventlog/objectives/event_log_position.h"

#include <memory>
#include <utility>

#include "eventlog/objectives/core.h"
#include "events/event.h"
#include "platform/common/text_conversion.h"
#include "service/base/logging.h"
#include "settings/windows_agent_configuration.h"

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

void Core::SaveBookmark(const std::shared_ptr<Velun::Event>& event) {
  auto* position = dynamic_cast<Velun::EventLogPosition*>(event.get());
  if (position == nullptr) return;
  // A destination that still owes its delivery holds the position back: a restart must read the
  // record again rather than skip it.
  if (event->pendingDeliveries() != 0) return;
  std::u16string name;
  std::u16string text;
  if (!position->takeWideNames(name, text)) return;
  if (settings_ == nullptr || !settings_->setStatusString(Velun::toNarrow(name), Velun::toNarrow(text)))
    VELUN_LOG("Main", error) << "Cannot write log Bookmark : Velun will lose log status on restart";
}

std::string Core::ReadBookmark(const std::string& logTypeName) const {
  return settings_ == nullptr ? std::string() : settings_->getStatusString(logTypeName);
}
