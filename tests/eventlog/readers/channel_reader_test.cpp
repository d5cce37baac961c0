// The event-channel reader driven directly over the simulated channels: what a delivered record
// carries, a refused record waiting for room or read again without queueing the records before it
// twice, signalled
// logs served in turn, and the event types of levels and keywords.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "../../support/sim_setup.h"
#include "reader_test_support.h"
#include "eventlog/readers/channel_reader.h"
#include "eventlog/readers/log_fill.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "eventlog/readers/windows_agent_event.h"
#include "platform/common/system_error.h"
#include "platform/common/text_conversion.h"
#include "base/timing.h"
#include "eventlog/readers/log_registry.h"
#include "win/error.h"
#include "win/registry.h"
#include "win/sim/eventlog/event_record.h"
#include "win/sim/eventlog/event_store.h"
#include "win/sim/host/faults.h"

namespace Velun {
namespace {

std::string logonXml(const std::string& user, const std::string& channel = "Security") {
  return test::logonRecordXml(user, channel);
}

void writeRecords(const std::string& channel, const std::vector<std::string>& xmls) {
  test::writeChannelRecords(channel, xmls);
}

// Writes `count` logon records of the users u0.. into the Security log at once.
void writeSecurityLogons(int count) {
  std::vector<std::string> records;
  for (int i = 0; i < count; ++i) records.push_back(logonXml("u" + std::to_string(i)));
  writeRecords("Security", records);
}

class ChannelReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetSimHost();
    timing::setScale(0.001);
    reader_ = std::make_unique<Core08>(nullptr, true, [this](const std::shared_ptr<Event>& event, Offering&) {
      ++calls_;
      if (calls_ == refuseCall_ || (refuseCall_ != 0 && calls_ > refuseCall_ && calls_ < refuseUntil_)) {
        return boost::logic::tribool(false);
      }
      delivered_.push_back(std::dynamic_pointer_cast<WindowsAgentEvent>(event));
      return boost::logic::tribool(true);
    });
    test::openWithOneObjective(*reader_);
  }
  void TearDown() override {
    reader_->running = false;
    reader_->Close();
    timing::setScale(1.0);
  }
  void passes(int count) {
    for (int i = 0; i < count; ++i) reader_->ProcessEvents(nullptr);
  }
  // Passes until `count` events in all are delivered (the host signals new records late at times).
  // A refused record costs the reader a wait for room of up to a recheck's length each time, by
  // design: the budget grows by that much for each refusal the case asks of the queues.
  void passesUntilDelivered(std::size_t count) {
    const int refusals = refuseCall_ == 0 ? 0 : std::max(1, refuseUntil_ - refuseCall_);
    const auto budget = std::chrono::seconds(5) + refusals * Queue::kRoomRecheck;
    test::passUntil([this] { passes(1); }, [this, count] { return delivered_.size() >= count; }, budget);
  }
  std::vector<std::string> users() const {
    std::vector<std::string> names;
    for (const auto& event : delivered_) names.push_back(event->getUserName());
    return names;
  }

  std::unique_ptr<Core08> reader_;
  std::vector<std::shared_ptr<WindowsAgentEvent>> delivered_;
  int calls_ = 0;
  int refuseCall_ = 0;   // the hand-over (counted from 1) that the queues refuse
  int refuseUntil_ = 0;  // and the ones after it, up to this one
};

TEST_F(ChannelReaderTest, DeliversARecordWithItsDetailsAndPosition) {
  ASSERT_TRUE(reader_->isSubscribed("Security"));
  writeRecords("Security", {logonXml("alice")});
  passesUntilDelivered(1);
  ASSERT_EQ(delivered_.size(), 1u);
  const auto& event = *delivered_[0];
  EXPECT_EQ(event.getEventID(), 4624u);
  EXPECT_EQ(event.getLogName(), "Security");
  EXPECT_EQ(event.getEventSource(), "Microsoft-Windows-Security-Auditing");
  EXPECT_EQ(event.getEventLogType(), "Success Audit");
  EXPECT_EQ(event.getUserName(), "CORP\\alice");
  EXPECT_EQ(event.fields().dateText, "Fri Jan 05 13:45:12 2024");
  EXPECT_EQ(event.getMessage().rfind("An account was successfully logged on.", 0), 0u) << event.getMessage();
  EXPECT_NE(event.getEventXml().find("<EventID>4624</EventID>"), std::string::npos);
  EXPECT_TRUE(event.fields().creationTime.has_value());
  std::u16string name, text;
  ASSERT_TRUE(const_cast<WindowsAgentEvent&>(event).takeWideNames(name, text));
  EXPECT_EQ(toNarrow(name), "LOG_TYPE_SECURITY");
  EXPECT_NE(toNarrow(text).find("RecordId"), std::string::npos) << toNarrow(text);
  EXPECT_EQ(text, reader_->resumePoint("Security"));
}

