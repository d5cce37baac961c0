// The agent's own log records: their times, the repetition counts, the forwarding of errors,
// the recent lists, secrets in forwarded listings, and the timed debug log.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include "../destinations/peers.h"
#include "../support/recording_destination.h"
#include "constants/settings_names.h"
#include "events/rendering/debug_output.h"
#include "destinations/output_format.h"
#include "events/queues/queue_group.h"
#include "events/queues/stall_watch.h"
#include "service_fixture.h"
#include "../support/sample_event.h"
#include "win/file_system.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;

TEST(ParseLogTime, ReadsTheSimpleTextAsLocalTime) {
  // Tests run in Europe/Berlin: UTC+1 in January, UTC+2 in July.
  struct Case {
    const char* text;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"2026-Jan-15 12:00:00", 1'768'474'800LL * 10'000'000},
      {"2026-Jan-15 12:00:00.000001", 1'768'474'800LL * 10'000'000 + 10},
      {"2026-Jul-15 12:00:00.250000", 1'784'109'600LL * 10'000'000 + 2'500'000},
  };
  for (const auto& c : cases) {
    AgentLogEntry entry;
    entry.timeText = c.text;
    parseLogTime(entry);
    EXPECT_EQ(entry.time, c.expected) << c.text;
  }
  AgentLogEntry bad;
  bad.timeText = "2026-Foo-15 12:00:00";
  EXPECT_THROW(parseLogTime(bad), std::out_of_range);
  bad.timeText = "2026-Jan-xx 12:00:00";
  EXPECT_THROW(parseLogTime(bad), std::invalid_argument);
}

// The local time text of a moment of the agent's clock.
std::string timeText(timing::TimePoint time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(time));
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%b-%d %H:%M:%S", &local);
  return buffer;
}

class AgentLogTest : public test::ServiceTest {
 protected:
  // One network destination whose queue the test reads; heartbeats on.
  void SetUp() override {
    ServiceTest::SetUp();
    buildQueuesOnly(1, 200);  // 12800 events
    service->setupHeartBeatQueues(1);
    sent();
  }
  void record(Severity severity, const std::string& message, const std::string& channel = "Test") {
    AgentLogRecord r;
    r.channel = channel;
    r.severity = severity;
    r.message = message;
    r.timeText = timeText(timing::now());
    const std::string text = "[" + channel + "] " + message;
    r.text = text;
    service->onLogRecord(r);
  }
};

TEST_F(AgentLogTest, ErrorsLeaveAtOnceThenWithANoteThenAreCountedUntilTheNextReport) {
  for (int i = 0; i < 3; ++i) record(Severity::error, "disk on fire");
  EXPECT_EQ(sent(), (std::vector<std::string>{"[Test] disk on fire",
                                              "[Test] disk on fire (repetitive: blocked for up to 600 seconds)"}));
  advance(601s);
  record(Severity::fatal, "disk on fire");
  EXPECT_EQ(sent(), (std::vector<std::string>{"disk on fire (3 times)", "[Test] disk on fire"}));
  // The report uses the severity of the first record; the agent events carry it as their kind.
  // The page keeps errors of the last 600 seconds: the three first ones are gone.
  std::list<AgentLogEntry> records;
  std::list<AgentLogEntry> errors;
  service->getRecentLogMessages(records, errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.front().severity, "FATAL");
  EXPECT_TRUE(records.empty());
}

// The stall watches' clock, moved by the test.
std::atomic<std::int64_t> stallClockAhead{0};
StallWatch::TimePoint aheadOfNow() {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(stallClockAhead.load());
}

TEST_F(AgentLogTest, ARefusedErrorIsForwardedAgainInFull) {
  // A full queue passed over (its destination has taken nothing for a few seconds) refuses the
  // error, so it is not counted as sent. One that is waited for takes it beyond its capacity: the
  // error is offered once only.
  auto queue = test::findQueue(service->getEventCache(), true);
  const auto filler = std::make_shared<test::SampleEvent>("h", test::SampleEvent::Fields{{"a", "filler"}});
  for (bool full = false; !full;) queue->push(queue->getEventCache()->makeNode(filler, false), full);
  StallWatch::setClock(&aheadOfNow);
  EXPECT_FALSE(static_cast<bool>(service->onCoreEvent(filler, offering))) << "the first look starts the stall watch";
  stallClockAhead += std::chrono::nanoseconds(StallWatch::kStalled).count();
  record(Severity::error, "lost once");
  StallWatch::setClock(nullptr);
  test::drain(queue);
  record(Severity::error, "lost once");
  EXPECT_EQ(sent(), std::vector<std::string>{"[Test] lost once"});
}

// An agent event is offered on plain terms, whatever the thread that says it offers: while the
// collected events' offers pass over a full queue (holding back loses records, and it has held
// them back longer than a moment), an error said on the same thread is still taken by it, beyond
// its capacity.
TEST_F(AgentLogTest, AnErrorSaidWhileTheCollectedEventsPassAQueueOverIsStillTakenByIt) {
  auto queue = test::findQueue(service->getEventCache(), true);
  const auto filler = std::make_shared<test::SampleEvent>("h", test::SampleEvent::Fields{{"a", "filler"}});
  for (bool full = false; !full;) queue->push(queue->getEventCache()->makeNode(filler, false), full);
  offering.setHoldingBackLoses(true);
  EXPECT_FALSE(static_cast<bool>(service->onCoreEvent(filler, offering))) << "waited for a moment";
  std::this_thread::sleep_for(QueueGroup::kPressMoment);
  EXPECT_FALSE(static_cast<bool>(service->onCoreEvent(filler, offering)));
  EXPECT_FALSE(offering.waited()) << "passed over for the collected events";
  record(Severity::error, "taken all the same");
  const auto texts = sent();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "[Test] taken all the same"), texts.end());
}

