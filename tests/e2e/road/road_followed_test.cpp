// Numbered lines appended to a followed file, to a healthy collector beside one slower than the
// lines: the log module never falls behind the file by more than the bound the README states for
// a slow destination, so a stop costs the healthy collector at most the lines of the moment
// before it, and the stop says what it left unread. The yardstick is a twin host in the same run
// that follows the same kind of file for two healthy collectors.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../destinations/peers.h"
#include "../agent_harness.h"
#include "../logwatch_support.h"
#include "../sequence_check.h"
#include "road_pace.h"
#include "road_records.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = PaceClock;
using Millis = std::chrono::milliseconds;

// Lines a second and their size: each "seq <n>" padded to the same length, so that a count of
// bytes is a count of lines.
constexpr std::uint64_t kFollowedRate = 2000;
constexpr std::size_t kFollowedLineBytes = 100;
constexpr std::size_t kFollowedSlowLines = 500;
// Lines per append: ten appends a second.
constexpr std::uint64_t kFollowedAppend = kFollowedRate / 10;

const std::string kFollowedAvailable = "One or more destinations have become available.";

std::string followedLines(std::uint64_t first, std::uint64_t last) {
  std::string text;
  text.reserve((last - first + 1) * kFollowedLineBytes);
  char line[kFollowedLineBytes + 1];
  for (std::uint64_t n = first; n <= last; ++n) {
    const int length = std::snprintf(line, sizeof line, "seq %llu ", static_cast<unsigned long long>(n));
    text.append(line, static_cast<std::size_t>(length));
    text.append(kFollowedLineBytes - 1 - static_cast<std::size_t>(length), 'x');
    text += '\n';
  }
  return text;
}

// Appends kFollowedAppend numbered lines to the file ten times a second from line 1 on, on a
// thread of its own, until it is stopped; it notes when each append stood in the file.
class FollowedWriter {
 public:
  FollowedWriter(const LogFolder& folder, std::string file)
      : thread_([this, &folder, file = std::move(file)] {
          const auto began = Clock::now();
          for (std::uint64_t a = 0; !stop_.load(); ++a) {
            std::this_thread::sleep_until(began + static_cast<long>(a) * 100ms);
            folder.append(file, followedLines(a * kFollowedAppend + 1, (a + 1) * kFollowedAppend));
            times_.wrote((a + 1) * kFollowedAppend, Clock::now());
          }
        }) {}
  ~FollowedWriter() { stop(); }
  const WrittenTimes& times() const { return times_; }
  std::uint64_t written() const { return times_.last(); }
  std::uint64_t stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return times_.last();
  }

 private:
  std::atomic<bool> stop_{false};
  WrittenTimes times_;
  std::thread thread_;
};

// A host whose log module follows C:\Logs\App\*.log, with the disk cache on drive C: and no
// heartbeats: only the file's lines reach its collectors.
struct FollowedHost {
  AgentHost host;
  LogFolder app{host, "App"};

  bool follows() const {
    app.append("app.log", "");
    return host.cacheOnDriveC() && host.setLocal("Config", "HeartBeat", 0u) &&
           host.setLocal("Log", "Log1", logWatchDirective(app.windowsPath(), "*.log", "app"));
  }
};

// What the agent's stop said it left unread in the file, in lines (the WARNING may count bytes
// or lines); nothing when it said nothing of it.
std::optional<std::uint64_t> followedUnreadSaid(const AgentProcess& agent, const std::string& file) {
  std::istringstream lines(agent.log());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("][warning] ") == std::string::npos || line.find(" not read") == std::string::npos) continue;
    const std::size_t named = line.find(file);
    if (named == std::string::npos) continue;
    for (std::size_t at = line.find_first_of("0123456789", named + file.size()); at != std::string::npos;
         at = line.find_first_of("0123456789", at + 1)) {
      char* end = nullptr;
      const std::uint64_t count = std::strtoull(line.c_str() + at, &end, 10);
      const std::string unit(end, std::min<std::size_t>(5, line.size() - static_cast<std::size_t>(end - line.c_str())));
      if (unit.rfind(" byte", 0) == 0) return count / kFollowedLineBytes;
      if (unit.rfind(" line", 0) == 0) return count;
      at = static_cast<std::size_t>(end - line.c_str());
    }
  }
  return std::nullopt;
}

// The healthy collector's lines of the writer's: what it got less what came before.
std::function<std::uint64_t()> followedAt(const test::Rsyslog& collector) {
  const std::size_t before = collector.lineCount();
  return [&collector, before] { return static_cast<std::uint64_t>(collector.lineCount() - before); };
}