// Texts of the record reach the event whole, whatever characters they hold (outside the BMP too).
TEST_F(ChannelReaderTest, TextsBeyondAsciiReachTheEventWhole) {
  const std::vector<std::string> names = {"plain", "J\xc3\xbcrgen", "\xe2\x82\xac\xf0\x9f\x94\x92x"};
  std::vector<std::string> records;
  for (const auto& name : names) records.push_back(logonXml(name));
  writeRecords("Security", records);
  passesUntilDelivered(names.size());
  ASSERT_EQ(delivered_.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(delivered_[i]->getUserName(), "CORP\\" + names[i]);
    EXPECT_NE(delivered_[i]->getMessage().find(":  " + names[i]), std::string::npos) << delivered_[i]->getMessage();
  }
}

// A message longer than the raw record's own buffer reaches the event whole.
TEST_F(ChannelReaderTest, AMessageLongerThanTheRecordBufferIsDeliveredWhole) {
  const std::string user(20000, 'x');
  writeRecords("Security", {logonXml(user)});
  passesUntilDelivered(1);
  ASSERT_EQ(delivered_.size(), 1u);
  const std::string& message = delivered_[0]->getMessage();
  EXPECT_GT(message.size(), _msgcache::MESSAGE_SIZE);
  EXPECT_NE(message.find(":  " + user), std::string::npos);
  EXPECT_EQ(message.rfind("An account was successfully logged on.", 0), 0u);
}

// Full queues set the pace of the delivery: a record they refuse for a moment waits for room and
// goes in then, its batch read on, nothing repeated and nothing said about it.
TEST_F(ChannelReaderTest, ARecordTheQueuesRefuseForAMomentGoesInWhenTheyTakeItAgain) {
  test::LogCapture log;
  writeRecords("Security", {logonXml("u0"), logonXml("u1"), logonXml("u2")});
  refuseCall_ = 2;  // the queues take u0, refuse u1 once, then take everything
  passesUntilDelivered(3);
  EXPECT_EQ(users(), (std::vector<std::string>{"CORP\\u0", "CORP\\u1", "CORP\\u2"}));
  EXPECT_FALSE(log.contains("Unable to queue event - cache is full"));
  EXPECT_FALSE(log.contains("restarting subscription"));
}

// Queues that stay full (a destination away) make the reader give the batch up and read it again
// later from the position after the last record it handed over. However often that happens in
// one spell, the warning comes once, and the end of the spell says how often.
TEST_F(ChannelReaderTest, ARecordTheQueuesKeepRefusingIsReadAgainAndTheOnesBeforeItAreNot) {
  test::LogCapture log;
  writeRecords("Security", {logonXml("u0"), logonXml("u1"), logonXml("u2")});
  refuseCall_ = 2;
  refuseUntil_ = 400;  // u1 is refused, however often it is offered, until the 400th hand-over
  passesUntilDelivered(3);
  EXPECT_EQ(users(), (std::vector<std::string>{"CORP\\u0", "CORP\\u1", "CORP\\u2"}));
  EXPECT_EQ(log.matching("Unable to queue event - cache is full").size(), 1u);
  const auto ended = log.matching("The queues take events again, after refusing a record ");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].severity, Severity::info);
  EXPECT_EQ(ended[0].message.find(" 1 time(s)"), std::string::npos) << "a spell of one refusal: " << ended[0].message;
}

