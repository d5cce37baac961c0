// Reading positions of the event-channel reader across a restart of the agent: records whose
// events were delivered (or refused) by every destination are not read again, records queued
// but not delivered are, records no objective wanted move the saved position by themselves, and
// a clean stop keeps what was read. A log that wrapped past the position or was cleared is told
// with what it cost.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "../../settings/agent/agent_settings_test_support.h"
#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "reader_test_support.h"
#include "eventlog/readers/channel_reader.h"
#include "eventlog/readers/windows_agent_event.h"
#include "base/timing.h"
#include "win/error.h"
#include "win/registry.h"
#include "win/sim/eventlog/event_record.h"
#include "win/sim/eventlog/event_store.h"

namespace Velun {
namespace {

std::string positionRecordXml(int number, int eventId = 4624, const std::string& day = "2024-01-05") {
  return "<Event><System><Provider Name='Microsoft-Windows-Security-Auditing'/><EventID>" + std::to_string(eventId) +
         "</EventID><Level>0</Level><Keywords>0x8020000000000000</Keywords>"
         "<TimeCreated SystemTime='" + day + "T12:45:12.0000000Z'/><Channel>Security</Channel><Computer>HOST1</Computer>"
         "</System><EventData><Data Name='TargetUserName'>n" +
         std::to_string(number) + "</Data><Data Name='TargetDomainName'>D</Data></EventData></Event>";
}

std::vector<std::string> positionRecords(int first, int last, const std::string& day = "2024-01-05") {
  std::vector<std::string> xmls;
  for (int n = first; n <= last; ++n) xmls.push_back(positionRecordXml(n, 4624, day));
  return xmls;
}

void positionWrite(const std::vector<std::string>& xmls) { test::writeChannelRecords("Security", xmls); }

class ChannelPositionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetSimHost();
    timing::setScale(0.001);
    // Made on the fresh host: the settings hold the status key open from their construction.
    agent_ = std::make_unique<test::WindowsAgent>();
    ASSERT_TRUE(agent_->load());
  }
  void TearDown() override {
    stop();
    timing::setScale(1.0);
  }

  // A reader as the service starts it, taking event 4624 only. Each event it queues is owed by
  // one delivery-tracking destination, as with one network destination.
  // `beforeOpen` gets the reader as the service has it before its open (its destinations' names).
  void start(const std::function<void(Core08&)>& beforeOpen = nullptr) {
    reader_ = std::make_unique<Core08>(agent_->settings.get(), false, [this](const std::shared_ptr<Event>& event, Offering&) {
      if (refusing_) return boost::logic::tribool(false);
      if (beforeQueuing_) beforeQueuing_();
      event->addPendingDelivery();
      queued_.push_back(std::dynamic_pointer_cast<WindowsAgentEvent>(event));
      return boost::logic::tribool(true);
    });
    if (beforeOpen) beforeOpen(*reader_);
    Core::SubscriptionErrors errors;
    ASSERT_EQ(reader_->Open(errors), 0);
    test::useOneObjective(*reader_, 4624, 4624);
    reader_->running = true;
  }
  void stop() {
    if (!reader_) return;
    reader_->running = false;
    reader_->Close();
    reader_.reset();
  }
  void passes(int count) {
    for (int i = 0; i < count; ++i) reader_->ProcessEvents(nullptr);
  }
  // Passes until `count` events in all are queued (the host signals new records late at times).
  void passesUntilQueued(std::size_t count) {
    test::passUntil([this] { passes(1); }, [this, count] { return queued_.size() >= count; });
  }
  // Delivers the first `count` queued events as the destination manager does; the others stay
  // held, as their queue would hold them.
  void deliver(std::size_t count) {
    for (std::size_t i = 0; i < queued_.size(); ++i) {
      if (i < count) {
        deliverOne(queued_[i]);
      } else {
        held_.push_back(queued_[i]);
      }
    }
    queued_.clear();
  }
  void deliverOne(const std::shared_ptr<WindowsAgentEvent>& event) {
    delivered_.push_back(event->getUserName());
    if (event->completeDelivery()) reader_->SaveBookmark(event);
  }
  int savedRecord() const;
  // Records 1 to 3 read and delivered, the agent stopped (the record number of its position
  // forgotten unless kept, as an older agent saved none), the log made small and written on until
  // it wrapped past them, and a reader started again with `log` hearing it read what is left:
  // the number of the oldest record left.
  std::uint64_t startAfterAWrapWhileStopped(bool keepRecordNumber, test::LogCapture& log);
  // Reads records 1 to 3, delivers them and stops: the position saved is record 3.
  void readThreeAndStop() {
    start();
    passes(1);
    positionWrite(positionRecords(1, 3));
    passesUntilQueued(3);
    deliver(3);
    stop();
  }
  // Starts a new reader, writes the record and delivers what it queues.
  void startAndDeliverAfter(int number) {
    start();
    passes(1);
    positionWrite({positionRecordXml(number)});
    passesUntilQueued(1);
    deliver(queued_.size());
  }

