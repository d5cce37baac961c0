// The position trail on its own: what it writes as events are offered, confirmed, withdrawn,
// delivered and dropped, in the orders the reader and the destinations report them, and what it
// keeps while one destination holds an event for good.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/sample_event.h"
#include "eventlog/objectives/position_trail.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"

namespace Velun {
namespace {

class PositionTrailTest : public ::testing::Test {
 protected:
  // Every write goes at once: the spacing is for the saves of a running agent.
  std::u16string written() {
    trail_.flush(true);
    return writes_.empty() ? u"" : writes_.back();
  }

  // An event of the record after `before`, held by one queue, offered and confirmed (with the
  // number of its record, when given).
  std::uint64_t queued(const std::u16string& before, std::uint64_t record = 0) {
    auto event = std::make_shared<test::SampleEvent>("host", test::SampleEvent::Fields{});
    event->addPendingDelivery();
    const std::uint64_t key = trail_.offer(event, ReadPosition{before});
    trail_.confirm(key, record);
    events_[key] = event;
    return key;
  }

  void deliver(std::uint64_t key) {
    events_[key]->completeDelivery();
    trail_.settle(key);
  }

  // What one write stored besides the position.
  struct Held {
    std::uint64_t readThrough = 0;
    const Event* by = nullptr;
  };