TEST_F(ChannelReaderTest, ARefusedRecordAfterUnwantedOnesIsReadAgainOnce) {
  test::useOneObjective(*reader_, 4624, 4624);
  writeRecords("Security", {logonXml("u0"), test::logonRecordXml("x1", "Security", 4634),
                            test::logonRecordXml("x2", "Security", 4634), logonXml("u3"), logonXml("u4")});
  refuseCall_ = 2;  // u3 is refused until the 40th hand-over
  refuseUntil_ = 40;
  passesUntilDelivered(3);
  EXPECT_EQ(users(), (std::vector<std::string>{"CORP\\u0", "CORP\\u3", "CORP\\u4"}));
}

// The reader tells the queues, as it hands records over, whether holding back for a full queue
// would cost records: not while the records it has not read fill a small part of what the log
// holds, and once they fill half of it (the log's maximum size over the bytes its records take
// each) and keep growing. Once its turn on the log ends, nothing presses.
TEST_F(ChannelReaderTest, TheRecordsNotReadFillingHalfTheLogTellTheQueuesThatHoldingBackLosesRecords) {
  std::vector<bool> pressed;
  const Offering* terms = nullptr;
  reader_ = std::make_unique<Core08>(nullptr, true, [&](const std::shared_ptr<Event>&, Offering& offering) {
    terms = &offering;
    pressed.push_back(offering.holdingBackLoses());
    return boost::logic::tribool(true);
  });
  test::openWithOneObjective(*reader_);
  const auto security = [] { return win::sim::EventStore::instance().channel("Security"); };
  const auto setMaxSize = [](std::uint64_t bytes) {
    win::UniqueHkey key;
    ASSERT_EQ(win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Security", 0,
                                 win::KEY_SET_VALUE, key.put()),
              win::ERROR_SUCCESS);
    const auto value = static_cast<win::DWORD>(bytes);
    ASSERT_EQ(win::RegSetValueExA(key.get(), "MaxSize", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&value),
                                  sizeof value),
              win::ERROR_SUCCESS);
  };
  writeSecurityLogons(100);
  test::passUntil([this] { passes(1); }, [&] { return pressed.size() >= 100; });
  ASSERT_EQ(pressed.size(), 100u);
  EXPECT_EQ(std::count(pressed.begin(), pressed.end(), true), 0) << "a log of 20 MB holds far more";

  // A log that holds about 300 such records, filling up with records faster at every look: 40,
  // 80, then 160 not read when the reader looks, half of what it holds and growing fast enough to
  // fill the rest within a second.
  const auto state = security();
  ASSERT_TRUE(state && state->count > 0);
  ASSERT_NO_FATAL_FAILURE(setMaxSize(state->bytes / state->count * 300));
  std::size_t before = pressed.size();
  for (const int count : {40, 80, 160}) {
    std::this_thread::sleep_for(LogFill::kLookEvery);
    before = pressed.size();
    writeSecurityLogons(count);
    test::passUntil([this] { passes(1); }, [&] { return pressed.size() >= before + count; });
    ASSERT_EQ(pressed.size(), before + count);
    if (count < 160) {
      EXPECT_FALSE(pressed[before]) << count << " records not read of about 300 the log holds";
    }
  }
  EXPECT_TRUE(pressed[before]) << "160 records not read of about 300 the log holds, and growing";
  ASSERT_NE(terms, nullptr);
  EXPECT_FALSE(terms->holdingBackLoses()) << "the turn on the log is over";
}

// A turn that reads the log to its end (the interface has no more items) has caught up with it:
// the time the reader waited for full queues before is made up, and the spell of holding back
// for them ends. A turn that has not reached the end ends none.
TEST_F(ChannelReaderTest, ATurnThatReadsTheLogToItsEndEndsTheSpellOfHoldingBack) {
  std::vector<std::uint64_t> spells;
  reader_ = std::make_unique<Core08>(nullptr, true, [&spells](const std::shared_ptr<Event>&, Offering& offering) {
    spells.push_back(offering.source().spell());
    return boost::logic::tribool(true);
  });
  test::openWithOneObjective(*reader_);
  writeSecurityLogons(10);
  test::passUntil([this] { passes(1); }, [&] { return spells.size() >= 10; });
  writeSecurityLogons(10);
  test::passUntil([this] { passes(1); }, [&] { return spells.size() >= 20; });
  ASSERT_EQ(spells.size(), 20u);
  EXPECT_EQ(spells[9], spells[0]) << "one turn";
  EXPECT_GT(spells[10], spells[9]) << "the turn before read the log to its end";
}

