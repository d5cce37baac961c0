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

int QueueGroup::push(const std::shared_ptr<Event>& event) {
  // Delivered events the consumers handed back, released here once every lock is let go.
  std::vector<std::shared_ptr<Event>> released;
  std::lock_guard lock(mutex_);
  if (queues_.empty() || !event) return 0;
  // Every queue's mutex, in the order of the names: two groups sharing queues take them in the
  // same order, and nothing else holds one queue mutex while it waits for another.
  boost::container::small_vector<std::unique_lock<AdaptiveMutex>, 8> held;
  for (const auto& entry : queues_) {
    held.emplace_back(entry.second->mutex_);
    entry.second->takeRetiredLocked(released);
    if (!entry.second->hasRoomLocked()) return 0;
  }
  bool roomLeft = false;
  for (const auto& entry : queues_) {
    EventNode node(event);
    if (tracksDelivery_) {
      node.tracked = true;
      event->addPendingDelivery();
    }
    if (!entry.second->appendLocked(std::move(node))) roomLeft = true;
  }
  return roomLeft ? 1 : 2;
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
