// The disk cache: unsent events written per queue at shutdown, read back and deleted at start,
// stale files removed, files of earlier versions read.
#include <gtest/gtest.h>


#include <filesystem>
#include <functional>
#include <map>

#include "../support/full_disk.h"
#include "../support/log_capture.h"
#include "../support/sample_event.h"
#include "queue_helpers.h"
#include "events/queues/cache_file.h"
#include "events/queues/cached_event.h"
#include "events/queues/event_cache.h"
#include "events/queues/event_node.h"
#include "events/rendering/heartbeat_event.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "../support/peer_helpers.h"
#include "win/file_system.h"

namespace Velun {
namespace {

namespace fs = std::filesystem;
using test::drain;
using test::SampleEvent;

const std::string prefix = "Windows_";

DestinationConfiguration record(unsigned short port, std::int32_t type = OutputFormat::VELUN) {
  DestinationConfiguration d;
  d.network.host = "collector";
  d.network.port = port;
  d.network.protocol = NetworkConfiguration::TCP;
  d.format.type = type;
  d.format.deviceProduct = "Velun Agent";
  return d;
}

std::shared_ptr<Event> event(const std::string& value) {
  auto e = std::make_shared<SampleEvent>("HOST", SampleEvent::Fields{{"A", value}, {"B", "b|c"}}, "VelunWinEventLog");
  e->setCriticalities({3, 4, 4, 4, 0, 1});
  return e;
}

class EventCacheFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    directory = "C:\\VelunCache\\" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(native(""));
  }

  fs::path native(const std::string& name) const { return win::toNativePath(directory + "\\" + name); }
  fs::path cacheFile(const DestinationConfiguration& d) const { return native(prefix + d.getCacheId() + ".cache"); }

  // An agent run: one event cache, its group built from the records.
  struct Run {
    EventCache cache{1};
    QueueGroup group;
    Run(const std::vector<DestinationConfiguration>& records, std::size_t capacity = 10) {
      cache.updateQueues(group, capacity, records);
    }
    std::shared_ptr<Queue> queue(std::size_t i) { return group.getQueues().at(i); }
  };

  void load(Run& run) { run.cache.load(directory, prefix, "10.0.0.1", "Windows", "5.0.0"); }

  std::string directory;
};

// Saved events come back as the same lines, in the same source and format, and the file goes.
TEST_F(EventCacheFiles, RoundTripKeepsLinesSourceAndOrder) {
  // Type 9 renders the text form, line breaks and all: the file must still keep it whole.
  const std::vector<DestinationConfiguration> records{record(1, OutputFormat::VELUN), record(2, OutputFormat::JSON),
                                                      record(3, OutputFormat::CEF), record(4, 9)};
  std::map<std::string, std::vector<std::string>> lines;
  // A first run learns what each queue would send, then saves.
  {
    Run first(records);
    std::vector<std::shared_ptr<Event>> events{event("one"), event("two\nlines"), event("three"),
                                               std::make_shared<HeartBeatEvent>("HOST", "HeartBeat", "Windows", "5", "Mark")};
    for (const auto& e : events) first.group.push(e);
    for (const auto& queue : first.group.getQueues()) {
      for (const auto& e : events) lines[queue->getName()].push_back(e->format(queue->getDestination().format));
    }
    first.cache.save(directory, prefix);
    for (const auto& queue : first.group.getQueues()) EXPECT_TRUE(queue->empty());
    for (const auto& d : records) {
      const auto text = test::readFile(cacheFile(d));
      EXPECT_EQ(text.substr(0, 14), "#VelunCache|2\n");
      EXPECT_EQ(text.substr(14, text.find('\n', 14) + 1 - 14), "#Destination|" + d.describe() + "\n");
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
    }
  }
  Run second(records);
  load(second);
  for (const auto& queue : second.group.getQueues()) {
    const auto events = drain(*queue);
    ASSERT_EQ(events.size(), 4u);
    std::vector<std::string> rendered;
    for (const auto& e : events) rendered.push_back(e->format(queue->getDestination().format));
    EXPECT_EQ(rendered, lines[queue->getName()]);
    EXPECT_EQ(events[0]->getSourceName(), "VelunWinEventLog");
    EXPECT_EQ(events[3]->getSourceName(), "AgentHeartBeat");
    EXPECT_FALSE(events[0]->isRegularEvent());
  }
  for (const auto& d : records) EXPECT_FALSE(fs::exists(cacheFile(d)));
}

// Saving a reloaded event again keeps its line unchanged.
TEST_F(EventCacheFiles, ReloadedEventsSurviveAnotherRestart) {
  const std::vector<DestinationConfiguration> records{record(1, OutputFormat::SYSLOG)};
  const auto original = event("x");
  const auto line = original->format(records[0].format);
  {
    Run run(records);
    run.group.push(original);
    run.cache.save(directory, prefix);
  }
  {
    Run run(records);
    load(run);
    run.cache.save(directory, prefix);
  }
  Run run(records);
  load(run);
  const auto events = drain(*run.queue(0));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->format(records[0].format), line);
}

