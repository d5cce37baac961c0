// How both readers share their passes among the logs: more logs than one wait can hold, a turn
// that reaches the record limit, a turn that ends with a record the queues refuse, the forced
// checks of the standard logs when nothing signals, and a stop that comes while the classic
// reader retries to open a log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "../../support/sim_setup.h"
#include "reader_test_support.h"
#include "eventlog/readers/channel_reader.h"
#include "eventlog/readers/classic_reader.h"
#include "eventlog/readers/windows_agent_event.h"
#include "base/timing.h"
#include "win/error.h"
#include "win/evt.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/synch.h"
#include "service/console_mode.h"
#include "win/sim/host/faults.h"

namespace Velun {
namespace {

// Both readers as the service drives them, over a fresh host, taking what one objective takes.
template <class Reader>
class ReaderTurns {
 public:
  ReaderTurns() {
    timing::setScale(0.001);
    const auto take = [this](const std::shared_ptr<Event>& event, Offering&) {
      ++offers;
      if (refuseOffers > 0) {
        --refuseOffers;
        return boost::logic::tribool(false);
      }
      users.push_back(std::dynamic_pointer_cast<WindowsAgentEvent>(event)->getUserName());
      return boost::logic::tribool(true);
    };
    if constexpr (std::is_same_v<Reader, Core08>) {
      reader = std::make_unique<Core08>(nullptr, false, take);
    } else {
      reader = std::make_unique<Core03>(nullptr, take);
    }
  }
  ~ReaderTurns() {
    reader->running = false;
    reader->Close();
    timing::setScale(1.0);
  }
  void open(std::int32_t bottom = -99, std::int32_t top = 0) {
    Core::SubscriptionErrors errors;
    ASSERT_EQ(reader->Open(errors), 0);
    test::useOneObjective(*reader, bottom, top);
    reader->running = true;
  }
  void passes(int count) {
    for (int i = 0; i < count; ++i) reader->ProcessEvents(nullptr);
  }
  // Passes until `count` events in all are taken (the host signals new records late at times).
  void passesUntilTaken(std::size_t count) {
    test::passUntil([this] { passes(1); }, [this, count] { return users.size() >= count; });
  }

