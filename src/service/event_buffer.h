// The latest-event buffers: per kind of event, a fixed ring of the most recent delivered events
// for the web console, and the ring that carries USB device notices to the event-log reader.
//
// A buffer does not lock by itself: every caller takes its mutex around a whole push, read or
// removal, and readers copy the pointers out before they render anything.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/thread/lockable_adapter.hpp>
#include <boost/thread/mutex.hpp>

#include "events/rendering/event.h"

namespace Velun {

// The common type under which the service keeps its buffers by name.
class LockableBuffer : public boost::basic_lockable_adapter<boost::mutex> {
 public:
  LockableBuffer() = default;
  virtual ~LockableBuffer() = default;
  LockableBuffer(const LockableBuffer&) = delete;
  LockableBuffer& operator=(const LockableBuffer&) = delete;
};

using EventBuffers = std::map<std::string, std::unique_ptr<LockableBuffer>>;

template <class T>
class EventBuffer : public LockableBuffer {
 public:
  // The slots are allocated here, once; push only moves shared pointers.
  explicit EventBuffer(std::size_t capacity)
      : storage_(capacity == 0 ? nullptr : new std::shared_ptr<T>[capacity]), capacity_(capacity) {}

  // Stores the item unless it is the item offered last (the same delivery reported twice) or,
  // for events, a heartbeat or an event listed before (delivered to another destination
  // earlier); a full buffer overwrites its oldest item, which it returns, so that
  // the caller decides on which thread it goes (null when none was overwritten). Either way the
  // item becomes the one offered last.
  std::shared_ptr<T> push(std::shared_ptr<T> item) {
    const bool store = item != lastPushed_ && isKept(item);
    lastPushed_ = item;
    if (!store || capacity_ == 0) return nullptr;
    std::shared_ptr<T> overwritten = std::exchange(storage_[last_], std::move(item));
    last_ = next(last_);
    if (size_ < capacity_) {
      ++size_;
    } else {
      first_ = last_;
    }
    return overwritten;
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // Every held item, oldest first.
  std::vector<std::shared_ptr<T>> items() const {
    std::vector<std::shared_ptr<T>> out;
    out.reserve(size_);
    for (std::size_t i = 0, slot = first_; i < size_; ++i, slot = next(slot)) out.push_back(storage_[slot]);
    return out;
  }

  // The oldest item, which popFront() removes once it has been handled; none when empty.
  std::shared_ptr<T> front() const { return size_ == 0 ? nullptr : storage_[first_]; }
  void popFront() {
    if (size_ == 0) return;
    storage_[first_].reset();
    first_ = next(first_);
    --size_;
  }

 private:
  std::size_t next(std::size_t slot) const { return slot + 1 == capacity_ ? 0 : slot + 1; }

  static bool isKept(const std::shared_ptr<T>& item) {
    if constexpr (std::is_base_of_v<Event, T>) {
      return item && item->isRegularEvent() && item->takeFirstListing();
    } else {
      return static_cast<bool>(item);
    }
  }

  std::unique_ptr<std::shared_ptr<T>[]> storage_;
  std::size_t capacity_;
  std::size_t first_ = 0;
  std::size_t last_ = 0;
  std::size_t size_ = 0;
  // One buffer per item type: the item most recently offered to it.
  std::shared_ptr<T> lastPushed_;
};

// The buffer of that name when it exists and holds items of type T; adds no entry.
template <class T>
EventBuffer<T>* findEventBuffer(const EventBuffers& buffers, const std::string& name) {
  const auto it = buffers.find(name);
  return it == buffers.end() ? nullptr : dynamic_cast<EventBuffer<T>*>(it->second.get());
}

// Copies of the buffer's items, oldest first, taken under its mutex; none for an unknown name.
template <class T>
std::vector<std::shared_ptr<T>> readEventBuffer(const EventBuffers& buffers, const std::string& name) {
  auto* buffer = findEventBuffer<T>(buffers, name);
  if (buffer == nullptr) return {};
  std::lock_guard lock(*buffer);
  return buffer->items();
}

}  // namespace Velun