  std::unique_ptr<test::WindowsAgent> agent_;
  std::unique_ptr<Core08> reader_;
  std::vector<std::shared_ptr<WindowsAgentEvent>> queued_;
  std::vector<std::string> delivered_;
  std::vector<std::shared_ptr<WindowsAgentEvent>> held_;
  bool refusing_ = false;
  // Called as the reader hands an event over, before the queues take it.
  std::function<void()> beforeQueuing_;
};

// The record number a saved bookmark text names.
int positionRecordId(const std::string& bookmark) {
  const std::size_t at = bookmark.find("RecordId='");
  return at == std::string::npos ? -1 : std::stoi(bookmark.substr(at + 10));
}

int ChannelPositionsTest::savedRecord() const {
  return positionRecordId(agent_->settings->getStatusString("LOG_TYPE_SECURITY"));
}

TEST_F(ChannelPositionsTest, ARestartReadsWhatWasNotDeliveredAndNothingTwice) {
  start();
  passes(1);
  positionWrite({positionRecordXml(1), positionRecordXml(2), positionRecordXml(3), positionRecordXml(4)});
  passesUntilQueued(4);
  ASSERT_EQ(queued_.size(), 4u);
  deliver(2);  // the agent stops with n3 and n4 still queued
  stop();

  start();
  passesUntilQueued(2);
  deliver(queued_.size());
  EXPECT_EQ(delivered_, (std::vector<std::string>{"D\\n1", "D\\n2", "D\\n3", "D\\n4"}));
}

TEST_F(ChannelPositionsTest, RecordsNoObjectiveWantsMoveThePositionByThemselves) {
  start();
  passes(1);
  positionWrite({positionRecordXml(1), positionRecordXml(2, 4634), positionRecordXml(3, 4634)});
  passesUntilQueued(1);
  deliver(queued_.size());
  stop();  // the position after n3 is saved at close: nothing of the log is queued
  const std::string saved = agent_->settings->getStatusString("LOG_TYPE_SECURITY");
  EXPECT_NE(saved.find("RecordId"), std::string::npos) << saved;

  startAndDeliverAfter(4);
  EXPECT_EQ(delivered_, (std::vector<std::string>{"D\\n1", "D\\n4"}));
}


TEST_F(ChannelPositionsTest, DeliveredPositionsAreWrittenAtMostEvery250Milliseconds) {
  start();
  passes(1);
  positionWrite({positionRecordXml(1), positionRecordXml(2), positionRecordXml(3), positionRecordXml(4)});
  passesUntilQueued(4);
  ASSERT_EQ(queued_.size(), 4u);
  const auto saved = [this] { return savedRecord(); };
  // The first position after a quiet spell (longer than the spacing, here a thousandth of it) is
  // written at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  deliverOne(queued_[0]);
  const int firstId = saved();
  ASSERT_GT(firstId, 0);
  // At the production spacing, lengthened: no write is due again while the test runs.
  timing::setScale(1000);
  for (std::size_t i = 1; i < queued_.size(); ++i) deliverOne(queued_[i]);
  reader_->FlushBookmarks(false);
  EXPECT_EQ(saved(), firstId);
  // Once the spacing has passed, the reader's pass writes the latest one.
  timing::setScale(0.0001);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  passes(1);
  EXPECT_EQ(saved(), firstId + 3);

  // The same at close: what waits is written.
  positionWrite({positionRecordXml(5)});
  passesUntilQueued(5);
  timing::setScale(1000);
  ASSERT_EQ(queued_.size(), 5u);
  deliverOne(queued_[4]);
  EXPECT_EQ(saved(), firstId + 3);
  stop();
  EXPECT_EQ(saved(), firstId + 4);
}


