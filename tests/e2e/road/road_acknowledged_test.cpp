// Numbered Security records through the whole agent to a TCP line collector that stalls and is
// then killed and replaced on its port, before the agent's write deadline or after it: what the
// agent's socket held for it was never the collector's, so it all reaches the replacement. Lost
// is only what the killed collector's own kernel had acknowledged, at most its receive buffer
// per connection it had. A collector that reads slowly but steadily is never given up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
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

// A write deadline of 3 s and a back-off of 1.5 s.
constexpr double kDeadlineScale = 0.05;
// The line collector's receive buffer while it is stalled, as the kernel doubles it.
constexpr std::uint64_t kStalledReceiveBuffer = 2 * 4096;

std::string endpoint(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

class RoadKilledCollector : public RoadRecords {
 protected:
  // One TCP destination in the RFC 3164 format, a queue that holds every record of the test.
  bool oneDestination(unsigned short port) const {
    auto values = AgentHost::destinationValues(1, port, 1, 1);
    values.push_back({"Network", "CacheSizeM", "dword", "100"});
    return host_.setLocal(values);
  }

  // The collector stalls while `records` records are written; it is killed once `killWhen`
  // holds and a new one takes its port. Every record reaches the new one, but those the killed
  // one's kernel had acknowledged: at most its receive buffer on each connection it had.
  void stallKillAndReplace(std::uint64_t records, const std::function<bool(const AgentProcess&)>& killWhen) {
    const unsigned short port = test::freeLoopbackPort();
    auto old = std::make_unique<LineCollector>(0, 0, 0, port);
    ASSERT_TRUE(oneDestination(port));
    AgentProcess agent(host_, {"-c"}, kDeadlineScale);
    ASSERT_TRUE(readsSecurityAt({[&] { return old->lines(); }})) << agent.log();
    const std::size_t lineBytes = old->lines().front().size() + 1;

    old->pause();
    writeRecords(1, records);
    ASSERT_TRUE(test::waitUntil([&] { return killWhen(agent); }, 60s)) << agent.log();
    // The connections the stalled collector had: the first, and one more after each deadline.
    const std::size_t connections = 1 + agent.countInLog("Write timeout " + endpoint(port));
    const std::vector<std::string> beforeTheKill = old->lines();
    old->kill();
    LineCollector fresh(0, 0, LineCollector::KEEPS_UP_BUFFER, port);
    const auto atFresh = [&] { return test::checkSequence(fresh.lines(), "seq", 1, records); };
    // In order: the last record is the mark of everything the new one gets.
    ASSERT_TRUE(test::waitUntil(
        [&] {
          const auto report = atFresh();
          return report.missing.empty() || report.missing.back().last < records;
        },
        60s))
        << atFresh().describe() << "\n" << fresh.errors() << agent.log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();

    std::vector<std::string> all = beforeTheKill;
    const auto freshLines = fresh.lines();
    all.insert(all.end(), freshLines.begin(), freshLines.end());
    const auto everywhere = test::checkSequence(all, "seq", 1, records);
    const std::uint64_t lost = everywhere.missingCount();
    std::cout << "[ killed   ] " << records << " records of " << lineBytes << " bytes; the collector had "
              << connections << " connection(s); lost " << lost << ": " << everywhere.describe() << "\n";
    EXPECT_LE(lost * lineBytes, connections * kStalledReceiveBuffer)
        << "more lost than the killed collector's kernel could hold: " << everywhere.describe();
    const auto report = atFresh();
    EXPECT_TRUE(report.duplicated.empty() && report.unexpected.empty() && report.inOrder()) << report.describe();
    EXPECT_EQ(loggedCount(agent, endpoint(port) + ":", " missed "), 0u) << agent.log();
  }
};

TEST_F(RoadKilledCollector, KilledBeforeTheWriteDeadlineItLosesOnlyWhatItsKernelAcknowledged) {
  // Time for the agent to read the records and hand its socket what it takes, well within the
  // deadline.
  const auto stalledAt = std::chrono::steady_clock::now();
  stallKillAndReplace(4000, [&](const AgentProcess&) { return std::chrono::steady_clock::now() - stalledAt > 1500ms; });
}

TEST_F(RoadKilledCollector, KilledAfterTheWriteDeadlineItLosesOnlyWhatItsKernelAcknowledged) {
  // Given up at the deadline, the agent connects again to the collector, still stalled, and
  // sends again what it did not acknowledge; then the collector is killed.
  stallKillAndReplace(4000, [](const AgentProcess& agent) {
    const std::string log = agent.log();
    const std::size_t timeout = log.find("Write timeout ");
    return timeout != std::string::npos && log.find("resumed after", timeout) != std::string::npos;
  });
}

class RoadSlowCollector : public RoadRecords {};

// A collector that reads 20 KB a second, past four write deadlines, with more queued for it than
// the agent's socket takes: the agent waits for it as long as it takes bytes, and it gets every
// record once, with no reconnection. The socket tells the agent it has room only once a third of
// its buffer (megabytes) is free, which such a collector takes far longer than a deadline to free.
TEST_F(RoadSlowCollector, AReaderSlowerThanTheRecordsButSteadyIsNeverGivenUp) {
  LineCollector slow(20000);
  auto values = AgentHost::destinationValues(1, slow.port(), 1, 1);
  values.push_back({"Network", "CacheSizeM", "dword", "200"});
  ASSERT_TRUE(host_.setLocal(values));
  AgentProcess agent(host_, {"-c"}, kDeadlineScale);
  ASSERT_TRUE(readsSecurityAt({[&] { return slow.lines(); }})) << agent.log();
  const std::size_t lineBytes = slow.lines().front().size() + 1;
  // About 7 MB: more than the agent's socket (4 MB) and the collector's buffer take.
  const std::uint64_t records = std::max<std::uint64_t>(2000, (7u << 20) / lineBytes);
  writeRecords(1, records);
  std::this_thread::sleep_for(4 * 3s);
  const std::string timeout = "Write timeout " + endpoint(slow.port());
  EXPECT_EQ(agent.countInLog(timeout), 0u) << "a collector that kept reading was given up\n" << agent.log();
  slow.unlimit();
  ASSERT_TRUE(test::waitUntil([&] { return slow.lineCount() >= records + 1; }, 120s))
      << test::checkSequence(slow.lines(), "seq", 1, records).describe() << "\n" << agent.log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(agent.countInLog(timeout), 0u) << agent.log();
  const auto report = test::checkSequence(slow.lines(), "seq", 1, records);
  EXPECT_TRUE(report.exact() && report.inOrder()) << report.describe();
}

}  // namespace
}  // namespace Velun::e2e