  std::unique_ptr<Reader> reader;
  std::vector<std::string> users;
  // Offers the queues refuse before they take one again (no destination takes events), and the
  // offers made.
  std::size_t refuseOffers = 0;
  std::size_t offers = 0;
};

const std::string kTurnsEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";

void addLogs(int count) {
  for (int i = 0; i < count; ++i) {
    win::UniqueHkey key;
    const std::string name = "Turns Log " + std::to_string(i);
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, (kTurnsEventLogKey + name).c_str(), 0, nullptr, 0,
                                   win::KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
              win::ERROR_SUCCESS);
    // The classic interface knows a log by its file.
    const std::string file = "%SystemRoot%\\System32\\Winevt\\Logs\\" + name + ".evtx";
    ASSERT_EQ(win::RegSetValueExA(key.get(), "File", 0, win::REG_EXPAND_SZ, reinterpret_cast<const win::BYTE*>(file.c_str()),
                                  static_cast<win::DWORD>(file.size() + 1)),
              win::ERROR_SUCCESS);
  }
}

// With more logs than one wait holds, a record of a log in the second group is read too.
TEST(ReaderTurns, LogsBeyondTheFirst64AreRead) {
  test::resetSimHost();
  addLogs(70);
  {
    ReaderTurns<Core08> channel;
    channel.open();
    ASSERT_TRUE(channel.reader->isSubscribed("Turns Log 69"));
    channel.passes(200);  // every log is signalled once after the open
    test::writeChannelRecords("Turns Log 69", {test::logonRecordXml("last", "Turns Log 69")});
    test::writeChannelRecords("Turns Log 0", {test::logonRecordXml("first", "Turns Log 0")});
    channel.passesUntilTaken(2);
    std::sort(channel.users.begin(), channel.users.end());
    EXPECT_EQ(channel.users, (std::vector<std::string>{"CORP\\first", "CORP\\last"}));
  }
  {
    ReaderTurns<Core03> classic;
    classic.open();
    ASSERT_TRUE(classic.reader->isOpen("Turns Log 69"));
    test::writeChannelRecords("Turns Log 69", {test::logonRecordXml("last", "Turns Log 69")});
    classic.passesUntilTaken(1);
    ASSERT_EQ(classic.users.size(), 1u);
  }
}

// A busy log hands the turn on after 10,000 records and is served again later, from where it
// stopped: the other logs are not starved and no record is read twice.
TEST(ReaderTurns, ATurnEndsAfterTenThousandRecords) {
  test::resetSimHost();
  ReaderTurns<Core08> channel;
  channel.open(4625, 4625);
  channel.passes(60);
  // Only every thousandth record is wanted (the quick check leaves the others cheap).
  std::vector<std::string> records;
  for (int i = 0; i < 10400; ++i) {
    const bool wanted = i % 1000 == 0 || i == 10300;
    records.push_back(test::logonRecordXml("n" + std::to_string(i), "Security", wanted ? 4625 : 4624));
  }
  test::LaterSubscriber system(u"System");
  test::writeChannelRecords("Security", records);
  test::writeChannelRecords("System", {test::logonRecordXml("system", "System", 4625)});
  // Both logs wait when the passes begin; the host signals from a thread of its own.
  ASSERT_TRUE(system.takeSignal());
  channel.passes(2);
  // The first turn of Security ends with the batch that passes 10,000 records (10,200).
  EXPECT_NE(std::find(channel.users.begin(), channel.users.end(), "CORP\\system"), channel.users.end());
  EXPECT_NE(std::find(channel.users.begin(), channel.users.end(), "CORP\\n10000"), channel.users.end());
  EXPECT_EQ(std::find(channel.users.begin(), channel.users.end(), "CORP\\n10300"), channel.users.end());
  channel.passes(2);
  EXPECT_EQ(channel.users.size(), 13u);
  EXPECT_EQ(std::set<std::string>(channel.users.begin(), channel.users.end()).size(), channel.users.size());
  EXPECT_NE(std::find(channel.users.begin(), channel.users.end(), "CORP\\n10300"), channel.users.end());
}

// A record the queues refuse ends the pass: while no destination takes events, the service's
// loop runs its timed checks (the settings check that takes a mended destination) between the
// reader's passes, instead of after thousands of fetches of the same record. Once the queues
// take events, a later pass delivers the record, once.
template <class Reader>
void refusedRecordEndsThePass() {
  test::resetSimHost();
  ReaderTurns<Reader> turns;
  turns.open(4625, 4625);
  turns.passes(60);
  // Far more refusals than one refused offer of the record makes (it waits for room a moment):
  // a pass that went on fetching the record would see the queues take it in the end.
  constexpr std::size_t refusals = 1000;
  turns.refuseOffers = refusals;
  test::writeChannelRecords("Security", {test::logonRecordXml("pending", "Security", 4625)});
  // Pass by pass until the one that offers the record (the host signals it from a thread of its
  // own).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (turns.offers == 0 && std::chrono::steady_clock::now() < end) turns.passes(1);
  ASSERT_GT(turns.offers, 0u);
  EXPECT_LT(turns.offers, refusals);
  EXPECT_TRUE(turns.users.empty());
  turns.refuseOffers = 0;
  turns.passesUntilTaken(1);
  turns.passes(20);
  EXPECT_EQ(turns.users.size(), 1u);
}

TEST(ReaderTurns, ARefusedRecordEndsTheChannelReadersPass) { refusedRecordEndsThePass<Core08>(); }
TEST(ReaderTurns, ARefusedRecordEndsTheClassicReadersPass) { refusedRecordEndsThePass<Core03>(); }

// The indexes of the standard logs the forced checks took, in order, from the log lines.
std::vector<int> forcedChecks(const test::LogCapture& log, const std::string& text) {
  std::vector<int> indexes;
  for (const auto& record : log.matching(text)) indexes.push_back(std::stoi(record.message.substr(text.size())));
  return indexes;
}

// While nothing signals, each forced check of the classic reader takes the next standard log, so
// a missed notice of any of them is caught within one round.
TEST(ReaderTurns, ForcedChecksGoRoundTheStandardLogs) {
  test::resetSimHost();
  {
    ReaderTurns<Core03> classic;
    classic.open();
    test::LogCapture log;
    // Five passes without a signal make one check; the classic reader checks logs it could not
    // open as well (it opens them again there).
    std::vector<int> expected;
    const std::size_t standard = Core03::standardLogs().size();
    for (std::size_t i = 1; i <= 2 * standard; ++i) expected.push_back(static_cast<int>(i % standard));
    classic.passes(static_cast<int>(5 * expected.size()));
    EXPECT_EQ(forcedChecks(log, "20 seconds have elapsed. Checking a log file: "), expected);
  }
}

// The channel reader's forced checks, after the set number of passes without a signal, take
// the next standard log in order and pass over the ones it could not subscribe to.
TEST(ReaderTurns, ChannelForcedChecksGoRoundTheSubscribedStandardLogs) {
  test::resetSimHost();
  // One standard log the reader cannot subscribe to.
  win::sim::Fault refused;
  refused.operation = "EvtSubscribe";
  refused.target = "DNS Server";
  refused.error = win::ERROR_ACCESS_DENIED;
  refused.count = 0;
  win::sim::addFault(refused);
  ReaderTurns<Core08> channel;
  channel.open();
  channel.passes(40);  // every log is signalled once after the open; no forced check yet
  // From here on a check every third pass (the first at once: the drain was empty long enough).
  channel.reader->setForcedCheckPasses(2);
  const auto& standard = Core08::standardLogs();
  std::vector<int> subscribed;
  for (std::size_t i = 1; i <= standard.size(); ++i) {
    if (channel.reader->isSubscribed(standard[i % standard.size()].name)) {
      subscribed.push_back(static_cast<int>(i % standard.size()));
    }
  }
  ASSERT_GE(subscribed.size(), 3u);
  ASSERT_EQ(subscribed.size(), standard.size() - 1);
  test::LogCapture log;
  // The pass names its forced checks only in a console or a timed debug log.
  setConsoleMode(true);
  // Two rounds.
  const std::string text = "10 seconds have elapsed. Force checking a log file: ";
  std::vector<int> expected;
  for (int round = 0; round < 2; ++round) expected.insert(expected.end(), subscribed.begin(), subscribed.end());
  channel.passes(static_cast<int>(3 * expected.size()));
  setConsoleMode(false);
  EXPECT_EQ(forcedChecks(log, text), expected);
  EXPECT_TRUE(log.contains(std::string("Checking a log file: EventLogSourceName => '") + standard[subscribed.front()].name));
  win::sim::clearFaults();
}

// A log that must be opened again while the open keeps failing: the retries pause between
// attempts, and a stop ends them at once instead of after the whole series.
TEST(ReaderTurns, AStopEndsTheClassicOpenRetries) {
  test::resetSimHost();
  ReaderTurns<Core03> classic;
  classic.open();
  test::writeChannelRecords("Application", {test::logonRecordXml("a", "Application")});
  test::injectFault("ReadEventLogA", win::ERROR_EVENTLOG_FILE_CHANGED);
  win::sim::Fault refused;
  refused.operation = "OpenEventLogW";
  refused.error = win::ERROR_ACCESS_DENIED;
  refused.count = 0;
  win::sim::addFault(refused);
  // The production pause between attempts: only the stop can end the series early.
  timing::setScale(1.0);
  test::LogCapture log;
  const std::string retrying = "Could not re-open event log";
  // The stop comes once the series is under way: the host's notice of the record, which starts
  // it, comes from a thread of its own and may be late.
  std::chrono::steady_clock::time_point stoppedAt;
  std::thread stopper([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!log.contains(retrying) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stoppedAt = std::chrono::steady_clock::now();
    classic.reader->running = false;
  });
  classic.reader->ProcessEvents(nullptr);
  const auto returnedAt = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_TRUE(log.contains(retrying));
  EXPECT_LT(returnedAt - stoppedAt, std::chrono::seconds(2));
  EXPECT_FALSE(classic.reader->isOpen("Application"));

  // Started again once the log can be opened: the record is read from where the reader was.
  win::sim::clearFaults();
  timing::setScale(0.001);
  classic.reader->running = true;
  classic.passes(30);
  EXPECT_TRUE(classic.reader->isOpen("Application"));
  EXPECT_EQ(classic.users.size(), 1u);
}

}  // namespace
}  // namespace Velun