TEST_F(EventCacheFiles, StaleFilesAreRemoved) {
  const auto kept = record(1);
  const std::vector<std::string> removed{prefix + std::string(40, 'a') + ".cache", prefix + "Event.cache"};
  const std::vector<std::string> untouched{"Other_" + std::string(40, 'b') + ".cache", prefix + "x.CACHE",
                                           prefix + "x.cache.bak", prefix + kept.getCacheId() + ".cache.tmp"};
  for (const auto& name : removed) test::writeFile(native(name), "");
  for (const auto& name : untouched) test::writeFile(native(name), "");
  test::writeFile(native(prefix + kept.getCacheId() + ".cache"), "#VelunCache|2\n1|0|S|line\n");
  Run run({kept});
  load(run);
  EXPECT_EQ(run.queue(0)->size(), 1u);
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(native(name))) << name;
  for (const auto& name : untouched) EXPECT_TRUE(fs::exists(native(name))) << name;

  // The cache-deletion option: an empty registry refers to nothing.
  test::writeFile(native(prefix + kept.getCacheId() + ".cache"), "");
  EventCache deletion(0);
  deletion.removeStaleFiles(directory, prefix);
  EXPECT_FALSE(fs::exists(native(prefix + kept.getCacheId() + ".cache")));
  for (const auto& name : untouched) EXPECT_TRUE(fs::exists(native(name))) << name;
}

// Mending a destination (a host typo) makes a new queue: the start that finds the old queue's
// file unused removes it, and says whose events it drops and how many. A file of an earlier
// layout names no destination; an empty one drops nothing and is removed quietly.
TEST_F(EventCacheFiles, AnUnusedCacheFileIsRemovedWithAWarningThatNamesItsDestinationAndCount) {
  auto typo = record(1);
  typo.network.host = "collector.invalid";
  const auto mended = record(1);
  {
    Run before({typo});
    for (const auto* value : {"a", "b", "c"}) ASSERT_NE(before.group.push(event(value)), 0);
    ASSERT_TRUE(before.cache.save(directory, prefix));
  }
  ASSERT_TRUE(fs::exists(cacheFile(typo)));
  const std::string unnamed = prefix + std::string(40, 'e') + ".cache";
  test::writeFile(native(unnamed), "7|0|line one\n8|0|line two\n");
  const std::string empty = prefix + std::string(40, 'f') + ".cache";
  test::writeFile(native(empty), "#VelunCache|2\n#Destination|Network:gone:1:TCP\n");
  test::LogCapture log;
  Run after({mended});
  load(after);
  EXPECT_FALSE(fs::exists(cacheFile(typo)));
  EXPECT_FALSE(fs::exists(native(unnamed)));
  EXPECT_FALSE(fs::exists(native(empty)));
  EXPECT_EQ(after.queue(0)->size(), 0u) << "the events belong to the destination as it was";
  const auto said = log.matching("which is not configured now");
  ASSERT_EQ(said.size(), 2u);
  for (const auto& line : said) EXPECT_EQ(line.severity, Severity::warning) << line.message;
  const std::string typoPath = directory + "\\" + prefix + typo.getCacheId() + ".cache";
  EXPECT_TRUE(log.contains("EventCache: Cache file " + cache_file::quote(typoPath) + " belongs to destination " +
                           typo.describe() + ", which is not configured now: removing it drops its 3 unsent event(s)"));
  EXPECT_TRUE(log.contains(cache_file::quote(directory + "\\" + unnamed) +
                           " belongs to a destination it does not name, which is not configured now: removing it "
                           "drops its 2 unsent event(s)"));
}

