// What one record of an event channel becomes on its way through the reader: the account and
// process fields taken from its message when the reader does not attach its XML, and its date
// when the record was written before 1970.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../support/sim_host.h"
#include "reader_test_support.h"
#include "eventlog/readers/channel_reader.h"
#include "eventlog/readers/windows_agent_event.h"
#include "destinations/output_format.h"
#include "base/timing.h"

namespace Velun {
namespace {

class ChannelRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetSimHost();
    timing::setScale(0.001);
  }
  void TearDown() override {
    if (reader_) {
      reader_->running = false;
      reader_->Close();
    }
    timing::setScale(1.0);
  }

  void open(bool withXml) {
    reader_ = std::make_unique<Core08>(nullptr, withXml, [this](const std::shared_ptr<Event>& event, Offering&) {
      delivered_.push_back(std::dynamic_pointer_cast<WindowsAgentEvent>(event));
      return boost::logic::tribool(true);
    });
    test::openWithOneObjective(*reader_);
  }

  // The one event that the record became.
  std::shared_ptr<WindowsAgentEvent> deliver(const std::string& xml) {
    test::writeChannelRecords("Security", {xml});
    test::passUntil([this] { reader_->ProcessEvents(nullptr); }, [this] { return !delivered_.empty(); });
    EXPECT_EQ(delivered_.size(), 1u);
    return delivered_.empty() ? nullptr : delivered_.front();
  }

  static std::string render(WindowsAgentEvent& event, std::int32_t type) {
    OutputFormat format;
    format.type = type;
    return event.format(format);
  }

  std::unique_ptr<Core08> reader_;
  std::vector<std::shared_ptr<WindowsAgentEvent>> delivered_;
};

TEST_F(ChannelRecordTest, ServiceAccountsAndPathsWithBlanksStayWholeInTheMessageData) {
  open(false);
  const auto event = deliver(test::processCreationXml());
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(event->getEventXml().empty());
  test::expectMessageDetails(render(*event, OutputFormat::VELUN_V2),
                             {"S-1-5-19", "LOCAL SERVICE", "NT AUTHORITY", "-", "-", "C:\\Program Files\\App\\app.exe"});
}

// Windows converts every file time below the top bit; only a time it cannot convert leaves the
// date unknown.
TEST_F(ChannelRecordTest, ARecordWrittenBefore1970KeepsItsDate) {
  open(true);
  std::string xml = test::logonRecordXml("alice");
  const std::string written = "2024-01-05T12:45:12.0000000Z";
  xml.replace(xml.find(written), written.size(), "1969-07-20T20:17:40.5000000Z");
  const auto event = deliver(xml);
  ASSERT_NE(event, nullptr);
  // Berlin kept standard time all through 1969.
  EXPECT_EQ(event->fields().dateText, "Sun Jul 20 21:17:40 1969");
  ASSERT_TRUE(event->fields().creationTime.has_value());
  EXPECT_EQ(event->fields().creationTime->time_since_epoch().count(), -14182939500000);
  for (const std::int32_t type : {OutputFormat::VELUN, OutputFormat::SYSLOG, OutputFormat::SYSLOG_ALT,
                                  OutputFormat::SYSLOG_5424, OutputFormat::LEEF}) {
    const std::string line = render(*event, type);
    EXPECT_NE(line.find("Sun Jul 20 21:17:40 1969"), std::string::npos) << line;
    EXPECT_EQ(line.find("not yet"), std::string::npos) << line;
  }
  const std::string cef = render(*event, OutputFormat::CEF);
  EXPECT_NE(cef.find(" start=Jul 20 1969 21:17:40 "), std::string::npos) << cef;
  const std::string json = render(*event, OutputFormat::JSON);
  EXPECT_NE(json.find("\"LocalTime\":\"1969-07-20T21:17:40.500000+01:00\""), std::string::npos) << json;
}

// Records of one publisher read in the same pass: each gets the name of its own task, and its
// own message, whether the message is ASCII or not and whatever the record before it held.
TEST_F(ChannelRecordTest, RecordsOfOnePassKeepTheirOwnTaskNamesAndMessages) {
  open(false);
  test::writeChannelRecords("Security", {test::logonRecordXml("alice"), test::processCreationXml(),
                                         test::logonRecordXml("J\xc3\xbcrgen"), test::logonRecordXml("bob")});
  test::passUntil([this] { reader_->ProcessEvents(nullptr); }, [this] { return delivered_.size() >= 4; });
  ASSERT_EQ(delivered_.size(), 4u);
  const std::string tasks[] = {"Logon", "Process Creation", "Logon", "Logon"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(delivered_[i]->fields().eventType, tasks[i]) << i;
  // The same message but for the user's name.
  const auto withUser = [this](const std::string& user) {
    std::string message = delivered_[0]->fields().message;
    const std::size_t at = message.find("alice");
    return at == std::string::npos ? std::string() : message.replace(at, 5, user);
  };
  ASSERT_NE(withUser("x"), "");
  EXPECT_EQ(delivered_[2]->fields().message, withUser("J\xc3\xbcrgen"));
  EXPECT_EQ(delivered_[3]->fields().message, withUser("bob"));
  EXPECT_NE(delivered_[1]->fields().message.find("C:\\Program Files\\App\\app.exe"), std::string::npos);
}

}  // namespace
}  // namespace Velun
