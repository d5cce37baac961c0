// A set of queues that one event is offered to. Each queue with room takes it; a full queue is
// waited for a moment (see push), then refuses it for its own destination alone, so one slow or
// absent destination holds the others back a few seconds at most. What a destination misses
// that way is counted on its queue (Queue::takeMissed) and reported by the destination manager.
// An event that no queue took is the producer's to offer again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "events/queues/hold_back_account.h"
#include "events/queues/offering.h"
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
  // lock and every queue's mutex, on the terms of the producer's `offering` (its source, whether
  // it offers a backlog, whether holding back loses events now), which also hears why a refused
  // offer was refused. The answer:
  //   1  at least one queue took it and still has room after it;
  //   2  it went only into queues that are full now;
  //   0  no queue took it (every queue was full, a full queue is waited for, or the group is
  //      empty). The producer may offer it again later; nothing was taken and nothing counted.
  // A queue that refuses an event which another queue of the group took has missed it: the
  // event is never offered to it again, and the refusal counts on that queue.
  //
  // A destination misses an event only when holding back for it would cost events or more than
  // a moment, never because another one is faster: paces are not compared. A full queue is
  // waited for (the answer is 0, and the producer offers the event again once a queue signals
  // room), unless
  //   - its destination has taken nothing at all for a few seconds (StallWatch: stalled, down,
  //     unreachable), or
  //   - holding back costs the producer events that the other destinations still need (its
  //     offering says so: Offering::setHoldingBackLoses), and the queue truly held the producer
  //     back when that began (its waits over the last second or so add up to more than
  //     kPressMoment), or has held it back since for longer than kPressMoment at a time, or
  //   - it has held the others back for HoldBackAccount::kBound: the producer waited for it that
  //     long, since it last caught up with its source (HoldBackAccount::Source::caughtUp), while
  //     another destination of the offer (or of `beside`, the group the producer offers the event
  //     to as well) had nothing left to send. It is passed over then until it has drained. What the producer
  //     offers as a backlog (Offering::setBacklog) counts no time and is waited for past the bound.
  // Only then is it passed over: it misses the event, and takes none again until it has drained
  // to half. `lastOffer` tells that the producer will not offer the event again whatever the
  // answer (it went elsewhere already): a full queue that would be waited for takes it then
  // beyond its capacity (the producer's next offer waits for it, see holdsBack()), and one that
  // would be passed over misses it, also when no queue of this group took it.
  // While holding back loses events, the queues that truly held the producer back when that began
  // (waits that add up to more than kPressMoment over the last second or so: not the
  // milliseconds a busy machine gives a destination that keeps up) are passed over; a queue that
  // fills later is waited for a moment (its destination kept pace until then), kPressMoment at
  // most at a time, and passed over for the rest of the spell once a wait lasts longer. When the
  // producer renews the spell, the queues that hold it back at that moment are the ones passed
  // over.
  int push(const std::shared_ptr<Event>& event, Offering& offering, bool lastOffer = false,
           const QueueGroup* beside = nullptr);
  // An offer on plain terms: no backlog, holding back loses nothing, its waits counted on a source
  // that every such offer shares (an agent event said once, from whatever thread).
  int push(const std::shared_ptr<Event>& event, bool lastOffer = false, const QueueGroup* beside = nullptr);
  static constexpr std::chrono::milliseconds kPressMoment{200};
  // Whether an offer now would find a full queue of this group that is waited for. A producer
  // that offers an event to another group first (`beside`), and to this one only once that group
  // took it (a last offer here), asks before: so that a queue of this group is waited for as any
  // other, and for as long.
  bool holdsBack(Offering& offering, const QueueGroup* beside = nullptr) const;
  bool holdsBack(const QueueGroup* beside = nullptr) const;

  // Installs the callback on every queue. A group with a callback also tracks deliveries: each
  // of its queues that takes an event owes that event one delivery (Event::pendingDeliveries),
  // so that a reading position passes the event only once every destination has it.
  void setCallback(const Queue::Callback& callback);
  bool tracksDelivery() const;

 private:
  // Sorted by name; as many entries as destinations.
  using Entries = std::vector<std::pair<std::string, std::shared_ptr<Queue>>>;

  // One queue's part in an offer: whether it has room, whether the event passes it over (it
  // missed the event's record before a crash), and whether it is waited for.
  struct Offer {
    Queue* queue = nullptr;
    bool room = false;
    bool passedOver = false;
    // Without room, and the producer waits for it.
    bool waited = false;
  };
  using Offers = boost::container::small_vector<Offer, 8>;

  using TimePoint = StallWatch::TimePoint;
  // The queues an offer waits for, and when the other destinations of the offer last had
  // nothing left to send.
  struct Waits {
    boost::container::small_vector<std::shared_ptr<Queue>, 4> queues;
    HoldBackAccount::OthersIdle others;
  };
  // With the queue's mutex held, for a queue with room: notes for `waits` when its destination
  // last had nothing left to send.
  static void noteIdleLocked(const Queue& queue, Waits& waits);
  // When the destinations of this group last had nothing left to send.
  HoldBackAccount::OthersIdle idleTimes() const;
  // After the locks: the producer waits for the queues; each one's account counts the wait.
  static void account(Waits& waits, const QueueGroup* beside, const Offering& offering);

  // A queue that missed the event, and the turn of its misses the miss belongs to (0: missed
  // before a crash, said already).
  using Misses = boost::container::small_vector<std::pair<std::shared_ptr<Queue>, std::uint64_t>, 8>;
  // push() under the locks: `released` gets the events to release, `missed` the queues that
  // missed the event, both for after the locks.
  int pushLocked(const std::shared_ptr<Event>& event, Offering& offering, bool lastOffer,
                 std::vector<std::shared_ptr<Event>>& released, Misses& missed, Waits& waits);

  // With the queue's mutex held, at each look of an offer: whether the producer waits for the
  // queue (it has no room, and the rule above does not pass it over). The one place the rule is
  // read, push's and holdsBack's alike.
  static bool waitsForLocked(Queue& queue, bool room, const Offering& offering);
  static bool waitedForLocked(Queue& queue, const Offering& offering);
  // With the queue's mutex held, at each look of an offer while holding back loses events:
  // whether the queue holds the producer back in the spell (its waits lately added up to more
  // than a moment, or a wait for it in the spell lasts longer).
  static void notePressLocked(Queue& queue, bool room, const Offering& offering);

  // Taken after the registry lock of the event cache and before any queue mutex.
  mutable AdaptiveMutex mutex_;
  Entries queues_;
  bool tracksDelivery_ = false;
};

}  // namespace Velun