// Events that one destination holds while another delivered later ones, or refused them: the
// position stays before the oldest event still held, then passes everything at once.
TEST_F(ChannelPositionsTest, ThePositionStaysBeforeTheOldestEventAQueueStillHolds) {
  start();
  passes(1);
  positionWrite(positionRecords(1, 4));
  passesUntilQueued(4);
  ASSERT_EQ(queued_.size(), 4u);
  // n1 is held by a slow destination; n2..n4 went only to the fast one (the slow one's queue
  // refused them) and were delivered.
  auto held = queued_[0];
  for (std::size_t i = 1; i < 4; ++i) deliverOne(queued_[i]);
  reader_->FlushBookmarks(true);
  EXPECT_LT(savedRecord(), 1) << "nothing after the held record may be saved";
  deliverOne(held);
  reader_->FlushBookmarks(true);
  EXPECT_EQ(savedRecord(), 4) << "with nothing held the position passes every record handled";
}

// The agent may end in the middle of the reader's turn, while queued events hold the position
// back: what the status key holds by then names the records the queues took in that turn as read,
// so that a restart that finds them overwritten does not count them as never read.
TEST_F(ChannelPositionsTest, AHeldPositionSavedWithinTheReadersTurnSaysHowFarItRead) {
  const auto readThrough = [this] {
    const std::string companion = agent_->settings->getStatusString("RECORD_LOG_TYPE_SECURITY");
    const std::size_t at = companion.find(" read ");
    return at == std::string::npos ? 0 : std::stoull(companion.substr(at + 6));
  };
  start();
  passes(1);
  std::uint64_t withinTurn = 0;
  beforeQueuing_ = [&] {
    if (queued_.size() != 4) return;
    reader_->FlushBookmarks(true);
    withinTurn = readThrough();
  };
  positionWrite(positionRecords(1, 6));
  passesUntilQueued(6);
  reader_->FlushBookmarks(true);
  const std::uint64_t afterTurn = readThrough();
  ASSERT_GT(afterTurn, 0u) << "nothing holds the position back";
  // Four events queued, the fifth on its way: the reader has read the fourth record of six.
  EXPECT_EQ(withinTurn, afterTurn - 2);
}

// A clean stop with events still queued keeps what was read once the queues are saved: the next
// start reads none of them again. Without that save the position stays before them.
TEST_F(ChannelPositionsTest, ACleanStopKeepsWhatWasReadOnceTheQueuesAreSaved) {
  start();
  passes(1);
  positionWrite(positionRecords(1, 3));
  passesUntilQueued(3);
  deliver(1);
  reader_->running = false;
  reader_->Close();
  EXPECT_EQ(savedRecord(), 1) << "closing alone keeps the position before what is queued";
  reader_->KeepReadPositions();
  EXPECT_EQ(savedRecord(), 3);
  reader_.reset();
  startAndDeliverAfter(4);
  EXPECT_EQ(delivered_, (std::vector<std::string>{"D\\n1", "D\\n4"}));
}

// The components restart within the process (new settings): the queues keep their events, so
// the reader goes on after what it read, not after what was delivered.
TEST_F(ChannelPositionsTest, AReopenInTheSameProcessReadsNothingTwice) {
  start();
  passes(1);
  positionWrite(positionRecords(1, 3));
  passesUntilQueued(3);
  reader_->Close();
  Core::SubscriptionErrors errors;
  ASSERT_EQ(reader_->Open(errors), 0);
  test::useOneObjective(*reader_, 4624, 4624);
  positionWrite(positionRecords(4, 4));
  passesUntilQueued(4);
  deliver(queued_.size());
  EXPECT_EQ(delivered_, (std::vector<std::string>{"D\\n1", "D\\n2", "D\\n3", "D\\n4"}));
}