TEST_F(AgentLogTest, RecordsBelowErrorAreReportedWithTheirCountsAtTheHeartbeat) {
  record(Severity::warning, "low on space");
  record(Severity::warning, "low on space");
  record(Severity::info, "another");
  EXPECT_TRUE(sent().empty());
  advance(61s);
  service->updateHeartBeat(1, false);
  EXPECT_EQ(sent(), (std::vector<std::string>{"Mark", "another (1 times)", "low on space (2 times)"}));
  advance(61s);
  service->updateHeartBeat(1, false);
  EXPECT_EQ(sent(), std::vector<std::string>{"Mark"}) << "the table was emptied";
}

// The copy of a rendered line that "-d" puts in the log is never forwarded: the next heartbeat
// would send it inside a line whose copy the one after would send again, larger each time. A
// forwarded record's TABs are blanks, as in every other field of the tab-delimited lines.
TEST_F(AgentLogTest, CopiesOfRenderedLinesAreNotForwardedAndForwardedRecordsCarryNoTab) {
  setLoggingLevel("", Severity::debug);
  debugOutputEnabled = true;
  service->setupLogSink();
  OutputFormat v2;
  v2.type = OutputFormat::VELUN_V2;
  const auto e = std::make_shared<test::SampleEvent>("h", test::SampleEvent::Fields{{"a", "rendered-field"}});
  e->format(v2);
  VELUN_LOG("Test", warning) << "column\tsplit";
  // A new sink hands the old one's records over first.
  service->setupLogSink();
  debugOutputEnabled = false;
  setLoggingLevel("", Severity::info);
  std::list<AgentLogEntry> records;
  std::list<AgentLogEntry> errors;
  service->getRecentLogMessages(records, errors);
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const AgentLogEntry& entry) {
    return entry.message.find("rendered-field") != std::string::npos;
  })) << "the copy is in the log";
  advance(61s);
  service->updateHeartBeat(1, false);
  const auto texts = sent();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "column split (1 times)"), texts.end());
  for (const auto& text : texts) {
    EXPECT_EQ(text.find("rendered-field"), std::string::npos) << text;
    EXPECT_EQ(text.find('\t'), std::string::npos) << text;
  }
}

TEST_F(AgentLogTest, TheTableReportsItselfWhenItOverflows) {
  for (int i = 0; i <= 10000; ++i) record(Severity::debug, "message " + std::to_string(i));
  const auto texts = sent();
  EXPECT_EQ(texts.size(), 10001u);
  EXPECT_EQ(texts.front(), "message 0 (1 times)");
  advance(61s);
  service->updateHeartBeat(1, false);
  EXPECT_EQ(sent(), std::vector<std::string>{"Mark"});
}

TEST_F(AgentLogTest, HeartbeatEchoesAreNeitherKeptNorForwarded) {
  record(Severity::error, "Mark echo", "HEARTBEAT");
  std::list<AgentLogEntry> records;
  std::list<AgentLogEntry> errors;
  service->getRecentLogMessages(records, errors);
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(sent().empty());
}