// The events queued for a settings entry follow it through an edit of its host, its format or its
// delimiter: they come back in the line they were saved as, to the destination the entry holds
// now, and the entry's earlier file goes without a word of loss.
TEST_F(EventCacheFiles, AFileOfAnEntryGoesToTheDestinationTheEntryHoldsNow) {
  auto typo = record(1);
  typo.number = 1;
  typo.network.host = "collector.invalid";
  struct Case {
    const char* what;
    std::function<void(DestinationConfiguration&)> edit;
  } cases[] = {
      {"host mended", [](DestinationConfiguration& d) { d.network.host = "collector"; }},
      {"format changed", [](DestinationConfiguration& d) { d.format.type = OutputFormat::JSON; }},
      {"delimiter changed", [](DestinationConfiguration& d) { d.format.setDelimiter("|"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto mended = typo;
    c.edit(mended);
    ASSERT_NE(mended.getCacheId(), typo.getCacheId());
    std::vector<std::string> saved;
    {
      Run before({typo});
      for (const auto* value : {"a", "b"}) {
        const auto e = event(value);
        saved.push_back(e->format(typo.format));
        ASSERT_NE(before.group.push(e), 0);
      }
      ASSERT_TRUE(before.cache.save(directory, prefix));
    }
    const auto text = test::readFile(cacheFile(typo));
    EXPECT_EQ(text.substr(14, text.find('\n', 14) + 1 - 14), "#Destination|Destination1|" + typo.describe() + "\n");
    test::LogCapture log;
    Run after({mended});
    load(after);
    std::vector<std::string> delivered;
    for (const auto& e : drain(*after.queue(0))) delivered.push_back(e->format(mended.format));
    EXPECT_EQ(delivered, saved);
    EXPECT_FALSE(log.contains("which is not configured now"));
    EXPECT_TRUE(log.contains("Queue: 2 event(s) of cache file "));
    EXPECT_TRUE(fs::is_empty(native("")));
  }
}

// A file is dropped, with its WARNING, only when no destination holds its entry now; a file that
// names no entry belongs to its destination as it was.
TEST_F(EventCacheFiles, AFileWhoseEntryIsGoneIsDroppedWithItsCount) {
  auto second = record(2);
  second.number = 2;
  {
    Run before({second});
    for (const auto* value : {"a", "b", "c"}) ASSERT_NE(before.group.push(event(value)), 0);
    ASSERT_TRUE(before.cache.save(directory, prefix));
  }
  auto first = record(1);
  first.number = 1;
  test::LogCapture log;
  Run after({first});
  load(after);
  EXPECT_EQ(after.queue(0)->size(), 0u);
  EXPECT_TRUE(log.contains("belongs to destination " + second.describe() +
                           " (Destination2), which is not configured now: removing it drops its 3 unsent event(s)"));
  EXPECT_TRUE(fs::is_empty(native("")));
}

// An entry left out for a run (a value of it cannot be used now) is not removed: what a stop
// saved for it stays in its file through the start that leaves it out, and what its queue holds
// when a settings check leaves it out while running goes to that file; the start that finds it
// mended reads the file into its queue.
TEST_F(EventCacheFiles, AnEntryLeftOutForARunKeepsWhatWasQueuedForItUntilItIsMended) {
  auto first = record(1);
  first.number = 1;
  auto second = record(2);
  second.number = 2;
  const auto queueOf = [](QueueGroup& group, const DestinationConfiguration& d) {
    for (const auto& queue : group.getQueues()) {
      if (queue->getDestination().number == d.number) return queue;
    }
    return std::shared_ptr<Queue>();
  };
  auto mended = second;
  mended.network.port = 9;
  // Through a stop and a start that leaves destination 2 out (a typo in its port).
  {
    Run before({first, second});
    for (const auto* value : {"a", "b"}) ASSERT_NE(before.group.push(event(value)), 0);
    ASSERT_TRUE(before.cache.save(directory, prefix));
  }
  {
    test::LogCapture log;
    EventCache cache(1);
    QueueGroup group;
    cache.holdEntries({"Destination2"}, directory, prefix);
    cache.updateQueues(group, 10, {first});
    cache.load(directory, prefix, "10.0.0.1", "Windows", "5.0.0");
    EXPECT_EQ(group.getQueues().at(0)->size(), 2u);
    EXPECT_TRUE(fs::exists(cacheFile(second)));
    EXPECT_FALSE(log.contains("which is not configured now"));
    EXPECT_TRUE(log.contains("holds 2 unsent event(s) of Destination2, which is left out now: kept until the entry is "
                             "mended or removed"));
    // While running: mended by a settings check, then left out by the next one.
    cache.holdEntries({}, directory, prefix);
    cache.updateQueues(group, 10, {first, mended});
    cache.load(directory, prefix, "10.0.0.1", "Windows", "5.0.0");
    ASSERT_TRUE(queueOf(group, mended));
    EXPECT_EQ(queueOf(group, mended)->size(), 2u);
    EXPECT_FALSE(fs::exists(cacheFile(second)));
    ASSERT_NE(group.push(event("c")), 0);
    cache.holdEntries({"Destination2"}, directory, prefix);
    cache.updateQueues(group, 10, {first});
    cache.load(directory, prefix, "10.0.0.1", "Windows", "5.0.0");
    EXPECT_FALSE(log.contains("dropped with the destination"));
    EXPECT_TRUE(log.contains("Queue: 3 unsent event(s) of Destination2 (" + mended.describe() +
                             "), which is left out now, are kept in the disk cache"));
    EXPECT_TRUE(fs::exists(cacheFile(mended)));
  }
  // Mended for the next start: its queue gets the three events, oldest first.
  auto again = second;
  again.network.port = 10;
  Run after({first, again});
  load(after);
  std::vector<std::string> delivered;
  for (const auto& e : drain(*queueOf(after.group, again))) delivered.push_back(e->format(again.format));
  std::vector<std::string> expected;
  for (const auto* value : {"a", "b", "c"}) expected.push_back(event(value)->format(again.format));
  EXPECT_EQ(delivered, expected);
  EXPECT_FALSE(fs::exists(cacheFile(mended)));
}

// An entry left out moves down with the others when the operator removes one before it, and what
// the disk cache keeps for it moves too, whether a start or a settings check left it out: its file
// names its new number, so the entry that takes its old number does not read it, it is still kept
// while the entry is left out, its mend reads it, and its removal drops it with its WARNING.
TEST_F(EventCacheFiles, WhatIsKeptForAnEntryLeftOutFollowsItWhenARemovalRenumbersIt) {
  auto first = record(1);
  first.number = 1;
  auto second = record(2);
  second.number = 2;
  auto third = record(3);
  third.number = 3;
  // Entry 1 removed: the left-out entry 2 is entry 1 now, entry 3 is entry 2.
  const DestinationRenumbering removal = {{{DestinationConfiguration::NETWORK, 1}, 0},
                                          {{DestinationConfiguration::NETWORK, 2}, 1},
                                          {{DestinationConfiguration::NETWORK, 3}, 2}};
  auto moved = third;
  moved.number = 2;
  auto mended = second;
  mended.number = 1;
  mended.network.port = 9;
  enum class Then { STILL_LEFT_OUT, MENDED, REMOVED };
  const std::pair<Then, const char*> ends[] = {
      {Then::STILL_LEFT_OUT, "still left out"}, {Then::MENDED, "mended"}, {Then::REMOVED, "removed"}};
  for (const bool byCheck : {false, true}) {
    for (const auto& [then, what] : ends) {
      SCOPED_TRACE(std::string(byCheck ? "left out by a settings check" : "left out at a start") + ", then " + what);
      fs::remove_all(native(""));
      fs::create_directories(native(""));
      {
        EventCache cache(1);
        QueueGroup group;
        if (byCheck) {
          cache.updateQueues(group, 10, {first, second, third});
          for (const auto* value : {"a", "b"}) ASSERT_NE(group.push(event(value)), 0);
          cache.holdEntries({"Destination2"}, directory, prefix);
          cache.updateQueues(group, 10, {first, third});
        } else {
          {
            Run before({first, second, third});
            for (const auto* value : {"a", "b"}) ASSERT_NE(before.group.push(event(value)), 0);
            ASSERT_TRUE(before.cache.save(directory, prefix));
          }
          cache.holdEntries({"Destination2"}, directory, prefix);
          cache.updateQueues(group, 10, {first, third});
          cache.load(directory, prefix, "10.0.0.1", "Windows", "5.0.0");
        }
        ASSERT_TRUE(fs::exists(cacheFile(second)));
        test::LogCapture log;
        cache.renumber(removal);
        const auto text = test::readFile(cacheFile(second));
        EXPECT_EQ(text.substr(14, text.find('\n', 14) + 1 - 14), "#Destination|Destination1|" + second.describe() + "\n");
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
        EXPECT_TRUE(log.contains("of Destination2 names Destination1 now: a removal renumbered the entry"));
      }
      test::LogCapture log;
      EventCache cache(1);
      QueueGroup group;
      if (then == Then::STILL_LEFT_OUT) cache.holdEntries({"Destination1"}, directory, prefix);
      cache.updateQueues(group, 10, then == Then::MENDED ? std::vector{mended, moved} : std::vector{moved});
      cache.load(directory, prefix, "10.0.0.1", "Windows", "5.0.0");
      std::map<unsigned, std::size_t> queued;
      for (const auto& queue : group.getQueues()) queued[queue->getDestination().number] = queue->size();
      EXPECT_EQ(queued[2], 0u) << "the entry that took number 2 has none of them";
      if (then == Then::STILL_LEFT_OUT) {
        EXPECT_TRUE(log.contains("holds 2 unsent event(s) of Destination1, which is left out now: kept until the entry "
                                 "is mended or removed"));
        EXPECT_TRUE(fs::exists(cacheFile(second)));
      } else if (then == Then::MENDED) {
        EXPECT_EQ(queued[1], 2u);
        EXPECT_FALSE(log.contains("which is not configured now"));
      } else {
        EXPECT_TRUE(log.contains("belongs to destination " + second.describe() +
                                 " (Destination1), which is not configured now: removing it drops its 2 unsent "
                                 "event(s)"));
      }
      if (then != Then::STILL_LEFT_OUT) {
        EXPECT_TRUE(fs::is_empty(native("")));
      }
    }
  }
}

// What a start queued from a removed entry's file (all of it, beyond the queue's capacity) names
// no entry once a removal renumbers the family: the entry that takes its number does not get it,
// and the next start drops it with its WARNING.
TEST_F(EventCacheFiles, ARemovedEntrysEventsGoToNoEntryThatTakesItsNumber) {
  auto first = record(1);
  first.number = 1;
  auto second = record(2);
  second.number = 2;
  {
    Run before({first, second});
    for (const auto* value : {"a", "b", "c"}) ASSERT_NE(before.group.push(event(value)), 0);
    ASSERT_TRUE(before.cache.save(directory, prefix));
  }
  {
    EventCache cache(1);
    QueueGroup group;
    cache.holdEntries({}, directory, prefix);
    cache.updateQueues(group, 1, {first, second});
    cache.load(directory, prefix, "10.0.0.1", "Windows", "5.0.0");
    for (const auto& [id, entry] : cache.getQueues()) {
      EXPECT_EQ(entry.queue->size(), 3u) << "a file is queued whole, beyond the capacity of 1";
    }
    // Entry 1 removed: entry 2 is entry 1 now. Then the stop.
    cache.renumber({{{DestinationConfiguration::NETWORK, 1}, 0}, {{DestinationConfiguration::NETWORK, 2}, 1}});
    ASSERT_TRUE(cache.save(directory, prefix));
  }
  auto moved = second;
  moved.number = 1;
  test::LogCapture log;
  Run after({moved});
  load(after);
  EXPECT_EQ(after.queue(0)->size(), 3u) << "its own events only";
  EXPECT_TRUE(log.contains("belongs to destination " + first.describe() +
                           ", which is not configured now: removing it drops its 3 unsent event(s)"));
  EXPECT_TRUE(fs::is_empty(native("")));
}

// Within a run the same holds at an Apply: the queue of an edited entry hands what it held to
// the entry's new queue; a removal that renumbers the entries after it drops the removed one's
// events and leaves the others with theirs.
TEST_F(EventCacheFiles, AnEditedEntryKeepsItsQueuedEventsAcrossAnApply) {
  EventCache cache(1);
  QueueGroup group;
  auto one = record(1);
  one.number = 1;
  auto two = record(2);
  two.number = 2;
  cache.updateQueues(group, 10, {one, two});
  const auto queued = event("queued");
  group.push(queued);
  auto edited = one;
  edited.format.type = OutputFormat::CEF;
  cache.updateQueues(group, 10, {edited, two});
  ASSERT_EQ(group.getQueues().size(), 2u);
  for (const auto& queue : group.getQueues()) EXPECT_EQ(queue->size(), 1u) << queue->getDestination().describe();

  // Entry 1 removed: entry 2 is entry 1 now.
  cache.renumber({{{DestinationConfiguration::NETWORK, 1}, 0}, {{DestinationConfiguration::NETWORK, 2}, 1}});
  auto moved = two;
  moved.number = 1;
  test::LogCapture log;
  cache.updateQueues(group, 10, {moved});
  ASSERT_EQ(group.getQueues().size(), 1u);
  EXPECT_EQ(group.getQueues().at(0)->getDestination().describe(), two.describe());
  EXPECT_EQ(drain(*group.getQueues().at(0)), std::vector<std::shared_ptr<Event>>{queued});
  EXPECT_TRUE(log.contains("1 unsent event(s) of " + edited.describe() + " dropped with the destination"));
}

// The shared file and the per-queue files of earlier versions: referenced lines resolve, text
// lines come back as heartbeats carrying the text, and both files are gone afterwards.
TEST_F(EventCacheFiles, OlderLayoutsLoad) {
  const auto d = record(1);
  test::writeFile(native(prefix + "Event.cache"),
                  "5|0|0|shared text\r\n"
                  "Src|otherhost|0x6|0|1|layout b text\n"
                  "7|zz|0|broken count\n");
  test::writeFile(native(prefix + d.getLegacyCacheId() + ".cache"),
                  "5|0|\n"
                  "6|0|\n"
                  "9|0|\n"
                  "11|-1|own | text\n"
                  "12|0\n");
  Run run({d});
  test::LogCapture capture;
  load(run);
  const auto events = drain(*run.queue(0));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->toString(), "shared text");
  EXPECT_EQ(events[1]->toString(), "layout b text");
  EXPECT_EQ(events[1]->getSourceName(), "Src");
  EXPECT_EQ(events[1]->getHostname(), "otherhost");
  EXPECT_EQ(events[2]->toString(), "own | text");
  EXPECT_EQ(events[2]->getSourceName(), "AgentHeartBeat");
  EXPECT_EQ(events[2]->getHostname(), "10.0.0.1");
  EXPECT_TRUE(capture.contains("EventCache: Found cache from v5.6+"));
  EXPECT_TRUE(capture.contains("EventCache: Failed to load event from"));
  EXPECT_FALSE(fs::exists(native(prefix + "Event.cache")));
  EXPECT_FALSE(fs::exists(native(prefix + d.getLegacyCacheId() + ".cache")));
}

// A file in the layout without a header (sequence, count, text) under the queue's own name: each
// text line comes back as a heartbeat carrying the text, a line without a text takes the node
// of that number from the older shared file, and a count of -1 marks an event that is delivered
// once more and never saved again, in either layout.
TEST_F(EventCacheFiles, TheHeaderlessLayoutLoadsAsHeartbeatsAndMinusOneIsNeverSavedAgain) {
  const auto d = record(1);
  test::writeFile(native(prefix + "Event.cache"), "8|0|0|shared text\n");
  test::writeFile(cacheFile(d),
                  "5|0|first text\n"
                  "6|-1|once | only\n"
                  "8|0\n"
                  "9|18446744073709551615|also once\n");
  {
    Run run({d});
    load(run);
    const auto front = run.queue(0)->front();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->getSourceName(), "AgentHeartBeat");
    const std::string line = front->format(d.format);
    EXPECT_NE(line.find("\tHeartBeat\tfirst text\n"), std::string::npos) << line;
    run.cache.save(directory, prefix);
    EXPECT_EQ(test::readFile(cacheFile(d)).substr(0, 14), "#VelunCache|2\n");
  }
  {
    Run run({d});
    load(run);
    std::vector<std::string> texts;
    for (const auto& e : drain(*run.queue(0))) texts.push_back(e->toString());
    EXPECT_EQ(texts.size(), 2u);
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.front().find("first text"), std::string::npos) << texts.front();
    EXPECT_NE(texts.back().find("shared text"), std::string::npos) << texts.back();
  }
  // In the current layout as well: the marked event is delivered, then gone.
  test::writeFile(cacheFile(d), "#VelunCache|2\n7|-1|S|once\n");
  for (const std::size_t expected : {1u, 0u}) {
    Run run({d});
    load(run);
    EXPECT_EQ(run.queue(0)->size(), expected);
    run.cache.save(directory, prefix);
  }
}