void positionMaxSize(win::DWORD size) {
  win::UniqueHkey key;
  ASSERT_EQ(win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Security", 0,
                               win::KEY_ALL_ACCESS, key.put()),
            win::ERROR_SUCCESS);
  ASSERT_EQ(win::RegSetValueExA(key.get(), "MaxSize", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&size), 4),
            win::ERROR_SUCCESS);
}

std::uint64_t positionOldest() { return win::sim::EventStore::instance().channel("Security")->oldest; }

// The sum of the counts of the "overwritten" warnings.
std::uint64_t positionLost(const test::LogCapture& log) {
  std::uint64_t lost = 0;
  for (const auto& record : log.matching("were overwritten before they were read")) {
    EXPECT_EQ(record.severity, Severity::warning);
    const auto at = record.message.find("read: ");
    lost += std::stoull(record.message.substr(at + 6));
  }
  return lost;
}

std::uint64_t ChannelPositionsTest::startAfterAWrapWhileStopped(bool keepRecordNumber, test::LogCapture& log) {
  readThreeAndStop();
  EXPECT_EQ(savedRecord(), 3);
  if (!keepRecordNumber) {
    EXPECT_TRUE(agent_->settings->setStatusString("RECORD_LOG_TYPE_SECURITY", ""));
  }
  positionMaxSize(16 * 1024);
  positionWrite(positionRecords(4, 200));
  const std::uint64_t oldest = positionOldest();
  EXPECT_GT(oldest, 4u);
  log.clear();
  start();
  passesUntilQueued(200 - oldest + 1);
  return oldest;
}

// The log wraps past the saved position while the agent is stopped: the start says how many
// records were lost and reads on from the oldest one.
TEST_F(ChannelPositionsTest, ALogThatWrappedPastThePositionWhileStoppedIsCounted) {
  test::LogCapture log;
  const std::uint64_t oldest = startAfterAWrapWhileStopped(true, log);
  EXPECT_EQ(positionLost(log), oldest - 4) << "records 4 up to the oldest one left";
  EXPECT_TRUE(log.contains("Records 4-" + std::to_string(oldest - 1) + " of the Security log were overwritten"));
  ASSERT_FALSE(queued_.empty());
  EXPECT_EQ(queued_.front()->getUserName(), "D\\n" + std::to_string(oldest));
  EXPECT_EQ(queued_.size(), 200 - oldest + 1);
}

// A position saved without the number of its record (an older agent kept the bookmark alone):
// the start still finds that the log wrapped past it, says so at WARNING and reads on from the
// oldest record. Without the number, a wrap cannot be told from a clear, so the count is unknown.
TEST_F(ChannelPositionsTest, ALogThatWrappedPastABookmarkAloneIsSaid) {
  test::LogCapture log;
  const std::uint64_t oldest = startAfterAWrapWhileStopped(false, log);
  const auto warnings = log.matching("The record of the saved reading position of the Security log is gone");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, Severity::warning);
  ASSERT_FALSE(queued_.empty());
  EXPECT_EQ(queued_.front()->getUserName(), "D\\n" + std::to_string(oldest));
  EXPECT_EQ(queued_.size(), 200 - oldest + 1);
}

// The log wraps while the reader waits for full queues: the reader says how many records it lost
// (once, however often it tries again) and goes on from the oldest one when the queues take
// events again.
TEST_F(ChannelPositionsTest, ALogThatWrappedWhileTheQueuesWereFullIsCounted) {
  // A log that holds more than the reader fetches at a time (some 230 records): each refusal
  // fetches a whole batch again, so a pass refuses some fifty times, not hundreds.
  constexpr int kWrapped = 600;
  constexpr int kWrappedAgain = 700;
  positionMaxSize(160 * 1024);
  start();
  passes(1);
  positionWrite(positionRecords(1, 1));
  passesUntilQueued(1);
  deliver(1);
  refusing_ = true;
  test::LogCapture log;
  // The log wraps past the reader, and once more while it goes on waiting.
  positionWrite(positionRecords(2, kWrapped));
  ASSERT_GT(positionOldest(), 2u);
  // One pass: the turn goes on refusing until it has fetched 10,000 records, each refused record
  // offered again for twice the queues' wait for a full queue and then the subscription restarted
  // after half a second (both here a thousandth of it).
  passes(1);
  positionWrite(positionRecords(kWrapped + 1, kWrappedAgain));
  passes(1);
  const std::uint64_t oldest = positionOldest();
  refusing_ = false;
  passesUntilQueued(kWrappedAgain - oldest + 1);
  EXPECT_EQ(positionLost(log), oldest - 2) << "records 2 up to the oldest one left, each counted once";
  EXPECT_EQ(log.matching("were overwritten before they were read").size(), 1u) << "one warning for the whole wrap";
  EXPECT_EQ(queued_.size(), kWrappedAgain - oldest + 1);
  EXPECT_EQ(queued_.front()->getUserName(), "D\\n" + std::to_string(oldest));
}

