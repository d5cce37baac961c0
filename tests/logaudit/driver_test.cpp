// The log module's driver: reading only while resumed, followers of new directives, a restart of
// the module that keeps positions and undelivered messages, the hand-over's three answers, the
// NCR journal events and the HTTP log flush. Production delays are scaled down.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "../settings/store/settings_test_support.h"
#include "../support/sim_host.h"
#include "destinations/destination_configuration.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "follower_test_support.h"
#include "../support/log_test_files.h"
#include "logaudit/watch_match.h"
#include "module_test_support.h"
#include "base/timing.h"

namespace LogAudit {
namespace {

using namespace std::chrono_literals;
using test::directiveText;
using test::LogModule;
using test::numbered;
using test::numberedLines;
using Velun::test::makeTree;
using Lines = std::vector<std::string>;

class LogDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::timing::setScale(0.01); }  // walks every 50 ms, polls every 10 ms
  void TearDown() override { Velun::timing::setScale(1); }
  Velun::test::LogDirectory dir;
};

TEST_F(LogDriverTest, ReadsOnlyWhileResumed) {
  dir.write("a.log", "");
  LogModule module(makeTree({{"Log", "Log1", directiveText(dir.windowsPath(), "*.log")}}));
  module.driver->start();
  dir.append("a.log", "first\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(module.sink.messages().empty());
  // Each answers the flag as it was.
  EXPECT_FALSE(module.driver->resume());
  ASSERT_TRUE(module.sink.waitFor(1, 2s));
  EXPECT_TRUE(module.driver->pause());
  EXPECT_FALSE(module.driver->pause());
  std::this_thread::sleep_for(50ms);
  dir.append("a.log", "second\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(module.sink.messages(), (Lines{"first"}));
  EXPECT_FALSE(module.driver->resume());
  EXPECT_TRUE(module.driver->resume());
  ASSERT_TRUE(module.sink.waitFor(2, 2s));
  EXPECT_EQ(module.sink.messages(), (Lines{"first", "second"}));
  const auto& event = static_cast<const Event&>(*module.sink.events()[0]);
  EXPECT_EQ(event.getSourceName(), "GenericLog");
  EXPECT_EQ(event.getFilePath(), dir.windowsPath("a.log"));
  EXPECT_EQ(event.getHostname(), module.configuration->getHostIP());
  EXPECT_EQ(event.getCriticalities(), (Velun::Event::Criticalities{1, 6, 6, 6, 3, 3}));
}

TEST_F(LogDriverTest, NewAndSwitchedOffDirectives) {
  dir.write("new/a.log", "");
  dir.write("off/a.log", "");
  LogModule module(makeTree({{"Log", "Log1", directiveText(dir.windowsPath("new"), "*.log", 0, 2, "n")},
                             {"Log", "Log2", directiveText(dir.windowsPath("off"), "*.log", 0, 0, "o")}}));
  module.driver->start();
  module.driver->resume();
  Directives directives;
  {
    Velun::Configuration::Lock lock(*module.configuration);
    directives = module.configuration->getDirectives();
  }
  ASSERT_EQ(directives.size(), 2u);
  // A new directive has a follower whose files the pages see, but it reads nothing.
  EXPECT_EQ(module.driver->getMatchingFiles(directives[0]), dir.windowsPath("new\\a.log") + ",");
  EXPECT_EQ(module.driver->getMatchingFiles(directives[1]), "");
  EXPECT_EQ(module.driver->getWatchErrors(directives[1]), "");
  dir.append("new/a.log", "x\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(module.sink.messages().empty());

  // A directive saved on a page gets its follower at once.
  auto saved = std::make_shared<WatchDirective>(*directives[1]);
  saved->configure(0, {0, ""}, {0, "1"}, {0, "1"}, dir.windowsPath("missing"), "app.log");
  module.driver->createWatch(saved);
  std::this_thread::sleep_for(150ms);
  EXPECT_NE(module.driver->getWatchErrors(saved).find(dir.windowsPath("missing\\app.log")), std::string::npos);
}

// Without any directive the driver still runs and walks: the events page shows it running, and a
// directive saved on a page later is walked like the others.
TEST_F(LogDriverTest, ADriverWithoutDirectivesRunsAndWalksOneSavedLater) {
  dir.write("later/old.log", "");
  LogModule module(makeTree({}));
  module.driver->start();
  module.driver->resume();
  EXPECT_TRUE(module.driver->isRunning());
  auto saved = std::make_shared<WatchDirective>();
  saved->configure(0, {0, ""}, {0, "1"}, {0, "1"}, dir.windowsPath("later"), "*.log");
  module.driver->createWatch(saved);
  dir.write("later/new.log", "");
  // Only a walk finds the file that came after the follower was built; walks come every 50 ms at
  // this scale, the deadline only bounds the test.
  const std::string expected = dir.windowsPath("later\\new.log") + ",";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (module.driver->getMatchingFiles(saved).find(expected) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the saved directive was never walked";
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(LogDriverTest, ARestartKeepsPositionsAndWhatWasNotDelivered) {
  dir.write("app.log", "");
  LogModule module(makeTree({{"Log", "Log1", directiveText(dir.windowsPath(), "*.log")}}));
  module.driver->start();
  module.driver->resume();
  dir.append("app.log", numbered("seq ", 1, 4));
  // The third line is refused: it and the fourth wait.
  module.sink.setAnswer([](const Velun::Event& e, const Velun::Offering&) {
    return boost::logic::tribool(static_cast<const Event&>(e).getMessage() != "seq 3");
  });
  ASSERT_TRUE(module.sink.waitFor(2, 2s));
  std::this_thread::sleep_for(100ms);
  module.driver->stop();
  module.sink.setAnswer(nullptr);
  dir.append("app.log", numbered("seq ", 5, 5));
  dir.write("later.log", "written while stopped\n");
  module.driver->start();
  module.driver->resume();
  ASSERT_TRUE(module.sink.waitFor(6, 2s));
  std::this_thread::sleep_for(100ms);
  Lines expected = numberedLines("seq ", 1, 5);
  expected.push_back("written while stopped");
  EXPECT_EQ(module.sink.messages(), expected);
}

// A directive left out for a spell (its value mistyped) keeps its followed files and their
// positions across the restarts of the module: once mended it reads on from where it stood.
// Removed instead, it gives them up, and a later directive of the same uuid starts afresh.
TEST_F(LogDriverTest, ADirectiveLeftOutKeepsItsFilesUntilMendedOrRemoved) {
  dir.write("app.log", "");
  const std::string directive = directiveText(dir.windowsPath(), "*.log");
  std::string mistyped = directive;
  mistyped.replace(mistyped.find("watchval=\"1\""), 12, "watchval=\"1x\"");
  LogModule module(makeTree({{"Log", "Log1", directive}}));
  auto restartWith = [&](const std::string& value) {
    module.driver->stop();
    module.agent.lr.write(makeTree({{"Log", "Log1", value}}));
    ASSERT_TRUE(module.agent.load());
    module.driver->start();
    module.driver->resume();
  };
  module.driver->start();
  module.driver->resume();
  dir.append("app.log", numbered("seq ", 1, 1));
  ASSERT_TRUE(module.sink.waitFor(1, 2s));
  ASSERT_NO_FATAL_FAILURE(restartWith(mistyped));
  {
    Configuration::Lock lock(*module.configuration);
    ASSERT_TRUE(module.configuration->getDirectives().empty());
    ASSERT_TRUE(module.configuration->isLeftOut("d1"));
  }
  dir.append("app.log", numbered("seq ", 2, 3));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(module.sink.messages(), numberedLines("seq ", 1, 1));
  ASSERT_NO_FATAL_FAILURE(restartWith(directive));
  dir.append("app.log", numbered("seq ", 4, 4));
  ASSERT_TRUE(module.sink.waitFor(4, 2s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(module.sink.messages(), numberedLines("seq ", 1, 4));
}

// The service's queue holds 20 events and its destination takes them out at once: a pass that
// stopped at the full queue goes on as soon as there is room, not a poll interval later, so 600
// lines take far less than the 30 intervals that a pass a second would need. Each arrives once,
// in order.
TEST_F(LogDriverTest, APassStoppedAtAFullQueueGoesOnWhenTheQueueHasRoom) {
  Velun::timing::setScale(1);  // one poll a second
  dir.write("app.log", "");
  LogModule module(makeTree({{"Log", "Log1", directiveText(dir.windowsPath(), "*.log")}}));
  const auto queue =
      std::make_shared<Velun::Queue>(std::make_shared<Velun::EventCache>(1), 1, 20, Velun::DestinationConfiguration{});
  Velun::QueueGroup group;
  group.add(queue);
  module.driver->setEventCallback([&group](const std::shared_ptr<Velun::Event>& event,
                                           Velun::Offering& offering) -> boost::logic::tribool {
    const int taken = group.push(event, offering);
    if (taken == 0) return false;
    return taken == 1 ? boost::logic::tribool(true) : boost::logic::indeterminate;
  });
  std::atomic<bool> done{false};
  std::mutex mutex;
  Lines delivered;
  std::thread destination([&] {
    while (!done) {
      const auto event = queue->front();
      if (!event) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      {
        std::lock_guard lock(mutex);
        delivered.push_back(static_cast<const Event&>(*event).getMessage());
      }
      bool full = false;
      queue->remove(event, full);
    }
  });
  auto count = [&] {
    std::lock_guard lock(mutex);
    return delivered.size();
  };
  module.driver->start();
  module.driver->resume();
  const auto begin = std::chrono::steady_clock::now();
  dir.append("app.log", numbered("seq ", 1, 600));
  while (count() < 600 && std::chrono::steady_clock::now() - begin < 60s) std::this_thread::sleep_for(10ms);
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  module.driver->stop();
  done = true;
  destination.join();
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(delivered, numberedLines("seq ", 1, 600));
}

// A log file is never overwritten under the module, so holding back for a full queue costs
// nothing until the module is far behind its writer: the hand-overs of a file with more than
// 64 MiB not read yet tell the queues that holding back loses records, those of a small one do
// not.
TEST_F(LogDriverTest, AFileMoreThan64MiBBehindTellsTheQueuesThatHoldingBackLosesRecords) {
  LogModule module(makeTree({{"Log", "Log1", directiveText(dir.windowsPath(), "*.log")}}));
  std::mutex mutex;
  std::map<std::string, bool> firstSeen;
  module.sink.setAnswer([&](const Velun::Event& event, const Velun::Offering& offering) {
    const std::string path = static_cast<const Event&>(event).getFilePath();
    std::lock_guard lock(mutex);
    firstSeen.emplace(path, offering.holdingBackLoses());
    return boost::logic::tribool(true);
  });
  module.driver->start();
  module.driver->resume();
  // Files that appear while the module runs are read from their start.
  dir.write("small.log", "one\ntwo\n");
  {
    const std::string line(1023, 'x');
    std::string block;
    for (int i = 0; i < 1024; ++i) block += line + "\n";
    // Written aside and renamed into the folder whole: the module meets it at its full size.
    for (int mebibyte = 0; mebibyte < 65; ++mebibyte) dir.append("large.part", block);
    std::filesystem::rename(dir.native("large.part"), dir.native("large.log"));
  }
  const auto seen = [&](const std::string& name) {
    std::lock_guard lock(mutex);
    return firstSeen.count(dir.windowsPath(name)) != 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(seen("small.log") && seen("large.log")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(seen("small.log") && seen("large.log"));
  module.driver->stop();
  std::lock_guard lock(mutex);
  EXPECT_FALSE(firstSeen[dir.windowsPath("small.log")]);
  EXPECT_TRUE(firstSeen[dir.windowsPath("large.log")]) << "65 MiB not read yet";
}

// A pass that reads every followed file to its end has caught up with them: the time the module
// waited for full queues before is made up, and the spell of holding back for them ends.
TEST_F(LogDriverTest, APassThatReadsEveryFileToItsEndEndsTheSpellOfHoldingBack) {
  LogModule module(makeTree({{"Log", "Log1", directiveText(dir.windowsPath(), "*.log")}}));
  std::mutex mutex;
  std::vector<std::uint64_t> spells;
  module.sink.setAnswer([&](const Velun::Event&, const Velun::Offering& offering) {
    std::lock_guard lock(mutex);
    spells.push_back(offering.source().spell());
    return boost::logic::tribool(true);
  });
  const auto handed = [&] {
    std::lock_guard lock(mutex);
    return spells.size();
  };
  module.driver->start();
  module.driver->resume();
  dir.write("app.log", "one\ntwo\n");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (handed() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // A poll interval or two later, the pass that found nothing more has caught up.
  std::this_thread::sleep_for(3s);
  dir.append("app.log", "three\n");
  while (handed() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  module.driver->stop();
  std::lock_guard lock(mutex);
  ASSERT_EQ(spells.size(), 3u);
  EXPECT_EQ(spells[1], spells[0]) << "one pass";
  EXPECT_GT(spells[2], spells[1]) << "a pass since read every file to its end";
}

TEST_F(LogDriverTest, HandOverAnswers) {
  LogModule module(makeTree({}));
  auto directive = std::make_shared<WatchDirective>();
  auto path = std::make_shared<WatchPath>(Velun::PathEntry(dir.windowsPath("x.log")), 0);
  auto filter = std::make_shared<Filter>();
  filter->state = Velun::AgentEntity::STATE_ACTIVE;
  auto match = [&] {
    auto m = std::make_shared<GenericMatch>(std::make_shared<const LineEndPattern>(LineEndPattern::DEFAULT), 16384,
                                            directive, path, 1);
    m->process("a\nb\nc\n", 6);
    m->applyFilters({filter});
    return m;
  };
  struct Case {
    std::vector<boost::logic::tribool> answers;
    boost::logic::tribool result;
    std::size_t left;
  };
  const Case cases[] = {
      {{true, true, true}, true, 0},
      {{false}, false, 3},
      {{true, boost::logic::indeterminate}, false, 1},
      {{true, true, boost::logic::indeterminate}, boost::logic::indeterminate, 0},
  };
  for (const auto& c : cases) {
    std::size_t call = 0;
    module.sink.setAnswer([&](const Velun::Event&, const Velun::Offering&) { return c.answers.at(call++); });
    const auto m = match();
    const boost::logic::tribool result = module.driver->onMessages(m);
    EXPECT_TRUE(result == c.result || (boost::logic::indeterminate(result) && boost::logic::indeterminate(c.result)));
    EXPECT_EQ(m->queued(), c.left);
    // What stays is offered again whole.
    if (c.left != 0) {
      EXPECT_EQ(m->front()->message, std::string(1, static_cast<char>('a' + 3 - c.left)));
    }
  }
  EXPECT_FALSE(module.driver->onMessages(nullptr));
}

TEST_F(LogDriverTest, JournalRecordsBecomeNcrEvents) {
  dir.write("journal.xml", "");
  LogModule module(makeTree({{"Log", "Log1", directiveText(dir.windowsPath(), "*.xml", 14)}}));
  module.driver->start();
  module.driver->resume();
  dir.append("journal.xml", "<JournalRec>\r\n<Amount>20</Amount>\r\n</JournalRec>\r\n");
  ASSERT_TRUE(module.sink.waitFor(1, 2s));
  const auto events = module.sink.events();
  EXPECT_NE(dynamic_cast<const NCR::Event*>(events[0].get()), nullptr);
  EXPECT_EQ(events[0]->getSourceName(), "NCRATMLog");
  EXPECT_EQ(module.sink.messages()[0], "<JournalRec>\r\n<Amount>20</Amount>\r\n</JournalRec>");
}

TEST_F(LogDriverTest, HttpLogFlushAtMostOncePerPollInterval) {
  for (bool switchedOn : {true, false}) {
    SCOPED_TRACE(switchedOn ? "IISLogFlush on" : "IISLogFlush off");
    dir.write("u_ex.log", "");
    LogModule module(makeTree({{"Log", "Log1", directiveText(dir.windowsPath(), "*.log", 5)},
                               {"Config", "IISLogFlush", switchedOn ? "1" : "0"}}));
    std::atomic<int> flushes{0};
    module.driver->setFlushCommand([&flushes] { ++flushes; });
    const auto begin = std::chrono::steady_clock::now();
    module.driver->start();
    module.driver->resume();
    // A backlog keeps the worker polling back to back.
    std::string backlog;
    for (int i = 0; i < 20000; ++i) backlog += "2024-03-15 09:08:07 10.0.0.1 GET /x - 80 - 10.0.0.2 a - 200 0 0 1\n";
    dir.append("u_ex.log", backlog);
    std::this_thread::sleep_for(300ms);
    module.driver->stop();
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    const auto interval = Velun::timing::scaled(1s);
    if (switchedOn) {
      EXPECT_GT(flushes.load(), 0);
      EXPECT_LE(flushes.load(), elapsed / interval + 1);
    } else {
      EXPECT_EQ(flushes.load(), 0);
    }
  }
}

TEST_F(LogDriverTest, TheHttpLogFlushStartsNetshWithoutACommandInterpreter) {
  // A stand-in for the web server's netsh: it records the arguments it was started with.
  const auto system32 = Velun::test::simHostRoot() / "drive_c" / "Windows" / "System32";
  std::filesystem::create_directories(system32);
  const auto record = dir.native("netsh-arguments");
  const auto netsh = system32 / "netsh.exe";
  Velun::test::writeFile(netsh, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record.string() + ".part' && mv '" +
                                    record.string() + ".part' '" + record.string() + "'\n");
  std::filesystem::permissions(netsh, std::filesystem::perms::owner_all);
  makeHttpLogFlush()();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Velun::test::readFile(record), "http|flush|logbuffer|");
  std::filesystem::remove(netsh);
}

// The poll after a flush reads what the flush wrote: the flush is waited for. One that hangs
// holds the poll no longer than the bound, and none starts while it still runs.
TEST_F(LogDriverTest, TheHttpLogFlushIsWaitedForWithinABound) {
  const auto system32 = Velun::test::simHostRoot() / "drive_c" / "Windows" / "System32";
  std::filesystem::create_directories(system32);
  const auto netsh = system32 / "netsh.exe";
  const auto starts = dir.native("starts");
  const auto done = dir.native("done");
  auto standIn = [&](const std::string& body) {
    Velun::test::writeFile(netsh, "#!/bin/sh\necho $$ >> '" + starts.string() + "'\n" + body);
    std::filesystem::permissions(netsh, std::filesystem::perms::owner_all);
  };

  Velun::timing::setScale(1);
  standIn("sleep 0.2\n: > '" + done.string() + "'\n");
  makeHttpLogFlush()();
  EXPECT_TRUE(std::filesystem::exists(done));

  // The bound is 2 s, 100 ms at this scale; the stand-in would take 30 s.
  Velun::timing::setScale(0.05);
  std::filesystem::remove(starts);
  standIn("exec sleep 30\n");
  const auto flush = makeHttpLogFlush();
  const auto begin = std::chrono::steady_clock::now();
  flush();
  flush();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  const auto pids = Velun::test::readFile(starts);
  EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 1) << pids;
  if (!pids.empty()) ::kill(std::stoi(pids), SIGKILL);
  std::filesystem::remove(netsh);
}

}  // namespace
}  // namespace LogAudit