// More events than the queue holds (what its connection had not acknowledged at the stop went
// back ahead of it): the queue takes them all, in order, ahead of what comes, and takes nothing
// new until it has drained below its capacity; the file goes.
TEST_F(EventCacheFiles, AQueueTakesAllItsFileHeldAheadOfWhatComes) {
  const std::vector<DestinationConfiguration> records{record(1)};
  std::vector<std::string> lines;
  {
    Run run(records, 5);
    for (int i = 0; i < 5; ++i) {
      auto e = event(std::to_string(i));
      lines.push_back(e->format(records[0].format));
      run.group.push(e);
    }
    run.cache.save(directory, prefix);
  }
  std::vector<std::string> seen;
  Run run(records, 2);
  load(run);
  EXPECT_FALSE(fs::exists(cacheFile(records[0])));
  EXPECT_TRUE(run.queue(0)->isFull());
  EXPECT_EQ(run.group.push(event("new")), 0) << "full: its producer waits";
  for (const auto& e : drain(*run.queue(0))) seen.push_back(e->format(records[0].format));
  EXPECT_EQ(seen, lines);
}

// A file that cannot be read is moved aside, where no later save replaces it and no stale-file
// removal deletes it; its queue keeps what else it holds, and the other queues load as usual.
TEST_F(EventCacheFiles, UnreadableFileIsKeptAsideAndItsQueueKeepsTheRest) {
  const std::vector<DestinationConfiguration> records{record(1), record(2), record(3)};
  {
    Run run(records);
    run.group.push(event("saved"));
    run.cache.save(directory, prefix);
  }
  Run run(records);
  // Reading a directory fails where reading a file would not.
  const auto broken = cacheFile(records[0]);
  fs::remove(broken);
  fs::create_directory(broken);
  // A link planted under a cache file's name is not followed to what it names.
  const auto planted = cacheFile(records[1]);
  const auto victim = native("victim.txt");
  test::writeFile(victim, "1|0|S|not an event of ours\n");
  fs::remove(planted);
  fs::create_symlink(victim, planted);
  run.group.push(event("pushed during start"));
  test::LogCapture capture;
  load(run);
  EXPECT_EQ(capture.matching("cannot be read").size(), 2u);
  for (const auto& queue : run.group.getQueues()) {
    const bool aside = queue->getDestination().getCacheId() != records[2].getCacheId();
    EXPECT_EQ(queue->size(), aside ? 1u : 2u) << queue->getDestination().describe();
  }
  EXPECT_TRUE(fs::is_directory(fs::path(broken.string() + ".unreadable")));
  EXPECT_TRUE(fs::is_symlink(fs::path(planted.string() + ".unreadable")));
  EXPECT_EQ(test::readFile(victim), "1|0|S|not an event of ours\n");
  run.cache.save(directory, prefix);
  EXPECT_TRUE(fs::is_directory(fs::path(broken.string() + ".unreadable"))) << "a save leaves it alone";
}

