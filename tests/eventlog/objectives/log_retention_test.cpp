// What a reader applies at every open besides the objectives (event-log sizes, truncation
// markers), how a message is cut at the markers, and the reading positions events carry to the
// status key after delivery.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../settings/agent/agent_settings_test_support.h"
#include "../../support/log_capture.h"
#include "../../support/sample_event.h"
#include "../../support/sim_host.h"
#include "eventlog/objectives/event_log_position.h"
#include "objectives_test_support.h"
#include "platform/win_registry.h"
#include "win/error.h"
#include "win/registry.h"
#include "win/sim/host/faults.h"

namespace Velun {
namespace {

using test::makeTree;
using test::WindowsAgent;

// Checks three duties of a reader beside the objectives, each by its effect on the simulated host
// or on one record. Fixture tests call configure() to build settings and a reader from a few
// values, then look at the registry, the captured log or the status key. The marker cutting tests
// need no settings: they give a reader its markers and run one message through PrepareMessage().
// The position tests follow an event whose bookmark is stored once no delivery is pending, and is
// then taken off the event.
const std::string kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";

class LogRetentionTest : public ::testing::Test {
 protected:
  void SetUp() override { test::resetSimHost(); }

  void configure(std::initializer_list<std::tuple<std::string, std::string, std::string>> values) {
    agent = std::make_unique<WindowsAgent>(makeTree(values));
    ASSERT_TRUE(agent->load());
    reader = std::make_unique<test::ObjectiveReader>(agent->settings.get());
  }

