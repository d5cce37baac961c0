// A set of queues that one event is offered to, as one unit: an event goes into every queue of
// the group or into none, so no destination of the group silently misses an event that another
// one got. A refused event is the producer's to offer again.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

  // Offers the event to every queue under the group's lock and every queue's mutex (taken in
  // the order of the names): 0 when any queue has no room (nothing is taken), 1 when every
  // queue took it and one still has room, 2 when every queue took it and all are full now.
  int push(const std::shared_ptr<Event>& event);

  // Installs the callback on every queue. A group with a callback also tracks deliveries: each
  // of its queues that takes an event owes that event one delivery, and only the delivery that
  // settles the last one is reported as SENT.
  void setCallback(const Queue::Callback& callback);
  bool tracksDelivery() const;

 private:
  // Sorted by name; as many entries as destinations.
  using Entries = std::vector<std::pair<std::string, std::shared_ptr<Queue>>>;

  // Taken after the registry lock of the event cache and before any queue mutex.
  mutable AdaptiveMutex mutex_;
  Entries queues_;
  bool tracksDelivery_ = false;
};

}  // namespace Velun
