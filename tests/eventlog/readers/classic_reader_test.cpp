// The classic reader over the simulated host's Application log: where a log starts without a
// saved position, what each event carries as its position, and a refused record read again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../settings/agent/agent_settings_test_support.h"
#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "../../support/sim_setup.h"
#include "reader_test_support.h"
#include "eventlog/readers/classic_reader.h"
#include "eventlog/readers/log_fill.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "eventlog/readers/windows_agent_event.h"
#include "destinations/output_format.h"
#include "platform/common/text_conversion.h"
#include "base/timing.h"
#include "win/environment.h"
#include "win/eventlog.h"
#include "win/error.h"
#include "win/file_system.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/sim/eventlog/event_store.h"

namespace Velun {
namespace {

// Writes Application records through the event source "VelunReaderTest"; their record numbers.
void writeApplicationRecords(int count, const std::string& text, win::DWORD eventId = 1000) {
  const win::HANDLE source = win::RegisterEventSourceA(nullptr, "VelunReaderTest");
  ASSERT_NE(source, nullptr);
  for (int i = 0; i < count; ++i) {
    const std::string line = text + " " + std::to_string(i);
    const char* strings[] = {line.c_str()};
    ASSERT_TRUE(win::ReportEventA(source, win::EVENTLOG_INFORMATION_TYPE, 0, eventId, nullptr, 1, 0, strings, nullptr));
  }
  win::DeregisterEventSource(source);
}

// Writes `count` logon records of the users u0.. into the Application log at once, so that the
// reader's looks come as fast as the records.
void writeApplicationLogons(int count) {
  std::vector<std::string> records;
  for (int i = 0; i < count; ++i) records.push_back(test::logonRecordXml("u" + std::to_string(i), "Application"));
  test::writeChannelRecords("Application", records);
}

class ClassicReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetSimHost();
    timing::setScale(0.001);
    reader_ = std::make_unique<Core03>(nullptr, [this](const std::shared_ptr<Event>& event, Offering&) {
      if (refuse_ > 0) {
        --refuse_;
        return boost::logic::tribool(false);
      }
      auto windows = std::dynamic_pointer_cast<WindowsAgentEvent>(event);
      std::u16string name, text;
      windows->takeWideNames(name, text);
      delivered_.push_back({windows->getMessage(), toNarrow(name), toNarrow(text), windows->fields().computerName,
                            windows->fields().dateText, windows->fields().creationTime, windows});
      return boost::logic::tribool(true);
    });
  }
  void TearDown() override {
    reader_->running = false;
    reader_->Close();
    timing::setScale(1.0);
  }

  // Opens the reader with one objective that takes every Application record.
  void open() {
    Core::SubscriptionErrors errors;
    reader_->Open(errors);
    test::useOneObjective(*reader_);
    reader_->running = true;
    ASSERT_TRUE(reader_->isOpen("Application"));
  }

  // Passes until `count` events in all were delivered (the host signals new records from a
  // thread of its own, late at times), and a few more.
  // A refused record costs the reader a wait for room of up to a recheck's length each time, by
  // design: the budget grows by that much for each refusal the case asks of the queues.
  void drain(std::size_t count) {
    const auto budget = std::chrono::seconds(5) + refuse_ * Velun::Queue::kRoomRecheck;
    test::passUntil([this] { reader_->ProcessEvents(nullptr); }, [this, count] { return delivered_.size() >= count; },
                    budget);
  }

  struct Delivered {
    std::string message, positionName, positionText, computer, dateText;
    std::optional<timing::TimePoint> created;
    std::shared_ptr<WindowsAgentEvent> event;
  };
  std::unique_ptr<Core03> reader_;
  std::vector<Delivered> delivered_;
  int refuse_ = 0;
};

TEST_F(ClassicReaderTest, ReadsOnlyWhatIsWrittenAfterTheFirstOpen) {
  writeApplicationRecords(3, "before");
  open();
  const auto start = reader_->position("Application");
  ASSERT_TRUE(start.has_value());
  writeApplicationRecords(2, "after");
  drain(2);
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[0].message, "after 0");
  EXPECT_EQ(delivered_[1].message, "after 1");
  // Each event carries the number of the record after it, under its log's position name.
  EXPECT_EQ(delivered_[0].positionName, "LOG_TYPE_APPLICATION");
  EXPECT_EQ(delivered_[0].positionText, std::to_string(*start + 1));
  EXPECT_EQ(delivered_[1].positionText, std::to_string(*start + 2));
  EXPECT_EQ(reader_->position("Application"), *start + 2);
}

