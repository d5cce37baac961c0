#include "eventlog/objectives/position_trail.h"

#include <cstddef>
#include <mutex>
#include <utility>

#include "base/timing.h"
#include "events/event.h"

namespace Velun {

namespace {
constexpr std::chrono::milliseconds kTrailSpacing(250);
}

PositionTrail::PositionTrail(Writer writer) : writer_(std::move(writer)) {}

std::uint64_t PositionTrail::offer(const std::shared_ptr<Event>& event, ReadPosition before) {
  Entry entry{event, std::move(before), false, false};
  const std::lock_guard lock(mutex_);
  // The entries that have gone are destroyed here, on the reader's thread that made their texts.
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(dead_));
  frontKey_ += dead_;
  dead_ = 0;
  held_.push_back(std::move(entry));
  ++live_;
  return nextKey_++;
}

PositionTrail::Entry* PositionTrail::entryLocked(std::uint64_t key) {
  if (key < frontKey_ + dead_ || key - frontKey_ >= held_.size()) return nullptr;
  Entry& entry = held_[key - frontKey_];
  return entry.gone ? nullptr : &entry;
}

void PositionTrail::confirm(std::uint64_t key) {
  const std::lock_guard lock(mutex_);
  // Its delivery may have been reported already, which took the entry.
  if (Entry* entry = entryLocked(key)) entry->confirmed = true;
}

ReadPosition PositionTrail::withdraw(std::uint64_t key) {
  const std::lock_guard lock(mutex_);
  Entry* entry = entryLocked(key);
  if (entry == nullptr) return {};
  entry->gone = true;
  --live_;
  return std::move(entry->before);
}

void PositionTrail::handled(const ReadPosition& position) {
  const std::lock_guard lock(mutex_);
  handled_ = position;
  advanceLocked(false);
}

void PositionTrail::settle(std::uint64_t key) {
  const std::lock_guard lock(mutex_);
  if (Entry* entry = entryLocked(key)) {
    entry->gone = true;
    --live_;
  }
  advanceLocked(false);
}

void PositionTrail::flush(bool all) {
  const std::lock_guard lock(mutex_);
  advanceLocked(all);
}

ReadPosition PositionTrail::readPosition() const {
  const std::lock_guard lock(mutex_);
  return handled_;
}

void PositionTrail::keepReadPosition() {
  const std::lock_guard lock(mutex_);
  if (kept_) return;
  held_.clear();
  frontKey_ = nextKey_;
  dead_ = 0;
  live_ = 0;
  if (!handled_.empty()) {
    latest_ = handled_;
    writeLocked(std::chrono::steady_clock::now());
  }
  kept_ = true;
}

std::size_t PositionTrail::held() const {
  const std::lock_guard lock(mutex_);
  return live_;
}

void PositionTrail::advanceLocked(bool all) {
  // An event that left its queues without a delivery report (dropped) holds nothing back once
  // the entries before it have gone.
  for (; dead_ < held_.size(); ++dead_) {
    const Entry& front = held_[dead_];
    if (front.gone) continue;
    if (!front.confirmed) break;
    const auto event = front.event.lock();
    if (event && event->pendingDeliveries() != 0) break;
    --live_;
  }
  if (kept_) return;
  // The entry of an event still being offered is not counted: its record is not handled yet,
  // and the position handled lies before it anyway. Only the newest entry can be one.
  const ReadPosition* target = &handled_;
  for (std::size_t i = dead_; i < held_.size(); ++i) {
    const Entry& entry = held_[i];
    if (entry.gone || !entry.confirmed) continue;
    target = &entry.before;
    break;
  }
  if (!target->empty() && target->text != latest_.text) {
    latest_ = *target;
    waiting_ = true;
  }
  if (!waiting_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!all && written_ && now - lastWrite_ < timing::scaled(kTrailSpacing)) return;
  writeLocked(now);
}

void PositionTrail::writeLocked(std::chrono::steady_clock::time_point now) {
  waiting_ = false;
  written_ = true;
  lastWrite_ = now;
  writer_(latest_);
}

}  // namespace Velun
