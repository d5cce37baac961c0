// How long a group holds its producer back for a full queue: a slower destination for the bound
// at most (a backlog past it), a source's own account, and while holding back loses events only
// the queues that truly held the producer back.
#include <gtest/gtest.h>

#include <chrono>

#include "queue_helpers.h"
#include "events/queues/hold_back_account.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "events/queues/recent_holds.h"

namespace Velun {
namespace {

using test::drain;

// A wait that truly holds the producer back: longer than a moment.
constexpr auto kLongHold = std::chrono::duration_cast<std::chrono::milliseconds>(QueueGroup::kPressMoment) +
                           std::chrono::milliseconds(50);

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
    SmallBesideRoomy pair;
    auto& [group, slow, fast] = pair;
    offering.setBacklog(c.backlog);
    bool full = false;
    if (c.othersBusy) {
      ASSERT_EQ(fast->push(std::make_shared<EventNode>(queuedEvent("kept")), full), 1);
    }
    const auto offer = [&] { return group.push(queuedEvent(), offering); };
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
      if (drains && c.catchesUp) offering.source().caughtUp();
    }
    offering.setBacklog(false);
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
    offering.source().caughtUp();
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
  SmallBesideRoomy pair;
  auto& [group, slow, fast] = pair;
  const auto offer = [&](HoldBackAccount::Source& source) {
    offering.readFrom(&source);
    const int result = group.push(queuedEvent(), offering);
    offering.readFrom(nullptr);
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
      if (files.holdsBack(offering, &network)) return 0;
      const auto event = queuedEvent();
      if (const int result = network.push(event, offering, false, &files); result != 0) {
        files.push(event, offering, true);
        return result;
      }
      if (network.holdsBack(offering, &files)) return 0;
      const int result = files.push(event, offering, false, &network);
      if (result != 0) network.push(event, offering, true);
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
  SmallBesideRoomy pair(100);
  auto& [group, slow, fast] = pair;
  for (int i = 0; i < 4; ++i) ASSERT_NE(group.push(queuedEvent(), offering), 0);
  drain(*fast);
  for (int i = 0; i < 20; ++i) {
    const auto record = queuedEvent(std::to_string(i));
    EXPECT_EQ(group.push(record, offering), 0) << "record " << i;
    advance(std::chrono::milliseconds(100));
    EXPECT_EQ(group.push(record, offering), 0) << "record " << i << ", offered again";
    takeOut(*slow, 1, std::chrono::milliseconds(0));
    ASSERT_NE(group.push(record, offering), 0);
    drain(*fast);
    advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(slow->takeMissed(), 0u);
}

// While holding back costs the producer events the others still need (its log is about to
// overwrite what it has not read), a full queue that has held the producer back for more than a
// moment is passed over at once, whatever its pace: it misses what comes while it is full, in
// runs, and takes events again once drained to half. When holding back costs nothing again, it is
// waited for again.
TEST_F(QueueGroupTest, WhileHoldingBackLosesEventsAFullQueueIsPassedOverAndMissesInRuns) {
  SmallBesideRoomy pair;
  auto& [group, slow, fast] = pair;
  const auto offer = [&] { return group.push(queuedEvent(), offering); };
  for (int i = 0; i < 4; ++i) ASSERT_EQ(offer(), 1);
  ASSERT_EQ(offer(), 0);
  advance(kLongHold);
  ASSERT_EQ(offer(), 0) << "it holds the producer back for more than a moment";
  offering.setHoldingBackLoses(true);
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
  offering.setHoldingBackLoses(false);
  EXPECT_EQ(offer(), 0) << "waited for again";
  EXPECT_EQ(slow->takeMissed(), 0u);
  EXPECT_FALSE(offering.holdingBackLoses());
  offering.setHoldingBackLoses(true);
  const Offering elsewhere;
  EXPECT_FALSE(elsewhere.holdingBackLoses()) << "each producer's offers say it for themselves";
}

// While holding back loses events, the queue that held the producer back when that began is
// passed over, and the other, which the producer now fills as fast as it drains, is waited for
// when it is full for a moment, though a third still has room: it misses nothing. Renewed, the
// spell passes over the queues that truly hold the producer back from then on.
TEST_F(QueueGroupTest, WhileHoldingBackLosesEventsOnlyTheQueuesFullWhenItBeganArePassedOver) {
  QueueGroup group;
  auto slow = makeQueue(4, 1, 1);
  auto fast = makeQueue(4, 1, 2);
  auto roomy = makeQueue(1000, 1, 3);
  group.assign({slow, fast, roomy});
  const auto offer = [&] { return group.push(queuedEvent(), offering); };
  for (int i = 0; i < 4; ++i) ASSERT_NE(offer(), 0);
  takeOut(*fast, 4, std::chrono::milliseconds(1));
  ASSERT_EQ(offer(), 0) << "the slow one holds the producer back";
  advance(kLongHold);
  ASSERT_EQ(offer(), 0) << "for more than a moment";
  offering.setHoldingBackLoses(true);
  for (int i = 0; i < 4; ++i) EXPECT_NE(offer(), 0) << "the fast one takes them, the slow one misses them";
  EXPECT_EQ(offer(), 0) << "the fast one, full for a moment, is waited for beside one with room";
  EXPECT_EQ(fast->takeMissed(), 0u);
  takeOut(*fast, 2, std::chrono::milliseconds(1));
  EXPECT_NE(offer(), 0);
  EXPECT_EQ(slow->takeMissed(), 5u);
  EXPECT_EQ(fast->size(), 3u);
  ASSERT_NE(offer(), 0);
  offering.renewHoldingBack();
  takeOut(*slow, 4, std::chrono::milliseconds(1));
  EXPECT_EQ(offer(), 0) << "renewed: the fast one, full now, has held the producer back for no more than moments";
  advance(kLongHold);
  EXPECT_NE(offer(), 0) << "a wait for it longer than a moment: passed over, and the slow one takes it";
  EXPECT_EQ(fast->takeMissed(), 1u);
  offering.setHoldingBackLoses(false);
}

// While holding back loses events, a queue that fills later is waited for a moment at a time:
// room between the waits starts the moment again, and a wait that lasts kPressMoment passes it
// over for the rest of the spell, though it gains room again. A spell that begins long after that
// waits for it again.
TEST_F(QueueGroupTest, WhileHoldingBackLosesEventsAQueueThatFillsLaterIsWaitedForOnlyAMomentAtATime) {
  SmallBesideRoomy pair;
  auto& [group, filling, roomy] = pair;
  const auto offer = [&] { return group.push(queuedEvent(), offering); };
  const auto moment = std::chrono::duration_cast<std::chrono::milliseconds>(QueueGroup::kPressMoment);
  offering.setHoldingBackLoses(true);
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
  offering.setHoldingBackLoses(false);
  takeOut(*filling, 4, std::chrono::milliseconds(1));
  advance(std::chrono::duration_cast<std::chrono::milliseconds>(2 * RecentHolds::kOver) + moment);
  offering.setHoldingBackLoses(true);
  for (int i = 0; i < 4; ++i) ASSERT_NE(offer(), 0);
  EXPECT_EQ(offer(), 0) << "a new spell long after the last wait waits for it a moment again";
  offering.setHoldingBackLoses(false);
}

// Each offer says its own terms, whatever else was offered on the thread before: while one
// producer's offers pass over the queue that truly held them back (holding back loses events for
// them), another's on the same thread, which lose nothing by holding back, still wait for it, and
// each hears its own answer.
TEST_F(QueueGroupTest, EachOfferIsJudgedOnItsOwnTerms) {
  SmallBesideRoomy pair;
  auto& [group, slow, roomy] = pair;
  Offering plain;
  for (int i = 0; i < 4; ++i) ASSERT_NE(group.push(queuedEvent(), offering), 0);
  ASSERT_EQ(group.push(queuedEvent(), offering), 0) << "full: waited for";
  advance(kLongHold);
  ASSERT_EQ(group.push(queuedEvent(), offering), 0) << "it truly holds the producer back";
  offering.setHoldingBackLoses(true);
  EXPECT_NE(group.push(queuedEvent(), offering), 0) << "passed over: holding back loses events";
  EXPECT_FALSE(offering.waited());
  EXPECT_EQ(group.push(queuedEvent(), plain), 0) << "holding back loses nothing for this offer";
  EXPECT_TRUE(plain.waited());
  EXPECT_NE(group.push(queuedEvent(), offering), 0) << "still passed over for the other";
  EXPECT_FALSE(offering.waited());
  EXPECT_EQ(slow->takeMissed(), 2u);
}

// A producer comes back to offer once the queue it waited for has room: the first look of a spell
// that begins then finds that room. The queue held the producer back all the same (also while it
// offered a backlog, whose waits count no time, or while another producer of the same queue
// waited for it), and is passed over once it fills again; one that held it back two seconds or
// more before is waited for as one that fills later.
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
      {"longer after the wait", std::chrono::milliseconds(2100), false, true, false},
      {"another producer's spell", std::chrono::milliseconds(300), false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallBesideRoomy pair;
    auto& [group, slow, fast] = pair;
    const auto offer = [&] { return group.push(queuedEvent(), offering); };
    HoldBackAccount::Source waiting;
    HoldBackAccount::Source other;
    offering.readFrom(&waiting);
    for (int i = 0; i < 4; ++i) ASSERT_NE(offer(), 0);
    offering.setBacklog(c.backlog);
    ASSERT_EQ(offer(), 0) << "the slow one holds the producer back";
    advance(kLongHold);
    ASSERT_EQ(offer(), 0) << "for more than a moment";
    offering.setBacklog(false);
    takeOut(*slow, 1, std::chrono::milliseconds(1));
    advance(c.sinceWait);
    offering.readFrom(c.sameProducer ? &waiting : &other);
    offering.setHoldingBackLoses(true);
    ASSERT_NE(offer(), 0) << "the room the producer waited for";
    EXPECT_EQ(offer() != 0, c.passedOver);
    EXPECT_EQ(slow->takeMissed(), c.passedOver ? 1u : 0u);
    offering.setHoldingBackLoses(false);
    offering.readFrom(nullptr);
  }
}

// A destination that keeps up is never passed over in a press: on a busy machine its queue is
// found full now and then and waited for a few milliseconds each time, which marks nothing. Only
// a queue whose waits over the last second or so add up to more than a moment (200 ms) truly
// held the producer back, and is passed over when the press begins; one that did not is waited
// for a moment, full or not at the press's first look.
TEST_F(QueueGroupTest, AtAPressOnlyAQueueWhoseWaitsAddUpToMoreThanAMomentIsPassedOver) {
  struct Case {
    const char* name;
    int waits;                       // waits for the queue before the press, each ended by room
    std::chrono::milliseconds each;  // how long each lasted
    bool fullAtPress;                // full at the press's first look
    bool passedOver;
  };
  const Case cases[] = {
      {"waits of milliseconds, room at the press", 20, std::chrono::milliseconds(5), false, false},
      {"waits of milliseconds, full at the press", 20, std::chrono::milliseconds(5), true, false},
      {"waits adding up to 190 ms", 2, std::chrono::milliseconds(95), false, false},
      {"waits adding up to 210 ms", 2, std::chrono::milliseconds(105), false, true},
      {"one wait of 300 ms", 1, std::chrono::milliseconds(300), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallBesideRoomy pair(100000);
    auto& [group, queue, roomy] = pair;
    const auto offer = [&] { return group.push(queuedEvent(), offering); };
    for (int i = 0; i < 4; ++i) ASSERT_NE(offer(), 0);
    for (int w = 0; w < c.waits; ++w) {
      ASSERT_EQ(offer(), 0) << "full: waited for";
      advance(c.each);
      takeOut(*queue, 2, std::chrono::milliseconds(0));
      for (int i = 0; i < 2; ++i) ASSERT_NE(offer(), 0) << "room again";
      advance(std::chrono::milliseconds(10));
    }
    if (!c.fullAtPress) takeOut(*queue, 2, std::chrono::milliseconds(0));
    offering.setHoldingBackLoses(true);
    if (!c.fullAtPress) {
      for (int i = 0; i < 2; ++i) ASSERT_NE(offer(), 0) << "the room the producer waited for";
    }
    EXPECT_EQ(offer() != 0, c.passedOver);
    EXPECT_EQ(queue->takeMissed() != 0, c.passedOver);
    offering.setHoldingBackLoses(false);
  }
}

// In a press, a queue that did not hold the producer back when it began is waited for 200 ms at a
// time at most: a wait of 190 ms costs it nothing, and one that lasts 210 ms passes it over.
TEST_F(QueueGroupTest, InAPressAQueueThatFillsLaterIsWaitedForUpToTwoHundredMilliseconds) {
  for (const auto& [waited, passedOver] : {std::pair{std::chrono::milliseconds(190), false},
                                          std::pair{std::chrono::milliseconds(210), true}}) {
    SCOPED_TRACE(waited.count());
    SmallBesideRoomy pair;
    auto& [group, filling, roomy] = pair;
    const auto offer = [&] { return group.push(queuedEvent(), offering); };
    offering.setHoldingBackLoses(true);
    for (int i = 0; i < 4; ++i) ASSERT_NE(offer(), 0);
    ASSERT_EQ(offer(), 0) << "full: waited for";
    advance(waited);
    EXPECT_EQ(offer() != 0, passedOver);
    EXPECT_EQ(filling->takeMissed() != 0, passedOver);
    offering.setHoldingBackLoses(false);
  }
}

// A backlog is waited for past the bound while its source holds it: also a queue that has held
// the others back for the bound already (while the producer offered what came as the agent ran)
// is waited for once the producer offers a backlog (written while every destination took
// nothing), and passed over again for what comes after it.
TEST_F(QueueGroupTest, ABacklogIsWaitedForByAQueueThatHasSpentItsBound) {
  SmallBesideRoomy pair;
  auto& [group, slow, fast] = pair;
  const auto offer = [&] { return group.push(queuedEvent(), offering); };
  for (int i = 0; i < 4; ++i) ASSERT_NE(offer(), 0);
  drain(*fast);
  // The producer waits for the slow one beside an idle destination until it has spent the bound.
  std::uint64_t missed = 0;
  for (int round = 1; round <= 20 && missed == 0; ++round) {
    for (int i = 0; i < 4 && offer() != 0; ++i) {
    }
    missed = slow->takeMissed();
    drain(*fast);
    takeOut(*slow, 1, std::chrono::milliseconds(300));
  }
  ASSERT_NE(missed, 0u) << "the slow one never spent its bound";
  while (slow->size() > 2) takeOut(*slow, 1, std::chrono::milliseconds(1));
  for (int i = 0; i < 2; ++i) ASSERT_NE(offer(), 0);
  drain(*fast);
  ASSERT_NE(offer(), 0) << "full, and passed over";
  ASSERT_EQ(slow->takeMissed(), 1u);
  drain(*fast);
  offering.setBacklog(true);
  EXPECT_EQ(offer(), 0) << "a backlog waits for it past the bound";
  advance(std::chrono::seconds(2));
  takeOut(*slow, 1, std::chrono::milliseconds(500));
  EXPECT_EQ(offer(), 0) << "still waited for";
  EXPECT_EQ(slow->takeMissed(), 0u);
  offering.setBacklog(false);
  EXPECT_NE(offer(), 0) << "what comes after the backlog passes it over again";
  EXPECT_NE(slow->takeMissed(), 0u);
}

}  // namespace
}  // namespace Velun