// The service sets the UTC flag after it opened the reader; the records' times follow it.
TEST_F(ClassicReaderTest, TimesFollowTheUtcFlagSetAfterTheOpen) {
  test::ZoneScope zone("EST5");
  open();
  reader_->useUTC = true;
  writeApplicationRecords(1, "utc");
  drain(1);
  ASSERT_EQ(delivered_.size(), 1u);
  ASSERT_TRUE(delivered_[0].created.has_value());
  const std::time_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(delivered_[0].created->time_since_epoch()).count();
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char expected[26] = {};
  std::strftime(expected, sizeof expected, "%a %b %d %H:%M:%S %Y", &utc);
  EXPECT_EQ(delivered_[0].dateText, expected);
}

// The classic reader makes a message one line; the account and process members of the JSON
// body are still read line by line: a service account and a path with blanks stay whole, and a
// user name that reads like the next label takes no other member's place.
TEST_F(ClassicReaderTest, TheBodysMessageDetailsAreReadFromTheMessagesLines) {
  open();
  ASSERT_TRUE(reader_->isOpen("Security"));
  test::writeChannelRecords("Security", {test::processCreationXml({
                                            {"NewProcessName", "C:\\Program Files\\App\\app one.exe"},
                                            {"TargetUserSid", "S-1-5-21-7"},
                                            {"TargetUserName", "mallory Account Domain: FORGED"},
                                            {"TargetDomainName", "CORP"},
                                        })});
  drain(1);
  ASSERT_EQ(delivered_.size(), 1u);
  const auto& event = *delivered_[0].event;
  ASSERT_TRUE(event.getEventXml().empty());
  EXPECT_EQ(event.getMessage().find_first_of("\r\n"), std::string::npos);
  EXPECT_NE(event.getMessage().find("Account Name: LOCAL SERVICE   Account Domain: NT AUTHORITY   Logon ID:"),
            std::string::npos)
      << event.getMessage();
  for (const std::int32_t type : {OutputFormat::VELUN_V2, OutputFormat::JSON}) {
    OutputFormat format;
    format.type = type;
    test::expectMessageDetails(delivered_[0].event->format(format),
                               {"S-1-5-19", "LOCAL SERVICE", "NT AUTHORITY", "mallory Account Domain: FORGED", "CORP",
                                "C:\\Program Files\\App\\app one.exe"});
  }
}

// A name holding a line break and the next label starts no line of the message: the inserted
// strings' line breaks are blanks before the details are read, so the forged domain stays part of
// the name and the record's own domain is read. The message shown is one line, as always.
TEST_F(ClassicReaderTest, AnInsertedLineBreakStartsNoLineThePatternsRead) {
  open();
  ASSERT_TRUE(reader_->isOpen("Security"));
  test::writeChannelRecords("Security", {test::processCreationXml({
                                            {"SubjectUserName", "evil&#13;&#10;&#9;Account Domain:&#9;FORGED"},
                                            {"TargetUserName", "mallory&#10;Account Domain: FORGED2&#13;"},
                                            {"TargetDomainName", "CORP"},
                                        })});
  drain(1);
  ASSERT_EQ(delivered_.size(), 1u);
  const auto& event = *delivered_[0].event;
  EXPECT_EQ(event.getMessage().find_first_of("\r\n"), std::string::npos);
  EXPECT_NE(event.getMessage().find("evil   Account Domain: FORGED"), std::string::npos) << event.getMessage();
  for (const std::int32_t type : {OutputFormat::VELUN_V2, OutputFormat::JSON}) {
    OutputFormat format;
    format.type = type;
    test::expectMessageDetails(delivered_[0].event->format(format),
                               {"S-1-5-19", "evil   Account Domain: FORGED", "NT AUTHORITY",
                                "mallory Account Domain: FORGED2", "CORP", "C:\\Program Files\\App\\app.exe"});
  }
}