// The reader offers the records that waited before it reached them as a backlog (the queues may
// wait for a slow destination past their time bound then): those written before its first look
// at the log, and those the log kept while no destination took records. What is written while it
// reads is none, and so are the records left unread while a destination that still takes
// events (its full queue waited for) held the reader back.
TEST_F(ChannelReaderTest, RecordsThatWaitedForTheReaderAreOfferedAsABacklogAndThoseWrittenWhileItReadsAreNot) {
  std::vector<bool> backlog;
  bool away = false;
  bool held = false;
  bool heldAnswer = false;
  int refused = 0;
  const Offering* terms = nullptr;
  // A slow destination's full queue: waited for, its destination has not stalled.
  QueueGroup slow;
  slow.add(std::make_shared<Queue>(std::make_shared<EventCache>(1), 1, 1, DestinationConfiguration{}));
  reader_ = std::make_unique<Core08>(nullptr, true, [&](const std::shared_ptr<Event>& event, Offering& offering) {
    terms = &offering;
    if (held) {
      ++refused;
      const int taken = slow.push(event, offering);
      heldAnswer = offering.held();
      return boost::logic::tribool(taken != 0);
    }
    if (away) {
      ++refused;
      offering.answer(false, false);
      return boost::logic::tribool(false);
    }
    backlog.push_back(offering.backlog());
    return boost::logic::tribool(true);
  });
  test::openWithOneObjective(*reader_);
  const auto readUntil = [&](std::size_t count) {
    test::passUntil([this] { passes(1); }, [&] { return backlog.size() >= count; });
    ASSERT_EQ(backlog.size(), count);
  };
  writeSecurityLogons(50);
  ASSERT_NO_FATAL_FAILURE(readUntil(50));
  EXPECT_EQ(std::count(backlog.begin(), backlog.end(), true), 50) << "written before the first look";
  std::this_thread::sleep_for(LogFill::kLookEvery);
  writeSecurityLogons(50);
  ASSERT_NO_FATAL_FAILURE(readUntil(100));
  EXPECT_EQ(std::count(backlog.begin() + 50, backlog.end(), true), 0) << "written while the reader reads";
  ASSERT_NE(terms, nullptr);
  EXPECT_FALSE(terms->backlog()) << "the turn on the log is over";

  // Every destination away: the records the log keeps meanwhile are the next backlog.
  away = true;
  writeSecurityLogons(50);
  test::passUntil([this] { passes(1); }, [&] { return refused > 0; });
  ASSERT_EQ(backlog.size(), 100u);
  away = false;
  std::this_thread::sleep_for(LogFill::kLookEvery);
  ASSERT_NO_FATAL_FAILURE(readUntil(150));
  EXPECT_EQ(std::count(backlog.begin() + 100, backlog.end(), true), 50) << "kept through the outage";

  // Held back by a destination that still takes events: what waits meanwhile comes while the
  // agent runs.
  Offering filler;
  ASSERT_EQ(slow.push(std::make_shared<WindowsAgentEvent>(), filler), 2) << "its queue is full now";
  held = true;
  refused = 0;
  writeSecurityLogons(50);
  test::passUntil([this] { passes(1); }, [&] { return refused > 1; });
  ASSERT_TRUE(heldAnswer) << "refused for a full queue that is waited for";
  held = false;
  std::this_thread::sleep_for(LogFill::kLookEvery);
  ASSERT_NO_FATAL_FAILURE(readUntil(200));
  EXPECT_EQ(std::count(backlog.begin() + 150, backlog.end(), true), 0) << "held back, not kept through an outage";
}

