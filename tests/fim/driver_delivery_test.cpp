// The integrity driver's delivery positions against queues that keep events for a while, as a
// network destination's queue does: the position saved in the baseline stays before the oldest
// change whose event a queue still owes and passes each change once no queue owes it; a scan
// becomes the baseline only then. What the next start hands over again after a stop depends on
// whether the queues were kept in the disk cache: everything after that position when they were
// not (or after a crash), nothing when they were. A rescan is delivered while the scan before it
// waits for its deliveries, compared with that scan, and committed after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/logic/tribool.hpp>

#include "../support/log_capture.h"
#include "../support/sim_host.h"
#include "base/timing.h"
#include "events/rendering/event.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "fim/configuration.h"
#include "fim/driver.h"
#include "fim/file_event.h"
#include "fim/file_scan_directive.h"
#include "fim/scan_directive.h"
#include "fim_test_support.h"

namespace FIM {
namespace {

using namespace std::chrono_literals;
using test::guid;

// Takes every event as one queue of a delivery-tracking group does (it owes the event one
// delivery), and delivers, or lets go undelivered, the events the test names.
class QueueingSink {
 public:
  boost::logic::tribool operator()(const std::shared_ptr<Velun::Event>& event, const Velun::Offering& offering) {
    std::lock_guard lock(mutex_);
    event->addPendingDelivery();
    pressed_.push_back(offering.holdingBackLoses());
    held_.push_back(std::dynamic_pointer_cast<FileEvent>(event));
    taken_.push_back(summary(*held_.back()));
    nodes_.insert(std::upper_bound(nodes_.begin(), nodes_.end(), held_.back()->getChange().nodeId),
                  held_.back()->getChange().nodeId);
    changed_.notify_all();
    return true;
  }
  // Completes the delivery of every event still held whose change the predicate picks.
  void deliver(const std::function<bool(const ChangeEntry&)>& which) {
    std::lock_guard lock(mutex_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (which((*it)->getChange())) {
        (*it)->completeDelivery();
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void deliverAll() {
    deliver([](const ChangeEntry&) { return true; });
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return taken_.size() >= count; });
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  // For each change taken, in order: whether the pump had told the queues that holding back for a
  // full queue loses changes.
  std::vector<bool> pressed() {
    std::lock_guard lock(mutex_);
    return pressed_;
  }
  // The nodes of the changes taken, in ascending order.
  std::vector<std::int64_t> nodes() {
    std::lock_guard lock(mutex_);
    return nodes_;
  }
  // The change held for the file, as the driver handed it over.
  ChangeEntry heldChange(const std::string& file) {
    std::lock_guard lock(mutex_);
    for (const auto& event : held_) {
      if (event->getChange().filename.ends_with(file)) return event->getChange();
    }
    return {};
  }

  static std::string summary(const FileEvent& event) {
    const auto& change = event.getChange();
    return change.action + " " + change.filename.substr(change.filename.rfind('\\') + 1);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<FileEvent>> held_;
  std::vector<std::string> taken_;
  std::vector<bool> pressed_;
  std::vector<std::int64_t> nodes_;
};

class FileDriverDelivery : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }

  std::shared_ptr<FileConfiguration> configuration() {
    auto made = std::make_shared<FileConfiguration>(stores.windowsPath("fim"));
    Velun::Configuration::Lock lock(*made);
    auto directive = std::make_shared<FileScanDirective>();
    EXPECT_TRUE(directive->parse(test::fileDirective(tree.windowsPath("d1") + "\\*", "*", guid(1), "@hourly"), "5"));
    made->setDirective(directive);
    return made;
  }

  template <class Sink>
  std::unique_ptr<FileDriver> startDriver(Sink& sink) {
    auto driver = std::make_unique<FileDriver>(configuration_);
    driver->setEventCallback(
        [&sink](const std::shared_ptr<Velun::Event>& event, Velun::Offering& offering) { return sink(event, offering); });
    driver->start();
    driver->resume();
    return driver;
  }

  void nextHour(FileDriver& driver) {
    ASSERT_TRUE(test::scanClosed(driver, guid(1)));
    // The scheduler has set its next run after the one that came last: a clock moved before
    // that would carry the next run past its time, and it would be missed.
    ASSERT_TRUE(test::eventually([&] {
      ScanInfo info;
      driver.getScanStatus(guid(1), info);
      return info.nextRun && *info.nextRun > time.now();
    }));
    time.advance(1h);
  }

  std::string query(const std::string& sql) { return test::sqliteQuery(stores.native("fim/" + guid(1)), sql); }

  // Removes the closed baseline as an operator would and waits for the driver to make a new one:
  // the first connection finds the database gone, the next one makes it.
  bool replaceBaseline(FileDriver& driver) {
    const auto database = stores.native("fim/" + guid(1));
    if (!test::scanClosed(driver, guid(1))) return false;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database.string() + suffix);
    return test::eventually([&] {
      ScanInfo info;
      driver.getScanStatus(guid(1), info);
      return std::filesystem::exists(database);
    });
  }
  // "<master rows>|<scans>|<saved positions>".
  std::string baseline() {
    return query("SELECT (SELECT COUNT(*) FROM master), (SELECT COUNT(*) FROM scan), "
                 "(SELECT group_concat(scanId || ':' || lastNode) FROM delivery);");
  }

