// Queues refuse when full and never overwrite; the consumer's wake-up is never lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "../support/sample_event.h"
#include "queue_helpers.h"
#include "base/timing.h"
#include "events/queues/async_conditional.h"
#include "events/queues/event_cache.h"
#include "events/queues/event_node.h"
#include "events/queues/queue.h"

namespace Velun {
namespace {

using test::drain;
using test::SampleEvent;

TEST(Queue, RefusesWhenFullAndKeepsItsEvents) {
  auto queue = makeQueue(2);
  const auto a = queuedEvent("a"), b = queuedEvent("b"), c = queuedEvent("c");
  EXPECT_EQ(pushOne(*queue, a), 1);
  EXPECT_EQ(pushOne(*queue, b), 2);
  bool full = false;
  EXPECT_EQ(queue->push(std::make_shared<EventNode>(c), full), 0);
  EXPECT_TRUE(full);
  EXPECT_EQ(queue->push(nullptr, full), 0);
  EXPECT_EQ(drain(*queue), (std::vector{a, b}));
  EXPECT_EQ(pushOne(*makeQueue(0), a), 0) << "capacity 0 is always full";
}

TEST(Queue, ModeZeroDropsTheOldest) {
  auto queue = makeQueue(2, 0);
  const auto a = queuedEvent("a"), b = queuedEvent("b"), c = queuedEvent("c");
  pushOne(*queue, a);
  pushOne(*queue, b);
  EXPECT_EQ(pushOne(*queue, c), 1);
  EXPECT_EQ(drain(*queue), (std::vector{b, c}));
}

// Producers racing for the last places never push an accepted event out.
TEST(Queue, ConcurrentProducersNeverOverwrite) {
  auto queue = makeQueue(8);
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  std::vector<std::vector<std::shared_ptr<Event>>> offered(4);
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 200; ++i) {
        auto e = queuedEvent(std::to_string(p * 1000 + i));
        if (pushOne(*queue, e) != 0) {
          ++accepted;
          offered[p].push_back(e);
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(accepted.load(), 8);
  const auto held = drain(*queue);
  EXPECT_EQ(held.size(), 8u);
  for (const auto& list : offered) {
    for (const auto& e : list) EXPECT_NE(std::find(held.begin(), held.end(), e), held.end());
  }
}

TEST(Queue, RemoveFrontAndCapacity) {
  auto queue = makeQueue(5);
  const auto a = queuedEvent("a"), b = queuedEvent("b"), c = queuedEvent("c");
  for (const auto& e : {a, b, c}) pushOne(*queue, e);
  EXPECT_EQ(queue->toString().substr(queue->toString().rfind(':')), ":3");
  bool full = true;
  queue->remove(queuedEvent("absent"), full);
  EXPECT_FALSE(full);
  EXPECT_EQ(queue->size(), 3u);
  queue->remove(b, full);
  EXPECT_EQ(queue->front(), a);
  queue->remove(nullptr, full);
  EXPECT_EQ(queue->front(), c);

  pushOne(*queue, a);
  pushOne(*queue, b);
  queue->setCapacity(2);
  EXPECT_EQ(drain(*queue), (std::vector{c, a})) << "shrinking keeps the oldest";

  // A node without its event (one that gave it up, say) yields an empty front.
  queue->push(std::make_shared<EventNode>(nullptr), full);
  EXPECT_EQ(queue->front(), nullptr);
  EXPECT_FALSE(queue->empty());
}

// Only a front node that carries no event is taken out: never an event that is there.
TEST(Queue, RemoveFrontWithoutEventLeavesEvents) {
  auto queue = makeQueue(5);
  EXPECT_FALSE(queue->removeFrontWithoutEvent()) << "empty queue";
  const auto a = queuedEvent("a");
  pushOne(*queue, a);
  EXPECT_FALSE(queue->removeFrontWithoutEvent());
  EXPECT_EQ(queue->front(), a);
  EXPECT_EQ(queue->size(), 1u);
  bool full = false;
  queue->remove(a, full);
  queue->push(std::make_shared<EventNode>(nullptr), full);
  const auto b = queuedEvent("b");
  pushOne(*queue, b);
  EXPECT_TRUE(queue->removeFrontWithoutEvent());
  EXPECT_EQ(queue->front(), b);
  EXPECT_FALSE(queue->removeFrontWithoutEvent());
  EXPECT_EQ(queue->size(), 1u);
}

TEST(Queue, SequenceNumbers) {
  const auto first = EventNode::nextSequence();
  EventNode made(queuedEvent());
  EXPECT_EQ(made.sequence, first + 1);
  EventNode rebuilt(queuedEvent(), 99);
  EXPECT_EQ(rebuilt.sequence, 99u);
  EXPECT_EQ(EventNode::nextSequence(), first + 2) << "a rebuilt node leaves the counter alone";
}

struct Waiter {
  boost::asio::io_context io;
  std::atomic<int> runs{0};
  std::function<void()> handler() {
    return [this] { ++runs; };
  }
  int poll() {
    io.restart();
    io.poll();
    return runs.load();
  }
};

TEST(Queue, AsyncWaitHandlers) {
  Waiter waiter;
  auto queue = makeQueue(4);
  queue->asyncWait(waiter.handler());
  pushOne(*queue, queuedEvent());
  EXPECT_EQ(waiter.poll(), 0) << "without a conditional the handler is dropped";

  queue->setConditional(std::make_shared<AsyncConditional>(waiter.io));
  queue->asyncWait(waiter.handler());
  EXPECT_EQ(waiter.poll(), 1) << "a queue holding an event posts the handler at once";

  drain(*queue);
  queue->asyncWait([] { ADD_FAILURE() << "replaced handler ran"; });
  queue->asyncWait(waiter.handler());
  EXPECT_EQ(waiter.poll(), 1);
  pushOne(*queue, queuedEvent());
  pushOne(*queue, queuedEvent());
  EXPECT_EQ(waiter.poll(), 2) << "one wait yields one run";
}

// A consumer on a thread of its own that waits for the queue's first event: it has begun to wait
// once the helper is made, so a push after that is one that lands on a waiting consumer.
class WaitingConsumer {
 public:
  explicit WaitingConsumer(const std::shared_ptr<Queue>& queue) : thread_([this] { io_.run(); }) {
    queue->setConditional(std::make_shared<AsyncConditional>(io_));
    std::promise<void> waiting;
    Queue* waitedFor = queue.get();
    boost::asio::post(io_, [&] {
      EXPECT_TRUE(waitedFor->empty());
      waitedFor->asyncWait([this, waitedFor] { woken_.set_value(waitedFor->front()); });
      waiting.set_value();
    });
    waiting.get_future().wait();
  }
  ~WaitingConsumer() {
    guard_.reset();
    thread_.join();
  }
  // The event it was woken for, once it is.
  std::future<std::shared_ptr<Event>> woken() { return woken_.get_future(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
  std::promise<std::shared_ptr<Event>> woken_;
  std::thread thread_;
};

// One waiting consumer is woken by a push that lands after it began to wait.
TEST(Queue, WaitingConsumerIsWokenByALaterPush) {
  auto queue = makeQueue(4);
  WaitingConsumer consumer(queue);
  auto woken = consumer.woken();
  const auto e = queuedEvent();
  pushOne(*queue, e);
  ASSERT_EQ(woken.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(woken.get(), e);
}

// A producer hands a batch over with one wake at its end; one that has to wait for room within
// the batch (a record found another destination's queue full) wakes the consumers first, so that
// what it appended goes out while it waits instead of after.
TEST(Queue, AProducerThatWaitsForRoomWithinABatchWakesItsConsumersFirst) {
  auto queue = makeQueue(8);
  WaitingConsumer consumer(queue);
  auto woken = consumer.woken();
  const Queue::WakeAfterBatch batch;
  pushOne(*queue, queuedEvent());
  EXPECT_EQ(woken.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "woken before the batch ends or waits";
  const std::atomic<bool> keepWaiting{true};
  Queue::waitForRoom(Queue::roomSignals(), std::chrono::microseconds(1000), keepWaiting);
  EXPECT_EQ(woken.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "not woken by the wait";
}

TEST(Queue, NotifyCallsTheCallbackOutsideTheLock) {
  auto queue = makeQueue(4);
  queue->notify(queuedEvent(), Queue::SENT);  // no callback: nothing happens
  int calls = 0;
  queue->setCallback([&](const std::shared_ptr<Queue>& q, const std::shared_ptr<Event>&, Queue::CallbackType type) {
    EXPECT_EQ(q, queue);
    EXPECT_EQ(type, Queue::RATE_LIMITED);
    EXPECT_TRUE(q->empty()) << "the queue's own operations work inside the callback";
    ++calls;
  });
  queue->notify(nullptr, Queue::RATE_LIMITED);
  EXPECT_EQ(calls, 1);
}

// A queue that a producer found full signals room once, when it has drained to half; a queue
// nobody found full signals nothing. A waiter wakes at the signal, or at a stop.
TEST(Queue, RoomIsSignalledWhenAQueueFoundFullHasDrainedToHalf) {
  auto queue = makeQueue(4);
  QueueGroup group;
  group.add(queue);
  std::vector<std::shared_ptr<Event>> events;
  for (int i = 0; i < 5; ++i) events.push_back(queuedEvent(std::to_string(i)));
  const std::uint64_t before = Queue::roomSignals();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(group.push(events[i]), 1);
  bool full = false;
  queue->remove(events[0], full);
  EXPECT_EQ(Queue::roomSignals(), before) << "nobody found it full";
  EXPECT_EQ(group.push(events[3]), 1);
  EXPECT_EQ(group.push(events[4]), 2);
  EXPECT_EQ(group.push(queuedEvent()), 0);

  std::atomic<bool> keepWaiting{true};
  auto waiter = std::async(std::launch::async, [&] { Queue::waitForRoom(before, std::chrono::minutes(1), keepWaiting); });
  queue->remove(events[1], full);
  EXPECT_EQ(Queue::roomSignals(), before) << "three of four places are still taken";
  queue->deliver(events[2]);
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_GE(Queue::roomSignals(), before + 1);

  const std::uint64_t now = Queue::roomSignals();
  auto stopped = std::async(std::launch::async, [&] { Queue::waitForRoom(now, std::chrono::minutes(1), keepWaiting); });
  keepWaiting = false;
  Queue::wakeRoomWaiters();
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A queue that goes away (its destination edited) may hold more than its capacity: what its
// connection had not acknowledged went back ahead of it. A successor of its size takes it all,
// in order; a smaller one keeps the oldest that fit.
TEST(Queue, ASuccessorOfItsSizeTakesWhatWentBackBeyondTheCapacity) {
  std::vector<std::shared_ptr<Event>> events;
  for (int i = 0; i < 4; ++i) events.push_back(queuedEvent(std::to_string(i)));
  const auto going = [&] {
    auto queue = makeQueue(2);
    EXPECT_EQ(pushOne(*queue, events[0]), 1);
    EXPECT_EQ(pushOne(*queue, events[1]), 2);
    queue->markSent(2);
    EXPECT_EQ(pushOne(*queue, events[2]), 1);
    EXPECT_EQ(pushOne(*queue, events[3]), 2);
    queue->unsend();
    EXPECT_EQ(queue->size(), 4u);
    return queue;
  };
  auto successor = makeQueue(2, 1, 2);
  EXPECT_EQ(successor->adoptFront(*going()), 0u);
  EXPECT_EQ(drain(*successor), events);
  auto smaller = makeQueue(1, 1, 3);
  EXPECT_EQ(smaller->adoptFront(*going()), 3u);
  EXPECT_EQ(drain(*smaller), (std::vector{events[0]}));
}

}  // namespace
}  // namespace Velun
