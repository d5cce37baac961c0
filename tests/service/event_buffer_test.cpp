#include "service/event_buffer.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/rendering/heartbeat_event.h"
#include "../support/sample_event.h"

namespace Velun {
namespace {

std::shared_ptr<Event> regular(int number) {
  return std::make_shared<test::SampleEvent>("host", test::SampleEvent::Fields{{"n", std::to_string(number)}});
}

std::shared_ptr<Event> heartbeat() {
  return std::make_shared<HeartBeatEvent>("host", "HeartBeat", "Windows", "5.8.1", "Mark");
}

// The order of pushes as letters: a letter names one event object, "h" a heartbeat each time.
struct PushCase {
  const char* pushes;
  const char* kept;
};

// Every delivery offers its event: an event that a lagging destination delivers long after
// the first is listed once all the same.
TEST(EventBufferTest, StoresEachEventOnceAndNeverAHeartbeat) {
  const PushCase cases[] = {
      {"AA", "A"},      // the same delivery reported twice
      {"ABA", "AB"},    // delivered by another destination after another event
      {"ABCBA", "ABC"},
      {"AhA", "A"},
      {"hh", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::map<char, std::shared_ptr<Event>> objects;
    EventBuffer<Event> buffer(20);
    std::lock_guard lock(buffer);
    for (const char* p = c.pushes; *p != '\0'; ++p) {
      if (*p == 'h') {
        buffer.push(heartbeat());
        continue;
      }
      auto& event = objects[*p];
      if (!event) event = regular(*p);
      buffer.push(event);
    }
    std::string kept;
    for (const auto& event : buffer.items()) {
      for (const auto& [letter, object] : objects) {
        if (object == event) kept += letter;
      }
    }
    EXPECT_EQ(kept, c.kept) << "pushes " << c.pushes;
  }
}

TEST(EventBufferTest, AFullBufferOverwritesItsOldestEvent) {
  EventBuffer<Event> buffer(20);
  std::vector<std::shared_ptr<Event>> events;
  for (int i = 1; i <= 21; ++i) events.push_back(regular(i));
  std::lock_guard lock(buffer);
  for (const auto& event : events) buffer.push(event);
  EXPECT_EQ(buffer.size(), 20u);
  EXPECT_EQ(buffer.items(), std::vector<std::shared_ptr<Event>>(events.begin() + 1, events.end()));
  // Wrapping twice keeps the order.
  for (int i = 22; i <= 45; ++i) {
    events.push_back(regular(i));
    buffer.push(events.back());
  }
  EXPECT_EQ(buffer.items(), std::vector<std::shared_ptr<Event>>(events.end() - 20, events.end()));
}

TEST(EventBufferTest, ACapacityOfZeroKeepsNothing) {
  EventBuffer<Event> buffer(0);
  buffer.push(regular(1));
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(buffer.items().empty());
}

// The USB notice ring: any record type, taken from the front by the reader.
struct Notice {
  int id;
};

TEST(EventBufferTest, NoticeRingKeepsTheLatestHundredAndIsTakenFromTheFront) {
  EventBuffer<Notice> ring(100);
  std::lock_guard lock(ring);
  for (int i = 1; i <= 105; ++i) ring.push(std::make_shared<Notice>(Notice{i}));
  ASSERT_EQ(ring.size(), 100u);
  EXPECT_EQ(ring.front()->id, 6);
  ring.popFront();
  ring.popFront();
  EXPECT_EQ(ring.front()->id, 8);
  EXPECT_EQ(ring.size(), 98u);
  // Room made at the front is filled at the back without disturbing the order.
  ring.push(std::make_shared<Notice>(Notice{106}));
  const auto items = ring.items();
  EXPECT_EQ(items.front()->id, 8);
  EXPECT_EQ(items.back()->id, 106);
  while (!ring.empty()) ring.popFront();
  EXPECT_EQ(ring.front(), nullptr);
  ring.popFront();
  EXPECT_EQ(ring.size(), 0u);
}

TEST(EventBufferTest, ReadingByNameAddsNoEntryAndChecksTheType) {
  EventBuffers buffers;
  buffers["EventLog"] = std::make_unique<EventBuffer<Event>>(20);
  auto first = regular(1);
  {
    auto* buffer = findEventBuffer<Event>(buffers, "EventLog");
    ASSERT_NE(buffer, nullptr);
    std::lock_guard lock(*buffer);
    buffer->push(first);
  }
  EXPECT_EQ(readEventBuffer<Event>(buffers, "EventLog"), std::vector<std::shared_ptr<Event>>{first});
  EXPECT_TRUE(readEventBuffer<Event>(buffers, "FIM").empty());
  EXPECT_EQ(buffers.count("FIM"), 0u);
  EXPECT_EQ(findEventBuffer<Notice>(buffers, "EventLog"), nullptr) << "another item type";
}

}  // namespace
}  // namespace Velun