  std::vector<std::u16string> writes_;
  std::vector<Held> held_;
  std::map<std::uint64_t, std::shared_ptr<test::SampleEvent>> events_;
  std::vector<std::string> missed_;
  PositionTrail trail_{
      [this](const ReadPosition& position, std::uint64_t readThrough, const Event* heldBy, const std::string& missed) {
        writes_.push_back(position.text);
        held_.push_back({readThrough, heldBy});
        missed_.push_back(missed);
      }};
};

TEST_F(PositionTrailTest, ThePositionFollowsTheOldestEventStillHeld) {
  const std::uint64_t first = queued(u"p0");
  const std::uint64_t second = queued(u"p1");
  const std::uint64_t third = queued(u"p2");
  trail_.handled(ReadPosition{u"p3"});
  EXPECT_EQ(written(), u"p0");
  EXPECT_EQ(trail_.held(), 3u);
  // Delivered out of order: the middle one moves nothing until the first goes.
  deliver(second);
  EXPECT_EQ(written(), u"p0");
  deliver(first);
  EXPECT_EQ(written(), u"p2");
  deliver(third);
  EXPECT_EQ(written(), u"p3");
  EXPECT_EQ(trail_.held(), 0u);
}

TEST_F(PositionTrailTest, OffersNotYetConfirmedOrWithdrawnHoldNothingBack) {
  trail_.handled(ReadPosition{u"p0"});
  auto event = std::make_shared<test::SampleEvent>("host", test::SampleEvent::Fields{});
  const std::uint64_t refused = trail_.offer(event, ReadPosition{u"p0"});
  EXPECT_EQ(trail_.held(), 1u);
  // The position offered comes back, for the reader to read the record again from it.
  EXPECT_EQ(trail_.withdraw(refused).text, u"p0");
  EXPECT_TRUE(trail_.withdraw(refused).empty());
  EXPECT_EQ(trail_.held(), 0u);
  // The record is read again: a new event with a new key, delivered before the reader confirms.
  const std::uint64_t again = queued(u"p0");
  EXPECT_NE(again, refused);
  trail_.handled(ReadPosition{u"p1"});
  EXPECT_EQ(written(), u"p0");
  deliver(again);
  trail_.confirm(again);  // reported late: the entry has gone already
  EXPECT_EQ(written(), u"p1");
  EXPECT_EQ(trail_.held(), 0u);
}

TEST_F(PositionTrailTest, AnEventDroppedUndeliveredGoesOnceTheEntriesBeforeItHaveGone) {
  const std::uint64_t first = queued(u"p0");
  const std::uint64_t second = queued(u"p1");
  trail_.handled(ReadPosition{u"p2"});
  // The second leaves its queue without a report: its owner lets it go.
  events_[second]->completeDelivery();
  events_.erase(second);
  EXPECT_EQ(written(), u"p0");
  deliver(first);
  EXPECT_EQ(written(), u"p2");
  EXPECT_EQ(trail_.held(), 0u);
}

// Events made through this allocator count the memory blocks that are still allocated: an event
// made in one block with its reference counts lives as long as a reference of either kind.
template <class T>
struct CountingAllocator {
  using value_type = T;
  std::size_t* live;
  explicit CountingAllocator(std::size_t* count) : live(count) {}
  template <class U>
  CountingAllocator(const CountingAllocator<U>& other) : live(other.live) {}
  T* allocate(std::size_t n) {
    ++*live;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    --*live;
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CountingAllocator<U>& other) const { return live == other.live; }
};

// One destination holds the first event for good (stalled, or down) while the other delivers
// every later one, or its queue lets one go undelivered now and then: the trail keeps what the
// held event needs, not an entry for each event read since, and a delivered event's memory goes
// with its last holder. Once the held event goes, the position passes everything handled.
TEST_F(PositionTrailTest, AnEventHeldForGoodCostsNoMoreThanTheEventsStillQueued) {
  constexpr std::uint64_t kEvents = 10000;
  std::size_t blocks = 0;
  const auto make = [&blocks] {
    return std::allocate_shared<test::SampleEvent>(CountingAllocator<test::SampleEvent>(&blocks), "host",
                                                   test::SampleEvent::Fields{});
  };
  auto stalled = make();
  stalled->addPendingDelivery();
  const std::uint64_t stalledKey = trail_.offer(stalled, ReadPosition{u"p0"});
  trail_.confirm(stalledKey);
  std::uint64_t read = 0;
  std::size_t mostKept = 0;
  std::size_t mostBlocks = 0;
  // Events delivered, or, one in `dropEvery`, let go by their queue without a delivery report.
  const auto readMore = [&](std::uint64_t dropEvery) {
    for (const std::uint64_t end = read + kEvents; read < end;) {
      auto event = make();
      event->addPendingDelivery();
      const std::uint64_t key = trail_.offer(event, ReadPosition{u"before " + std::u16string(1, u'a' + read % 26)});
      trail_.confirm(key);
      event->completeDelivery();
      ++read;
      if (dropEvery == 0 || read % dropEvery != 0) trail_.settle(key);
      trail_.handled(ReadPosition{u"after", read, 0});
      event.reset();
      mostKept = std::max(mostKept, trail_.kept());
      mostBlocks = std::max(mostBlocks, blocks);
    }
  };
  readMore(0);
  EXPECT_LE(mostBlocks, 1u) << "delivered events kept in memory by the trail";
  EXPECT_EQ(trail_.held(), 1u);
  readMore(10);
  EXPECT_LE(mostKept, 300u) << "entries kept for events no queue holds";
  EXPECT_EQ(written(), u"p0");
  stalled->completeDelivery();
  trail_.settle(stalledKey);
  EXPECT_EQ(written(), u"after");
  EXPECT_EQ(trail_.held(), 0u);
  stalled.reset();
  trail_.offer(make(), ReadPosition{u"after"});
  EXPECT_EQ(trail_.kept(), 1u);
}

// Among many events delivered at once, two are held by a destination each: the position stays
// before the older, then before the younger once the older goes, then passes what was handled
// last, however many entries went in between.
TEST_F(PositionTrailTest, ThePositionStaysBeforeEachEventStillHeldAmongManyDelivered) {
  const std::uint64_t first = queued(u"before-first");
  std::uint64_t second = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t key = queued(u"p" + std::u16string(1, u'a' + i % 26));
    if (i == 1000) {
      second = key;
    } else {
      deliver(key);
    }
  }
  trail_.handled(ReadPosition{u"last"});
  EXPECT_EQ(written(), u"before-first");
  EXPECT_LE(trail_.kept(), 300u);
  deliver(first);
  EXPECT_EQ(written(), u"p" + std::u16string(1, u'a' + 1000 % 26));
  deliver(second);
  EXPECT_EQ(written(), u"last");
  EXPECT_EQ(trail_.held(), 0u);
}

// While an event holds the position back, each write says how far the reader has read and which
// event holds it, and a new read-through is written even though the position stays; with
// nothing held, neither is.
TEST_F(PositionTrailTest, AHeldPositionIsWrittenWithHowFarTheReaderRead) {
  const std::uint64_t first = queued(u"p0");
  const Event* holder = events_[first].get();
  trail_.handled(ReadPosition{u"p1", 11, 0});
  ASSERT_EQ(written(), u"p0");
  EXPECT_EQ(held_.back().readThrough, 11u);
  EXPECT_EQ(held_.back().by, holder);
  const std::size_t writes = writes_.size();
  trail_.handled(ReadPosition{u"p2", 12, 0});
  EXPECT_EQ(written(), u"p0");
  ASSERT_EQ(writes_.size(), writes + 1) << "the new read-through was not written";
  EXPECT_EQ(held_.back().readThrough, 12u);
  trail_.flush(true);
  EXPECT_EQ(writes_.size(), writes + 1) << "nothing new, nothing written";
  // Within the reader's turn, before it hands over the position it reached, each record the
  // queues take is read.
  const std::uint64_t within = queued(u"p2", 13);
  EXPECT_EQ(written(), u"p0");
  EXPECT_EQ(held_.back().readThrough, 13u);
  trail_.handled(ReadPosition{u"p3", 14, 0});
  EXPECT_EQ(written(), u"p0");
  EXPECT_EQ(held_.back().readThrough, 14u);
  deliver(within);
  deliver(first);
  EXPECT_EQ(written(), u"p3");
  EXPECT_EQ(held_.back().readThrough, 0u);
  EXPECT_EQ(held_.back().by, nullptr);
}

// While an event holds the position back, the records after it that queues missed are written
// with it, per queue and in runs; records the position has passed are forgotten, and once
// nothing holds it back nothing is written. Read back, they name the queues that missed a record.
TEST_F(PositionTrailTest, TheRecordsQueuesMissedAfterAHeldPositionAreWrittenWithIt) {
  DestinationConfiguration first;
  first.network.port = 1;
  DestinationConfiguration second;
  second.network.port = 2;
  auto a = std::make_shared<Queue>(std::make_shared<EventCache>(1), 1, 4, first);
  auto b = std::make_shared<Queue>(std::make_shared<EventCache>(1), 1, 4, second);
  const std::uint64_t holder = queued(u"p10", 10);
  for (const std::uint64_t record : {11, 12}) trail_.noteMissed(record, *a, 0);
  trail_.noteMissed(12, *b, 0);
  // Record 13 a queue took (the first one did): its run ends before it.
  const std::uint64_t taken = queued(u"p12", 13);
  trail_.noteMissed(14, *a, 0);
  trail_.handled(ReadPosition{u"p14", 14, 0});
  ASSERT_EQ(written(), u"p10");
  const std::string text = missed_.back();
  EXPECT_EQ(text, a->getName() + ":11-12,14-14;" + b->getName() + ":12-12");
  const auto parsed = parseMissedRecords(text);
  EXPECT_EQ(missedRecordsText(parsed), text);
  EXPECT_EQ(queuesThatMissed(parsed, 12), (std::vector<std::string>{a->getName(), b->getName()}));
  EXPECT_EQ(queuesThatMissed(parsed, 14), (std::vector<std::string>{a->getName()}));
  EXPECT_TRUE(queuesThatMissed(parsed, 13).empty());
  EXPECT_TRUE(parseMissedRecords("x;:1-2;q:5-3,z;").empty()) << "what cannot be read is left out";
  deliver(holder);
  deliver(taken);
  EXPECT_EQ(written(), u"p14");
  EXPECT_EQ(missed_.back(), "") << "nothing holds the position back: nothing is read again";
}

// A destination that misses every record it is offered misses them in one run, whatever records
// no objective forwards lie among them (they are offered to no queue): only a record a queue took
// ends a run. Each run is exact: every record it names was missed or never offered. What is kept
// is bounded by size, and no miss is dropped to keep it so: a crash after any number of runs has
// every missed record passed over, not offered and counted again.
TEST_F(PositionTrailTest, MissesRunOnOverRecordsNoQueueTookAndNoneIsDroppedToKeepThemBounded) {
  DestinationConfiguration destination;
  destination.network.port = 1;
  auto lagging = std::make_shared<Queue>(std::make_shared<EventCache>(1), 1, 4, destination);
  queued(u"p1", 1);
  // Records 2 to 10,001: one in ten is forwarded, and the lagging destination misses it.
  for (std::uint64_t record = 2; record <= 10001; record += 10) trail_.noteMissed(record, *lagging, 0);
  trail_.handled(ReadPosition{u"p10001", 10001, 0});
  ASSERT_EQ(written(), u"p1");
  EXPECT_EQ(missed_.back(), lagging->getName() + ":2-9992");

  // A record it took (confirmed) ends the run; the next miss begins another.
  queued(u"p10001", 10005);
  trail_.noteMissed(10011, *lagging, 0);
  EXPECT_EQ(written(), u"p1");
  EXPECT_EQ(missed_.back(), lagging->getName() + ":2-9992,10011-10011");

  // Thousands of runs (it takes one record, misses the next, and so on): the saved value stays
  // within its bound, and every record it missed is still named.
  std::vector<std::uint64_t> missedRecords;
  for (std::uint64_t record = 20000; record < 20000 + 2 * 4000; record += 2) {
    queued(u"p", record);
    trail_.noteMissed(record + 1, *lagging, 0);
    missedRecords.push_back(record + 1);
  }
  trail_.handled(ReadPosition{u"p28000", 28000, 0});
  EXPECT_EQ(written(), u"p1");
  const std::string text = missed_.back();
  EXPECT_LE(text.size(), 64u * 1024 + 64) << "bounded by what the saved value may hold";
  const auto parsed = parseMissedRecords(text);
  ASSERT_EQ(parsed.size(), 1u);
  for (const std::uint64_t record : {std::uint64_t{2}, std::uint64_t{9992}, std::uint64_t{10011}}) {
    EXPECT_EQ(queuesThatMissed(parsed, record).size(), 1u) << record;
  }
  for (const std::uint64_t record : missedRecords) {
    ASSERT_EQ(queuesThatMissed(parsed, record).size(), 1u) << "record " << record << " dropped";
  }
  EXPECT_EQ(missedRecordsText(parseMissedRecords(text)), text) << "read back as written";
}

// An event of a numbered record whose misses go to the trail, as a reader's event tells them.
class TrailMissedEvent : public test::SampleEvent {
 public:
  TrailMissedEvent(PositionTrail& trail, std::uint64_t record)
      : SampleEvent("host", SampleEvent::Fields{}), trail_(trail), record_(record) {}
  void missedBy(Queue& queue, std::uint64_t turn) override { trail_.noteMissed(record_, queue, turn); }

