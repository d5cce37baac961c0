// The check that notices changed settings, the report of why the reader captures nothing, and
// the texts of Windows error codes.
#include <tuple>

#include "constants/settings_names.h"
#include "platform/common/system_error.h"
#include "service_fixture.h"
#include "web/server/notification_area.h"
#include "win/sim/host/faults.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;

// Fixture for tests that run against a started service whose heartbeat of 5 is already stored in
// the local key. A test edits the key, moves the fixture's clock forward with advance() and asks
// checkInternalReset() whether a restart is due. The call only answers: stopping and starting
// again is left to the test. The status tests instead store a result with setCoreOpenResult(), let
// reportCoreStatus() act on it, and read the log and the console's notices.
class ResetCheckTest : public test::ServiceTest {
 protected:
  // The base set-up comes first because it resets the simulated host and creates the settings. The
  // key is written before the start so that the start loads the 5.
  void SetUp() override {
    ServiceTest::SetUp();
    key.set(SECTION_CONFIG, KEY_HEART_BEAT, 5u);
    ASSERT_TRUE(key.write());
    makeService().startService();
  }
};

TEST_F(ResetCheckTest, AChangedValueOfTheLocalKeyRestartsTheComponents) {
  test::LogCapture log(true);
  advance(61s);
  EXPECT_FALSE(service->checkInternalReset(60)) << "nothing changed";
  key.set(SECTION_CONFIG, KEY_HEART_BEAT, 6u);
  ASSERT_TRUE(key.write());
  advance(30s);
  EXPECT_FALSE(service->checkInternalReset(60)) << "the interval has not passed";
  // The check that returned false at 61 s still restarted the interval: 30 s after it is too
  // early, 30 + 31 = 61 s is due.
  advance(31s);
  EXPECT_TRUE(service->checkInternalReset(60));
  EXPECT_TRUE(log.contains("Agent Internal Reset"));
  // The restart reloads the settings and starts the check clock again.
  service->stopService();
  service->startService();
  EXPECT_EQ(settings->getDWORD(SECTION_CONFIG, KEY_HEART_BEAT), 6u);
  EXPECT_FALSE(service->checkInternalReset(60));
  advance(61s);
  EXPECT_FALSE(service->checkInternalReset(60));
}

// The check loads the settings again each time: what that load finds wrong the start has said,
// so a refused value is not repeated at WARNING every interval.
TEST_F(ResetCheckTest, TheChecksLoadRepeatsNoWarning) {
  // A CheckTime of 5 is refused, so the run uses the default while the key keeps the 5. Every
  // later load therefore meets the refused value again.
  key.set(SECTION_NETWORK, KEY_CHECK_TIME, 5u);
  ASSERT_TRUE(key.write());
  {
    test::LogCapture log;
    service->stopService();
    service->startService();
    EXPECT_EQ(log.matching("Network.CheckTime : ").size(), 1u);
  }
  test::LogCapture log(true);
  advance(61s);
  // The refused value in the key does not count as a change against the default in use.
  EXPECT_FALSE(service->checkInternalReset(60));
  for (const auto& record : log.matching("Network.CheckTime : ")) EXPECT_NE(record.severity, Severity::warning);
}

TEST_F(ResetCheckTest, AnUnreadableSourceIsNoReasonToRestart) {
  // A real change is waiting in the key, so a false answer below can only come from the failed
  // read.
  key.set(SECTION_CONFIG, KEY_HEART_BEAT, 6u);
  ASSERT_TRUE(key.write());
  win::sim::Fault fault;
  fault.operation = "RegEnumKeyExW";
  fault.error = 5;
  // With a count of 0 the fault lasts until clearFaults().
  fault.count = 0;
  win::sim::addFault(fault);
  test::LogCapture log(true);
  advance(61s);
  const bool restart = service->checkInternalReset(60);
  // Cleared before the assertions, since a failing ASSERT leaves the test at once.
  win::sim::clearFaults();
  EXPECT_FALSE(restart);
  const auto notes = log.matching("Settings load or comparison failed. Continue to run with existing settings");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].severity, Severity::info);
  EXPECT_FALSE(log.contains("Agent Internal Reset"));
  // With the source readable again the change is seen.
  advance(61s);
  EXPECT_TRUE(service->checkInternalReset(60));
}