// Full queues set the pace of the delivery: a record they refuse for a moment is offered again as
// soon as they take events (their room signal), within the pass, and nothing is said about it; a
// record they keep refusing ends the pass with a WARNING and is read again by a later one. None
// comes twice.
TEST_F(ClassicReaderTest, ARefusedRecordIsReadAgainAndNoneTwice) {
  open();
  for (const int refusals : {1, 50}) {
    SCOPED_TRACE(refusals);
    test::LogCapture log;
    writeApplicationRecords(4, "record");
    refuse_ = refusals;  // the queues refuse the first record that many times, then take every one
    delivered_.clear();
    drain(4);
    std::vector<std::string> messages;
    for (const auto& d : delivered_) messages.push_back(d.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"record 0", "record 1", "record 2", "record 3"}));
    EXPECT_EQ(log.contains("Failed to queue event - cache is full"), refusals > 1);
  }
}

// The classic interface tells only whether a log is full; a full log holds its records. The
// reader tells the queues that holding back loses records once those it has not read fill half of
// a full log and keep growing fast, not before; once its turn on the log ends, nothing presses.
TEST_F(ClassicReaderTest, TheRecordsNotReadFillingHalfAFullLogTellTheQueuesThatHoldingBackLosesRecords) {
  std::vector<bool> pressed;
  const Offering* terms = nullptr;
  reader_ = std::make_unique<Core03>(nullptr, [&](const std::shared_ptr<Event>&, Offering& offering) {
    terms = &offering;
    pressed.push_back(offering.holdingBackLoses());
    return boost::logic::tribool(true);
  });
  open();
  writeApplicationLogons(100);
  test::passUntil([this] { reader_->ProcessEvents(nullptr); }, [&] { return pressed.size() >= 100; });
  // A log that holds about 300 such records and is full: 40, 80, then 160 not read when the
  // reader looks, half of what it holds and growing fast.
  const auto state = win::sim::EventStore::instance().channel("Application");
  ASSERT_TRUE(state && state->count > 0);
  {
    win::UniqueHkey key;
    ASSERT_EQ(win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                                 win::KEY_SET_VALUE, key.put()),
              win::ERROR_SUCCESS);
    const auto value = static_cast<win::DWORD>(state->bytes / state->count * 300);
    ASSERT_EQ(win::RegSetValueExA(key.get(), "MaxSize", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&value),
                                  sizeof value),
              win::ERROR_SUCCESS);
  }
  writeApplicationLogons(200);
  test::passUntil([this] { reader_->ProcessEvents(nullptr); }, [&] { return pressed.size() >= 300; });
  std::size_t before = pressed.size();
  for (const int count : {40, 80, 160}) {
    std::this_thread::sleep_for(LogFill::kLookEvery);
    before = pressed.size();
    writeApplicationLogons(count);
    test::passUntil([this] { reader_->ProcessEvents(nullptr); }, [&] { return pressed.size() >= before + count; });
    ASSERT_EQ(pressed.size(), before + count);
    if (count < 160) {
      EXPECT_FALSE(pressed[before]) << count << " records not read of about 300 the log holds";
    }
  }
  EXPECT_TRUE(pressed[before]) << "160 records not read of about 300 the log holds, and growing";
  ASSERT_NE(terms, nullptr);
  EXPECT_FALSE(terms->holdingBackLoses()) << "the turn on the log is over";
}

// A pass that reads the log to its newest record has caught up with it: the time the reader
// waited for full queues before is made up, and the spell of holding back for them ends.
TEST_F(ClassicReaderTest, APassThatReadsToTheNewestRecordEndsTheSpellOfHoldingBack) {
  std::vector<std::uint64_t> spells;
  reader_ = std::make_unique<Core03>(nullptr, [&spells](const std::shared_ptr<Event>&, Offering& offering) {
    spells.push_back(offering.source().spell());
    return boost::logic::tribool(true);
  });
  open();
  writeApplicationLogons(10);
  test::passUntil([this] { reader_->ProcessEvents(nullptr); }, [&] { return spells.size() >= 10; });
  writeApplicationLogons(10);
  test::passUntil([this] { reader_->ProcessEvents(nullptr); }, [&] { return spells.size() >= 20; });
  ASSERT_EQ(spells.size(), 20u);
  EXPECT_EQ(spells[9], spells[0]) << "one pass";
  EXPECT_GT(spells[10], spells[9]) << "the pass before read to the newest record";
}