// One line that cannot be read costs that line, not the lines after it, and says so.
TEST_F(EventCacheFiles, BadLinesAreSkippedAndCounted) {
  const auto current = record(1);
  const auto earlier = record(2);
  test::writeFile(cacheFile(current),
                  "#VelunCache|2\n1|0|S|first\nno separator at all\n2|0|S|second\nx|y|S|no numbers\n3|0|S|third\n");
  test::writeFile(native(prefix + earlier.getLegacyCacheId() + ".cache"), "1|0|one\n\ngarbage\n2|0|two\n");
  Run run({current, earlier});
  test::LogCapture capture;
  load(run);
  for (const auto& queue : run.group.getQueues()) {
    std::vector<std::string> texts;
    for (const auto& e : drain(*queue)) texts.push_back(e->toString());
    if (queue->getDestination().getCacheId() == current.getCacheId()) {
      EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
    } else {
      EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
    }
  }
  const auto warnings = capture.matching("could not be read and were skipped");
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& warning : warnings) {
    EXPECT_EQ(warning.severity, Severity::warning);
    EXPECT_EQ(warning.message.rfind("Queue: 2 line(s) of cache file", 0), 0u) << warning.message;
  }
}

// A file of a later layout is neither read as the earlier one nor replaced by the next save.
TEST_F(EventCacheFiles, LaterLayoutIsRefusedAndKept) {
  const auto d = record(1);
  const std::string later = "#VelunCache|3\n1|0|S|a line of a later layout\n";
  test::writeFile(cacheFile(d), later);
  Run run({d});
  test::LogCapture capture;
  load(run);
  EXPECT_EQ(run.queue(0)->size(), 0u);
  const auto errors = capture.matching("#VelunCache|3");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].severity, Severity::error);
  const fs::path kept(cacheFile(d).string() + ".unreadable");
  EXPECT_EQ(test::readFile(kept), later);
  run.group.push(event("new"));
  run.cache.save(directory, prefix);
  EXPECT_EQ(test::readFile(kept), later);
  EXPECT_EQ(test::readFile(cacheFile(d)).substr(0, 14), "#VelunCache|2\n");
}

