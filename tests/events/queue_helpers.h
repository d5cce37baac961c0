// What the queue tests share.
#pragma once

#include <memory>
#include <vector>

#include "events/rendering/event.h"
#include "events/queues/queue.h"

namespace Velun::test {

// Takes every event out of the queue, front first, as a worker that delivers them all would.
inline std::vector<std::shared_ptr<Event>> drain(Queue& queue) {
  std::vector<std::shared_ptr<Event>> events;
  while (auto e = queue.front()) {
    bool full = false;
    queue.remove(e, full);
    events.push_back(e);
  }
  return events;
}

}  // namespace Velun::test
