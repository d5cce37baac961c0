#include "events/queues/event_cache.h"

#include <algorithm>
#include <mutex>

#include <boost/thread/locks.hpp>

#include "events/rendering/event.h"
#include "events/queues/event_node.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "base/logging.h"

namespace Velun {

EventCache::EventCache(int mode) : mode_(mode) {}

EventCache::~EventCache() = default;

std::shared_ptr<EventNode> EventCache::makeNode(const std::shared_ptr<Event>& event, bool full) {
  if (full && mode_ == 1) return nullptr;
  return std::make_shared<EventNode>(event);
}

void EventCache::releaseNode(std::shared_ptr<EventNode>& node, bool& full) {
  {
    boost::unique_lock<boost::shared_mutex> guard(lock_);
    if (node && node->count == 0) {
      node->event.reset();
      full = false;
    }
  }
  node.reset();
}

EventCache::Registry::iterator EventCache::find(const std::string& id) {
  auto it = std::lower_bound(registry_.begin(), registry_.end(), id,
                             [](const auto& entry, const std::string& key) { return entry.first < key; });
  return it != registry_.end() && it->first == id ? it : registry_.end();
}

std::shared_ptr<Queue> EventCache::getOrCreateQueue(std::size_t capacity, const DestinationConfiguration& destination) {
  const std::string id = destination.getQueueId();
  auto it = std::lower_bound(registry_.begin(), registry_.end(), id,
                             [](const auto& entry, const std::string& key) { return entry.first < key; });
  if (it != registry_.end() && it->first == id) {
    ++it->second.useCount;
    return it->second.queue;
  }
  Entry entry;
  entry.useCount = 1;
  entry.nodeCache = std::make_shared<EventCache>(mode_);
  entry.queue = std::make_shared<Queue>(entry.nodeCache, mode_, capacity, destination);
  auto queue = entry.queue;
  registry_.emplace(it, id, std::move(entry));
  return queue;
}

void EventCache::removeQueue(const std::shared_ptr<Queue>& queue) {
  auto it = find(queue->getName());
  if (it != registry_.end()) registry_.erase(it);
}

void EventCache::updateQueues(QueueGroup& group, std::size_t capacity,
                              const std::vector<DestinationConfiguration>& records) {
  boost::unique_lock<boost::shared_mutex> guard(lock_);
  std::map<std::string, const DestinationConfiguration*> wanted;
  for (const auto& record : records) wanted[record.getQueueId()] = &record;

  std::vector<std::shared_ptr<Queue>> next;
  std::vector<std::shared_ptr<Queue>> retired;
  for (const auto& name : group.getNames()) {
    auto it = find(name);
    if (it == registry_.end()) continue;
    auto queue = it->second.queue;
    auto record = wanted.find(name);
    if (record == wanted.end()) {
      if (--it->second.useCount == 0) {
        retired.push_back(queue);
        removeQueue(queue);
      }
      continue;
    }
    if (queue->capacity() != capacity) queue->setCapacity(capacity);
    queue->setDestination(*record->second);
    wanted.erase(record);
    next.push_back(std::move(queue));
  }
  for (const auto& [id, record] : wanted) {
    auto it = find(id);
    if (it == registry_.end()) {
      next.push_back(getOrCreateQueue(capacity, *record));
      continue;
    }
    ++it->second.useCount;
    if (it->second.queue->capacity() != capacity) it->second.queue->setCapacity(capacity);
    next.push_back(it->second.queue);
  }
  // One swap: producers offering events meanwhile see the old set or the new one, never a mix.
  group.assign(std::move(next));
  // No group offers to the retired queues any more: what they still hold goes on.
  for (const auto& queue : retired) handOverUnsent(*queue);
}

void EventCache::handOverUnsent(Queue& retired) {
  const std::size_t waiting = retired.size();
  if (waiting == 0) return;
  const DestinationConfiguration destination = retired.getDestination();
  // A queue whose destination stays and only its limits changed has a successor with the same
  // cache: the unsent events belong to it, not to the bin.
  const std::string cacheId = destination.getCacheId();
  Queue* successor = nullptr;
  for (auto& [id, entry] : registry_) {
    if (entry.queue->getDestination().getCacheId() == cacheId) {
      successor = entry.queue.get();
      break;
    }
  }
  // An edited destination (another host, port, format or delimiter) is still its settings
  // entry: what was queued for the entry goes to it as it is configured now.
  const std::string entryName = destination.entryName();
  for (auto it = registry_.begin(); successor == nullptr && !entryName.empty() && it != registry_.end(); ++it) {
    if (it->second.queue->getDestination().entryName() == entryName) successor = it->second.queue.get();
  }
  if (successor == nullptr && heldEntries_.count(entryName) != 0 && !heldDirectory_.empty()) {
    // Its entry is left out for now, not removed: the events wait in its cache file for the mend.
    // Safe there, they hold no reader's saved position back while the spell lasts: a crash then
    // would send everything read since to the other destinations again.
    VELUN_LOG("---", info) << "Queue: " << waiting << " unsent event(s) of " << entryName << " ("
                           << destination.describe() << "), which is left out now, are kept in the disk cache until "
                           << "the entry is mended or removed";
    if (retired.save(heldDirectory_, heldPrefix_, true)) return;
  }
  if (successor == nullptr) {
    VELUN_LOG("---", warning) << "Queue: " << retired.size() << " unsent event(s) of " << destination.describe()
                              << " dropped with the destination";
    return;
  }
  const std::size_t dropped = successor->adoptFront(retired);
  if (dropped != 0) {
    VELUN_LOG("---", warning) << "Queue: " << dropped << " unsent event(s) of " << destination.describe()
                              << " dropped: the queue that takes over its events is full";
  }
}

void EventCache::holdEntries(std::set<std::string> entries, const std::string& directory, const std::string& prefix) {
  boost::unique_lock<boost::shared_mutex> guard(lock_);
  heldEntries_ = std::move(entries);
  heldDirectory_ = directory;
  heldPrefix_ = prefix;
}

void EventCache::renumber(const DestinationRenumbering& moves) {
  if (moves.empty()) return;
  boost::unique_lock<boost::shared_mutex> guard(lock_);
  for (auto& [id, entry] : registry_) {
    DestinationConfiguration destination = entry.queue->getDestination();
    const auto move = moves.find({destination.kind, destination.number});
    if (destination.number == 0 || move == moves.end()) continue;
    destination.number = move->second;
    entry.queue->setDestination(destination);
  }
  renumberHeldLocked(moves);
}

EventCache::Registry EventCache::getQueues() {
  boost::shared_lock<boost::shared_mutex> guard(lock_);
  return registry_;
}

}  // namespace Velun
