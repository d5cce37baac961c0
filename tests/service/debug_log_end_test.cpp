// The end of the timed debug log, by the page's stop and by its timer: whoever finds the log
// ended (the page asking what remains, a component start) finds the agent's own level back, never
// the trace level of a log that is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "../destinations/peers.h"
#include "../support/peer_helpers.h"
#include "base/logging.h"
#include "events/rendering/debug_output.h"
#include "service/console_mode.h"
#include "service/debug_log.h"
#include "win/file_system.h"

namespace Velun {
namespace {

bool debugLogTracing() { return debugOutputEnabled.load() || isConsoleMode(); }

// The log asks for the agent's level on its way to the end, outside its lock, on the thread that
// ends it: there the test looks at the log as the page would from another thread at that moment.
// Ended there, it must have given the level back already.
TEST(DebugLogEndTest, WhoeverFindsTheLogEndedFindsTheAgentsLevelBack) {
  test::TemporaryDirectory directory;
  const std::string path = win::toWindowsPath(directory.path() / "debug.log");
  DebugLog* log = nullptr;
  std::atomic<int> asked{0};
  std::atomic<int> endedWhileTracing{0};
  DebugLog debugLog("Windows", "5.8.1", [&] {
    ++asked;
    std::int64_t seconds = 0;
    if (!log->remaining(seconds) && debugLogTracing()) ++endedWhileTracing;
    return std::string("4");
  });
  log = &debugLog;
  const auto ended = [&] {
    std::int64_t seconds = 0;
    return !debugLog.remaining(seconds);
  };

  // The page's stop.
  std::string error;
  ASSERT_TRUE(debugLog.start(path, 60, error)) << error;
  EXPECT_TRUE(debugLogTracing());
  debugLog.stop();
  EXPECT_GE(asked.load(), 1);
  EXPECT_EQ(endedWhileTracing.load(), 0) << "the page's stop: found ended while the trace level stayed";
  EXPECT_TRUE(ended());
  EXPECT_FALSE(debugLogTracing());

  // The timer's end: a log of no minutes ends on the timer's thread at once.
  const int before = asked.load();
  ASSERT_TRUE(debugLog.start(path, 0, error)) << error;
  ASSERT_TRUE(test::waitUntil(ended));
  EXPECT_GT(asked.load(), before);
  EXPECT_EQ(endedWhileTracing.load(), 0) << "the timer's end: found ended while the trace level stayed";
  EXPECT_FALSE(debugLogTracing());
  debugLog.stop();  // joins the timer
  setLoggingLevel("", Severity::info);
}

}  // namespace
}  // namespace Velun
