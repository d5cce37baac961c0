// A group's queues each take an event while they have room; a full one is waited for unless its
// destination stalled, and then misses it alone, counted; a last offer, events sent and waiting
// for their acknowledgement, the room signal, a crash's misses and delivery tracking.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "../support/sample_event.h"
#include "queue_helpers.h"
#include "events/queues/event_node.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"

namespace Velun {
namespace {

using test::drain;
using test::SampleEvent;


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
