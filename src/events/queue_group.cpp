#include "events/queue_group.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "events/event.h"
#include "events/event_cache.h"
#include "events/event_node.h"

namespace Velun {

namespace {
bool byName(const std::pair<std::string, std::shared_ptr<Queue>>& entry, const std::string& name) {
  return entry.first < name;
}
}  // namespace

QueueGroup::QueueGroup() = default;
QueueGroup::~QueueGroup() = default;

bool QueueGroup::empty() const {
  std::lock_guard lock(mutex_);
  return queues_.empty();
}

void QueueGroup::add(std::shared_ptr<Queue> queue) {
  const std::string name = queue->getName();
  std::lock_guard lock(mutex_);
  auto it = std::lower_bound(queues_.begin(), queues_.end(), name, byName);
  if (it != queues_.end() && it->first == name) {
    it->second = std::move(queue);
  } else {
    queues_.emplace(it, name, std::move(queue));
  }
}

void QueueGroup::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = std::lower_bound(queues_.begin(), queues_.end(), name, byName);
  if (it != queues_.end() && it->first == name) queues_.erase(it);
}

void QueueGroup::assign(std::vector<std::shared_ptr<Queue>> queues) {
  Entries entries;
  entries.reserve(queues.size());
  for (auto& queue : queues) {
    std::string name = queue->getName();
    entries.emplace_back(std::move(name), std::move(queue));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A later queue of the same name replaces an earlier one, as add() would.
  auto last = std::unique(entries.rbegin(), entries.rend(), [](const auto& a, const auto& b) { return a.first == b.first; });
  entries.erase(entries.begin(), last.base());
  std::lock_guard lock(mutex_);
  queues_.swap(entries);
}

std::set<std::string> QueueGroup::getNames() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> names;
  for (const auto& entry : queues_) names.insert(entry.first);
  return names;
}

std::vector<std::shared_ptr<Queue>> QueueGroup::getQueues() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Queue>> queues;
  queues.reserve(queues_.size());
  for (const auto& entry : queues_) queues.push_back(entry.second);
  return queues;
}

void QueueGroup::clear() {
  std::lock_guard lock(mutex_);
  queues_.clear();
}

int QueueGroup::push(const std::shared_ptr<Event>& event, bool lastOffer) {
  // Delivered events the consumers handed back, released here once every lock is let go.
  std::vector<std::shared_ptr<Event>> released;
  // The queues that missed the event, told to it once every lock is let go.
  boost::container::small_vector<std::shared_ptr<Queue>, 8> missed;
  const int result = pushLocked(event, lastOffer, released, missed);
  for (const auto& queue : missed) event->missedBy(*queue);
  return result;
}

int QueueGroup::pushLocked(const std::shared_ptr<Event>& event, bool lastOffer,
                           std::vector<std::shared_ptr<Event>>& released,
                           boost::container::small_vector<std::shared_ptr<Queue>, 8>& missed) {
  std::lock_guard lock(mutex_);
  if (queues_.empty() || !event) return 0;
  // A record read again after a crash passes over the queues that missed it before.
  const std::vector<std::string>* missedBefore = event->missedBefore();
  // Every queue's mutex, in the order of the names, held to the end: no consumer can deliver the
  // event before every queue that takes it owes its delivery. Two groups sharing queues take
  // them in the same order, and nothing else holds one queue mutex while it waits for another.
  boost::container::small_vector<std::unique_lock<AdaptiveMutex>, 8> held;
  boost::container::small_vector<bool, 8> room;
  boost::container::small_vector<bool, 8> passedOver;
  bool waitForFull = false;
  std::chrono::steady_clock::time_point now{};
  for (const auto& entry : queues_) {
    Queue& queue = *entry.second;
    held.emplace_back(queue.mutex_);
    queue.takeRetiredLocked(released);
    if (missedBefore != nullptr &&
        std::find(missedBefore->begin(), missedBefore->end(), entry.first) != missedBefore->end()) {
      room.push_back(false);
      passedOver.push_back(true);
      continue;
    }
    passedOver.push_back(false);
    room.push_back(queue.hasRoomLocked());
    // A queue whose wait is spent misses what it has no room for, without a new wait, until it
    // has caught up: a stalled connection that takes a line now and then frees one place at a
    // time, and a destination slower than the events fills up again and again.
    if (room.back() || queue.waitSpent_) continue;
    if (now == std::chrono::steady_clock::time_point{}) now = clock_ ? clock_() : std::chrono::steady_clock::now();
    // One wait per spell, counted from the first offer that found it full: what its worker
    // delivers meanwhile does not start it again, or a destination that is merely slower than
    // the events would set everyone's pace for as long as it lags.
    if (queue.waitSince_ == std::chrono::steady_clock::time_point{}) queue.waitSince_ = now;
    if (now - queue.waitSince_ < kAwayAfter) {
      waitForFull = true;
    } else {
      queue.waitSpent_ = true;
    }
  }
  if (waitForFull && !lastOffer) return 0;

  boost::container::small_vector<Queue*, 8> refusing;
  boost::container::small_vector<Queue*, 8> passed;
  int result = 0;
  std::size_t index = 0;
  for (const auto& entry : queues_) {
    Queue& queue = *entry.second;
    const std::size_t at = index++;
    if (passedOver[at]) {
      passed.push_back(&queue);
      continue;
    }
    if (!room[at]) {
      // Every queue offered draws a number, also one that refuses (the number is lost then).
      EventNode::nextSequence();
      refusing.push_back(&queue);
      continue;
    }
    EventNode node(event);
    if (tracksDelivery_) {
      node.tracked = true;
      event->addPendingDelivery();
    }
    const int taken = queue.appendLocked(std::move(node)) && queue.mode_ != 0 ? 2 : 1;
    if (result == 0 || taken == 1) result = taken;
  }
  if (result != 0 || lastOffer) {
    for (Queue* queue : refusing) {
      queue->countMissed();
      missed.push_back(queue->shared_from_this());
    }
    // Missed again, said once: still told to the event, for a crash after this one.
    for (Queue* queue : passed) missed.push_back(queue->shared_from_this());
  }
  return result;
}

void QueueGroup::setClock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void QueueGroup::setCallback(const Queue::Callback& callback) {
  std::lock_guard lock(mutex_);
  tracksDelivery_ = static_cast<bool>(callback);
  for (const auto& entry : queues_) entry.second->setCallback(callback);
}

bool QueueGroup::tracksDelivery() const {
  std::lock_guard lock(mutex_);
  return tracksDelivery_;
}

}  // namespace Velun