// A log cleared while the agent was stopped and written past the saved record's number: the
// record of that number is another one (newer than the saved one), so the new log is read from
// its start and the clear is said.
TEST_F(ChannelPositionsTest, ALogClearedWhileStoppedIsReadFromItsStart) {
  readThreeAndStop();
  ASSERT_EQ(win::sim::EventStore::instance().clear("Security"), win::ERROR_SUCCESS);
  positionWrite(positionRecords(11, 16, "2024-01-06"));
  test::LogCapture log;
  start();
  passesUntilQueued(6);
  deliver(queued_.size());
  EXPECT_TRUE(log.contains("The Security log was cleared after its reading position (record 3)"));
  EXPECT_EQ(delivered_, (std::vector<std::string>{"D\\n1", "D\\n2", "D\\n3", "D\\n11", "D\\n12", "D\\n13",
                                                  "D\\n14", "D\\n15", "D\\n16"}));
  // Cleared again and shorter than the position: its record is gone, the log is read from its start.
  stop();
  ASSERT_EQ(win::sim::EventStore::instance().clear("Security"), win::ERROR_SUCCESS);
  positionWrite(positionRecords(21, 21, "2024-01-07"));
  log.clear();
  start();
  passesUntilQueued(1);
  EXPECT_TRUE(log.contains("The Security log was cleared after its reading position (record 7)"));
  ASSERT_EQ(queued_.size(), 1u);
  EXPECT_EQ(queued_.front()->getUserName(), "D\\n21");
}

// The first read of a log saves where it starts, before any of its records is delivered: the
// place after its newest record, or before its first one when it holds none. A crash while the
// records read since are queued, none of them delivered, reads them again at the next start.
TEST_F(ChannelPositionsTest, TheFirstReadSavesWhereItStartsSoACrashReadsTheQueuedRecordsAgain) {
  for (const int already : {0, 3}) {
    SCOPED_TRACE(already == 0 ? "an empty log" : "a log with records");
    if (already != 0) {
      stop();
      test::resetSimHost();
      agent_ = std::make_unique<test::WindowsAgent>();
      ASSERT_TRUE(agent_->load());
      queued_.clear();
      delivered_.clear();
      held_.clear();
      // Written before the agent first read the log: never read.
      positionWrite(positionRecords(1, already));
    }
    start();
    const std::string saved = agent_->settings->getStatusString("LOG_TYPE_SECURITY");
    ASSERT_FALSE(saved.empty()) << "no position saved at the first read";
    EXPECT_EQ(positionRecordId(saved), already == 0 ? -1 : already) << saved;
    EXPECT_EQ(agent_->settings->getStatusString("RECORD_LOG_TYPE_SECURITY").find(" start") != std::string::npos,
              already == 0);
    passes(1);
    positionWrite(positionRecords(already + 1, already + 3));
    passesUntilQueued(3);
    deliver(0);
    // The agent ends without a stop: the queues and what they held are gone.
    reader_->running = false;
    reader_.reset();
    held_.clear();

    start();
    passesUntilQueued(3);
    deliver(queued_.size());
    const auto name = [](int n) { return "D\\n" + std::to_string(n); };
    EXPECT_EQ(delivered_, (std::vector<std::string>{name(already + 1), name(already + 2), name(already + 3)}));
  }
}