// Cache files come from outside: an escaped line break does not come back as a raw one.
TEST_F(EventCacheFiles, EscapesOfAFileCannotBreakEvents) {
  const auto d = record(1);
  test::writeFile(cacheFile(d), "#VelunCache|2\n7|0|S\\r\\nX|one\\r\\n<13>forged line\\n\n");
  for (int start = 0; start < 2; ++start) {
    Run run({d});
    load(run);
    const auto front = run.queue(0)->front();
    ASSERT_TRUE(front) << "start " << start;
    const std::string line = front->format(d.format);
    EXPECT_EQ(line, "one  <13>forged line \n");
    EXPECT_EQ(front->getSourceName(), "S  X");
    run.cache.save(directory, prefix);
  }
}

// An event of a log whose reader reads it again while its position lies before it.
class ReadAgainEvent : public SampleEvent {
 public:
  using SampleEvent::SampleEvent;
  bool isReadAgainWhenUnsaved() const override { return true; }
};

// A full disk at shutdown: the event-log records that did not fit are not lost, their reader
// reads them again, and the ERROR line says so; only the other events count as discarded.
TEST_F(EventCacheFiles, RecordsThatTheDiskCannotTakeAreSaidToBeReadAgain) {
  const auto d = record(1);
  Run run({d}, 100);
  for (int i = 0; i < 3; ++i) {
    run.group.push(std::make_shared<ReadAgainEvent>("HOST", SampleEvent::Fields{{"A", "record"}}, "VelunWinEventLog"));
  }
  run.group.push(event("message"));
  test::LogCapture capture;
  {
    test::FullDisk full(4);
    ASSERT_TRUE(full.limited());
    EXPECT_FALSE(run.cache.save(directory, prefix));
  }
  const auto errors = capture.matching("Queue: Failed to write cache to file");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find(" 1 events discarded, 3 event-log record(s) not saved are read again at the next "
                                   "start. Error: "),
            std::string::npos)
      << errors[0].message;
}

