// A set of queues that one event is offered to. Each queue with room takes it; a full queue
// refuses it for its own destination alone, so one slow or absent destination never holds the
// others back. What a destination misses that way is counted on its queue (Queue::takeMissed)
// and reported by the destination manager. An event that no queue took is the producer's to
// offer again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "events/queues/queue.h"

namespace Velun {

class QueueGroup {
 public:
  QueueGroup();
  virtual ~QueueGroup();
  QueueGroup(const QueueGroup&) = delete;
  QueueGroup& operator=(const QueueGroup&) = delete;

  bool empty() const;
  // Enters the queue under its name, replacing a queue of the same name.
  void add(std::shared_ptr<Queue> queue);
  void remove(const std::string& name);
  // Replaces every queue at once, so a concurrent offer sees the old set or the new one.
  void assign(std::vector<std::shared_ptr<Queue>> queues);
  std::set<std::string> getNames() const;
  std::vector<std::shared_ptr<Queue>> getQueues() const;
  void clear();

  // Offers the event to every queue of the group, in the order of the names, under the group's
  // lock and every queue's mutex. The answer:
  //   1  at least one queue took it and still has room after it;
  //   2  it went only into queues that are full now;
  //   0  no queue took it (every queue was full, or the group is empty). The producer may offer
  //      it again later; nothing was taken and nothing is counted.
  // A queue that refuses an event which another queue of the group took has missed it: the
  // event is never offered to it again, and the refusal counts on that queue. `lastOffer` tells
  // that the producer will not offer the event again whatever the answer (it went elsewhere
  // already): then every refusal counts, also when no queue of this group took it.
  // A full queue is waited for (the answer is 0 with nothing taken, and the producer offers the
  // event again once a queue signals room) only while its destination takes events about as
  // fast as the fastest destination of the group (DrainPace, judged over a second or two): one
  // that merely had a burst to catch up on, or whose worker a busy machine left without the
  // processor for a moment, misses nothing, and the producer goes at the pace of the fastest
  // destination. A queue whose destination is clearly slower is passed over at once: it takes
  // what it has room for and misses the rest, rather than setting everyone's pace. So is a queue
  // the disk cache filled at the start, until it is down to a quarter. A last offer never waits.
  int push(const std::shared_ptr<Event>& event, bool lastOffer = false);

  // A full queue whose destination takes events at least this share of the fastest one's pace
  // keeps pace: it is waited for. Below it, the destination is clearly slower.
  static constexpr double kKeepsPace = 0.5;

  // Installs the callback on every queue. A group with a callback also tracks deliveries: each
  // of its queues that takes an event owes that event one delivery (Event::pendingDeliveries),
  // so that a reading position passes the event only once every destination has it.
  void setCallback(const Queue::Callback& callback);
  bool tracksDelivery() const;

 private:
  // Sorted by name; as many entries as destinations.
  using Entries = std::vector<std::pair<std::string, std::shared_ptr<Queue>>>;

  // One queue's part in an offer: whether it has room, and whether the event passes it over
  // (it missed the event's record before a crash).
  struct Offer {
    Queue* queue = nullptr;
    bool room = false;
    bool passedOver = false;
  };
  using Offers = boost::container::small_vector<Offer, 8>;

  // A queue that missed the event, and the turn of its misses the miss belongs to (0: missed
  // before a crash, said already).
  using Misses = boost::container::small_vector<std::pair<std::shared_ptr<Queue>, std::uint64_t>, 8>;
  // push() under the locks: `released` gets the events to release, `missed` the queues that
  // missed the event, both for after the locks.
  int pushLocked(const std::shared_ptr<Event>& event, bool lastOffer, std::vector<std::shared_ptr<Event>>& released,
                 Misses& missed);

  // With every queue's mutex held, some queues full and some with room: whether a full queue
  // keeps pace with the fastest, so that the producer waits for it.
  static bool waitsForAFullQueueLocked(const Offers& offers);

  // Taken after the registry lock of the event cache and before any queue mutex.
  mutable AdaptiveMutex mutex_;
  Entries queues_;
  bool tracksDelivery_ = false;
};

}  // namespace Velun