// 2,000 lines a second beside a collector reading 500: the healthy collector lags the writer at
// most the bound more than the twin's collector lags its own. A SIGTERM while the writer goes on,
// and a start with the slow collector at full speed: the healthy collector lacks nothing written
// before the stop began but what the stop said it left unread, which is at most the lines of the
// bound and of what the twin's agent takes to read them anyway.
TEST(RoadFollowedBeside, TheHealthyCollectorStaysWithinTheBoundAndAStopCostsItOnlyWhatItSays) {
  FollowedHost beside;
  FollowedHost twin;
  test::Rsyslog fast(test::Rsyslog::TCP);
  test::Rsyslog twinCollector(test::Rsyslog::TCP);
  test::Rsyslog twinOther(test::Rsyslog::TCP);
  LineCollector slow(0, kFollowedSlowLines, LineCollector::KERNEL_BUFFER);
  ASSERT_TRUE(fast.ready() && twinCollector.ready() && twinOther.ready());
  ASSERT_TRUE(beside.follows() && twin.follows());
  auto values = AgentHost::destinationValues(1, fast.port(), 1);
  for (auto&& v : AgentHost::destinationValues(2, slow.port(), 1)) values.push_back(v);
  ASSERT_TRUE(beside.host.setLocal(values));
  auto twinValues = AgentHost::destinationValues(1, twinCollector.port(), 1);
  for (auto&& v : AgentHost::destinationValues(2, twinOther.port(), 1)) twinValues.push_back(v);
  ASSERT_TRUE(twin.host.setLocal(twinValues));
  const std::string file = beside.app.windowsPath("app.log");
  auto agent = std::make_unique<AgentProcess>(beside.host, std::vector<std::string>{"-c"});
  AgentProcess twinAgent(twin.host, {"-c"});
  ASSERT_TRUE(agent->waitForLog(kFollowedAvailable)) << agent->log();
  ASSERT_TRUE(twinAgent.waitForLog(kFollowedAvailable)) << twinAgent.log();
  const auto fastHas = followedAt(fast);
  const auto twinHas = followedAt(twinCollector);
  FollowedWriter writer(beside.app, "app.log");
  FollowedWriter twinWriter(twin.app, "app.log");
  LatenessWatch fastWatch(writer.times(), fastHas);
  LatenessWatch twinWatch(twinWriter.times(), twinHas);
  std::this_thread::sleep_for(30s);
  // The stop begins: what was written before it is owed to the healthy collector, or said.
  const std::uint64_t beforeStop = writer.written();
  const std::uint64_t twinBeforeStop = twinWriter.written();
  const Millis most = fastWatch.stop();
  const Millis twinMost = twinWatch.stop();
  std::cout << "[ followed ] " << beforeStop << " lines at " << kFollowedRate << " a second beside a collector reading "
            << kFollowedSlowLines << ": the healthy one lagged at most " << most.count() << " ms, on the twin "
            << twinMost.count() << " ms\n";
  EXPECT_LE(most, twinMost + roadBesideAllowance(twinMost)) << "the module fell behind the file for the slow collector"
                                                      << paceTroubles(*agent);
  agent->signal(SIGTERM);
  twinAgent.signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0) << agent->log();
  EXPECT_EQ(twinAgent.wait(), 0) << twinAgent.log();
  const auto unreadSaid = followedUnreadSaid(*agent, file);
  const auto twinUnreadSaid = followedUnreadSaid(twinAgent, twin.app.windowsPath("app.log"));
  const std::string firstLog = agent->log();
  // The start picks the file up at its end; the queues the stop saved go out, the slow
  // collector's at full speed.
  slow.unlimit();
  agent = std::make_unique<AgentProcess>(beside.host, std::vector<std::string>{"-c"});
  ASSERT_TRUE(agent->waitForLog(kFollowedAvailable)) << agent->log();
  ASSERT_TRUE(test::waitUntil([&] { return !paceCacheHoldsFiles(beside.host); }, 60s)) << agent->log();
  const std::uint64_t last = writer.stop();
  twinWriter.stop();
  ASSERT_TRUE(settles(fast)) << agent->log();
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();
  // What the stop left unread and what came while no agent ran are lost together: one run of
  // lines, which begins where the module stood at the stop.
  const auto atFast = test::checkSequence(fast.lines(), "seq ", 1, last);
  const std::uint64_t lacked =
      atFast.missing.empty() || atFast.missing.front().first > beforeStop ? 0 : beforeStop - atFast.missing.front().first + 1;
  const auto atTwin = test::checkSequence(twinCollector.lines(), "seq ", 1, twinBeforeStop);
  std::cout << "[ followed ] the stop left the healthy collector lacking " << lacked << " of the lines written before "
            << "it (said unread: " << (unreadSaid ? std::to_string(*unreadSaid) : "nothing") << "); the twin's lacked "
            << atTwin.missingCount() << " (said unread: " << (twinUnreadSaid ? std::to_string(*twinUnreadSaid) : "nothing")
            << ")\n";
  EXPECT_TRUE(atFast.missing.size() <= 1 && atFast.duplicated.empty() && atFast.unexpected.empty())
      << atFast.describe();
  if (lacked > 0) {
    // The lines said unread run from where the module stood to the file's end at the stop, past
    // the last line written before the stop began.
    if (unreadSaid) {
      EXPECT_GE(*unreadSaid, lacked) << atFast.describe() << firstLog;
    } else {
      ADD_FAILURE() << "the stop said nothing of the line(s) it left unread in " << file << ": " << atFast.describe()
                    << paceTroubles(*agent);
    }
  }
  EXPECT_LE(lacked, atTwin.missingCount() + kFollowedRate * static_cast<std::uint64_t>((kRoadHoldBound + kRoadLookSlack).count()) / 1000)
      << "the stop cost the healthy collector more than the bound's lines: " << atFast.describe();
}

}  // namespace
}  // namespace Velun::e2e