// Events that cannot be saved at shutdown are counted in an ERROR line.
TEST_F(EventCacheFiles, UnsavedEventsAreCountedAsErrors) {
  const auto d = record(1);
  Run run({d});
  for (const auto* text : {"a", "b", "c"}) run.group.push(event(text));
  test::LogCapture capture;
  EXPECT_FALSE(run.queue(0)->save(directory + "\\missing", prefix));
  const auto lost = capture.matching("3 unsent event(s) lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].severity, Severity::error);
  run.cache.save(directory + "\\missing", prefix);
  EXPECT_EQ(capture.matching("3 unsent event(s) lost").size(), 2u);
}

// The file is written beside its final name and renamed into place: the agent's own file
// (0600), never through a link planted under the temporary or the final name.
TEST_F(EventCacheFiles, FilesAreWrittenAsideAndRenamedPrivately) {
  const auto d = record(1);
  const auto victim = native("victim.txt");
  test::writeFile(victim, "precious\n");
  fs::create_symlink(victim, fs::path(cacheFile(d).string() + ".tmp"));
  fs::create_symlink(victim, cacheFile(d));
  Run run({d});
  run.group.push(event("x"));
  run.cache.save(directory, prefix);
  EXPECT_EQ(test::readFile(victim), "precious\n");
  EXPECT_FALSE(fs::is_symlink(cacheFile(d)));
  EXPECT_EQ(fs::status(cacheFile(d)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(test::readFile(cacheFile(d)).substr(0, 14), "#VelunCache|2\n");
}

// A disk that fills up: the previous file stays whole when not even its own lines fit again, and
// otherwise the complete lines that fit are kept and the rest counted.
TEST_F(EventCacheFiles, FullDiskKeepsWholeLinesAndThePreviousFile) {
  const auto d = record(1);
  {
    Run run({d}, 100);
    for (int i = 0; i < 5; ++i) run.group.push(event("earlier " + std::to_string(i)));
    run.cache.save(directory, prefix);
  }
  const std::string previous = test::readFile(cacheFile(d));
  // After the header and the line naming the destination.
  const std::size_t head = previous.find('\n', 14) + 1;
  const std::size_t lineLength = (previous.size() - head) / 5;
  auto saveWithin = [&](std::size_t bytes, test::LogCapture& capture) {
    Run run({d}, 100);
    for (int i = 0; i < 5; ++i) run.group.push(event("later " + std::to_string(i)));
    {
      test::FullDisk full(bytes);
      EXPECT_TRUE(full.limited());
      run.cache.save(directory, prefix);
    }
    return capture.matching("events discarded");
  };
  {
    test::LogCapture capture;
    const auto errors = saveWithin(previous.size() + lineLength / 2, capture);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find(" 5 events discarded"), std::string::npos) << errors[0].message;
    EXPECT_EQ(test::readFile(cacheFile(d)), previous) << "the previous file stays whole";
  }
  test::LogCapture capture;
  const auto errors = saveWithin(previous.size() + 2 * lineLength + lineLength / 2, capture);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find(" 3 events discarded"), std::string::npos) << errors[0].message;
  const std::string kept = test::readFile(cacheFile(d));
  EXPECT_EQ(kept.substr(0, previous.size()), previous);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 9)
      << "the header, the destination, five earlier and two later lines";
  EXPECT_EQ(kept.back(), '\n');
  Run run({d}, 100);
  load(run);
  EXPECT_EQ(run.queue(0)->size(), 7u);
}