  // "NEW a.txt" and the like, for each event the sink took, in the order it took them.
  static std::vector<std::string> summaries(test::RecordingSink& sink) {
    std::vector<std::string> lines;
    for (const auto& event : sink.events()) {
      lines.push_back(QueueingSink::summary(*std::dynamic_pointer_cast<FileEvent>(event)));
    }
    return lines;
  }

  static std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  test::TestTime time{test::utcTime(2024, 6, 1, 10, 30)};
  test::TreeDir tree;
  test::TreeDir stores;
  std::shared_ptr<FileConfiguration> configuration_ = configuration();
};

TEST_F(FileDriverDelivery, ThePositionStaysBeforeTheOldestChangeAQueueStillOwes) {
  for (int n = 0; n < 10; ++n) tree.write("d1/f" + std::to_string(n) + ".txt", std::to_string(n));
  QueueingSink queue;
  auto driver = startDriver(queue);
  nextHour(*driver);
  ASSERT_TRUE(queue.waitFor(10));
  // Handed over, nothing delivered: no position moved, the scan is no baseline yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(baseline(), "0|1|");
  // The fifth change in node order (the walk's order is the file system's).
  const std::int64_t owed = queue.nodes().at(4);
  queue.deliver([&](const ChangeEntry& change) { return change.nodeId != owed; });
  ASSERT_TRUE(test::eventually([&] { return baseline() == "0|1|1:" + std::to_string(owed - 1); })) << baseline();
  queue.deliverAll();
  ASSERT_TRUE(test::eventually([&] { return baseline() == "10|0|"; })) << baseline();
  driver->stop();
}

// Two changes still owed when the driver stops: what it hands over again. After a crash, and
// after a stop whose queues the disk cache did not keep, every change after the saved position;
// after a stop whose queues it kept, nothing (the scan is committed); after a restart of the
// service's components, whose queues keep their events, nothing either, and the scan becomes the
// baseline once the queues have delivered them.
TEST_F(FileDriverDelivery, WhatTheNextStartRepeatsDependsOnWhatTheQueuesKept) {
  enum Ending { CRASH, STOP_WITHOUT_CACHE, STOP, RESTART };
  const struct {
    const char* name;
    Ending ending;
  } cases[] = {{"crash", CRASH}, {"stop without a disk cache", STOP_WITHOUT_CACHE}, {"stop", STOP}, {"restart", RESTART}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(stores.native("fim"));
    std::filesystem::remove_all(tree.native("d1"));
    for (int n = 0; n < 10; ++n) tree.write("d1/f" + std::to_string(n) + ".txt", std::to_string(n));
    QueueingSink queue;
    auto driver = startDriver(queue);
    nextHour(*driver);
    ASSERT_TRUE(queue.waitFor(10));
    const std::int64_t first = queue.nodes().at(3);
    const std::int64_t second = queue.nodes().at(7);
    queue.deliver([&](const ChangeEntry& change) { return change.nodeId != first && change.nodeId != second; });
    const std::int64_t position = std::min(first, second) - 1;
    ASSERT_TRUE(test::eventually([&] { return baseline() == "0|1|1:" + std::to_string(position); })) << baseline();
    driver->pause();
    driver->stop();

    test::RecordingSink again;
    const auto restart = [&] {
      driver->setEventCallback([&again](const std::shared_ptr<Velun::Event>& event, Velun::Offering&) { return again(event); });
      driver->start();
      driver->resume();
    };
    switch (c.ending) {
      case CRASH:
        // The store as a crash leaves it: the positions saved while running.
        driver.reset();
        driver = startDriver(again);
        break;
      case STOP_WITHOUT_CACHE:
      case STOP:
        driver->queuesSaved(c.ending == STOP);
        restart();
        break;
      case RESTART:
        restart();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(baseline(), "0|1|1:" + std::to_string(position));
        queue.deliverAll();
        break;
    }
    ASSERT_TRUE(test::eventually([&] { return baseline() == "10|0|"; })) << baseline();
    driver->stop();
    std::vector<std::string> repeated;
    for (const auto& event : again.events()) {
      const auto& change = std::dynamic_pointer_cast<FileEvent>(event)->getChange();
      EXPECT_GT(change.nodeId, position);
      repeated.push_back(QueueingSink::summary(*std::dynamic_pointer_cast<FileEvent>(event)));
    }
    const bool repeats = c.ending == CRASH || c.ending == STOP_WITHOUT_CACHE;
    // Every change after the position, the two still owed among them; or nothing at all.
    EXPECT_EQ(repeated.size(), repeats ? static_cast<std::size_t>(10 - position) : 0u);

  }
}

// A scan whose last change a queue still owes is no baseline yet; the next scan's changes go out
// all the same, compared with it (not with the empty master, which would make them all NEW), and
// it becomes the baseline only after the scan before it. A crash then repeats only the owed change.
TEST_F(FileDriverDelivery, ARescanIsDeliveredWhileTheScanBeforeWaitsAndCommittedAfterIt) {
  tree.write("d1/a.txt", "a");
  tree.write("d1/b.txt", "b");
  tree.write("d1/c.txt", "c");
  QueueingSink queue;
  auto driver = startDriver(queue);
  nextHour(*driver);
  ASSERT_TRUE(queue.waitFor(3));
  const std::int64_t owed = queue.heldChange("c.txt").nodeId;
  const auto firstScan = queue.nodes();
  queue.deliver([](const ChangeEntry& change) { return !change.filename.ends_with("c.txt"); });

  tree.write("d1/a.txt", "A");
  std::filesystem::remove(tree.native("d1/b.txt"));
  tree.write("d1/d.txt", "d");
  nextHour(*driver);
  ASSERT_TRUE(queue.waitFor(6));
  const auto taken = queue.taken();
  EXPECT_EQ(sorted({taken.begin() + 3, taken.end()}),
            (std::vector<std::string>{"CHANGE a.txt", "DELETE b.txt", "NEW d.txt"}));
  queue.deliver([](const ChangeEntry& change) { return !change.filename.ends_with("c.txt"); });
  // Both scans wait for the first one's last change.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(query("SELECT COUNT(*) FROM master; SELECT COUNT(*) FROM scan;"), "0\n2");

  driver->stop();
  driver.reset();
  test::RecordingSink again;
  driver = startDriver(again);
  ASSERT_TRUE(test::eventually([&] { return baseline() == "3|0|"; })) << baseline();
  driver->stop();
  // The first scan's changes from the owed one on (the walk's order is the file system's), and
  // nothing of the second.
  const std::vector<std::string> repeated = summaries(again);
  const std::size_t fromOwed =
      static_cast<std::size_t>(firstScan.end() - std::find(firstScan.begin(), firstScan.end(), owed));
  EXPECT_EQ(repeated.size(), fromOwed) << ::testing::PrintToString(repeated);
  EXPECT_NE(std::find(repeated.begin(), repeated.end(), "NEW c.txt"), repeated.end());
  for (const auto& line : repeated) EXPECT_EQ(line.rfind("NEW ", 0), 0u) << line;
  // The baseline holds the second scan: a's new content, c, d.
  const auto digest = [](const std::string& content) {
    return Velun::test::runCommand("printf " + content + " | sha512sum | cut -c1-8");
  };
  EXPECT_EQ(query("SELECT substr(filename, -5) || ' ' || substr(checksum, 1, 8) FROM master ORDER BY filename;"),
            "a.txt " + digest("A") + "\nc.txt " + digest("c") + "\nd.txt " + digest("d"));
}

// A baseline removed while the pump hands over the changes of its scan, and the tree scanned
// into the new database before the pump's round is over. The new database numbers its scans
// anew, so the id of the scan the round hands over names the new database's first scan, whose
// changes nobody has read yet: the round neither saves a position for it nor makes it the
// baseline. Its changes come in the next round, all NEW as after any removed baseline, the file
// created meanwhile among them, and then it becomes the baseline.
TEST_F(FileDriverDelivery, TheScanOfABaselineReplacedDuringItsDeliveryIsNotTakenForTheNewBaselinesFirstScan) {
  tree.write("d1/a.txt", "a");
  tree.write("d1/b.txt", "b");
  Velun::test::LogCapture log;
  std::unique_ptr<FileDriver> driver;
  bool replaced = false;
  test::RecordingSink taken;
  // On the pump's thread, at the first change of the first scan.
  const auto sink = [&](const std::shared_ptr<Velun::Event>& event, Velun::Offering&) {
    if (!std::exchange(replaced, true)) {
      EXPECT_TRUE(replaceBaseline(*driver));
      tree.write("d1/c.txt", "c");
      nextHour(*driver);
      EXPECT_TRUE(test::eventually([&] { return query("SELECT COUNT(*) FROM scan WHERE complete = 1;") == "1"; }));
    }
    return taken(event);
  };
  driver = startDriver(sink);
  nextHour(*driver);
  ASSERT_TRUE(taken.waitFor(5)) << baseline();
  ASSERT_TRUE(test::eventually([&] { return baseline() == "3|0|"; })) << baseline();
  driver->stop();
  const std::vector<std::string> names = summaries(taken);
  EXPECT_EQ(sorted({names.begin(), names.begin() + 2}), (std::vector<std::string>{"NEW a.txt", "NEW b.txt"}));
  EXPECT_EQ(sorted({names.begin() + 2, names.end()}),
            (std::vector<std::string>{"NEW a.txt", "NEW b.txt", "NEW c.txt"}));
  EXPECT_FALSE(log.contains("Failed to"));
}

// A scan handed over whole and still owed when the baseline is removed and made anew while the
// driver is paused, and the tree scanned into the new database before the stop. The stop's save
// with every queued event kept commits the scans handed over, but those were the old database's:
// their ids name the new one's scans, which nobody has read. The next start hands those over.
TEST_F(FileDriverDelivery, AStopCommitsNoScanOfABaselineReplacedSinceItWasHandedOver) {
  tree.write("d1/a.txt", "a");
  tree.write("d1/b.txt", "b");
  QueueingSink queue;
  auto driver = startDriver(queue);
  nextHour(*driver);
  ASSERT_TRUE(queue.waitFor(2));
  driver->pause();
  ASSERT_TRUE(replaceBaseline(*driver));
  tree.write("d1/c.txt", "c");
  nextHour(*driver);
  ASSERT_TRUE(test::eventually([&] { return baseline() == "0|1|"; })) << baseline();
  // A stop before the scan has written its summary would discard it.
  ASSERT_TRUE(test::scanClosed(*driver, guid(1)));
  driver->stop();
  driver->queuesSaved(true);
  EXPECT_EQ(baseline(), "0|1|");

  test::RecordingSink again;
  driver->setEventCallback([&again](const std::shared_ptr<Velun::Event>& event, Velun::Offering&) { return again(event); });
  driver->start();
  driver->resume();
  ASSERT_TRUE(again.waitFor(3)) << baseline();
  ASSERT_TRUE(test::eventually([&] { return baseline() == "3|0|"; })) << baseline();
  driver->stop();
  EXPECT_EQ(sorted(summaries(again)), (std::vector<std::string>{"NEW a.txt", "NEW b.txt", "NEW c.txt"}));
}

// A collector that stays away while every scan finds something new: the scans wait behind the
// first one's change until the store would have no room left for another scan. Then the oldest
// becomes the baseline all the same, with one WARNING, and the delivered ones after it too, so
// that the directive is still scanned and the other destinations get its changes.
TEST_F(FileDriverDelivery, ACollectorThatStaysAwayHoldsBackNoMoreScansThanTheStoreHasRoomFor) {
  constexpr int MOST = static_cast<int>(ScanDirective::MAX_SCANS);
  constexpr int SCANS = MOST + 3;
  tree.write("d1/f0.txt", "0");
  QueueingSink queue;
  Velun::test::LogCapture log;
  auto driver = startDriver(queue);
  for (int n = 1; n <= SCANS; ++n) {
    if (n > 1) tree.write("d1/f" + std::to_string(n - 1) + ".txt", std::to_string(n - 1));
    nextHour(*driver);
    ASSERT_TRUE(queue.waitFor(static_cast<std::size_t>(n))) << "scan " << n << ": " << baseline();
    // Every change but the first scan's is delivered.
    queue.deliver([](const ChangeEntry& change) { return !change.filename.ends_with("f0.txt"); });
    if (n == MOST - 2) {
      EXPECT_EQ(query("SELECT COUNT(*) FROM master; SELECT COUNT(*) FROM scan;"), "0\n" + std::to_string(n));
    }
  }
  ASSERT_TRUE(test::eventually([&] { return baseline() == std::to_string(SCANS) + "|0|"; })) << baseline();
  EXPECT_EQ(log.matching("before every destination had its changes").size(), 1u);
  driver->stop();
  // Holding back for a full queue costs nothing while the waiting scans leave the store room;
  // once they fill half of it, the pump tells the queues that it loses changes.
  const auto pressed = queue.pressed();
  ASSERT_EQ(pressed.size(), static_cast<std::size_t>(SCANS));
  for (int n = 0; n < MOST / 2 - 5; ++n) EXPECT_FALSE(pressed[static_cast<std::size_t>(n)]) << "scan " << n + 1;
  for (int n = MOST / 2 + 5; n < MOST - 5; ++n) EXPECT_TRUE(pressed[static_cast<std::size_t>(n)]) << "scan " << n + 1;
}

// The changes of a first scan handed over to a lone destination's queue of 16 events, which a
// worker drains an event a millisecond: the queue refuses a change whenever it is full, and the
// pump offers it again the moment the queue has drained to half (the queues' room signal), never
// after a pause of its own. On the production durations, a pump that paused its interval (a
// second) at each refusal would take as many seconds as there are refusals.
TEST_F(FileDriverDelivery, AChangeAFullQueueRefusedGoesInTheMomentTheQueueHasRoom) {
  constexpr int kFiles = 200;
  for (int n = 0; n < kFiles; ++n) tree.write("d1/f" + std::to_string(n) + ".txt", std::to_string(n));
  auto queue = std::make_shared<Velun::Queue>(std::make_shared<Velun::EventCache>(1), 1, 16,
                                               Velun::DestinationConfiguration{});
  Velun::QueueGroup group;
  group.add(queue);
  std::atomic<int> refusals{0};
  std::atomic<int> delivered{0};
  std::atomic<bool> working{true};
  std::thread worker([&] {
    while (working.load()) {
      if (auto event = queue->front()) {
        std::this_thread::sleep_for(1ms);
        queue->deliver(std::move(event));
        ++delivered;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  struct GroupSink {
    Velun::QueueGroup& group;
    std::atomic<int>& refusals;
    boost::logic::tribool operator()(const std::shared_ptr<Velun::Event>& event, Velun::Offering& offering) {
      const int taken = group.push(event, offering);
      if (taken == 0) ++refusals;
      return taken == 0 ? boost::logic::tribool(false) : taken == 1 ? boost::logic::tribool(true) : boost::logic::indeterminate;
    }
  } sink{group, refusals};
  auto driver = startDriver(sink);
  // The production durations from here on: the pump's interval is a second.
  Velun::timing::setScale(1);
  nextHour(*driver);
  ASSERT_TRUE(test::eventually([&] { return delivered.load() > 0; }, 60s));
  const auto began = std::chrono::steady_clock::now();
  const bool all = test::eventually([&] { return delivered.load() >= kFiles; }, 60s);
  const auto took = std::chrono::steady_clock::now() - began;
  working = false;
  worker.join();
  driver->stop();
  ASSERT_TRUE(all) << delivered.load() << " delivered";
  EXPECT_EQ(delivered.load(), kFiles) << "none lost or repeated";
  ASSERT_GE(refusals.load(), 5) << "the queue never refused a change: nothing shown";
  EXPECT_LT(took, refusals.load() * 1s / 4) << refusals.load() << " refusals";
}

}  // namespace
}  // namespace FIM