TEST_F(ResetCheckTest, AnIntervalOfZeroChecksOnEveryLaterPass) {
  key.set(SECTION_CONFIG, KEY_HEART_BEAT, 7u);
  ASSERT_TRUE(key.write());
  advance(1s);
  EXPECT_TRUE(service->checkInternalReset(0));
}

TEST_F(ResetCheckTest, TheReaderStatusIsLoggedAndShownOnTheConsole) {
  struct Case {
    std::int32_t result;
    std::uint32_t application, system, security;
    const char* expected;  // the notice, empty when the notice is cleared
  };
  const std::string denied = formatWindowsError(5);
  // Codes of 0 are left out, so System is missing here and three zeros give empty braces.
  const std::string subscribe =
      "Couldn't subscribe to core events { Security:5(" + denied + ") Application:3735928559(Unknown error 3735928559)}. "
      "Velun is not capturing any events.";
  const Case cases[] = {
      {2, 3735928559u, 0, 5, subscribe.c_str()},
      {2, 0, 0, 0, "Couldn't subscribe to core events {}. Velun is not capturing any events."},
      {1, 0, 0, 0, "Objective init failed"},
      {0, 0, 0, 0, ""},
  };
  // The console's own site, on loopback.
  enableWebConsole();
  ASSERT_TRUE(key.write());
  // makeService() builds the new service before its assignment destroys the old one, so the
  // running one is ended first; otherwise both would share the settings.
  service.reset();
  makeService(nullptr, true).startService();
  const auto site = service->webSite();
  ASSERT_NE(site, nullptr);
  using Notices = std::vector<std::tuple<std::string, std::int32_t, bool>>;
  const auto notices = [&site] {
    Notices out;
    for (const auto& n : site->siteNotifications().notifications()) out.emplace_back(n.text, n.criticality, n.persistent);
    return out;
  };
  for (const auto& c : cases) {
    // Each case starts from one passing and one persistent notice: a report replaces or clears the
    // first and must leave the second.
    site->siteNotifications().clear();
    site->siteNotifications().add("older", NotificationArea::ERROR, false);
    site->siteNotifications().add("lasting", NotificationArea::NOTICE, true);
    test::LogCapture log(true);
    service->setCoreOpenResult(c.result, c.application, c.system, c.security);
    service->reportCoreStatus();
    if (*c.expected == '\0') {
      EXPECT_EQ(notices(), (Notices{{"lasting", NotificationArea::NOTICE, true}}));
      EXPECT_TRUE(log.records().empty());
      continue;
    }
    // The new error is listed ahead of the persistent notice although it was added later.
    EXPECT_EQ(notices(), (Notices{{c.expected, NotificationArea::ERROR, false}, {"lasting", NotificationArea::NOTICE, true}}));
    const auto logged = log.matching(std::string("FATAL ERROR: ") + c.expected);
    ASSERT_EQ(logged.size(), 1u) << c.expected;
    EXPECT_EQ(logged[0].severity, Severity::fatal);
  }
}

TEST_F(ResetCheckTest, WithoutAConsoleTheStatusIsOnlyLogged) {
  for (const std::int32_t result : {0, 1}) {
    test::LogCapture log;
    service->setCoreOpenResult(result, 0, 0, 0);
    service->reportCoreStatus();
    const auto notes = log.matching("AgentService: _website is null");
    ASSERT_EQ(notes.size(), 1u);
    // The same message is logged for both results; only its severity tells a good status from a
    // failure.
    EXPECT_EQ(notes[0].severity, result == 0 ? Severity::debug : Severity::error);
  }
}

TEST(WindowsErrorText, KnownCodesLoseTheirLineFeedsAndUnknownOnesAreNamed) {
  const std::string known = formatWindowsError(5);
  EXPECT_EQ(known, "Access was denied.");
  EXPECT_EQ(known.find('\n'), std::string::npos);
  EXPECT_EQ(known, [] {
    std::string text = formatSystemError(5);
    std::erase(text, '\n');
    return text;
  }());
  // The code is printed as an unsigned decimal; as a signed 32-bit number it would read
  // -559038737.
  EXPECT_EQ(formatWindowsError(0xDEADBEEF), "Unknown error 3735928559");
}

}  // namespace
}  // namespace Velun