TEST_F(AgentLogTest, RecentListsKeepTheLatestRecordsOfTheirPeriods) {
  for (int i = 0; i < 1005; ++i) record(Severity::info, "record " + std::to_string(i));
  std::list<AgentLogEntry> records;
  std::list<AgentLogEntry> errors;
  service->getRecentLogMessages(records, errors);
  ASSERT_EQ(records.size(), 1000u);
  EXPECT_EQ(records.front().message, "record 5");

  // With heartbeats every minute the page shows one minute of records, errors of ten minutes.
  record(Severity::error, "old error");
  advance(61s);
  record(Severity::info, "fresh");
  service->getRecentLogMessages(records, errors);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().message, "fresh");
  ASSERT_EQ(errors.size(), 1u);
  advance(600s);
  service->getRecentLogMessages(records, errors);
  EXPECT_TRUE(errors.empty());
}

// A settings listing logged at trace leaves as an agent event with its secrets masked.
TEST(AgentLogSecrets, AForwardedSettingsListingCarriesNoSecret) {
  addCommonLogAttributes();
  test::resetSimHost();
  test::FakeSystem system;
  system.adapters = {{test::ADAPTER_A, false, {"10.0.0.5"}}};
  WindowsAgentConfiguration settings(&system);
  RegistrySource local(test::LOCAL_KEY);
  settings.addSource(4, &local, SOURCE_LR, 0);
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  test::LocalKey key;
  key.set(SECTION_CONFIG, KEY_AGENT_LOG, 9u);
  key.set(SECTION_CONFIG, KEY_HEART_BEAT, 1u);
  key.set(SECTION_CONFIG, KEY_AGENT_KEY, secret);
  key.set(SECTION_NETWORK, "Destination1Host", "127.0.0.1");
  key.set(SECTION_NETWORK, "Destination1Port", 9u);
  ASSERT_TRUE(key.write());
  auto factory = std::make_shared<test::RecordingDestinationFactory>();
  AgentService::Components components;
  components.destinationFactory = factory;
  test::TestService service(settings, components);
  service.startService();
  ASSERT_EQ(settings.getString(SECTION_CONFIG, KEY_AGENT_KEY), secret);
  // A load while the sink runs (as the reset check makes one) logs the listing at trace.
  ASSERT_TRUE(settings.load());
  ASSERT_TRUE(test::waitUntil([&] {
    std::list<AgentLogEntry> records;
    std::list<AgentLogEntry> errors;
    service.getRecentLogMessages(records, errors);
    return std::any_of(records.begin(), records.end(),
                       [](const AgentLogEntry& e) { return e.message.rfind("Loaded Settings:", 0) == 0; });
  }));
  // The stop reports the counted records, the listing among them.
  auto destination = factory->waitFor("UDP:127.0.0.1:9", 10s);
  ASSERT_NE(destination, nullptr);
  service.updateHeartBeat(1, true);
  ASSERT_TRUE(test::waitUntil([&] {
    const auto lines = destination->lines();
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& line) { return line.find("Loaded Settings:") != std::string::npos; });
  }));
  service.shutdownService();
  for (const auto& line : destination->lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  setLoggingLevel("", Severity::info);
}

class DebugLogTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Long enough for the records a case writes while its log runs, on a loaded machine too.
    timing::setScale(0.05);
    key.set(SECTION_CONFIG, KEY_AGENT_LOG, 1u);
    ASSERT_TRUE(key.write());
    ASSERT_TRUE(settings->load());
    makeService();
    std::filesystem::remove(win::toNativePath(path));
  }
  void TearDown() override {
    ServiceTest::TearDown();
    timing::setScale(1.0);
  }
  std::vector<std::string> lines() { return test::fileLines(win::toNativePath(path)); }
  bool ended() {
    return test::waitUntil([&] {
      std::int64_t seconds = 0;
      return !service->getDebugLogRemaining(seconds) && seconds == 0;
    });
  }
  void record(const std::string& message) {
    AgentLogRecord r;
    r.channel = "Test";
    r.severity = Severity::info;
    r.message = message;
    r.timeText = "2026-Dec-13 14:00:00";
    r.text = message;
    service->onLogRecord(r);
  }
  const std::string path = "C:\\debug.log";
};

