#include "events/queues/queue_group.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "events/rendering/event.h"
#include "events/queues/event_cache.h"
#include "events/queues/event_node.h"

namespace Velun {

namespace {
// The source of the offers on plain terms.
HoldBackAccount::Source& plainSource() {
  static HoldBackAccount::Source source;
  return source;
}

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

int QueueGroup::push(const std::shared_ptr<Event>& event, Offering& offering, bool lastOffer,
                     const QueueGroup* beside) {
  offering.answer(false, false);
  // Delivered events the consumers handed back, released here once every lock is let go.
  std::vector<std::shared_ptr<Event>> released;
  // The queues that missed the event, told to it once every lock is let go.
  Misses missed;
  Waits waits;
  const int result = pushLocked(event, offering, lastOffer, released, missed, waits);
  for (const auto& [queue, turn] : missed) event->missedBy(*queue, turn);
  account(waits, beside, offering);
  return result;
}

int QueueGroup::push(const std::shared_ptr<Event>& event, bool lastOffer, const QueueGroup* beside) {
  Offering plain(plainSource());
  return push(event, plain, lastOffer, beside);
}

int QueueGroup::pushLocked(const std::shared_ptr<Event>& event, Offering& offering, bool lastOffer,
                           std::vector<std::shared_ptr<Event>>& released, Misses& missed, Waits& waits) {
  std::lock_guard lock(mutex_);
  if (queues_.empty() || !event) return 0;
  // A record read again after a crash passes over the queues that missed it before.
  const std::vector<std::string>* missedBefore = event->missedBefore();
  // Every queue's mutex, in the order of the names, held to the end: no consumer can deliver the
  // event before every queue that takes it owes its delivery. Two groups sharing queues take
  // them in the same order, and nothing else holds one queue mutex while it waits for another.
  boost::container::small_vector<std::unique_lock<AdaptiveMutex>, 8> held;
  Offers offers;
  bool anyRoom = false;
  bool waitFor = false;
  for (const auto& entry : queues_) {
    Queue& queue = *entry.second;
    held.emplace_back(queue.mutex_);
    queue.takeRetiredLocked(released);
    const bool passed = missedBefore != nullptr &&
                        std::find(missedBefore->begin(), missedBefore->end(), entry.first) != missedBefore->end();
    const bool room = !passed && queue.hasRoomLocked();
    const bool waited = !passed && waitsForLocked(queue, room, offering);
    offers.push_back(Offer{&queue, room, passed, waited});
    if (room) noteIdleLocked(queue, waits);
    anyRoom = anyRoom || room;
    waitFor = waitFor || waited;
  }
  // With no queue that has room, nothing is taken and nothing missed.
  if (!lastOffer && (waitFor || !anyRoom)) {
    offering.answer(waitFor && anyRoom, waitFor);
    if (waitFor) {
      for (const Offer& offer : offers) {
        if (offer.waited) waits.queues.push_back(offer.queue->shared_from_this());
      }
    }
    return 0;
  }

  boost::container::small_vector<Queue*, 8> refusing;
  boost::container::small_vector<Queue*, 8> passed;
  int result = 0;
  for (const Offer& offer : offers) {
    Queue& queue = *offer.queue;
    if (offer.passedOver) {
      passed.push_back(&queue);
      continue;
    }
    // A last offer that a waited-for queue has no room for goes in beyond its capacity.
    if (!offer.room && !offer.waited) {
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
      const std::uint64_t turn = queue->missLocked();
      missed.emplace_back(queue->shared_from_this(), turn);
    }
    // Missed again, said once: still told to the event, for a crash after this one.
    for (Queue* queue : passed) missed.emplace_back(queue->shared_from_this(), 0);
  }
  return result;
}

bool QueueGroup::waitsForLocked(Queue& queue, bool room, const Offering& offering) {
  notePressLocked(queue, room, offering);
  // Judged whenever it is found full, so that its stall watch runs from the first such look.
  const bool waited = !room && waitedForLocked(queue, offering);
  // Only a wait counts: a queue passed over holds no one back.
  queue.holds_.look(waited);
  return waited;
}

bool QueueGroup::waitedForLocked(Queue& queue, const Offering& offering) {
  // A queue of no capacity takes nothing, ever; the others are passed over only when holding
  // back costs events or more than a moment, or their destination has stalled.
  if (queue.capacity_ == 0) return false;
  if (queue.stalledLocked()) return false;
  // A destination slower than what comes has held the others back long enough; a backlog may
  // still be waited for while its source holds it.
  if (!offering.backlog()) {
    const HoldBackAccount* account = queue.holdBacks_.find(offering.source());
    if (account != nullptr && account->spent()) return false;
  }
  // While holding back loses events, the queues that truly held the producer back when that began
  // are passed over; one that fills later, as the producer catches up at the pace of the others,
  // is waited for: a moment's wait for it costs nothing, and a longer one passes it over too
  // (notePressLocked).
  return !(offering.press() != 0 && queue.pressLooked_ == offering.press() && queue.fullAtPress_);
}

void QueueGroup::noteIdleLocked(const Queue& queue, Waits& waits) {
  if (queue.capacity_ != 0) waits.others.note(queue.idle_, queue.idleSince_);
}

HoldBackAccount::OthersIdle QueueGroup::idleTimes() const {
  Waits waits;
  std::lock_guard lock(mutex_);
  for (const auto& entry : queues_) {
    std::lock_guard queueLock(entry.second->mutex_);
    noteIdleLocked(*entry.second, waits);
  }
  return waits.others;
}

void QueueGroup::account(Waits& waits, const QueueGroup* beside, const Offering& offering) {
  if (waits.queues.empty()) return;
  const HoldBackAccount::Source& source = offering.source();
  if (offering.backlog()) {
    // A backlog's wait counts no time, but still shows whom the producer lags for.
    const TimePoint now = StallWatch::now();
    for (const auto& queue : waits.queues) {
      std::lock_guard lock(queue->mutex_);
      queue->holdBacks_.account(source).waitedUncounted(now);
    }
    return;
  }
  if (beside != nullptr) waits.others.merge(beside->idleTimes());
  const TimePoint now = StallWatch::now();
  for (const auto& queue : waits.queues) {
    std::lock_guard lock(queue->mutex_);
    queue->holdBacks_.account(source).waited(now, waits.others, source);
  }
}

void QueueGroup::notePressLocked(Queue& queue, bool room, const Offering& offering) {
  if (offering.press() == 0) return;
  if (queue.pressLooked_ != offering.press()) {
    queue.pressLooked_ = offering.press();
    // Only a queue that truly held the producer back lately (waits that add up to more than a
    // moment) is one it lags for: a producer comes back to offer only once the queue it waited
    // for has room, so the first look of the spell mostly finds that room. The waits of
    // milliseconds that a busy machine gives a destination that keeps up mark nothing.
    queue.fullAtPress_ = queue.holds_.lately(StallWatch::now()) > kPressMoment;
  }
  // One that fills as the producer catches up is waited for a moment: its destination kept pace
  // until now. A wait longer than that costs records the log is about to overwrite.
  if (!queue.fullAtPress_ && !room && queue.holds_.waiting(StallWatch::now()) >= kPressMoment) {
    queue.fullAtPress_ = true;
  }
}

bool QueueGroup::holdsBack(const QueueGroup* beside) const {
  Offering plain(plainSource());
  return holdsBack(plain, beside);
}

bool QueueGroup::holdsBack(Offering& offering, const QueueGroup* beside) const {
  Waits waits;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : queues_) {
      Queue& queue = *entry.second;
      std::lock_guard queueLock(queue.mutex_);
      const bool room = queue.hasRoomLocked();
      const bool waited = waitsForLocked(queue, room, offering);
      if (room) {
        noteIdleLocked(queue, waits);
      } else if (waited) {
        waits.queues.push_back(entry.second);
      }
    }
  }
  if (waits.queues.empty()) return false;
  offering.answer(true, true);
  account(waits, beside, offering);
  return true;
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