  // Returns nothing because ASSERT can leave only a void function. The key is created if it is not
  // there, which maxSize() below does not do.
  static void setMaxSize(const std::string& log, win::DWORD size) {
    win::UniqueHkey key;
    ASSERT_EQ(win::ERROR_SUCCESS, win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, (kEventLogKey + log).c_str(), 0, nullptr,
                                                       0, win::KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
    ASSERT_EQ(win::ERROR_SUCCESS, win::RegSetValueExA(key.get(), "MaxSize", 0, win::REG_DWORD,
                                                      reinterpret_cast<const win::BYTE*>(&size), sizeof(size)));
  }

  static win::DWORD maxSize(const std::string& log) {
    const WinRegistry registry(win::HKEY_LOCAL_MACHINE, kEventLogKey + log);
    const WinRegistry::KeyHandle key = registry.openReadOnly();
    win::DWORD size = 0;
    if (!key || !registry.getDword(key.get(), "MaxSize", size)) return 0xFFFFFFFF;
    return size;
  }

  std::unique_ptr<WindowsAgent> agent;
  std::unique_ptr<test::ObjectiveReader> reader;
};

TEST_F(LogRetentionTest, LogSizesFollowTheEventLogCacheWithTheLogsHeader) {
  // 20 MB and the event log's 64 bytes of header.
  constexpr win::DWORD wanted = 20u * 1048576u + 64u;
  // Three starting points: far too small, short by the header alone, and already right (20 x
  // 1048576 + 64 = 20971584).
  setMaxSize("Security", 1048576);
  setMaxSize("System", 20u * 1048576u);
  setMaxSize("Application", wanted);
  configure({{"Network", "CacheSizeSet", "1"}, {"Network", "CacheSizeEventLog", "20"}});
  test::LogCapture log;
  // The log without a key comes first to show that a failed open does not keep the others from
  // being set.
  reader->SetLogRetention({u"Missing", u"Security", u"System", u"Application"});
  EXPECT_EQ(maxSize("Security"), 20971584u);
  EXPECT_EQ(maxSize("System"), 20971584u);
  EXPECT_EQ(maxSize("Application"), 20971584u);
  EXPECT_EQ(maxSize("Missing"), 0xFFFFFFFFu);
  EXPECT_TRUE(log.contains("Cannot determine if log Missing exists - openkey failed"));
  // Changes are logged with the value before them; a log already at the size is not written.
  EXPECT_TRUE(log.contains("Event log Security: MaxSize changed from 1048576 to 20971584"));
  EXPECT_TRUE(log.contains("Event log System: MaxSize changed from 20971520 to 20971584"));
  EXPECT_TRUE(log.contains("Log size settings are set to 20971584for log Application"));
  EXPECT_FALSE(log.contains("Event log Application: MaxSize changed"));
}

TEST_F(LogRetentionTest, LogSizesAreLeftAloneUnlessTheOperatorSetThem) {
  setMaxSize("Security", 1048576);
  configure({{"Network", "CacheSizeSet", "0"}, {"Network", "CacheSizeEventLog", "20"}});
  reader->SetLogRetention({u"Security"});
  EXPECT_EQ(maxSize("Security"), 1048576u);
}

TEST_F(LogRetentionTest, TruncationMarkersEndWithATab) {
  struct Case {
    std::string stored;
    std::vector<std::string> markers;
    bool skipped;
  };
  // What follows the last tab is dropped, so "a" alone gives no marker at all; an empty item is
  // skipped with a log line and the rest still load.
  const Case cases[] = {
      {"a\tb\t", {"a", "b"}, false},
      {"a\tb", {"a"}, false},
      {"a", {}, false},
      {"\ta\t", {"a"}, true},
      {"a\t\tb\t", {"a", "b"}, true},
  };
  for (const Case& c : cases) {
    configure({{"Network", "TruncateList", c.stored}});
    test::LogCapture log;
    // Filled beforehand to show that the list is replaced, not added to, even when nothing is
    // read.
    std::vector<std::string> markers{"left over"};
    reader->ReadTruncateList(markers);
    EXPECT_EQ(markers, c.markers) << c.stored;
    EXPECT_EQ(log.contains("Skipping empty line"), c.skipped) << c.stored;
  }
}

// A reader whose truncation markers the test sets.
class MarkedReader : public test::ObjectiveReader {
 public:
  explicit MarkedReader(std::vector<std::string> markers) { truncateList_ = std::move(markers); }
};

std::string prepared(const std::vector<std::string>& markers, const std::string& message) {
  MarkedReader reader(markers);
  auto record = std::make_unique<_msgcache>();
  // strcpy checks no length: a message may have at most MESSAGE_SIZE - 1 characters, which the
  // longest ones below have exactly.
  std::strcpy(record->message, message.c_str());
  reader.PrepareMessage(*record);
  return record->message;
}

TEST(TruncationMarkers, MessagesAreCutAtEachMarkerInTurn) {
  struct Case {
    std::vector<std::string> markers;
    std::string message;
    std::string expected;
  };
  // The count runs from the marker's first character to the end, case aside: of 24 letters "DEF"
  // leaves 3 and cuts 21. With "c" next, "abc<truncated 21 bytes>" is cut after "ab", and the c
  // plus the 20 characters of the note make 21 again. With "trunc" the note itself is cut after
  // its "<", which takes 19.
  const Case cases[] = {
      {{}, "a\tb\tc", "a b c"},
      {{"DEF"}, "abcdefghijklmnopqrstuvwx", "abc<truncated 21 bytes>"},
      // A blank of the marker stands for any white space of the text (tabs are blanks by then).
      {{"key data"}, "Logon\nKey\tData: 0x1f", "Logon\n<truncated 14 bytes>"},
      {{"zzz"}, "no marker here", "no marker here"},
      {{"here and more"}, "no marker here", "no marker here"},
      // A later marker searches what the earlier ones left, note included.
      {{"DEF", "c"}, "abcdefghijklmnopqrstuvwx", "ab<truncated 21 bytes>"},
      {{"DEF", "trunc"}, "abcdefghijklmnopqrstuvwx", "abc<<truncated 19 bytes>"},
  };
  for (const Case& c : cases) EXPECT_EQ(prepared(c.markers, c.message), c.expected) << c.message;
}

TEST(TruncationMarkers, TheNoteStaysWithinTheMessageBuffer) {
  const std::string message(_msgcache::MESSAGE_SIZE - 1, 'x');
  const std::string cut = prepared({"x"}, message);
  EXPECT_EQ(cut, "<truncated 16383 bytes>");
  // The marker is the last character the buffer has room for, so of a note only its "<" fits
  // before the closing NUL and the length stays the same.
  const std::string full = prepared({"<"}, std::string(_msgcache::MESSAGE_SIZE - 2, 'y') + "<");
  EXPECT_EQ(full.size(), _msgcache::MESSAGE_SIZE - 1);
  EXPECT_EQ(full.substr(full.size() - 1), "<");
}

// ---- Reading positions ---------------------------------------------------------------------------

class PositionedEvent : public test::SampleEvent, public EventLogPosition {
 public:
  PositionedEvent() : SampleEvent("host", {{"a", "b"}}) {}
};

TEST_F(LogRetentionTest, APositionIsSavedOnceWhenEveryDestinationHasDeliveredIt) {
  configure({});
  auto event = std::make_shared<PositionedEvent>();
  event->setWideNames(u"LOG_TYPE_SECURITY", u"<BookmarkList/>");
  // Two network destinations took the event; the first delivery does not move the position.
  event->addPendingDelivery();
  event->addPendingDelivery();
  event->completeDelivery();
  reader->SaveBookmark(event);
  EXPECT_EQ(reader->ReadBookmark("LOG_TYPE_SECURITY"), "");
  // The position has to stay on the event while a delivery is pending, or the last one would have
  // nothing to save.
  EXPECT_TRUE(event->hasWideNames());
  event->completeDelivery();
  reader->SaveBookmark(event);
  EXPECT_EQ(reader->ReadBookmark("LOG_TYPE_SECURITY"), "<BookmarkList/>");
  EXPECT_FALSE(event->hasWideNames());
  // A later call for the same event stores nothing.
  ASSERT_TRUE(agent->settings->setStatusString("LOG_TYPE_SECURITY", "newer"));
  // The position left the event with the save above, so an event handled late cannot put an old
  // position over a newer one.
  reader->SaveBookmark(event);
  EXPECT_EQ(reader->ReadBookmark("LOG_TYPE_SECURITY"), "newer");
}

TEST_F(LogRetentionTest, EventsWithoutAPositionStoreNothing) {
  configure({});
  test::LogCapture log;
  // One event can carry a position but has none set, the other is of a type without one.
  reader->SaveBookmark(std::make_shared<PositionedEvent>());
  reader->SaveBookmark(std::make_shared<test::SampleEvent>("host", test::SampleEvent::Fields{}));
  EXPECT_TRUE(log.matching("Bookmark").empty());
}

TEST_F(LogRetentionTest, AFailedWriteKeepsTheOldPositionAndIsLogged) {
  configure({});
  ASSERT_TRUE(agent->settings->setStatusString("LOG_TYPE_SYSTEM", "older"));
  win::sim::addFault({0, "RegSetValueExW", "", win::ERROR_ACCESS_DENIED, 1, 0});
  auto event = std::make_shared<PositionedEvent>();
  event->setWideNames(u"LOG_TYPE_SYSTEM", u"1234");
  test::LogCapture log;
  reader->SaveBookmark(event);
  EXPECT_TRUE(log.contains("Cannot write log Bookmark : Velun will lose log status on restart"));
  // The position is given up even though the write failed: a second call for this event would not
  // try again.
  EXPECT_FALSE(event->hasWideNames());
  win::sim::clearFaults();
  EXPECT_EQ(reader->ReadBookmark("LOG_TYPE_SYSTEM"), "older");
}

}  // namespace
}  // namespace Velun
