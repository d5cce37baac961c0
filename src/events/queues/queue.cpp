#include "events/queues/queue.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "events/queues/async_conditional.h"
#include "events/rendering/event.h"
#include "events/queues/event_cache.h"
#include "events/queues/event_node.h"

namespace Velun {

namespace {
// The consumer hands delivered events over in batches of this many. While no producer takes
// them, at most queueRetiredLimit wait; beyond that the consumer releases them itself.
constexpr std::size_t queueRetireBatch = 64;
constexpr std::size_t queueRetiredLimit = 1024;

// The process's room signals. Never destroyed: queues and producers may outlive static objects.
struct RoomSignals {
  std::mutex mutex;
  std::condition_variable moved;
  std::uint64_t count = 0;
};

RoomSignals& roomSignalsOfProcess() {
  static auto* signals = new RoomSignals;
  return *signals;
}

// The thread's batch of appends (Queue::WakeAfterBatch): how deep the guards are nested, and the
// queues whose consumers wait to be woken at its end.
struct QueueWakeBatch {
  int depth = 0;
  std::vector<std::shared_ptr<Queue>> due;
};
thread_local QueueWakeBatch queueWakeBatch;

std::atomic<Queue::MissesTakenHook> queueMissesTakenHook{nullptr};
}  // namespace

Queue::WakeAfterBatch::WakeAfterBatch() { ++queueWakeBatch.depth; }

Queue::WakeAfterBatch::~WakeAfterBatch() {
  if (--queueWakeBatch.depth > 0) return;
  wakeBatchDue();
}

void Queue::wakeBatchDue() {
  // A wake-up only posts the consumer's handler: nothing appends to the list meanwhile.
  for (const auto& queue : queueWakeBatch.due) queue->wakeConsumer();
  queueWakeBatch.due.clear();
}

Queue::Queue(std::shared_ptr<EventCache> nodeCache, int mode, std::size_t capacity,
             const DestinationConfiguration& destination)
    : ring_(capacity), nodeCache_(std::move(nodeCache)), destination_(destination), name_(destination.getQueueId()),
      mode_(mode), capacity_(capacity) {}

Queue::~Queue() {
  for (auto& node : ring_) settleDropped(node);
}

void Queue::settleDropped(EventNode& node) {
  if (node.tracked && node.event) node.event->completeDelivery();
  node.tracked = false;
}

bool Queue::hasRoomLocked() {
  const bool room = capacity_ > 0 && (mode_ == 0 || (unsentLocked() < capacity_ && !missing_));
  if (room) {
    stall_.clear();
  } else {
    roomWanted_ = true;
  }
  return room;
}

bool Queue::roomDueLocked() {
  // Half the capacity free: a producer woken now refills in one go instead of one event a wake.
  if (unsentLocked() > capacity_ / 2) return false;
  missing_ = false;
  if (unsentLocked() == 0) {
    holdBacks_.drained();
    if (!idle_) {
      idle_ = true;
      idleSince_ = StallWatch::now();
    }
  }
  if (!roomWanted_) return false;
  roomWanted_ = false;
  return true;
}

void Queue::reserveLocked(std::size_t nodes) {
  if (nodes <= ring_.capacity()) return;
  ring_.set_capacity(std::max(nodes, ring_.capacity() + ring_.capacity() / 2 + 1));
}

void Queue::signalRoom() {
  auto& signals = roomSignalsOfProcess();
  {
    std::lock_guard lock(signals.mutex);
    ++signals.count;
  }
  signals.moved.notify_all();
}

std::uint64_t Queue::roomSignals() {
  auto& signals = roomSignalsOfProcess();
  std::lock_guard lock(signals.mutex);
  return signals.count;
}

void Queue::waitForRoom(std::uint64_t seen, std::chrono::microseconds timeout, const std::atomic<bool>& keepWaiting) {
  // A producer that waits within a batch (a record of it found a full queue) hands what it
  // appended over now: the other consumers send it while the producer waits, not after.
  wakeBatchDue();
  auto& signals = roomSignalsOfProcess();
  std::unique_lock lock(signals.mutex);
  signals.moved.wait_for(lock, timeout, [&] { return signals.count != seen || !keepWaiting.load(); });
}

void Queue::wakeRoomWaiters() {
  auto& signals = roomSignalsOfProcess();
  // Under the lock: a waiter between its look at the flag and its sleep cannot miss the wake.
  std::lock_guard lock(signals.mutex);
  signals.moved.notify_all();
}

bool Queue::appendLocked(EventNode node) {
  if (capacity_ == 0) return true;
  if (mode_ == 0 && unsentLocked() >= capacity_) {
    // Mode 0 only: the caller checked the room of a refusing queue under this mutex. The oldest
    // event not sent yet goes.
    bool ignored = false;
    const auto oldest = ring_.begin() + static_cast<std::ptrdiff_t>(sent_);
    settleDropped(*oldest);
    releaseTakenNode(*oldest, ignored);
    ring_.erase(oldest);
  }
  reserveLocked(ring_.size() + 1);
  node.queued = 1;
  ring_.push_back(std::move(node));
  idle_ = false;
  wakeConsumerLocked();
  // Full now: the producer that filled it slows down, and wants to hear when there is room.
  const bool full = unsentLocked() >= capacity_;
  if (full) roomWanted_ = true;
  return full;
}

void Queue::wakeConsumerLocked() {
  if (!conditional_ || !conditional_->isWaiting()) return;
  // Half full, the consumer is woken at once, so that the batch never fills the queue.
  if (queueWakeBatch.depth > 0 && unsentLocked() < capacity_ / 2) {
    auto& due = queueWakeBatch.due;
    if (std::any_of(due.begin(), due.end(), [this](const auto& queue) { return queue.get() == this; })) return;
    if (auto self = weak_from_this().lock()) {
      due.push_back(std::move(self));
      return;
    }
  }
  conditional_->notify();
}

void Queue::wakeConsumer() {
  std::lock_guard lock(mutex_);
  if (conditional_ && unsentLocked() > 0) conditional_->notify();
}

void Queue::releaseTakenNode(EventNode& node, bool& full) {
  if (node.count == 0) {
    node.event.reset();
    full = false;
  }
}

int Queue::push(const std::shared_ptr<EventNode>& node, bool& full) {
  if (!node) return 0;
  std::vector<std::shared_ptr<Event>> released;
  std::lock_guard lock(mutex_);
  takeRetiredLocked(released);
  if (!hasRoomLocked()) {
    full = true;
    return 0;
  }
  full = appendLocked(*node);
  if (mode_ == 0) return 1;
  return full ? 2 : 1;
}

std::shared_ptr<Event> Queue::front() {
  {
    std::lock_guard lock(mutex_);
    if (!ring_.empty()) return ring_.front().event;
  }
  if (emptyFrontHook_) emptyFrontHook_();
  return nullptr;
}

std::shared_ptr<Event> Queue::eventAt(std::size_t position) {
  std::lock_guard lock(mutex_);
  return position < ring_.size() ? ring_[position].event : nullptr;
}

void Queue::eventsBehind(const std::shared_ptr<Event>& event, std::size_t position, std::size_t max,
                         std::vector<std::shared_ptr<Event>>& out) {
  std::lock_guard lock(mutex_);
  if (position >= ring_.size() || !event || ring_[position].event != event) return;
  const std::size_t end = std::min(ring_.size(), position + max + 1);
  for (std::size_t i = position + 1; i < end && ring_[i].event; ++i) out.push_back(ring_[i].event);
}

bool Queue::takeLocked(const std::shared_ptr<Event>& event, EventNode& taken) {
  auto it = ring_.begin();
  if (event) {
    while (it != ring_.end() && it->event != event) ++it;
  }
  if (it == ring_.end()) return false;
  if (static_cast<std::size_t>(it - ring_.begin()) < sent_) --sent_;
  taken = std::move(*it);
  // The node is nearly always at the front: moving the nodes before it, not the many after it,
  // keeps the removal constant-time there.
  ring_.rerase(it);
  return true;
}

bool Queue::remove(const std::shared_ptr<Event>& event, bool& full) {
  EventNode node(nullptr, 0);
  bool complete = false;
  bool roomDue = false;
  {
    std::lock_guard lock(mutex_);
    if (!takeLocked(event, node)) {
      full = false;
      return false;
    }
    complete = !node.tracked || !node.event || node.event->completeDelivery();
    releaseTakenNode(node, full);
    tookOutLocked();
    roomDue = roomDueLocked();
  }
  if (roomDue) signalRoom();
  return complete;
}

bool Queue::removeFrontWithoutEvent() {
  EventNode node(nullptr, 0);
  bool roomDue = false;
  {
    std::lock_guard lock(mutex_);
    if (ring_.empty() || ring_.front().event || sent_ != 0) return false;
    node = std::move(ring_.front());
    ring_.pop_front();
    bool full = false;
    releaseTakenNode(node, full);
    tookOutLocked();
    roomDue = roomDueLocked();
  }
  if (roomDue) signalRoom();
  return true;
}

bool Queue::deliver(std::shared_ptr<Event> event) {
  bool complete = false;
  bool roomDue = false;
  std::shared_ptr<const Callback> callback;
  {
    EventNode node(nullptr, 0);
    std::lock_guard lock(mutex_);
    if (!takeLocked(event, node)) return false;
    complete = !node.tracked || !node.event || node.event->completeDelivery();
    bool full = false;
    releaseTakenNode(node, full);
    tookOutLocked();
    callback = callback_;
    roomDue = roomDueLocked();
    // The node's reference, if it still holds one, goes with `node` here; `event` holds another.
  }
  if (roomDue) signalRoom();
  if (event) event->setSent();
  // Every delivery is reported: the latest events show an event as soon as one destination has
  // it. Whoever moves a reading position asks the event whether others still owe it.
  if (callback && *callback) (*callback)(shared_from_this(), event, SENT);
  retire(std::move(event));
  return complete;
}

void Queue::takeRetiredLocked(std::vector<std::shared_ptr<Event>>& out) {
  if (retired_.empty()) return;
  if (out.empty()) {
    out.swap(retired_);
    return;
  }
  out.insert(out.end(), std::make_move_iterator(retired_.begin()), std::make_move_iterator(retired_.end()));
  retired_.clear();
}

void Queue::retire(std::shared_ptr<Event> event) {
  if (!event) return;
  retiring_.push_back(std::move(event));
  if (retiring_.size() < queueRetireBatch) return;
  std::vector<std::shared_ptr<Event>> released;
  {
    std::lock_guard lock(mutex_);
    if (retired_.size() >= queueRetiredLimit) {
      // No producer has pushed for a while: the consumer releases what waits itself.
      released.swap(retired_);
    }
    if (retired_.empty()) {
      retired_.swap(retiring_);
    } else {
      retired_.insert(retired_.end(), std::make_move_iterator(retiring_.begin()),
                      std::make_move_iterator(retiring_.end()));
      retiring_.clear();
    }
  }
  retiring_.reserve(queueRetireBatch);
}

void Queue::markSent(std::size_t count) {
  bool roomDue = false;
  {
    std::lock_guard lock(mutex_);
    count = std::min(count, unsentLocked());
    sent_ += count;
    tookOutLocked(count);
    roomDue = roomDueLocked();
  }
  if (roomDue) signalRoom();
}

void Queue::unsend() {
  std::lock_guard lock(mutex_);
  sent_ = 0;
  idle_ = ring_.empty();
}

std::size_t Queue::sentCount() {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool Queue::empty() {
  std::lock_guard lock(mutex_);
  return ring_.empty();
}

bool Queue::holds(const Event& event) {
  std::lock_guard lock(mutex_);
  return std::any_of(ring_.begin(), ring_.end(), [&event](const EventNode& node) { return node.event.get() == &event; });
}

bool Queue::isFull() {
  std::lock_guard lock(mutex_);
  return unsentLocked() >= capacity_;
}

std::size_t Queue::size() {
  std::lock_guard lock(mutex_);
  return ring_.size();
}

std::size_t Queue::capacity() {
  std::lock_guard lock(mutex_);
  return capacity_;
}

void Queue::setCapacity(std::size_t capacity) {
  std::lock_guard lock(mutex_);
  if (capacity == capacity_) return;
  capacity_ = capacity;
  boost::circular_buffer<EventNode> resized(sent_ + capacity);
  for (auto& node : ring_) {
    if (resized.full()) {
      settleDropped(node);
      continue;
    }
    resized.push_back(std::move(node));
  }
  ring_.swap(resized);
}

std::size_t Queue::adoptFront(Queue& from) {
  if (&from == this) return 0;
  boost::circular_buffer<EventNode> taken;
  std::size_t fromCapacity = 0;
  {
    std::lock_guard lock(from.mutex_);
    fromCapacity = from.capacity_;
    taken.set_capacity(from.ring_.size());
    for (auto& node : from.ring_) taken.push_back(std::move(node));
    from.ring_.clear();
    from.sent_ = 0;
  }
  std::lock_guard lock(mutex_);
  sent_ = 0;
  // What the going queue held beyond its capacity had gone out unacknowledged and came back
  // ahead of it: it comes along whole, unless this queue is the smaller, which keeps the oldest
  // that fit.
  const std::size_t keep = capacity_ >= fromCapacity ? taken.size() + ring_.size() : capacity_;
  boost::circular_buffer<EventNode> merged(std::max(keep, capacity_));
  std::size_t dropped = 0;
  for (auto* part : {&taken, &ring_}) {
    for (auto& node : *part) {
      if (merged.full()) {
        settleDropped(node);
        ++dropped;
        continue;
      }
      merged.push_back(std::move(node));
    }
  }
  ring_.swap(merged);
  if (!ring_.empty()) idle_ = false;
  if (!ring_.empty() && conditional_) conditional_->notify();
  return dropped;
}

bool Queue::clear() {
  bool roomDue = false;
  {
    std::lock_guard lock(mutex_);
    for (auto& node : ring_) settleDropped(node);
    ring_.clear();
    sent_ = 0;
    roomDue = roomDueLocked();
  }
  if (roomDue) signalRoom();
  return true;
}

void Queue::asyncWait(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  if (!conditional_) return;
  conditional_->wait(std::move(handler));
  // An event that arrived between the consumer's look and this call found no handler to wake:
  // post at once instead of waiting for the next append. Events it has sent are not news.
  if (unsentLocked() > 0) conditional_->notify();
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
  if (callback && *callback) (*callback)(shared_from_this(), event, type);
}

DestinationConfiguration Queue::getDestination() {
  std::lock_guard lock(mutex_);
  return destination_;
}

void Queue::setDestination(const DestinationConfiguration& destination) {
  std::lock_guard lock(mutex_);
  destination_ = destination;
  name_ = destination.getQueueId();
}

std::string Queue::getName() {
  std::lock_guard lock(mutex_);
  return name_;
}

std::uint64_t Queue::takeMissed() {
  std::uint64_t taken = 0;
  {
    // Under the mutex, as the count: a miss counted meanwhile belongs to one turn or the next.
    std::lock_guard lock(mutex_);
    taken = missed_.exchange(0, std::memory_order_relaxed);
    if (taken != 0) missTurns_.fetch_add(1, std::memory_order_release);
  }
  if (taken != 0) {
    if (const MissesTakenHook hook = queueMissesTakenHook.load(std::memory_order_acquire)) hook(*this);
  }
  return taken;
}

void Queue::setMissesTakenHook(MissesTakenHook hook) { queueMissesTakenHook.store(hook, std::memory_order_release); }

void Queue::setMissNotice(std::function<void()> notice) {
  std::lock_guard lock(mutex_);
  missNotice_ = std::move(notice);
}

void Queue::setCallback(Callback callback) {
  auto shared = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
  std::lock_guard lock(mutex_);
  callback_ = std::move(shared);
}

std::string Queue::toString() {
  std::ostringstream text;
  text << "Q:" << static_cast<const void*>(this) << ":" << size();
  return text.str();
}

}  // namespace Velun