// Security, the first log, has a new record before every pass and the host has signalled it
// before the pass begins; Application, signalled once, still gets its turn within one round of
// the logs instead of waiting behind the busy log.
TEST_F(ChannelReaderTest, SignalledLogsAreServedInTurn) {
  test::LaterSubscriber security(u"Security");
  test::LaterSubscriber application(u"Application");
  writeRecords("Application", {logonXml("app", "Application")});
  ASSERT_TRUE(application.takeSignal());
  const auto served = [this] {
    const auto names = users();
    return std::find(names.begin(), names.end(), "CORP\\app") != names.end();
  };
  const std::size_t logs = Core08::standardLogs().size() + Core08::customLogs().size();
  std::size_t pass = 0;
  for (; pass < logs && !served(); ++pass) {
    writeRecords("Security", {logonXml("sec" + std::to_string(pass))});
    ASSERT_TRUE(security.takeSignal());
    passes(1);
  }
  EXPECT_TRUE(served()) << "not served in " << pass << " passes with Security signalled before each";
}

TEST(ChannelEventType, LevelsAndKeywords) {
  constexpr std::uint64_t success = 1ull << 53;
  constexpr std::uint64_t failure = 1ull << 52;
  struct Case {
    std::uint8_t level;
    bool hasLevel;
    std::uint64_t keywords;
    std::int32_t bit;
    const char* text;
  };
  const Case cases[] = {
      {0, true, success, 16, "Success Audit"}, {0, true, failure, 8, "Failure Audit"},
      {0, true, 0, 2, "Information"},          {4, true, failure, 2, "Information"},
      {1, true, 0, 32, "Critical"},            {32, true, 0, 32, "Critical"},
      {2, true, 0, 4, "Error"},                {3, true, 0, 1, "Warning"},
      {5, true, 0, 64, "Verbose"},             {128, true, 0, 128, "ActivityTracing"},
      {8, true, 0, 8, "Failure Audit"},        {16, true, 0, 16, "Success Audit"},
      {0, false, success, 16, "Success Audit"},
  };
  for (const auto& c : cases) {
    const char* text = nullptr;
    EXPECT_EQ(Core08::eventTypeBit(c.level, c.hasLevel, c.keywords, text), c.bit) << int(c.level);
    EXPECT_STREQ(text, c.text) << int(c.level);
  }
}

TEST_F(ChannelReaderTest, DeviceNoticesPassTheFullObjectiveMatch) {
  test::useOneObjective(*reader_, -99, 0, "alice");

  EventBuffer<_msgcache> notices(100);
  for (const char* user : {"bob", "alice"}) {
    auto notice = std::make_shared<_msgcache>();
    notice->eventId = 6416;
    notice->eventTypeBit = EVENT_TYPE_SUCCESS_AUDIT;
    copyFixedText(notice->userName, sizeof notice->userName, user);
    copyFixedText(notice->sourceName, sizeof notice->sourceName, "USB");
    copyFixedText(notice->message, notice->messageSize, "A new external device was recognized by the system.");
    notices.push(notice);
  }
  writeRecords("Security", {logonXml("carol")});
  for (int i = 0; i < 3; ++i) reader_->ProcessEvents(&notices);
  EXPECT_EQ(users(), (std::vector<std::string>{"alice"}));
  EXPECT_TRUE(notices.empty());
}

void createKey(const std::string& path, std::optional<win::DWORD> retention = std::nullopt) {
  win::UniqueHkey key;
  ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                                 key.put(), nullptr),
            win::ERROR_SUCCESS);
  if (retention) {
    ASSERT_EQ(win::RegSetValueExA(key.get(), "Retention", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&*retention),
                                  sizeof(win::DWORD)),
              win::ERROR_SUCCESS);
  }
}

win::DWORD retentionOf(const std::string& path) {
  win::UniqueHkey key;
  EXPECT_EQ(win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ, key.put()), win::ERROR_SUCCESS);
  win::DWORD value = 0;
  win::DWORD size = sizeof value;
  EXPECT_EQ(win::RegQueryValueExA(key.get(), "Retention", nullptr, nullptr, reinterpret_cast<win::LPBYTE>(&value), &size),
            win::ERROR_SUCCESS);
  return value;
}

