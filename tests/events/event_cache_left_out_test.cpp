// What the disk cache does with the events queued for an entry that a settings check leaves out
// while the agent runs: they wait in the entry's cache file, and no reader's position waits for them.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/sample_event.h"
#include "queue_helpers.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "win/file_system.h"

namespace Velun {
namespace {

namespace fs = std::filesystem;

DestinationConfiguration numbered(std::int32_t number) {
  DestinationConfiguration d;
  d.number = number;
  d.network.host = "collector";
  d.network.port = static_cast<unsigned short>(number);
  d.network.protocol = NetworkConfiguration::TCP;
  d.format.type = OutputFormat::VELUN;
  return d;
}

// Saved to the left-out entry's file, an event is settled for that queue: the reader's position
// moves on once the destinations still configured have it, so that a crash during the spell does
// not send what was read since to them again. The file still holds it for the mend.
TEST(EventCacheLeftOut, EventsSavedForALeftOutEntryOweItNoDelivery) {
  const std::string directory = "C:\\VelunCache\\EventCacheLeftOut";
  const std::string prefix = "Windows_";
  fs::create_directories(win::toNativePath(directory));
  const auto first = numbered(1), second = numbered(2);
  EventCache cache(1);
  QueueGroup group;
  cache.updateQueues(group, 10, {first, second});
  group.setCallback([](auto&&...) {});
  const auto event = std::make_shared<test::SampleEvent>("HOST", test::SampleEvent::Fields{{"A", "a"}}, "VelunWinEventLog");
  ASSERT_NE(group.push(event), 0);
  ASSERT_EQ(event->pendingDeliveries(), 2u);

  cache.holdEntries({"Destination2"}, directory, prefix);
  cache.updateQueues(group, 10, {first});
  EXPECT_EQ(event->pendingDeliveries(), 1u) << "only the destination still configured owes it";
  test::drain(*group.getQueues().at(0));
  EXPECT_EQ(event->pendingDeliveries(), 0u) << "delivered there, a reader's position may pass it";
  EXPECT_TRUE(fs::exists(win::toNativePath(directory + "\\" + prefix + second.getCacheId() + ".cache")));
}

}  // namespace
}  // namespace Velun