 private:
  PositionTrail& trail_;
  std::uint64_t record_;
};

// The misses a destination has not said yet are saved with their count, also once nothing holds
// the position back, until they are said: then the trail writes again at once, without them, so
// that a crash after the WARNING leaves nothing for the restart to say twice.
// A miss of the queue's next turn that comes between the take of a turn and the trail's notice
// of it: the value written as unsaid, which the taken turn's WARNING is about to say, is written
// again first, or a crash right after the WARNING would have the restart say them a second time.
TEST_F(PositionTrailTest, AMissOfTheNextTurnLeavesNoTakenTurnSavedAsUnsaid) {
  DestinationConfiguration destination;
  destination.network.port = 1;
  auto full = std::make_shared<Queue>(std::make_shared<EventCache>(1), 1, 0, destination);
  QueueGroup group;
  group.add(full);
  const auto miss = [&](std::uint64_t record) {
    group.push(std::make_shared<TrailMissedEvent>(trail_, record), true);
  };
  const std::string name = full->getName();
  queued(u"p10", 10);
  for (const std::uint64_t record : {11, 12, 13}) miss(record);
  trail_.handled(ReadPosition{u"p13", 13, 0});
  ASSERT_EQ(missed_.back(), name + ":11-13:3");
  EXPECT_EQ(full->takeMissed(), 3u);
  miss(14);
  const std::size_t writes = writes_.size();
  trail_.missesTaken(*full);
  ASSERT_EQ(writes_.size(), writes + 1);
  EXPECT_EQ(missed_.back(), name + ":11-14:1");
}

TEST_F(PositionTrailTest, MissesNotSaidYetAreSavedWithTheirCountUntilTheyAreSaid) {
  DestinationConfiguration destination;
  destination.network.port = 1;
  // It takes nothing: every last offer is a miss.
  auto full = std::make_shared<Queue>(std::make_shared<EventCache>(1), 1, 0, destination);
  QueueGroup group;
  group.add(full);
  const auto miss = [&](std::uint64_t record) {
    group.push(std::make_shared<TrailMissedEvent>(trail_, record), true);
  };
  const std::string name = full->getName();
  const std::uint64_t holder = queued(u"p10", 10);
  for (const std::uint64_t record : {11, 12, 13}) miss(record);
  trail_.handled(ReadPosition{u"p13", 13, 0});
  ASSERT_EQ(written(), u"p10");
  EXPECT_EQ(missed_.back(), name + ":11-13:3");
  const auto parsed = parseMissedRecords(missed_.back());
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].unsaid, 3u);
  EXPECT_EQ(missedRecordsText(parsed), missed_.back());

  // Said: the queue's turn is taken, and the trail writes at once.
  const std::size_t writes = writes_.size();
  trail_.missesTaken(*full);
  EXPECT_EQ(writes_.size(), writes) << "nothing taken yet, nothing to write";
  EXPECT_EQ(full->takeMissed(), 3u);
  trail_.missesTaken(*full);
  ASSERT_EQ(writes_.size(), writes + 1);
  EXPECT_EQ(missed_.back(), name + ":11-13");

  // The next turn's miss, unsaid once nothing holds the position back any more.
  miss(14);
  deliver(holder);
  trail_.handled(ReadPosition{u"p15", 15, 0});
  ASSERT_EQ(written(), u"p15");
  EXPECT_EQ(missed_.back(), name + "::1");
  EXPECT_EQ(parseMissedRecords(missed_.back())[0].unsaid, 1u);
  EXPECT_EQ(full->takeMissed(), 1u);
  trail_.missesTaken(*full);
  EXPECT_EQ(missed_.back(), "");
}

