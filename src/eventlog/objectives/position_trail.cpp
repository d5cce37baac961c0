#include "eventlog/objectives/position_trail.h"

#include <utility>

#include "base/timing.h"
#include "events/event.h"

namespace Velun {

namespace {
constexpr std::chrono::milliseconds kTrailSpacing(250);
}

PositionTrail::PositionTrail(Writer writer) : writer_(std::move(writer)) {}

std::uint64_t PositionTrail::offer(const std::shared_ptr<Event>& event, ReadPosition before) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t key = nextKey_++;
  held_.emplace_hint(held_.end(), key, Entry{event, std::move(before), false});
  return key;
}

void PositionTrail::confirm(std::uint64_t key) {
  const std::lock_guard lock(mutex_);
  // Its delivery may have been reported already, which took the entry.
  const auto it = held_.find(key);
  if (it != held_.end()) it->second.confirmed = true;
}

void PositionTrail::withdraw(std::uint64_t key) {
  const std::lock_guard lock(mutex_);
  held_.erase(key);
}

void PositionTrail::handled(const ReadPosition& position) {
  const std::lock_guard lock(mutex_);
  handled_ = position;
  advanceLocked(false);
}

void PositionTrail::settle(std::uint64_t key) {
  const std::lock_guard lock(mutex_);
  held_.erase(key);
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
  if (!handled_.empty()) {
    latest_ = handled_;
    writeLocked(std::chrono::steady_clock::now());
  }
  kept_ = true;
}

std::size_t PositionTrail::held() const {
  const std::lock_guard lock(mutex_);
  return held_.size();
}

void PositionTrail::advanceLocked(bool all) {
  // An event that left its queues without a delivery report (dropped) holds nothing back once
  // the entries before it have gone.
  while (!held_.empty()) {
    const Entry& front = held_.begin()->second;
    if (!front.confirmed) break;
    const auto event = front.event.lock();
    if (event && event->pendingDeliveries() != 0) break;
    held_.erase(held_.begin());
  }
  if (kept_) return;
  // The entry of an event still being offered is not counted: its record is not handled yet,
  // and the position handled lies before it anyway. Only the newest entry can be one.
  const ReadPosition* target = &handled_;
  for (const auto& [key, entry] : held_) {
    if (!entry.confirmed) continue;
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