TEST_F(EventCacheFiles, RateLimitsKeepTheCacheFile) {
  auto d = record(1);
  {
    Run run({d});
    run.group.push(event("x"));
    run.cache.save(directory, prefix);
  }
  d.rateLimits.enabled = true;
  d.rateLimits.limit = 10;
  Run run({d});
  load(run);
  EXPECT_EQ(run.queue(0)->size(), 1u);
}

TEST_F(EventCacheFiles, NoDirectoryNoFiles) {
  const auto d = record(1);
  Run run({d});
  run.group.push(event("x"));
  test::LogCapture capture;
  run.cache.save("", prefix);
  EXPECT_TRUE(capture.contains("EventCache: No cache directory set, 1 unsent event(s) not saved"));
  EXPECT_FALSE(fs::exists(fs::current_path() / (prefix + d.getCacheId() + ".cache")));

  run.cache.save(directory + "\\missing", prefix);
  EXPECT_TRUE(capture.contains("doesn't exist, unable to save cache, 1 unsent event(s) lost"));
  EXPECT_EQ(run.queue(0)->size(), 1u) << "unsaved events stay queued";
}

TEST_F(EventCacheFiles, GroupsShareQueuesByDestination) {
  EventCache cache(1);
  QueueGroup events, heartbeats;
  const auto a = record(1), b = record(2);
  cache.updateQueues(events, 10, {a, b});
  cache.updateQueues(heartbeats, 10, {a});
  EXPECT_EQ(cache.getQueues().size(), 2u);
  EXPECT_EQ(events.getQueues()[0] == heartbeats.getQueues()[0] || events.getQueues()[1] == heartbeats.getQueues()[0], true);
  cache.updateQueues(events, 20, {a});
  EXPECT_EQ(cache.getQueues().size(), 1u) << "b's queue left with its last group";
  EXPECT_EQ(events.getQueues()[0]->capacity(), 20u);
  cache.updateQueues(heartbeats, 20, {});
  cache.updateQueues(events, 20, {});
  EXPECT_TRUE(cache.getQueues().empty());
}

// Another rate limit makes another queue for the same destination: the unsent events of the
// old one go on in the new one, ahead of what came since, all of them when the new one is no
// smaller (beyond its capacity if need be: what went out unacknowledged may have come back
// ahead of the old queue), else the oldest that fit; a destination that goes away takes its
// events with it, and says so.
TEST_F(EventCacheFiles, UnsentEventsFollowTheirDestinationIntoItsNewQueue) {
  EventCache cache(1);
  QueueGroup events, heartbeats;
  const auto plain = record(1);
  auto limited = plain;
  limited.rateLimits.enabled = true;
  limited.rateLimits.limit = 5;
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t successorCapacity;
    std::vector<std::string> expected;
  } cases[] = {
      {"room for all", 10, 10, {"old1", "old2", "old3", "new1"}},
      {"as large: all of it, beyond the capacity", 3, 3, {"old1", "old2", "old3", "new1"}},
      {"smaller: the oldest that fit", 3, 2, {"old1", "old2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache.updateQueues(events, c.capacity, {plain});
    cache.updateQueues(heartbeats, c.capacity, {plain});
    std::map<std::string, std::shared_ptr<Event>> made;
    for (const char* value : {"old1", "old2", "old3", "new1"}) made[value] = event(value);
    for (const char* value : {"old1", "old2", "old3"}) events.push(made[value]);
    // The events group moves on first; the queue stays while the heartbeats still hold it.
    cache.updateQueues(events, c.capacity, {limited});
    events.push(made["new1"]);
    test::LogCapture capture;
    cache.updateQueues(heartbeats, c.successorCapacity, {limited});
    ASSERT_EQ(cache.getQueues().size(), 1u);
    std::vector<std::shared_ptr<Event>> expected;
    for (const auto& value : c.expected) expected.push_back(made[value]);
    EXPECT_EQ(drain(*events.getQueues().at(0)), expected);
    EXPECT_EQ(capture.contains("dropped"), c.expected.size() < 4);
    cache.updateQueues(events, c.successorCapacity, {});
    cache.updateQueues(heartbeats, c.successorCapacity, {});
  }
  cache.updateQueues(events, 10, {plain});
  events.push(event("gone"));
  test::LogCapture capture;
  cache.updateQueues(events, 10, {record(2)});
  EXPECT_TRUE(capture.contains("1 unsent event(s) of " + plain.describe() + " dropped with the destination"));
  EXPECT_TRUE(events.getQueues().at(0)->empty());
}

}  // namespace
}  // namespace Velun