TEST_F(ClassicReaderTest, ACorruptLogIsClosedAloneAndReadAgainLater) {
  open();
  reader_->hostAddress = "10.1.2.3";
  writeApplicationRecords(1, "first");
  test::injectFault("ReadEventLogA", win::ERROR_EVENTLOG_FILE_CORRUPT);
  // The pass that the record's notice wakes meets the corrupt log (the notice may come late).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    reader_->ProcessEvents(nullptr);
  } while (reader_->isOpen("Application") && std::chrono::steady_clock::now() < end);
  EXPECT_FALSE(reader_->isOpen("Application"));
  EXPECT_TRUE(reader_->isOpen("System"));
  EXPECT_TRUE(reader_->running.load());  // the other logs go on being read
  // The warning event went out, from the agent's host; the record was not lost: a later pass
  // reopens the log.
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].computer, "10.1.2.3");
  for (int i = 0; i < 40 && delivered_.size() < 2; ++i) {
    if (i == 5) writeApplicationRecords(1, "second");
    reader_->ProcessEvents(nullptr);
  }
  EXPECT_TRUE(reader_->isOpen("Application"));
  std::vector<std::string> messages;
  for (const auto& d : delivered_) messages.push_back(d.message);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "first 0"), messages.end());
}

// A further log is opened only while its file exists; one whose file is gone is left closed and
// untouched (its retention too) until a later open finds the file again.
TEST_F(ClassicReaderTest, AFurtherLogWithoutItsFileIsNotOpened) {
  const std::string service = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
  std::string lostFile;
  for (const char* name : {"Velun Kept Log", "Velun Lost Log"}) {
    win::UniqueHkey key;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, (service + name).c_str(), 0, nullptr, 0,
                                   win::KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
              win::ERROR_SUCCESS);
    const std::string file = std::string("%SystemRoot%\\System32\\Winevt\\Logs\\") + name + ".evtx";
    const win::DWORD retention = 7;
    ASSERT_EQ(win::RegSetValueExA(key.get(), "File", 0, win::REG_EXPAND_SZ,
                                  reinterpret_cast<const win::BYTE*>(file.c_str()), static_cast<win::DWORD>(file.size() + 1)),
              win::ERROR_SUCCESS);
    ASSERT_EQ(win::RegSetValueExA(key.get(), "Retention", 0, win::REG_DWORD,
                                  reinterpret_cast<const win::BYTE*>(&retention), sizeof retention),
              win::ERROR_SUCCESS);
    lostFile = file;
  }
  char expanded[win::MAX_PATH];
  ASSERT_GT(win::ExpandEnvironmentStringsA(lostFile.c_str(), expanded, win::MAX_PATH), 0u);
  ASSERT_TRUE(std::filesystem::remove(win::toNativePath(expanded)));

  EXPECT_EQ(reader_->CheckLog(u"Velun Lost Log", 0), 0u);
  open();
  EXPECT_TRUE(reader_->isOpen("Velun Kept Log"));
  EXPECT_FALSE(reader_->isOpen("Velun Lost Log"));
  const auto retentionOf = [&service](const char* name) {
    win::UniqueHkey key;
    win::DWORD value = 0, size = sizeof value;
    EXPECT_EQ(win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, (service + name).c_str(), 0, win::KEY_READ, key.put()),
              win::ERROR_SUCCESS);
    EXPECT_EQ(win::RegQueryValueExA(key.get(), "Retention", nullptr, nullptr, reinterpret_cast<win::LPBYTE>(&value), &size),
              win::ERROR_SUCCESS);
    return value;
  };
  EXPECT_EQ(retentionOf("Velun Kept Log"), 0u);
  EXPECT_EQ(retentionOf("Velun Lost Log"), 7u);

  // The file is back: the next open reads the log.
  std::ofstream(win::toNativePath(expanded)).close();
  reader_->Close();
  open();
  EXPECT_TRUE(reader_->isOpen("Velun Lost Log"));
}