TEST(ChannelLogs, CustomLogsAreListedOnceByTheirWholeNames) {
  test::resetSimHost();
  const std::string service = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
  const std::string channels = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels\\";
  createKey(service + "CustomApp");
  createKey(service + "DNS");
  for (const char* name : {"customapp", "Vendor-Tool/Operational", "Vendor-Tool/Analytic", "Vendor-Tool/Debug",
                           "ForwardedEvents", "Security", "dns server"}) {
    createKey(channels + name);
  }
  const auto logs = Core08::customLogs();
  const auto count = [&logs](const char* name) {
    return std::count_if(logs.begin(), logs.end(), [&](const std::string& log) { return sameLogName(log, name); });
  };
  EXPECT_EQ(count("CustomApp"), 1);
  EXPECT_EQ(count("DNS"), 1);
  EXPECT_EQ(count("Vendor-Tool/Operational"), 1);
  for (const char* name : {"Vendor-Tool/Analytic", "Vendor-Tool/Debug", "ForwardedEvents", "Security", "System",
                           "Application", "DNS Server"}) {
    EXPECT_EQ(count(name), 0) << name;
  }
}

// Without the event-channel library the reader cannot run: construction fails and says why.
TEST(ChannelLogs, AMissingEventLibraryFailsTheReaderWithItsReason) {
  test::resetSimHost();
  test::injectFault("LoadLibraryW", win::ERROR_MOD_NOT_FOUND);  // the reader's first load: the library
  test::LogCapture log;
  EXPECT_THROW(Core08(nullptr, false, [](const std::shared_ptr<Event>&, Offering&) { return boost::logic::tribool(true); }),
               std::runtime_error);
  win::sim::clearFaults();
  EXPECT_TRUE(log.contains("Failed to load windows event library (wevtapi.dll): "));
}

// Security cannot be subscribed while System and Application can: the open status reads 5 for
// Security alone, the open answers 2 with the FATAL line, the other logs are read, and the
// operator reads the subscription's own reason in the log.
TEST(ChannelLogs, AMainLogThatCannotBeSubscribedHasStatusFiveAndItsReasonLogged) {
  test::resetSimHost();
  win::sim::addFault({0, "EvtSubscribe", "Security", win::ERROR_EVT_INVALID_CHANNEL_PATH, 0, 0});
  test::LogCapture log;
  Core08 reader(nullptr, false, [](const std::shared_ptr<Event>&, Offering&) { return boost::logic::tribool(true); });
  Core::SubscriptionErrors errors;
  EXPECT_EQ(reader.Open(errors), Core::SUBSCRIPTION_FAILED);
  win::sim::clearFaults();
  EXPECT_EQ(errors.security, 5u);
  EXPECT_EQ(errors.system, 0u);
  EXPECT_EQ(errors.application, 0u);
  EXPECT_FALSE(reader.isSubscribed("Security"));
  EXPECT_TRUE(reader.isSubscribed("System"));
  EXPECT_TRUE(reader.isSubscribed("Application"));
  const std::string reason = formatSystemError(win::ERROR_EVT_INVALID_CHANNEL_PATH);
  EXPECT_TRUE(log.contains("Failed to subscribe to 'Security' events. Error = " + reason));
  EXPECT_TRUE(log.contains("FATAL ERROR: Couldn't Subscribe to Core Events! Error = " +
                           std::to_string(win::ERROR_EVT_INVALID_CHANNEL_PATH)));
  reader.Close();
}

TEST_F(ChannelReaderTest, TheLogCheckClearsRetentionUnlessToldToLeaveIt) {
  const std::string service = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
  const std::string channels = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels\\";
  createKey(service + "Kept", 7);
  createKey(channels + "Cleared/Operational", 7);
  EXPECT_EQ(reader_->CheckLog(u"Kept", 1), 1u);
  EXPECT_EQ(retentionOf(service + "Kept"), 7u);
  EXPECT_EQ(reader_->CheckLog(u"Cleared/Operational", 0), 1u);
  EXPECT_EQ(retentionOf(channels + "Cleared/Operational"), 0u);
  EXPECT_EQ(reader_->CheckLog(u"Nowhere", 0), 0u);
  EXPECT_EQ(reader_->CheckLog(u"", 0), 0u);
}

}  // namespace
}  // namespace Velun
