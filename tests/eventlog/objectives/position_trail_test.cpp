// The position trail on its own: what it writes as events are offered, confirmed, withdrawn,
// delivered and dropped, in the orders the reader and the destinations report them.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/sample_event.h"
#include "eventlog/objectives/position_trail.h"

namespace Velun {
namespace {

class PositionTrailTest : public ::testing::Test {
 protected:
  // Every write goes at once: the spacing is for the saves of a running agent.
  std::u16string written() {
    trail_.flush(true);
    return writes_.empty() ? u"" : writes_.back();
  }

  // An event of the record after `before`, held by one queue, offered and confirmed.
  std::uint64_t queued(const std::u16string& before) {
    auto event = std::make_shared<test::SampleEvent>("host", test::SampleEvent::Fields{});
    event->addPendingDelivery();
    const std::uint64_t key = trail_.offer(event, ReadPosition{before});
    trail_.confirm(key);
    events_[key] = event;
    return key;
  }

  void deliver(std::uint64_t key) {
    events_[key]->completeDelivery();
    trail_.settle(key);
  }

  std::vector<std::u16string> writes_;
  std::map<std::uint64_t, std::shared_ptr<test::SampleEvent>> events_;
  PositionTrail trail_{[this](const ReadPosition& position) { writes_.push_back(position.text); }};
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

}  // namespace
}  // namespace Velun