// A run that ended without a stop saved, with the position, how many of its destinations' misses it
// had not said yet. The next start says them, once per destination, naming the destination, the
// log and the run they come from; a destination whose misses were all said is not named again.
// Nothing is read meanwhile (a quiet log), yet neither a reopen (an Apply) nor another crash and
// start says them again: the saved misses keep their records and lose their counts.
TEST_F(ChannelPositionsTest, MissesACrashedRunHadNotSaidAreSaidOnceAtTheNextStart) {
  readThreeAndStop();
  // As the crashed run saved it: queue a1b2 missed records 4-8 and had said 2 of them; queue c3d4
  // missed record 5 and had said it.
  ASSERT_TRUE(agent_->settings->setStatusString("MISSED_LOG_TYPE_SECURITY", "a1b2:4-8:3;c3d4:5-5"));
  test::LogCapture log;
  const auto names = [](Core08& reader) {
    reader.SetDestinationNames([](const std::string& queue) {
      return queue == "a1b2" ? std::string("127.0.0.1:514:TCP") : queue == "c3d4" ? std::string("127.0.0.1:515:TCP") : "";
    });
  };
  start(names);
  const std::string said = "in the agent's run that ended without a stop";
  const auto lines = log.matching(said);
  ASSERT_EQ(lines.size(), 1u) << "the crashed run's unsaid misses were not said at the start";
  EXPECT_EQ(lines[0].severity, Severity::warning);
  EXPECT_EQ(lines[0].message, "Destination 127.0.0.1:514:TCP missed 3 event(s) of the Security log " + said +
                                  ": its queue was full when they came");
  EXPECT_EQ(agent_->settings->getStatusString("MISSED_LOG_TYPE_SECURITY"), "a1b2:4-8;c3d4:5-5");
  reader_->Close();
  Core::SubscriptionErrors errors;
  ASSERT_EQ(reader_->Open(errors), 0);
  EXPECT_EQ(log.matching(said).size(), 1u) << "said again at a reopen";
  // The agent ends without a stop once more, and starts.
  reader_->running = false;
  reader_.reset();
  start(names);
  EXPECT_EQ(log.matching(said).size(), 1u) << "said again after another crash";
}

// The agent ends while a stalled destination holds the saved position back, the records after it
// read and delivered elsewhere; the log then wraps past them before the next start. Those records
// are said as read before the end, which only the destination that held the position back may
// miss; only the records never read count as lost.
TEST_F(ChannelPositionsTest, RecordsReadBeforeACrashAndOverwrittenSinceAreNotCountedAsNeverRead) {
  readThreeAndStop();
  ASSERT_EQ(savedRecord(), 3);
  start();
  reader_->SetDeliveryHolders([](const Event&) { return std::string("Network:127.0.0.1:9:TCP"); });
  passes(1);
  positionWrite(positionRecords(4, 10));
  passesUntilQueued(7);
  deliver(0);
  reader_->FlushBookmarks(true);
  EXPECT_EQ(savedRecord(), 3);
  reader_->running = false;
  reader_.reset();
  held_.clear();

  positionMaxSize(16 * 1024);
  positionWrite(positionRecords(11, 200));
  const std::uint64_t oldest = positionOldest();
  ASSERT_GT(oldest, 11u);
  test::LogCapture log;
  start();
  passesUntilQueued(200 - oldest + 1);
  const auto readBefore = log.matching("Records 4-10 of the Security log were read before the agent ended but could "
                                       "not be read again");
  ASSERT_EQ(readBefore.size(), 1u) << "records read before the end counted as never read";
  EXPECT_EQ(readBefore.front().severity, Severity::warning);
  EXPECT_NE(readBefore.front().message.find("7 record(s) that the destination(s) holding the saved position back "
                                            "then (Network:127.0.0.1:9:TCP) may miss"),
            std::string::npos)
      << readBefore.front().message;
  EXPECT_EQ(positionLost(log), oldest - 11) << "only the records never read are lost";
  EXPECT_TRUE(log.contains("Records 11-" + std::to_string(oldest - 1) + " of the Security log were overwritten"));
}

}  // namespace
}  // namespace Velun