// The saved position never passes an event still on its way: records no objective wants, read
// after it, move the position only once it is delivered.
TEST(ClassicReaderPositions, NoPositionIsSavedPastAnUndeliveredEvent) {
  test::resetSimHost();
  timing::setScale(0.001);
  test::WindowsAgent agent;
  ASSERT_TRUE(agent.load());
  std::vector<std::shared_ptr<Event>> queued;
  const auto makeReader = [&] {
    return std::make_unique<Core03>(agent.settings.get(), [&](const std::shared_ptr<Event>& event, Offering&) {
      // Owed by one delivery-tracking destination.
      event->addPendingDelivery();
      queued.push_back(event);
      return boost::logic::tribool(true);
    });
  };
  auto reader = makeReader();
  const auto saved = [&] { return agent.settings->getStatusString("LOG_TYPE_APPLICATION"); };
  const auto openAndRead = [&] {
    Core::SubscriptionErrors errors;
    reader->Open(errors);
    test::useOneObjective(*reader, 1000, 1000);
    reader->running = true;
    for (int i = 0; i < 12; ++i) reader->ProcessEvents(nullptr);
  };
  openAndRead();
  const std::uint32_t first = *reader->position("Application");
  writeApplicationRecords(1, "wanted");
  // More than a hundred records besides: the reader stores its position along the way.
  writeApplicationRecords(250, "unwanted", 2000);
  openAndRead();
  ASSERT_EQ(queued.size(), 1u);
  reader->Close();
  // Stopped with the event undelivered: a new start reads it again.
  EXPECT_EQ(saved(), std::to_string(first));

  reader = makeReader();
  openAndRead();
  ASSERT_EQ(queued.size(), 2u);
  queued.back()->completeDelivery();
  reader->SaveBookmark(queued.back());
  reader->ProcessEvents(nullptr);
  reader->running = false;
  reader->Close();
  // Delivered: the position moves past it and past the records no objective wants.
  EXPECT_EQ(saved(), std::to_string(first + 251));
  timing::setScale(1.0);
}

// A saved position whose records the log has overwritten, or one beyond the log (it was cleared):
// the open says at WARNING what could not be read and reads on from the oldest record.
TEST(ClassicReaderPositions, APositionTheLogNoLongerHoldsIsReported) {
  test::resetSimHost();
  timing::setScale(0.001);
  test::WindowsAgent agent;
  ASSERT_TRUE(agent.load());
  {
    win::UniqueHkey key;
    ASSERT_EQ(win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                                 win::KEY_ALL_ACCESS, key.put()),
              win::ERROR_SUCCESS);
    const win::DWORD size = 16 * 1024;
    ASSERT_EQ(win::RegSetValueExA(key.get(), "MaxSize", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&size), 4),
              win::ERROR_SUCCESS);
  }
  writeApplicationRecords(200, "wrap");
  const auto state = win::sim::EventStore::instance().channel("Application");
  ASSERT_TRUE(state && state->oldest > 2);
  const struct {
    const char* name;
    std::uint64_t saved;
    std::string said;
  } cases[] = {
      {"overwritten", 2,
       "Records of Application were overwritten before they were read: " + std::to_string(state->oldest - 2) + " missed"},
      {"beyond the log", state->next + 100, "The Application log was cleared after its reading position"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(agent.settings->setStatusString("LOG_TYPE_APPLICATION", std::to_string(c.saved)));
    Core03 reader(agent.settings.get(), [](const std::shared_ptr<Event>&, Offering&) { return boost::logic::tribool(true); });
    test::LogCapture log;
    Core::SubscriptionErrors errors;
    reader.Open(errors);
    const auto said = log.matching(c.said);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said.front().severity, Severity::warning);
    EXPECT_EQ(reader.position("Application"), state->oldest);
    reader.Close();
  }
  timing::setScale(1.0);
}

TEST(ClassicReaderLogs, FurtherLogsCompareWholeNames) {
  test::resetSimHost();
  for (const char* name : {"App", "Sys", "DFS Replication", "Custom Log"}) {
    win::UniqueHkey key;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE,
                                   (std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\") + name).c_str(), 0,
                                   nullptr, 0, win::KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
              win::ERROR_SUCCESS);
  }
  const auto logs = Core03::furtherLogs();
  for (const char* name : {"App", "Sys", "Custom Log"}) {
    EXPECT_NE(std::find(logs.begin(), logs.end(), name), logs.end()) << name;
  }
  for (const char* name : {"Application", "System", "Security", "DFS Replication"}) {
    EXPECT_EQ(std::find(logs.begin(), logs.end(), name), logs.end()) << name;
  }
  EXPECT_EQ(Core03::furtherLogTypeName("Custom Log"), "LOG_TYPE_CUSTOM_LOG");
}

}  // namespace
}  // namespace Velun
