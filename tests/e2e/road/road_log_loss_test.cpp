// Numbered Security records that the agent could not read: the log wrapped past its reading
// position (while it was stopped, and while its only receiver was stalled and the queues full),
// or was cleared while it was stopped. The agent's log says how many it lost, which is what the
// receiver lacks; after a clear every record of the new log arrives.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../destinations/peers.h"
#include "../agent_harness.h"
#include "road_records.h"
#include "../sequence_check.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

constexpr double kLossTimeScale = 0.01;

// What the agent's warnings say it lost.
std::uint64_t loggedLost(const AgentProcess& agent) {
  return loggedCount(agent, "were overwritten before they were read", "read: ");
}

class RoadLogLoss : public RoadRecords {
 protected:
  // The Security log keeps a megabyte: a few hundred records.
  bool smallSecurityLog() const {
    return securityLogBytes(1048576);
  }
  // The receiver as destination 1, the agent started at the losses' time scale and reading.
  std::unique_ptr<AgentProcess> startWith(const test::Rsyslog& receiver) {
    EXPECT_TRUE(host_.setDestination(1, receiver.port(), 1, 1));
    auto agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kLossTimeScale);
    EXPECT_TRUE(readsSecurity({&receiver})) << agent->log();
    return agent;
  }
  // Writes the records 1..last, waits until the receiver has them and stops the agent; the
  // position saved.
  std::uint64_t readAndStop(AgentProcess& agent, const test::Rsyslog& receiver, std::uint64_t last) {
    writeRecords(1, last);
    EXPECT_TRUE(test::waitUntil([&] { return holds({&receiver}, 1, last); }, 30s)) << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    return savedRecordId();
  }
  // Waits until the receiver holds `last` and nothing more arrives for a moment.
  static void settle(const test::Rsyslog& receiver, std::uint64_t last) {
    test::waitUntil([&] { return holds({&receiver}, last, last); }, 60s);
    std::size_t lines = receiver.lineCount();
    for (int quiet = 0; quiet < 3;) {
      std::this_thread::sleep_for(200ms);
      const std::size_t now = receiver.lineCount();
      quiet = now == lines ? quiet + 1 : 0;
      lines = now;
    }
  }
};

// Suites of their own, so that they run beside each other.
class RoadWrapped : public RoadLogLoss {};
class RoadCleared : public RoadLogLoss {};

TEST_F(RoadWrapped, ALogThatWrappedPastThePositionWhileTheAgentWasStoppedIsCounted) {
  test::Rsyslog receiver(test::Rsyslog::TCP);
  ASSERT_TRUE(receiver.ready());
  auto agent = startWith(receiver);
  readAndStop(*agent, receiver, 200);

  ASSERT_TRUE(smallSecurityLog());
  writeRecords(201, 3000);
  agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kLossTimeScale);
  ASSERT_TRUE(agent->waitForLog("Service started")) << agent->log();
  settle(receiver, 3000);
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();

  const auto report = test::checkSequence(receiver.lines(), "seq", 1, 3000);
  EXPECT_TRUE(report.duplicated.empty() && report.unexpected.empty()) << report.describe();
  ASSERT_EQ(report.missing.size(), 1u) << "the log did not wrap past the position: " << report.describe();
  EXPECT_EQ(report.missing.front().first, 201u) << report.describe();
  EXPECT_EQ(loggedLost(*agent), report.missingCount()) << report.describe() << "\n" << agent->log();
}

TEST_F(RoadWrapped, ALogThatWrappedWhileTheOnlyReceiverWasStalledIsCounted) {
  constexpr std::uint64_t kRecords = 12000;
  test::Rsyslog receiver(test::Rsyslog::TCP);
  ASSERT_TRUE(receiver.ready());
  ASSERT_TRUE(host_.setDestination(1, receiver.port(), 1, 1));
  ASSERT_TRUE(smallSecurityLog());
  // The agent's own durations: the stalled connection stays while the log wraps.
  AgentProcess agent(host_, {"-c"});
  ASSERT_TRUE(readsSecurity({&receiver})) << agent.log();

  // Far more than the connection and the queue take in: the reader waits while the log wraps.
  receiver.pause();
  for (std::uint64_t first = 1; first <= kRecords; first += 1000) writeRecords(first, first + 999);
  std::this_thread::sleep_for(1s);
  receiver.resume();
  writeRecords(kRecords + 1, kRecords + 10);
  settle(receiver, kRecords + 10);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();

  const auto report = test::checkSequence(receiver.lines(), "seq", 1, kRecords + 10);
  EXPECT_TRUE(report.duplicated.empty() && report.unexpected.empty()) << report.describe();
  EXPECT_GT(report.missingCount(), 0u) << "the log did not wrap past the reader";
  EXPECT_EQ(loggedLost(agent), report.missingCount()) << report.describe();
}

TEST_F(RoadCleared, ALogClearedWhileTheAgentWasStoppedIsReadFromItsStart) {
  test::Rsyslog receiver(test::Rsyslog::TCP);
  ASSERT_TRUE(receiver.ready());
  auto agent = startWith(receiver);
  const std::uint64_t position = readAndStop(*agent, receiver, 500);

  // The new log grows past the record number of the position.
  ASSERT_EQ(host_.tool({"evt", "clear", "Security"}).exitCode, 0);
  const auto written = writeRecords(501, 1500);
  ASSERT_GT(written.last, position);
  agent = std::make_unique<AgentProcess>(host_, std::vector<std::string>{"-c"}, kLossTimeScale);
  ASSERT_TRUE(agent->waitForLog("Service started")) << agent->log();
  settle(receiver, 1500);
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();

  const auto report = test::checkSequence(receiver.lines(), "seq", 1, 1500);
  EXPECT_TRUE(report.exact()) << report.describe();
  EXPECT_EQ(agent->countInLog("The Security log was cleared after its reading position (record " +
                              std::to_string(position) + ")"),
            1u)
      << agent->log();
  EXPECT_EQ(loggedLost(*agent), 0u);
}

}  // namespace
}  // namespace Velun::e2e
