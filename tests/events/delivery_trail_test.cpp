// The delivery trail as a producer that is never told of deliveries uses it (the integrity
// drivers ask it on their own thread): the position it answers stays before the oldest event a
// queue still owes, however many events after it were delivered or dropped, and what it keeps,
// memory of delivered events included, is bounded by what the queues hold while one destination
// holds an event for good.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "../support/sample_event.h"
#include "events/delivery/delivery_trail.h"

namespace Velun {
namespace {

// Events made through this allocator count the memory blocks that are still allocated: an event
// made in one block with its reference counts lives as long as a reference of either kind.
template <class T>
struct TrailCountingAllocator {
  using value_type = T;
  std::size_t* live;
  explicit TrailCountingAllocator(std::size_t* count) : live(count) {}
  template <class U>
  TrailCountingAllocator(const TrailCountingAllocator<U>& other) : live(other.live) {}
  T* allocate(std::size_t n) {
    ++*live;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    --*live;
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const TrailCountingAllocator<U>& other) const {
    return live == other.live;
  }
};

class DeliveryTrailTest : public ::testing::Test {
 protected:
  // An event taken by one queue that tracks deliveries, offered and confirmed with its position.
  std::shared_ptr<test::SampleEvent> handOver(std::int64_t before) {
    auto event = std::allocate_shared<test::SampleEvent>(TrailCountingAllocator<test::SampleEvent>(&blocks_), "host",
                                                         test::SampleEvent::Fields{});
    const std::uint64_t key = trail_.offer(event, before);
    event->addPendingDelivery();
    trail_.confirm(key);
    return event;
  }
  std::int64_t position(std::int64_t handedOver) {
    const auto* holder = trail_.holder();
    return holder != nullptr ? holder->before : handedOver;
  }

  std::size_t blocks_ = 0;
  DeliveryTrail<std::int64_t> trail_;
};

// Changes 1..n: the position passes each change once no queue owes it, in order, whether its
// queue delivered it or let it go unsent; a refused offer holds nothing back.
TEST_F(DeliveryTrailTest, ThePositionStaysBeforeTheOldestEventAQueueStillOwes) {
  std::vector<std::shared_ptr<test::SampleEvent>> events;
  for (std::int64_t node = 1; node <= 5; ++node) events.push_back(handOver(node - 1));
  EXPECT_EQ(position(5), 0);
  events[1]->completeDelivery();
  events[3]->completeDelivery();
  EXPECT_EQ(position(5), 0);
  // Dropped by its queue: the queue settles what it owed.
  events[0]->completeDelivery();
  EXPECT_EQ(position(5), 2);
  events[2]->completeDelivery();
  EXPECT_EQ(position(5), 4);
  // Offered and refused by every queue: withdrawn, it holds nothing back.
  auto refused = std::make_shared<test::SampleEvent>("host", test::SampleEvent::Fields{});
  const std::uint64_t key = trail_.offer(refused, 5);
  EXPECT_EQ(trail_.withdraw(key), std::optional<std::int64_t>(5));
  EXPECT_EQ(position(5), 4);
  events[4].reset();
  EXPECT_EQ(position(5), 5);
  EXPECT_EQ(trail_.live(), 0u);
}

// One destination holds the first event for good while every later one is delivered or dropped
// elsewhere, and nobody tells the trail: it keeps about what the held event needs, not an entry
// (and the memory of an event) for each event handed over since. Once the producer stops
// offering, a sweep leaves only the held event's entry.
TEST_F(DeliveryTrailTest, AProducerNeverToldOfDeliveriesKeepsNoMoreThanTheQueuesHold) {
  constexpr std::int64_t kEvents = 20000;
  auto held = handOver(0);
  std::size_t mostKept = 0;
  std::size_t mostBlocks = 0;
  for (std::int64_t node = 2; node <= kEvents; ++node) {
    auto event = handOver(node - 1);
    event->completeDelivery();
    event.reset();
    if (node % 100 == 0) {
      EXPECT_EQ(position(node), 0);
    }
    mostKept = std::max(mostKept, trail_.kept());
    mostBlocks = std::max(mostBlocks, blocks_);
  }
  EXPECT_LE(mostKept, 600u) << "entries kept for events no queue holds";
  EXPECT_LE(mostBlocks, 600u) << "delivered events kept in memory by the trail";
  trail_.sweep();
  EXPECT_EQ(trail_.kept(), 1u);
  EXPECT_EQ(blocks_, 1u);
  held->completeDelivery();
  EXPECT_EQ(position(kEvents), kEvents);
}

}  // namespace
}  // namespace Velun