TEST_F(DebugLogTest, RunsForItsMinutesWithEveryChannelAtTrace) {
  std::string error;
  test::LogCapture log(true);
  ASSERT_TRUE(service->startDebugLog(path, 1, error)) << error;
  EXPECT_TRUE(log.contains("Debug log started at C:\\debug.log for 1 minutes"));
  EXPECT_TRUE(log.contains("Setting logging level to 0"));
  std::int64_t seconds = 0;
  EXPECT_TRUE(service->getDebugLogRemaining(seconds));
  EXPECT_GT(seconds, 0);
  EXPECT_LE(seconds, 60);
  record("while it runs");
  // A file name with a line end of its own must not forge a second record in the file.
  record("Opened C:\\logs\\a\n[INFO][forged] b\x1b");
  // One production minute is three seconds here.
  ASSERT_TRUE(ended());
  record("after the end");
  EXPECT_EQ(lines(), (std::vector<std::string>{"Velun debug log started",
                                               "Windows-5.8.1 [INFO][2026-Dec-13 14:00:00] while it runs",
                                               "Windows-5.8.1 [INFO][2026-Dec-13 14:00:00] Opened C:\\logs\\a\\n"
                                               "[INFO][forged] b\\x1b",
                                               "Velun debug log stopped"}));
  EXPECT_TRUE(log.contains("Setting logging level to 4")) << "the AgentLog level (1, error) comes back";
}

TEST_F(DebugLogTest, AZeroMinuteLogStopsAtOnceAndAStopFromThePageJoinsTheTimer) {
  std::string error;
  ASSERT_TRUE(service->startDebugLog(path, 0, error));
  ASSERT_TRUE(ended());
  EXPECT_EQ(lines(), (std::vector<std::string>{"Velun debug log started", "Velun debug log stopped"}));
  ASSERT_TRUE(service->startDebugLog(path, 60, error));
  service->stopDebugLog();
  std::int64_t seconds = 1;
  EXPECT_FALSE(service->getDebugLogRemaining(seconds));
  EXPECT_EQ(seconds, 0);
  // A running debug log goes with its service: the timer is joined, nothing touches it after.
  ASSERT_TRUE(service->startDebugLog(path, 60, error));
  service.reset();
}

// While a debug log runs the JSON-bodied renderings copy their lines into the agent log: set by
// the start, again by a component start (whose levels replaced the debug log's), cleared at the end.
TEST_F(DebugLogTest, RenderedLinesAreCopiedToTheLogWhileItRuns) {
  debugOutputEnabled = false;
  std::string error;
  ASSERT_TRUE(service->startDebugLog(path, 60, error)) << error;
  EXPECT_TRUE(debugOutputEnabled);
  debugOutputEnabled = false;
  service->startService();
  EXPECT_TRUE(debugOutputEnabled) << "a component start while the debug log runs";
  service->stopDebugLog();
  EXPECT_FALSE(debugOutputEnabled);
  service->stopService();
  // Not while none runs; and the timer's end clears it as the page's stop does.
  service->startService();
  EXPECT_FALSE(debugOutputEnabled);
  ASSERT_TRUE(service->startDebugLog(path, 0, error)) << error;
  ASSERT_TRUE(ended());
  EXPECT_FALSE(debugOutputEnabled);
  service->shutdownService();
}

TEST_F(DebugLogTest, AFileThatCannotBeWrittenIsRefusedOrClosedWithAnError) {
  std::string error;
  EXPECT_FALSE(service->startDebugLog("C:\\no such folder\\debug.log", 1, error));
  EXPECT_EQ(error, "Cannot enable the debug log : C:\\no such folder\\debug.log : unable to open or write to file. "
                   "Please try a different log path.");
  std::int64_t seconds = 1;
  EXPECT_FALSE(service->getDebugLogRemaining(seconds));
  EXPECT_FALSE(service->startDebugLog("Z:\\dev\\full", 1, error)) << "the first line cannot be written";

  // A disk that fills up while the log runs: the log closes and says why.
  ASSERT_TRUE(service->startDebugLog(path, 60, error));
  const auto native = std::filesystem::canonical(win::toNativePath(path));
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code code;
    if (std::filesystem::read_symlink(entry.path(), code) == native) {
      ASSERT_GE(::dup2(full, std::stoi(entry.path().filename().string())), 0);
    }
  }
  ::close(full);
  test::LogCapture log(true);
  record("cannot be written");
  EXPECT_TRUE(log.contains("The debug log could not be written and has been closed"));
  EXPECT_FALSE(service->getDebugLogRemaining(seconds));
  ASSERT_TRUE(service->startDebugLog(path, 60, error)) << "a later start works again";
  service->stopDebugLog();
}

}  // namespace
}  // namespace Velun