// A run after a crash is told what the crashed run saved: it had read through record 20, and a
// queue missed records 12-15 and 18-19 after the saved position. Every save of the new run says
// so again for the records it has not read again yet, whether an event holds the position back
// or not, merged with its own misses, until its position has passed record 20.
TEST_F(PositionTrailTest, WhatACrashedRunMissedIsSavedOnUntilItIsReadAgain) {
  trail_.carryMissed(20, {{"q", {{12, 15}, {18, 19}}}});
  EXPECT_EQ(trail_.carriedThrough(), 20u);
  trail_.handled(ReadPosition{u"p13", 13, 0});
  ASSERT_EQ(written(), u"p13");
  EXPECT_EQ(held_.back().readThrough, 20u);
  EXPECT_EQ(missed_.back(), "q:14-15,18-19");
  // Its own misses while an event holds the position back join them.
  DestinationConfiguration destination;
  destination.network.port = 1;
  auto own = std::make_shared<Queue>(std::make_shared<EventCache>(1), 1, 4, destination);
  const std::uint64_t holder = queued(u"p13", 14);
  trail_.noteMissed(15, *own, 0);
  trail_.noteMissed(16, *own, 0);
  trail_.handled(ReadPosition{u"p16", 16, 0});
  ASSERT_EQ(written(), u"p13");
  EXPECT_EQ(held_.back().readThrough, 20u) << "how far the crashed run read, not only this one";
  EXPECT_EQ(missed_.back(), own->getName() + ":15-16;q:14-15,18-19");
  EXPECT_EQ(parseMissedRecords(missed_.back()).size(), 2u);
  deliver(holder);
  trail_.handled(ReadPosition{u"p18", 18, 0});
  ASSERT_EQ(written(), u"p18");
  EXPECT_EQ(held_.back().readThrough, 20u);
  EXPECT_EQ(missed_.back(), "q:19-19");
  trail_.handled(ReadPosition{u"p21", 21, 0});
  ASSERT_EQ(written(), u"p21");
  EXPECT_EQ(held_.back().readThrough, 0u);
  EXPECT_EQ(missed_.back(), "") << "every record of the crashed run is read again";
  EXPECT_EQ(trail_.carriedThrough(), 0u);
  EXPECT_TRUE(trail_.carriedMissed().empty());
}

// A clean stop before the reader has read again all that a crashed run had read keeps the rest
// of that run's misses with the position it saves: the next start passes those records over for
// the queue that missed them, rather than read them as new.
TEST_F(PositionTrailTest, AStopBeforeACrashedRunsRecordsAreReadAgainSavesTheirMisses) {
  trail_.carryMissed(20, {{"q", {{12, 19}}}});
  trail_.handled(ReadPosition{u"p13", 13, 0});
  trail_.keepReadPosition();
  ASSERT_EQ(writes_.back(), u"p13");
  EXPECT_EQ(held_.back().readThrough, 20u);
  EXPECT_EQ(missed_.back(), "q:14-19");
  const std::size_t writes = writes_.size();
  trail_.handled(ReadPosition{u"p21", 21, 0});
  trail_.flush(true);
  EXPECT_EQ(writes_.size(), writes) << "nothing is written after the final stop";
}

}  // namespace
}  // namespace Velun
