// What the queue and queue-group tests share: events, queues, and a fixture whose stall watches
// run on a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../support/sample_event.h"
#include "events/rendering/event.h"
#include "events/queues/event_cache.h"
#include "events/queues/event_node.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "events/queues/stall_watch.h"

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

namespace Velun {

inline std::shared_ptr<Event> queuedEvent(const std::string& value = "v") {
  return std::make_shared<test::SampleEvent>("HOST", test::SampleEvent::Fields{{"A", value}});
}

inline DestinationConfiguration queueRecord(unsigned short port) {
  DestinationConfiguration d;
  d.network.host = "127.0.0.1";
  d.network.port = port;
  return d;
}

inline std::shared_ptr<Queue> makeQueue(std::size_t capacity, int mode = 1, unsigned short port = 1) {
  return std::make_shared<Queue>(std::make_shared<EventCache>(mode), mode, capacity, queueRecord(port));
}

inline int pushOne(Queue& queue, const std::shared_ptr<Event>& e) {
  bool full = false;
  return queue.push(std::make_shared<EventNode>(e), full);
}

// The cases' usual group: a small queue (room for 4 events) offered first, beside one with room
// to spare.
struct SmallBesideRoomy {
  explicit SmallBesideRoomy(std::size_t room = 1000) : roomy(makeQueue(room, 1, 2)) { group.assign({small, roomy}); }
  QueueGroup group;
  std::shared_ptr<Queue> small = makeQueue(4, 1, 1);
  std::shared_ptr<Queue> roomy;
};

// The stall watches run on a clock the test moves.
class QueueGroupTest : public ::testing::Test {
 protected:
  QueueGroupTest() {
    ticks().store(std::chrono::steady_clock::now().time_since_epoch().count());
    StallWatch::setClock(&testNow);
  }
  ~QueueGroupTest() override { StallWatch::setClock(nullptr); }

  // The terms of the test's offers: its source, whether it offers a backlog, whether holding
  // back loses events.
  Offering offering;

  static void advance(std::chrono::milliseconds by) {
    ticks() += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
  }
  static constexpr auto kStalled = std::chrono::duration_cast<std::chrono::milliseconds>(StallWatch::kStalled);
  // The queue's consumer takes `count` events out, each `each` after the one before.
  static void takeOut(Queue& queue, int count, std::chrono::milliseconds each) {
    for (int i = 0; i < count; ++i) {
      auto e = queue.front();
      ASSERT_TRUE(e) << "event " << i;
      advance(each);
      queue.deliver(std::move(e));
    }
  }
  // A destination that takes nothing from the first look that finds its queue full: the group
  // stops waiting for it once its stall watch has run out.
  static void stallFor(QueueGroup& group, const std::shared_ptr<Event>& event) {
    ASSERT_EQ(group.push(event), 0) << "the first look starts the watch";
    advance(kStalled);
  }

 private:
  static std::atomic<std::chrono::steady_clock::rep>& ticks() {
    static std::atomic<std::chrono::steady_clock::rep> value{0};
    return value;
  }
  static std::chrono::steady_clock::time_point testNow() {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks().load()));
  }
};

}  // namespace Velun
