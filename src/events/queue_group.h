// A set of queues that one event is offered to. Each queue with room takes it; a full queue
// refuses it for its own destination alone, so one slow or absent destination never holds the
// others back. What a destination misses that way is counted on its queue (Queue::takeMissed)
// and reported by the destination manager. An event that no queue took is the producer's to
// offer again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "events/queue.h"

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
  // A full queue is waited for (the answer is 0 with nothing taken) once per spell of lagging,
  // for at most kAwayAfter from the first offer that found it full, whatever its worker delivers
  // meanwhile: a destination whose worker a busy machine leaves without the processor for a
  // moment, or that is slower than a short burst, misses nothing. Then the others go on without
  // it: it takes what it has room for and misses the rest, with no new wait until its queue is
  // down to a quarter. One that is only slower than the events stays near full, and misses what
  // it cannot take rather than setting everyone's pace. A last offer never waits.
  // An event read again after a crash passes over the queues that missed it before the crash
  // (Event::missedBefore) without counting a second miss. Every queue that misses the event, or
  // passes it over so, is told to the event (Event::missedBy) once the locks are let go.
  int push(const std::shared_ptr<Event>& event, bool lastOffer = false);

  // Real time, not scaled with the process's time scale: a machine starves a thread for as long
  // whatever durations a test shortens. Short, since it holds the reader and every other
  // destination back while a log may wrap.
  static constexpr std::chrono::milliseconds kAwayAfter{1000};
  // The clock the away rule reads; the steady clock unless a test moves time itself.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  void setClock(Clock clock);

  // Installs the callback on every queue. A group with a callback also tracks deliveries: each
  // of its queues that takes an event owes that event one delivery (Event::pendingDeliveries),
  // so that a reading position passes the event only once every destination has it.
  void setCallback(const Queue::Callback& callback);
  bool tracksDelivery() const;

 private:
  // Sorted by name; as many entries as destinations.
  using Entries = std::vector<std::pair<std::string, std::shared_ptr<Queue>>>;

  // push() under the locks: `released` gets the events to release, `missed` the queues that
  // missed the event, both for after the locks.
  int pushLocked(const std::shared_ptr<Event>& event, bool lastOffer, std::vector<std::shared_ptr<Event>>& released,
                 boost::container::small_vector<std::shared_ptr<Queue>, 8>& missed);

  // Taken after the registry lock of the event cache and before any queue mutex.
  mutable AdaptiveMutex mutex_;
  Entries queues_;
  bool tracksDelivery_ = false;
  Clock clock_;
};

}  // namespace Velun
