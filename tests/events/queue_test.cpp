// Queues refuse when full and never overwrite; a group's queues each take an event while they
// have room, a full one is waited for unless its destination stalled or holding back costs
// events, and then misses it alone; the consumer's wake-up is never lost.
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
#include "events/queues/stall_watch.h"
#include "events/queues/event_cache.h"
#include "events/queues/event_node.h"
#include "events/queues/hold_back_account.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"

namespace Velun {
namespace {

using test::drain;
using test::SampleEvent;

std::shared_ptr<Event> queuedEvent(const std::string& value = "v") {
  return std::make_shared<SampleEvent>("HOST", SampleEvent::Fields{{"A", value}});
}

DestinationConfiguration queueRecord(unsigned short port) {
  DestinationConfiguration d;
  d.network.host = "127.0.0.1";
  d.network.port = port;
  return d;
}

std::shared_ptr<Queue> makeQueue(std::size_t capacity, int mode = 1, unsigned short port = 1) {
  return std::make_shared<Queue>(std::make_shared<EventCache>(mode), mode, capacity, queueRecord(port));
}

int pushOne(Queue& queue, const std::shared_ptr<Event>& e) {
  bool full = false;
  return queue.push(std::make_shared<EventNode>(e), full);
}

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

// The stall watches run on a clock the test moves.
class QueueGroupTest : public ::testing::Test {
 protected:
  QueueGroupTest() {
    ticks().store(std::chrono::steady_clock::now().time_since_epoch().count());
    StallWatch::setClock(&testNow);
  }
  ~QueueGroupTest() override {
    StallWatch::setClock(nullptr);
    QueueGroup::setHoldingBackLoses(false);
    QueueGroup::setOfferingBacklog(false);
  }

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

// The answers of a group and what each queue holds afterwards: a full queue refuses for itself
// alone only once its destination has taken nothing for a few seconds, and what it missed that
// way is counted on it. It takes nothing more until it has drained to half.
TEST_F(QueueGroupTest, EachQueueWithRoomTakesTheEventAndAFullOneMissesItOnlyOnceStalled) {
  QueueGroup group;
  EXPECT_EQ(group.push(queuedEvent()), 0) << "a group without queues takes nothing";
  auto small = makeQueue(4, 1, 1);
  auto large = makeQueue(8, 1, 2);
  group.add(small);
  group.add(large);
  EXPECT_EQ(group.getNames().size(), 2u);
  std::vector<std::shared_ptr<Event>> e;
  for (int i = 0; i < 9; ++i) e.push_back(queuedEvent(std::string(1, static_cast<char>('a' + i))));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(group.push(e[i]), 1) << "the larger queue still has room";
  EXPECT_EQ(group.push(e[4]), 0) << "a full queue whose destination may still take events: waited for";
  advance(kStalled - std::chrono::milliseconds(1));
  EXPECT_EQ(group.push(e[4]), 0) << "it has taken nothing, but not for long enough: still waited for";
  EXPECT_EQ(small->takeMissed(), 0u);
  advance(std::chrono::milliseconds(1));
  const auto before = EventNode::nextSequence();
  EXPECT_EQ(group.push(e[4]), 1) << "stalled: passed over; the other takes it and has room left";
  EXPECT_EQ(EventNode::nextSequence(), before + 3) << "each queue offered draws a number, the refusing one too";
  EXPECT_EQ(group.push(e[5]), 1);
  EXPECT_EQ(group.push(e[6]), 1);
  EXPECT_EQ(group.push(e[7]), 2) << "only a queue that is full now took it";
  EXPECT_EQ(small->takeMissed(), 4u);
  EXPECT_EQ(small->takeMissed(), 0u) << "a count is taken once";
  EXPECT_EQ(large->takeMissed(), 0u);
  EXPECT_EQ(group.push(e[8]), 0) << "every queue full: nothing taken";
  EXPECT_EQ(small->takeMissed() + large->takeMissed(), 0u) << "an event no queue took is offered again, not missed";

  // The stalled one takes an event: it is no longer stalled, but it takes nothing more until it
  // has drained to half; meanwhile it is waited for again.
  takeOut(*large, 8, std::chrono::milliseconds(1));
  takeOut(*small, 1, std::chrono::milliseconds(1));
  EXPECT_EQ(group.push(e[8]), 0) << "it took an event: waited for, though it has a place";
  takeOut(*small, 1, std::chrono::milliseconds(1));
  EXPECT_EQ(group.push(e[8]), 1) << "drained to half: it takes events again";
  EXPECT_EQ(drain(*large), (std::vector{e[8]}));
  EXPECT_EQ(drain(*small), (std::vector{e[2], e[3], e[8]}));
  const auto a = e[0], b = e[1];

  QueueGroup single;
  auto one = makeQueue(1, 1, 3);
  single.add(one);
  EXPECT_EQ(single.push(a), 2) << "full after taking it";
  EXPECT_EQ(single.push(b), 0);
  single.remove(one->getName());
  EXPECT_TRUE(single.empty());
  QueueGroup none;
  none.add(makeQueue(0, 1, 4));
  EXPECT_EQ(none.push(a), 0) << "a queue of capacity 0 never takes an event";
}

// Paces are not compared, but a destination slower than what comes holds the others back for a
// moment only. The producer offers a few events a round; the fast destination takes what it got at
// once and then has nothing left to send, the slow one takes an event every 300 ms. The slow one
// is waited for while the producer's waits beside the idle one add up to the bound, then passed
// over until its queue has drained. How the slow one drains does not excuse it: one that drains
// to half in loads while the producer never catches up with its source is passed over as well.
// One slow for moments between which the producer catches up, one whose neighbour still has
// events to send, and a backlog are waited for throughout.
TEST_F(QueueGroupTest, ADestinationSlowerThanWhatComesHoldsTheOthersBackForTheBoundThenIsPassedOverUntilDrained) {
  constexpr auto kBound = std::chrono::duration_cast<std::chrono::milliseconds>(HoldBackAccount::kBound);
  struct Case {
    const char* name;
    bool backlog;       // the producer offers a backlog
    bool othersBusy;    // the fast queue keeps an event it has not sent
    int slowDrains;     // the slow one drains to half every this many rounds (0: never)
    bool catchesUp;     // the producer catches up with its source as the slow one drains
    bool passedOver;    // within 20 rounds
  };
  const Case cases[] = {
      {"slower than what comes, beside an idle destination", false, false, 0, false, true},
      {"the same, offered as a backlog", true, false, 0, false, false},
      {"beside a destination that still has events to send", false, true, 0, false, false},
      {"slow for moments of 2.1 s, the producer catching up between them", false, false, 7, true, false},
      {"draining to half in loads, the producer never catching up", false, false, 3, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueGroup group;
    auto slow = makeQueue(4, 1, 1);
    auto fast = makeQueue(1000, 1, 2);
    group.assign({slow, fast});
    QueueGroup::setOfferingBacklog(c.backlog);
    bool full = false;
    if (c.othersBusy) {
      ASSERT_EQ(fast->push(std::make_shared<EventNode>(queuedEvent("kept")), full), 1);
    }
    const auto offer = [&] { return group.push(queuedEvent()); };
    auto waited = std::chrono::milliseconds(0);
    std::uint64_t missed = 0;
    for (int round = 1; round <= 20 && missed == 0; ++round) {
      for (int i = 0; i < 4 && offer() != 0; ++i) {
      }
      missed = slow->takeMissed();
      const bool drains = c.slowDrains != 0 && round % c.slowDrains == 0;
      const auto each = std::chrono::milliseconds(drains ? 150 : 300);
      if (missed == 0) waited += each * (drains ? 2 : 1);
      takeOut(*fast, static_cast<int>(fast->size()) - (c.othersBusy ? 1 : 0), std::chrono::milliseconds(0));
      takeOut(*slow, drains ? 2 : 1, each);
      if (drains && c.catchesUp) QueueGroup::sourceCaughtUp();
    }
    QueueGroup::setOfferingBacklog(false);
    EXPECT_EQ(missed != 0, c.passedOver) << "after " << waited.count() << " ms of waits";
    if (!c.passedOver) continue;
    EXPECT_GE(waited, kBound) << "held back less than the bound";
    EXPECT_LE(waited, kBound + std::chrono::milliseconds(600)) << "held back longer than the bound";
    // Passed over until drained: it takes events again from half, is passed over when full, and
    // is waited for again once it has had nothing left to send.
    drain(*fast);
    takeOut(*slow, static_cast<int>(slow->size()) - 2, std::chrono::milliseconds(1));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(offer(), 1) << "drained to half, it takes events again";
    EXPECT_EQ(offer(), 1) << "full again before it drained: passed over";
    EXPECT_EQ(slow->takeMissed(), 1u);
    takeOut(*slow, static_cast<int>(slow->size()), std::chrono::milliseconds(1));
    drain(*fast);
    for (int i = 0; i < 4; ++i) EXPECT_NE(offer(), 0);
    EXPECT_EQ(offer(), 0) << "drained: waited for again";
    EXPECT_EQ(slow->takeMissed(), 0u);
    // A producer that has not caught up since is still behind its source for this queue's sake.
    EXPECT_NE(offer(), 0) << "still behind: passed over again at its next wait";
    EXPECT_EQ(slow->takeMissed(), 1u);
    // Once it has caught up, and the queue has drained, the slow one is waited for afresh.
    QueueGroup::sourceCaughtUp();
    takeOut(*slow, static_cast<int>(slow->size()), std::chrono::milliseconds(1));
    drain(*fast);
    for (int i = 0; i < 4; ++i) EXPECT_NE(offer(), 0);
    EXPECT_EQ(offer(), 0) << "caught up and drained: waited for";
    takeOut(*slow, 1, std::chrono::milliseconds(300));
    EXPECT_NE(offer(), 0);
    EXPECT_EQ(offer(), 0) << "its waits count from nothing again";
    EXPECT_EQ(slow->takeMissed(), 0u);
  }
}

// Each source has its own account at a queue: a quiet log read to its end between its records
// makes up none of the time a busy log's producer waited for the slow destination. The busy
// source, which never catches up, passes the slow queue over after the bound; the quiet one still
// waits for it.
TEST_F(QueueGroupTest, OneSourceCatchingUpMakesUpNoneOfAnothersWaits) {
  constexpr auto kBound = std::chrono::duration_cast<std::chrono::milliseconds>(HoldBackAccount::kBound);
  HoldBackAccount::Source busy, quiet;
  QueueGroup group;
  auto slow = makeQueue(4, 1, 1);
  auto fast = makeQueue(1000, 1, 2);
  group.assign({slow, fast});
  const auto offer = [&](HoldBackAccount::Source& source) {
    QueueGroup::setSource(&source);
    const int result = group.push(queuedEvent());
    QueueGroup::setSource(nullptr);
    return result;
  };
  auto waited = std::chrono::milliseconds(0);
  std::uint64_t missed = 0;
  for (int round = 1; round <= 20 && missed == 0; ++round) {
    for (int i = 0; i < 4 && offer(busy) != 0; ++i) {
    }
    EXPECT_EQ(offer(quiet), 0) << "round " << round << ": the quiet log waits for the slow queue";
    quiet.caughtUp();
    missed = slow->takeMissed();
    if (missed == 0) waited += std::chrono::milliseconds(300);
    drain(*fast);
    takeOut(*slow, 1, std::chrono::milliseconds(300));
  }
  EXPECT_NE(missed, 0u) << "the busy log was held back throughout";
  EXPECT_LE(waited, kBound + std::chrono::milliseconds(600)) << "held back longer than the bound";
  drain(*fast);
  EXPECT_EQ(offer(quiet), 0) << "spent for the busy log only";
}

// A file output is waited for as a network destination is, for as long: the producer asks the
// file outputs' group first (beside the network group) and offers to it last. A slow file output
// beside an idle network destination is passed over once the producer's waits add up to the
// bound, as a slow network destination beside an idle file output is.
TEST_F(QueueGroupTest, TheWaitsForAQueueCountTheIdleDestinationsOfTheGroupBeside) {
  for (const bool fileSlow : {true, false}) {
    SCOPED_TRACE(fileSlow ? "a slow file output" : "a slow network destination");
    QueueGroup files, network;
    auto file = makeQueue(fileSlow ? 4 : 1000, 1, 1);
    auto net = makeQueue(fileSlow ? 1000 : 4, 1, 2);
    files.add(file);
    network.add(net);
    auto& slow = fileSlow ? file : net;
    auto& fast = fileSlow ? net : file;
    // As the service hands an event over to both groups; one that no network queue took goes to
    // the file outputs alone once no network queue is waited for.
    const auto offer = [&] {
      if (files.holdsBack(&network)) return 0;
      const auto event = queuedEvent();
      if (const int result = network.push(event, false, &files); result != 0) {
        files.push(event, true);
        return result;
      }
      if (network.holdsBack(&files)) return 0;
      const int result = files.push(event, false, &network);
      if (result != 0) network.push(event, true);
      return result;
    };
    int rounds = 0;
    while (slow->takeMissed() == 0 && rounds < 40) {
      ++rounds;
      for (int i = 0; i < 4 && offer() != 0; ++i) {
      }
      drain(*fast);
      takeOut(*slow, 1, std::chrono::milliseconds(300));
    }
    EXPECT_GE(rounds, 10) << "passed over before the bound";
    EXPECT_LE(rounds, 14) << "not passed over after the bound";
  }
}

// Looks further apart than a producer's waits are not one wait: a quiet source's records, each
// finding the slow destination's queue full beside an idle one and waiting a moment for it, cost
// the others only those moments, not the quiet between the records.
TEST_F(QueueGroupTest, AQuietSourceCountsOnlyItsWaitsNotTheQuietBetweenThem) {
  QueueGroup group;
  auto slow = makeQueue(4, 1, 1);
  auto fast = makeQueue(100, 1, 2);
  group.assign({slow, fast});
  for (int i = 0; i < 4; ++i) ASSERT_NE(group.push(queuedEvent()), 0);
  drain(*fast);
  for (int i = 0; i < 20; ++i) {
    const auto record = queuedEvent(std::to_string(i));
    EXPECT_EQ(group.push(record), 0) << "record " << i;
    advance(std::chrono::milliseconds(100));
    EXPECT_EQ(group.push(record), 0) << "record " << i << ", offered again";
    takeOut(*slow, 1, std::chrono::milliseconds(0));
    ASSERT_NE(group.push(record), 0);
    drain(*fast);
    advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(slow->takeMissed(), 0u);
}

// While holding back costs the producer events the others still need (its log is about to
// overwrite what it has not read), a full queue is passed over at once, whatever its pace: it
// misses what comes while it is full, in runs, and takes events again once drained to half. When
// holding back costs nothing again, it is waited for again.
TEST_F(QueueGroupTest, WhileHoldingBackLosesEventsAFullQueueIsPassedOverAndMissesInRuns) {
  QueueGroup group;
  auto slow = makeQueue(4, 1, 1);
  auto fast = makeQueue(1000, 1, 2);
  group.assign({slow, fast});
  const auto offer = [&] { return group.push(queuedEvent()); };
  for (int i = 0; i < 4; ++i) ASSERT_EQ(offer(), 1);
  ASSERT_EQ(offer(), 0);
  QueueGroup::setHoldingBackLoses(true);
  EXPECT_EQ(offer(), 1) << "passed over at once";
  takeOut(*slow, 1, std::chrono::milliseconds(1));
  EXPECT_EQ(offer(), 1) << "a place it freed is not filled: it misses a run";
  EXPECT_EQ(slow->size(), 3u);
  takeOut(*slow, 1, std::chrono::milliseconds(1));
  EXPECT_EQ(offer(), 1) << "drained to half: it takes events again";
  EXPECT_EQ(slow->size(), 3u);
  EXPECT_EQ(slow->takeMissed(), 2u);
  ASSERT_EQ(offer(), 1);
  EXPECT_EQ(slow->size(), 4u);
  QueueGroup::setHoldingBackLoses(false);
  EXPECT_EQ(offer(), 0) << "waited for again";
  EXPECT_EQ(slow->takeMissed(), 0u);
  EXPECT_FALSE(QueueGroup::holdingBackLoses());
  QueueGroup::setHoldingBackLoses(true);
  bool elsewhere = true;
  std::thread other([&elsewhere] { elsewhere = QueueGroup::holdingBackLoses(); });
  other.join();
  EXPECT_FALSE(elsewhere) << "each producer's thread says it for itself";
}

// While holding back loses events, the queue that held the producer back when that began is
// passed over, and the other, which the producer now fills as fast as it drains, is waited for
// when it is full for a moment, though a third still has room: it misses nothing. Renewed, the
// spell passes over the queues full at that moment.
TEST_F(QueueGroupTest, WhileHoldingBackLosesEventsOnlyTheQueuesFullWhenItBeganArePassedOver) {
  QueueGroup group;
  auto slow = makeQueue(4, 1, 1);
  auto fast = makeQueue(4, 1, 2);
  auto roomy = makeQueue(1000, 1, 3);
  group.assign({slow, fast, roomy});
  const auto offer = [&] { return group.push(queuedEvent()); };
  for (int i = 0; i < 4; ++i) ASSERT_NE(offer(), 0);
  takeOut(*fast, 4, std::chrono::milliseconds(1));
  ASSERT_EQ(offer(), 0) << "the slow one holds the producer back";
  QueueGroup::setHoldingBackLoses(true);
  for (int i = 0; i < 4; ++i) EXPECT_NE(offer(), 0) << "the fast one takes them, the slow one misses them";
  EXPECT_EQ(offer(), 0) << "the fast one, full for a moment, is waited for beside one with room";
  EXPECT_EQ(fast->takeMissed(), 0u);
  takeOut(*fast, 2, std::chrono::milliseconds(1));
  EXPECT_NE(offer(), 0);
  EXPECT_EQ(slow->takeMissed(), 5u);
  EXPECT_EQ(fast->size(), 3u);
  ASSERT_NE(offer(), 0);
  QueueGroup::renewHoldingBack();
  takeOut(*slow, 4, std::chrono::milliseconds(1));
  EXPECT_NE(offer(), 0) << "renewed: the fast one, full now, is passed over and the slow one takes it";
  EXPECT_EQ(fast->takeMissed(), 1u);
  QueueGroup::setHoldingBackLoses(false);
}

// While holding back loses events, a queue that fills later is waited for a moment at a time:
// room between the waits starts the moment again, and a wait that lasts kPressMoment passes it
// over for the rest of the spell, though it gains room again. A spell that begins long after that
// waits for it again.
TEST_F(QueueGroupTest, WhileHoldingBackLosesEventsAQueueThatFillsLaterIsWaitedForOnlyAMomentAtATime) {
  QueueGroup group;
  auto filling = makeQueue(4, 1, 1);
  auto roomy = makeQueue(1000, 1, 2);
  group.assign({filling, roomy});
  const auto offer = [&] { return group.push(queuedEvent()); };
  const auto moment = std::chrono::duration_cast<std::chrono::milliseconds>(QueueGroup::kPressMoment);
  QueueGroup::setHoldingBackLoses(true);
  for (int i = 0; i < 4; ++i) ASSERT_NE(offer(), 0);
  EXPECT_EQ(offer(), 0) << "full for a moment: waited for";
  advance(moment / 2);
  EXPECT_EQ(offer(), 0);
  takeOut(*filling, 1, std::chrono::milliseconds(1));
  ASSERT_NE(offer(), 0) << "room";
  advance(moment / 2);
  EXPECT_EQ(offer(), 0) << "full again: a new moment";
  advance(moment / 2);
  EXPECT_EQ(offer(), 0);
  EXPECT_EQ(filling->takeMissed(), 0u);
  advance(moment / 2);
  EXPECT_NE(offer(), 0) << "full for longer than a moment: passed over";
  takeOut(*filling, 3, std::chrono::milliseconds(1));
  for (int i = 0; i < 3; ++i) ASSERT_NE(offer(), 0);
  EXPECT_NE(offer(), 0) << "passed over for the rest of the spell";
  EXPECT_EQ(filling->takeMissed(), 2u);
  QueueGroup::setHoldingBackLoses(false);
  takeOut(*filling, 4, std::chrono::milliseconds(1));
  advance(std::chrono::duration_cast<std::chrono::milliseconds>(HoldBackAccount::kLately) + moment);
  QueueGroup::setHoldingBackLoses(true);
  for (int i = 0; i < 4; ++i) ASSERT_NE(offer(), 0);
  EXPECT_EQ(offer(), 0) << "a new spell long after the last wait waits for it a moment again";
  QueueGroup::setHoldingBackLoses(false);
}

// A producer comes back to offer once the queue it waited for has room: the first look of a spell
// that begins then finds that room. The queue held the producer back all the same (also while it
// offered a backlog, whose waits count no time), and is passed over once it fills again; one that
// held it back longer ago than kLately, or that held back another producer, is waited for as one
// that fills later.
TEST_F(QueueGroupTest, AQueueThatHeldTheProducerBackAMomentBeforeASpellIsPassedOverInIt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds sinceWait;
    bool backlog;
    bool sameProducer;
    bool passedOver;
  };
  const Case cases[] = {
      {"a moment after the wait", std::chrono::milliseconds(300), false, true, true},
      {"a moment after a backlog's wait", std::chrono::milliseconds(300), true, true, true},
      {"longer after the wait", std::chrono::milliseconds(1500), false, true, false},
      {"another producer's spell", std::chrono::milliseconds(300), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueGroup group;
    auto slow = makeQueue(4, 1, 1);
    auto fast = makeQueue(1000, 1, 2);
    group.assign({slow, fast});
    const auto offer = [&] { return group.push(queuedEvent()); };
    HoldBackAccount::Source waiting;
    HoldBackAccount::Source other;
    QueueGroup::setSource(&waiting);
    for (int i = 0; i < 4; ++i) ASSERT_NE(offer(), 0);
    QueueGroup::setOfferingBacklog(c.backlog);
    ASSERT_EQ(offer(), 0) << "the slow one holds the producer back";
    QueueGroup::setOfferingBacklog(false);
    takeOut(*slow, 1, std::chrono::milliseconds(1));
    advance(c.sinceWait);
    QueueGroup::setSource(c.sameProducer ? &waiting : &other);
    QueueGroup::setHoldingBackLoses(true);
    ASSERT_NE(offer(), 0) << "the room the producer waited for";
    EXPECT_EQ(offer() != 0, c.passedOver);
    EXPECT_EQ(slow->takeMissed(), c.passedOver ? 1u : 0u);
    QueueGroup::setHoldingBackLoses(false);
    QueueGroup::setSource(nullptr);
  }
}

// A lone destination holds its producer, however slow or stalled it is: an event its full queue
// refuses is taken by no queue (the answer 0) and missed by none, and the producer offers it
// again.
TEST_F(QueueGroupTest, ALoneQueueHoldsTheProducer) {
  QueueGroup group;
  auto lone = makeQueue(2, 1, 1);
  group.add(lone);
  ASSERT_EQ(group.push(queuedEvent("a")), 1);
  ASSERT_EQ(group.push(queuedEvent("b")), 2);
  const auto held = queuedEvent("held");
  for (int i = 0; i < 3; ++i) {
    advance(kStalled);
    EXPECT_EQ(group.push(held), 0);
  }
  EXPECT_EQ(lone->takeMissed(), 0u);
  takeOut(*lone, 1, std::chrono::milliseconds(1));
  EXPECT_EQ(group.push(held), 2) << "taken as soon as there is a place";
}

// A file output is waited for as a network destination is: the producer asks its group before
// it offers to the network group. A last offer that a full queue waited for cannot wait for
// goes in beyond its capacity; a stalled one misses it.
TEST_F(QueueGroupTest, ALastOfferGoesBeyondTheCapacityOfAQueueThatIsWaitedForAndIsMissedByAStalledOne) {
  QueueGroup files;
  auto file = makeQueue(2, 1, 1);
  files.add(file);
  EXPECT_FALSE(files.holdsBack());
  ASSERT_EQ(files.push(queuedEvent(), true), 1);
  ASSERT_EQ(files.push(queuedEvent(), true), 2);
  EXPECT_TRUE(files.holdsBack()) << "full, and its destination may still take events";
  EXPECT_EQ(files.push(queuedEvent(), true), 2) << "the last offer goes in beyond its capacity";
  EXPECT_EQ(file->size(), 3u);
  EXPECT_EQ(file->takeMissed(), 0u);
  advance(kStalled);
  EXPECT_FALSE(files.holdsBack()) << "stalled: not waited for";
  EXPECT_EQ(files.push(queuedEvent(), true), 0);
  EXPECT_EQ(file->takeMissed(), 1u) << "a stalled queue misses a last offer";
  EXPECT_EQ(file->size(), 3u);
}

// Events sent and waiting for their acknowledgement take no place in the queue: a producer
// waiting for room is woken once half of it is free, and the queue takes events again however
// many wait for their acknowledgement. When their connection is lost they are queued again,
// ahead of the others and in order, and the queue may hold more than its capacity for a while.
TEST_F(QueueGroupTest, SentEventsTakeNoPlaceAndGoBackAheadWhenTheirConnectionIsLost) {
  QueueGroup group;
  auto queue = makeQueue(4, 1, 1);
  group.add(queue);
  std::vector<std::shared_ptr<Event>> events;
  for (int i = 0; i < 12; ++i) events.push_back(queuedEvent(std::to_string(i)));
  for (int i = 0; i < 4; ++i) ASSERT_NE(group.push(events[i]), 0);
  const std::uint64_t seen = Queue::roomSignals();
  ASSERT_EQ(group.push(events[4]), 0);
  queue->markSent(1);
  EXPECT_EQ(Queue::roomSignals(), seen) << "three of four places are still taken";
  EXPECT_EQ(group.push(events[4]), 2);
  queue->markSent(3);
  EXPECT_GT(Queue::roomSignals(), seen) << "half of it is free";
  for (int i = 5; i < 8; ++i) ASSERT_NE(group.push(events[i]), 0);
  EXPECT_EQ(group.push(events[8]), 0) << "four not sent yet";
  EXPECT_EQ(queue->size(), 8u);
  EXPECT_EQ(queue->sentCount(), 4u);
  EXPECT_EQ(queue->eventAt(4), events[4]) << "the consumer sends on from behind those it sent";
  queue->markSent(2);
  EXPECT_TRUE(queue->deliver(events[0])) << "acknowledged";
  EXPECT_TRUE(queue->deliver(events[1]));
  EXPECT_EQ(queue->sentCount(), 4u);
  queue->unsend();
  EXPECT_EQ(queue->sentCount(), 0u);
  EXPECT_TRUE(queue->isFull()) << "what its connection did not acknowledge counts again";
  EXPECT_EQ(group.push(events[8]), 0);
  EXPECT_EQ(drain(*queue), (std::vector<std::shared_ptr<Event>>(events.begin() + 2, events.begin() + 8)));
}

// A producer that no queue took an event from waits for the room signal, and offers the event
// again the moment a full queue has drained to half: for a lone queue, and for a full queue the
// group waits for beside one with room. It never sleeps a fixed while: the wait below would
// outlast the test, and a wait that no signal ends fails within seconds.
TEST_F(QueueGroupTest, TheRoomSignalWakesAWaitingProducerAtOnce) {
  for (const bool lone : {true, false}) {
    SCOPED_TRACE(lone ? "lone" : "beside another");
    QueueGroup group;
    auto full = makeQueue(4, 1, 1);
    auto other = makeQueue(100, 1, 2);
    group.assign(lone ? std::vector{full} : std::vector{full, other});
    for (int i = 0; i < 4; ++i) ASSERT_NE(group.push(queuedEvent()), 0);
    if (!lone) takeOut(*other, 4, std::chrono::milliseconds(1));
    const auto held = queuedEvent("held");
    const std::uint64_t seen = Queue::roomSignals();
    ASSERT_EQ(group.push(held), 0);
    std::atomic<bool> keepWaiting{true};
    auto producer = std::async(std::launch::async, [&] {
      Queue::waitForRoom(seen, std::chrono::minutes(10), keepWaiting);
      return group.push(held);
    });
    // Whatever happens below, the producer ends before the test goes on: a wait that no signal
    // ends is cut short here, and the test fails at once rather than after ten minutes.
    struct Release {
      std::atomic<bool>& keepWaiting;
      ~Release() {
        keepWaiting = false;
        Queue::wakeRoomWaiters();
      }
    } release{keepWaiting};
    EXPECT_EQ(producer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    takeOut(*full, 2, std::chrono::milliseconds(1));
    ASSERT_EQ(producer.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the room signal did not wake the waiting producer";
    EXPECT_NE(producer.get(), 0);
    EXPECT_EQ(full->takeMissed(), 0u);
  }
}

// An event that hears which queues missed it, as a reader's event keeps it for after a crash.
class MissNotedEvent : public SampleEvent {
 public:
  MissNotedEvent() : SampleEvent("HOST", SampleEvent::Fields{{"A", "v"}}) {}
  void missedBy(Queue& queue, std::uint64_t /*turn*/) override { missedBy_.push_back(queue.getName()); }
  std::vector<std::string> missedBy_;
};

// A full queue that misses an event tells the event, once the offer's locks are let go. A record
// read again after a crash passes over the queues that missed it before: it is neither queued
// nor counted again there (each record's miss is said once per destination), but still told.
TEST_F(QueueGroupTest, AQueueThatMissedARecordBeforeACrashPassesItOverWithoutASecondCount) {
  QueueGroup group;
  auto full = makeQueue(1, 1, 1);
  auto other = makeQueue(10, 1, 2);
  group.assign({full, other});
  ASSERT_EQ(group.push(queuedEvent("fill")), 1);
  const auto waited = std::make_shared<MissNotedEvent>();
  takeOut(*other, 1, std::chrono::milliseconds(1));
  stallFor(group, waited);
  EXPECT_TRUE(waited->missedBy_.empty()) << "an event no queue took was not missed";
  EXPECT_EQ(group.push(waited), 1);
  EXPECT_EQ(waited->missedBy_, (std::vector<std::string>{full->getName()}));
  EXPECT_EQ(full->takeMissed(), 1u);

  drain(*full);
  const auto again = std::make_shared<MissNotedEvent>();
  again->setMissedBefore(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{full->getName()}));
  EXPECT_EQ(group.push(again), 1) << "the other queue takes it; no wait for the one it passes over";
  EXPECT_TRUE(full->empty()) << "passed over though it had room";
  EXPECT_EQ(full->takeMissed(), 0u) << "not counted twice";
  EXPECT_EQ(again->missedBy_, (std::vector<std::string>{full->getName()}));
  EXPECT_EQ(drain(*other).size(), 2u);
}

// Two groups sharing a queue, offered events from several threads: each queue holds every event
// a group of it accepted, less those it missed, and no refused event is anywhere.
TEST_F(QueueGroupTest, ConcurrentGroupsCountWhatTheirQueuesMiss) {
  auto shared = makeQueue(64, 1, 1);
  auto onlyA = makeQueue(64, 1, 2);
  auto onlyB = makeQueue(40, 1, 3);
  QueueGroup a, b;
  a.assign({shared, onlyA});
  b.assign({shared, onlyB});
  std::mutex mutex;
  std::vector<std::shared_ptr<Event>> acceptedA, acceptedB;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto e = queuedEvent();
        QueueGroup& group = (t % 2) ? a : b;
        if (group.push(e) == 0) continue;
        std::lock_guard lock(mutex);
        ((t % 2) ? acceptedA : acceptedB).push_back(e);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto inShared = drain(*shared), inA = drain(*onlyA), inB = drain(*onlyB);
  EXPECT_EQ(inShared.size() + shared->takeMissed(), acceptedA.size() + acceptedB.size());
  EXPECT_EQ(inA.size() + onlyA->takeMissed(), acceptedA.size());
  EXPECT_EQ(inB.size() + onlyB->takeMissed(), acceptedB.size());
  const auto accepted = [&](const std::shared_ptr<Event>& e) {
    return std::find(acceptedA.begin(), acceptedA.end(), e) != acceptedA.end() ||
           std::find(acceptedB.begin(), acceptedB.end(), e) != acceptedB.end();
  };
  for (const auto* held : {&inShared, &inA, &inB}) {
    for (const auto& e : *held) EXPECT_TRUE(accepted(e)) << "a refused event sits in a queue";
  }
  for (const auto& e : inA) EXPECT_NE(std::find(acceptedA.begin(), acceptedA.end(), e), acceptedA.end());
  for (const auto& e : inB) EXPECT_NE(std::find(acceptedB.begin(), acceptedB.end(), e), acceptedB.end());
}

// In a group with a callback each queue that takes the event owes it one delivery; only the last
// one settles it. A queue that refused it owes nothing, and one that drops it undelivered owes
// nothing more.
TEST_F(QueueGroupTest, DeliveryTrackingSettlesOnTheLastDelivery) {
  auto first = makeQueue(4, 1, 1), second = makeQueue(4, 1, 2);
  QueueGroup tracked;
  tracked.assign({first, second});
  tracked.setCallback([](auto&&...) {});
  EXPECT_TRUE(tracked.tracksDelivery());
  const auto e = queuedEvent();
  ASSERT_EQ(tracked.push(e), 1);
  EXPECT_EQ(e->pendingDeliveries(), 2u);
  bool full = false;
  EXPECT_FALSE(first->remove(e, full));
  EXPECT_TRUE(second->remove(e, full));
  EXPECT_EQ(e->pendingDeliveries(), 0u);

  // The second queue is full and its destination stalled: the event is owed by the first alone.
  for (int i = 0; i < 4; ++i) ASSERT_NE(tracked.push(queuedEvent()), 0);
  takeOut(*first, 4, std::chrono::milliseconds(1));
  const auto partial = queuedEvent("partial");
  stallFor(tracked, partial);
  ASSERT_EQ(tracked.push(partial), 1);
  EXPECT_EQ(partial->pendingDeliveries(), 1u);
  EXPECT_TRUE(first->remove(partial, full));

  // Queues that drop their events (cleared, shrunk, gone) settle what those events were owed.
  drain(*second);
  const auto dropped = queuedEvent("dropped");
  ASSERT_EQ(tracked.push(dropped), 1);
  auto third = makeQueue(4, 1, 3);
  QueueGroup alone;
  alone.assign({third});
  alone.setCallback([](auto&&...) {});
  const auto lost = queuedEvent("lost");
  ASSERT_EQ(alone.push(lost), 1);
  EXPECT_EQ(dropped->pendingDeliveries(), 2u);
  first->clear();
  second->setCapacity(0);
  EXPECT_EQ(dropped->pendingDeliveries(), 0u);
  EXPECT_EQ(lost->pendingDeliveries(), 1u);
  alone.clear();
  third.reset();
  EXPECT_EQ(lost->pendingDeliveries(), 0u) << "a queue destroyed with its events";

  QueueGroup untracked;
  untracked.assign({first});
  const auto other = queuedEvent();
  untracked.push(other);
  EXPECT_EQ(other->pendingDeliveries(), 0u);
  EXPECT_TRUE(first->remove(other, full)) << "an untracked delivery completes at once";
}

// One offer puts the event into every queue of the group before any of them can deliver it: a
// destination never completes an event's delivery (which lets a reading position pass it) while
// another queue of the offer has still to take it.
TEST_F(QueueGroupTest, NoQueueCompletesAnEventThatAnotherQueueOfTheOfferStillTakes) {
  QueueGroup group;
  group.assign({makeQueue(64, 1, 1), makeQueue(64, 1, 2)});
  group.setCallback([](auto&&...) {});
  // The queue offered the event first delivers at once; the other never does.
  const auto first = group.getQueues()[0];
  const auto second = group.getQueues()[1];
  second->setCapacity(1 << 15);
  std::atomic<bool> offering{true};
  std::atomic<int> completedEarly{0};
  std::thread consumer([&] {
    while (offering.load() || !first->empty()) {
      if (auto e = first->front()) {
        if (first->deliver(std::move(e))) ++completedEarly;
      }
    }
  });
  for (int i = 0; i < 20000; ++i) {
    const auto e = queuedEvent();
    while (group.push(e) == 0) std::this_thread::yield();
  }
  offering = false;
  consumer.join();
  EXPECT_EQ(completedEarly.load(), 0) << "the second queue, which delivers nothing, holds every event";
  EXPECT_EQ(second->size(), 20000u);
}

// A delivered event is removed, marked sent and reported SENT by each queue that delivers it,
// the last delivery telling that no queue owes it any more; its release is left to the
// producers' next push, and without pushes at most a bounded number of delivered events waits.
TEST_F(QueueGroupTest, DeliveredEventsAreReportedByEveryDeliveryAndReleasedByProducers) {
  constexpr int events = 200;
  auto first = makeQueue(4096, 1, 1), second = makeQueue(4096, 1, 2);
  QueueGroup group;
  group.assign({first, second});
  std::vector<const Event*> reported;
  std::vector<const Event*> reportedFirst;
  group.setCallback([&](const std::shared_ptr<Queue>& queue, const std::shared_ptr<Event>& e, Queue::CallbackType type) {
    EXPECT_EQ(type, Queue::SENT);
    EXPECT_TRUE(e->isSent());
    EXPECT_EQ(e->pendingDeliveries(), queue == first ? 1u : 0u) << "what the other queue still owes";
    (queue == first ? reportedFirst : reported).push_back(e.get());
  });
  std::vector<std::weak_ptr<Event>> made;
  for (int i = 0; i < events; ++i) {
    auto e = queuedEvent(std::to_string(i));
    made.push_back(e);
    ASSERT_EQ(group.push(e), 1);
  }
  const auto released = [&made] {
    return std::count_if(made.begin(), made.end(), [](const auto& weak) { return weak.expired(); });
  };
  EXPECT_FALSE(first->deliver(queuedEvent("absent")));
  while (auto e = first->front()) EXPECT_FALSE(first->deliver(std::move(e))) << "the second queue still owes it";
  ASSERT_EQ(reportedFirst.size(), static_cast<std::size_t>(events)) << "a delivery is reported at once";
  EXPECT_TRUE(reported.empty());
  while (auto e = second->front()) EXPECT_TRUE(second->deliver(std::move(e)));
  ASSERT_EQ(reported.size(), static_cast<std::size_t>(events));
  for (int i = 0; i < events; ++i) {
    EXPECT_EQ(reported[i], made[i].lock().get()) << "reported in order";
    EXPECT_EQ(reportedFirst[i], made[i].lock().get()) << "reported in order";
  }
  EXPECT_EQ(released(), 0) << "delivered events wait for a producer";
  ASSERT_EQ(group.push(queuedEvent()), 1);
  // The consumer hands its events over in batches: a part of one may still wait with it.
  EXPECT_GT(released(), events / 2);

  auto lone = makeQueue(4096);
  std::vector<std::weak_ptr<Event>> waiting;
  for (int i = 0; i < 3000; ++i) {
    auto e = queuedEvent();
    waiting.push_back(e);
    ASSERT_EQ(pushOne(*lone, e), 1);
  }
  while (auto e = lone->front()) EXPECT_TRUE(lone->deliver(std::move(e)));
  const auto stillHeld = std::count_if(waiting.begin(), waiting.end(), [](const auto& weak) { return !weak.expired(); });
  EXPECT_LE(stillHeld, 1100) << "without pushes the consumer releases what waits beyond its bound";
}

}  // namespace
}  // namespace Velun
