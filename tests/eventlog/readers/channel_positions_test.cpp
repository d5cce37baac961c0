// Reading positions of the event-channel reader across a restart of the agent: records whose
// events were delivered are not read again, records queued but not delivered are, and records
// no objective wanted move the saved position by themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "../../settings/agent/agent_settings_test_support.h"
#include "../../support/sim_host.h"
#include "reader_test_support.h"
#include "eventlog/readers/channel_reader.h"
#include "eventlog/readers/windows_agent_event.h"
#include "base/timing.h"
#include "win/error.h"
#include "win/sim/eventlog/event_record.h"
#include "win/sim/eventlog/event_store.h"

namespace Velun {
namespace {

std::string positionRecordXml(int number, int eventId = 4624) {
  return "<Event><System><Provider Name='Microsoft-Windows-Security-Auditing'/><EventID>" + std::to_string(eventId) +
         "</EventID><Level>0</Level><Keywords>0x8020000000000000</Keywords>"
         "<TimeCreated SystemTime='2024-01-05T12:45:12.0000000Z'/><Channel>Security</Channel><Computer>HOST1</Computer>"
         "</System><EventData><Data Name='TargetUserName'>n" +
         std::to_string(number) + "</Data><Data Name='TargetDomainName'>D</Data></EventData></Event>";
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

  // A reader as the service starts it, taking event 4624 only.
  void start() {
    reader_ = std::make_unique<Core08>(agent_->settings.get(), false, [this](const std::shared_ptr<Event>& event) {
      queued_.push_back(std::dynamic_pointer_cast<WindowsAgentEvent>(event));
      return boost::logic::tribool(true);
    });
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
  // Delivers the first `count` queued events as the destination manager does.
  void deliver(std::size_t count) {
    for (std::size_t i = 0; i < count && i < queued_.size(); ++i) {
      delivered_.push_back(queued_[i]->getUserName());
      reader_->SaveBookmark(queued_[i]);
    }
    queued_.clear();
  }

  std::unique_ptr<test::WindowsAgent> agent_;
  std::unique_ptr<Core08> reader_;
  std::vector<std::shared_ptr<WindowsAgentEvent>> queued_;
  std::vector<std::string> delivered_;
};

TEST_F(ChannelPositionsTest, ARestartReadsWhatWasNotDeliveredAndNothingTwice) {
  start();
  passes(60);
  positionWrite({positionRecordXml(1), positionRecordXml(2), positionRecordXml(3), positionRecordXml(4)});
  passesUntilQueued(4);
  ASSERT_EQ(queued_.size(), 4u);
  deliver(2);  // the agent stops with n3 and n4 still queued
  stop();

  start();
  passes(60);
  deliver(queued_.size());
  EXPECT_EQ(delivered_, (std::vector<std::string>{"D\\n1", "D\\n2", "D\\n3", "D\\n4"}));
}

TEST_F(ChannelPositionsTest, RecordsNoObjectiveWantsMoveThePositionByThemselves) {
  start();
  passes(60);
  positionWrite({positionRecordXml(1), positionRecordXml(2, 4634), positionRecordXml(3, 4634)});
  passesUntilQueued(1);
  deliver(queued_.size());
  stop();  // the position after n3 is saved at close: nothing of the log is queued
  const std::string saved = agent_->settings->getStatusString("LOG_TYPE_SECURITY");
  EXPECT_NE(saved.find("RecordId"), std::string::npos) << saved;

  start();
  passes(60);
  positionWrite({positionRecordXml(4)});
  passesUntilQueued(1);
  deliver(queued_.size());
  EXPECT_EQ(delivered_, (std::vector<std::string>{"D\\n1", "D\\n4"}));
}

// The record number a saved bookmark text names.
int positionRecordId(const std::string& bookmark) {
  const std::size_t at = bookmark.find("RecordId='");
  return at == std::string::npos ? -1 : std::stoi(bookmark.substr(at + 10));
}

TEST_F(ChannelPositionsTest, DeliveredPositionsAreWrittenAtMostEvery250Milliseconds) {
  start();
  passes(60);
  positionWrite({positionRecordXml(1), positionRecordXml(2), positionRecordXml(3), positionRecordXml(4)});
  passesUntilQueued(4);
  ASSERT_EQ(queued_.size(), 4u);
  const auto saved = [this] { return positionRecordId(agent_->settings->getStatusString("LOG_TYPE_SECURITY")); };
  // At the production spacing, lengthened: no write is due again while the test runs.
  timing::setScale(1000);
  reader_->SaveBookmark(queued_[0]);
  const int firstId = saved();
  ASSERT_GT(firstId, 0);  // the first position after a quiet spell is written at once
  for (std::size_t i = 1; i < queued_.size(); ++i) reader_->SaveBookmark(queued_[i]);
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
  reader_->SaveBookmark(queued_[4]);
  EXPECT_EQ(saved(), firstId + 3);
  stop();
  EXPECT_EQ(saved(), firstId + 4);
}

}  // namespace
}  // namespace Velun
