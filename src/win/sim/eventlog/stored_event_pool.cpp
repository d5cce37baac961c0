#include "win/sim/eventlog/stored_event_pool.h"

#include <algorithm>

namespace win::sim {

namespace {

// Enough for the batches a reader holds at once; beyond it a record is let go.
constexpr std::size_t kPooledRecords = 1024;
// A record whose room grew beyond this (a rare huge one) is let go rather than kept.
constexpr std::size_t kPooledRoom = 64 * 1024;

std::size_t pooledRoomOf(const EventRecord& r) {
  std::size_t room = r.userDataXml.capacity() + r.binary.capacity() + r.values.capacity() * sizeof(EventValue);
  for (const EventValue& v : r.values) room += v.name.capacity() + v.value.capacity();
  return room;
}

}  // namespace

StoredEventPool& StoredEventPool::instance() {
  // Never destroyed: records handed out may be let go while the process ends.
  static StoredEventPool* const pool = new StoredEventPool();
  return *pool;
}

std::vector<std::shared_ptr<StoredEvent>> StoredEventPool::take(std::size_t count) {
  std::vector<std::unique_ptr<StoredEvent>> taken;
  taken.reserve(count);
  {
    std::lock_guard lock(mutex_);
    while (taken.size() < count && !free_.empty()) {
      taken.push_back(std::move(free_.back()));
      free_.pop_back();
    }
  }
  while (taken.size() < count) taken.push_back(std::make_unique<StoredEvent>());
  std::vector<std::shared_ptr<StoredEvent>> events;
  events.reserve(count);
  for (auto& event : taken) events.emplace_back(event.release(), [this](StoredEvent* e) { give(e); });
  return events;
}

void StoredEventPool::give(StoredEvent* event) {
  std::unique_ptr<StoredEvent> owned(event);
  if (pooledRoomOf(owned->record) > kPooledRoom) return;
  std::lock_guard lock(mutex_);
  if (free_.size() < kPooledRecords) free_.push_back(std::move(owned));
}

}  // namespace win::sim
