/*
 * Holds the events waiting for one destination in a bounded ring. Producers push nodes at the
 * back; a consumer reads the event with front() and takes it out with remove() in a separate step,
 * so it stays queued meanwhile. In mode 0 a full ring gives up its oldest node, in other modes it
 * refuses the new one. One mutex guards the ring and the settings, and the functions whose names
 * end in Locked expect the caller to hold it.
 */
#include "events/queue.h"

#include <sstream>

#include "events/async_conditional.h"
#include "events/event.h"
#include "events/event_cache.h"
#include "events/event_node.h"

namespace Velun {

Queue::Queue(std::shared_ptr<EventCache> nodeCache, int mode, std::size_t capacity,
             const DestinationConfiguration& destination)
    : ring_(capacity), nodeCache_(std::move(nodeCache)), destination_(destination), name_(destination.getQueueId()),
      mode_(mode) {}

Queue::~Queue() = default;

bool Queue::hasRoomLocked() const { return ring_.capacity() > 0 && (mode_ == 0 || !ring_.full()); }

bool Queue::appendLocked(const std::shared_ptr<EventNode>& node) {
  // A ring of capacity 0 counts as full and empty at once, so the second test keeps front() off an
  // empty ring.
  if (ring_.full() && !ring_.empty()) {
    // Mode 0 only: the caller checked the room of a refusing queue under this mutex.
    bool ignored = false;
    auto oldest = ring_.front();
    ring_.pop_front();
    releaseTakenNode(oldest, ignored);
  }
  if (ring_.capacity() == 0) return true;
  node->queued = 1;
  ring_.push_back(node);
  if (conditional_) conditional_->notify();
  return ring_.full();
}

// The event is let go only when the node's count is zero; otherwise both the node's event and the
// caller's flag stay as they were.
void Queue::releaseTakenNode(const std::shared_ptr<EventNode>& node, bool& full) {
  if (node->count == 0) {
    node->event.reset();
    full = false;
  }
}

// Returns 0 when nothing was stored, 1 when stored, and 2 when a refusing queue took the node and
// is now full. With capacity 2 and mode 1, three pushes give 1, 2 and 0. Mode 0 reports a full
// ring through the flag alone.
int Queue::push(const std::shared_ptr<EventNode>& node, bool& full) {
  if (!node) return 0;
  std::lock_guard lock(mutex_);
  if (!hasRoomLocked()) {
    full = true;
    return 0;
  }
  full = appendLocked(node);
  if (mode_ == 0) return 1;
  return full ? 2 : 1;
}

std::shared_ptr<Event> Queue::front() {
  std::lock_guard lock(mutex_);
  if (ring_.empty()) return nullptr;
  return ring_.front()->event;
}

// A null event means the node at the front. The event may be gone since front() returned it,
// pushed out in mode 0 or cleared; the result is then false.
bool Queue::remove(const std::shared_ptr<Event>& event, bool& full) {
  std::lock_guard lock(mutex_);
  auto it = ring_.begin();
  if (event) {
    while (it != ring_.end() && (*it)->event != event) ++it;
  }
  if (it == ring_.end()) {
    full = false;
    return false;
  }
  auto node = *it;
  // The node is nearly always at the front: moving the nodes before it, not the many after it,
  // keeps the removal constant-time there.
  ring_.rerase(it);
  // Must come before releaseTakenNode, which may reset the event this asks. A node that is not
  // tracked, or has no event, counts as complete.
  const bool complete = !node->tracked || !node->event || node->event->completeDelivery();
  releaseTakenNode(node, full);
  return complete;
}

bool Queue::empty() {
  std::lock_guard lock(mutex_);
  return ring_.empty();
}

bool Queue::isFull() {
  std::lock_guard lock(mutex_);
  return ring_.full();
}

std::size_t Queue::size() {
  std::lock_guard lock(mutex_);
  return ring_.size();
}

std::size_t Queue::capacity() {
  std::lock_guard lock(mutex_);
  return ring_.capacity();
}

void Queue::setCapacity(std::size_t capacity) {
  std::lock_guard lock(mutex_);
  if (capacity == ring_.capacity()) return;
  boost::circular_buffer<std::shared_ptr<EventNode>> resized(capacity);
  for (const auto& node : ring_) {
    // Nodes are copied from the oldest on, so shrinking drops the newest: five nodes cut to a
    // capacity of 3 leave the first three.
    if (resized.full()) break;
    resized.push_back(node);
  }
  ring_.swap(resized);
}

bool Queue::clear() {
  std::lock_guard lock(mutex_);
  ring_.clear();
  return true;
}

// Does nothing until setConditional has supplied a conditional, so that call comes first.
void Queue::asyncWait(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  if (!conditional_) return;
  conditional_->wait(std::move(handler));
  // An event that arrived between the consumer's emptiness check and this call found no handler
  // to wake: post at once instead of waiting for the next append.
  if (!ring_.empty()) conditional_->notify();
}

void Queue::setConditional(std::shared_ptr<AsyncConditional> conditional) {
  std::lock_guard lock(mutex_);
  conditional_ = std::move(conditional);
}

void Queue::notify(const std::shared_ptr<Event>& event, CallbackType type) {
  std::shared_ptr<const Callback> callback;
  {
    std::lock_guard lock(mutex_);
    callback = callback_;
  }
  // Called with the mutex released, so the callback may use this queue's own methods. The local
  // pointer keeps it alive if setCallback replaces it meanwhile.
  if (callback && *callback) (*callback)(shared_from_this(), event, type);
}

DestinationConfiguration Queue::getDestination() {
  std::lock_guard lock(mutex_);
  return destination_;
}

void Queue::setDestination(const DestinationConfiguration& destination) {
  std::lock_guard lock(mutex_);
  destination_ = destination;
  // Kept in step with the destination. A QueueGroup still files the queue under the name it had
  // when added.
  name_ = destination.getQueueId();
}

std::string Queue::getName() {
  std::lock_guard lock(mutex_);
  return name_;
}

void Queue::setCallback(Callback callback) {
  auto shared = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
  std::lock_guard lock(mutex_);
  callback_ = std::move(shared);
}

std::string Queue::toString() {
  std::ostringstream text;
  // size() takes the mutex itself, so it is not held here.
  text << "Q:" << static_cast<const void*>(this) << ":" << size();
  return text.str();
}

}  // namespace Velun
