// Further logs through the whole agent: a log of the event-log service key and a channel of the
// WINEVT channel keys are found at start and read; a log cleared while the agent runs is read on
// from its new first record, and a channel that wraps over records the agent had not read yet is
// read on from its oldest record still present, nothing twice.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../destinations/peers.h"
#include "../agent_harness.h"
#include "../sequence_check.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kRoadServiceLog = "VelunRoadLog";
const std::string kRoadChannel = "Velun-Road/Operational";

// Numbered information records of an application of our own, "seq<N>" in their data.
std::string roadAppRecords(const std::string& channel, std::uint64_t first, std::uint64_t last,
                           const std::string& marker = "seq") {
  std::string xml = "<Events>";
  for (std::uint64_t n = first; n <= last; ++n) {
    xml += "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='VelunRoadApp'/>"
           "<EventID>1000</EventID><Version>0</Version><Level>4</Level><Task>0</Task><Opcode>0</Opcode>"
           "<Keywords>0x80000000000000</Keywords><TimeCreated SystemTime='1601-01-01T00:00:00.0000000Z'/>"
           "<EventRecordID>0</EventRecordID><Channel>" +
           channel + "</Channel><Computer></Computer></System><EventData><Data Name='Marker'>" + marker +
           std::to_string(n) + "</Data></EventData></Event>";
  }
  return xml + "</Events>";
}

// The numbers of the records a channel holds now.
std::set<std::uint64_t> roadNumbersIn(const AgentHost& host, const std::string& channel) {
  std::set<std::uint64_t> numbers;
  const auto listed = host.tool({"evt", "list", channel, "--xml"});
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (const auto n = test::numberAfter(line, "seq")) numbers.insert(*n);
  }
  return numbers;
}

TEST(RoadLogs, LogsOfBothKeysAreReadAndReadOnAfterAClearAndAWrap) {
  AgentHost host;
  test::Rsyslog rsyslog(test::Rsyslog::TCP);
  ASSERT_TRUE(rsyslog.ready());
  ASSERT_TRUE(host.cacheOnDriveC());
  const std::string serviceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + kRoadServiceLog;
  const std::string channelKey = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels\\" + kRoadChannel;
  // The channel keeps a few kilobytes: a burst of records overwrites its oldest ones.
  ASSERT_EQ(host.tool({"reg", "set-values", serviceKey, "MaxSize", "dword", "1048576", channelKey, "Type", "dword", "1",
                       channelKey, "Enabled", "dword", "1", channelKey, "MaxSize", "dword", "4096"})
                .exitCode,
            0);
  auto values = AgentHost::destinationValues(1, rsyslog.port(), 1, 7);
  // Every information record of the further logs.
  values.push_back({"Objective", "Objective1", "sz", "0,4,4,4,0,1,0,0,0,0\t2\t64\t*\t**\t0\t*\t0\t0\t*\t0\t0"});
  ASSERT_TRUE(host.setLocal(values));

  AgentProcess agent(host, {"-c"}, 0.01);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  EXPECT_TRUE(agent.waitForLog("Custom Event Log found, processing new log [" + kRoadServiceLog + "]")) << agent.log();
  auto received = [&] { return test::checkSequence(rsyslog.lines(), "seq", 1, 48); };
  auto arrived = [&](std::uint64_t first, std::uint64_t last) {
    return test::waitUntil([&] {
      const auto report = received();
      for (const auto& gap : report.missing) {
        if (gap.last >= first && gap.first <= last) return false;
      }
      return true;
    }, 20s);
  };

  // Both logs are read from here on.
  for (const std::uint64_t probe : {1, 2}) {
    const std::string& log = probe == 1 ? kRoadServiceLog : kRoadChannel;
    ASSERT_TRUE(test::probeUntilSeen(
        [&] { return host.writeEvents(log, roadAppRecords(log, probe, probe, "probe")).has_value(); },
        [&] { return test::checkSequence(rsyslog.lines(), "probe", probe, probe).complete(); }))
        << log << "\n" << agent.log();
  }
  ASSERT_TRUE(host.writeEvents(kRoadServiceLog, roadAppRecords(kRoadServiceLog, 1, 5)));
  ASSERT_TRUE(host.writeEvents(kRoadChannel, roadAppRecords(kRoadChannel, 6, 10)));
  ASSERT_TRUE(arrived(1, 10)) << received().describe() << "\n" << agent.log();

  // Cleared while the agent runs: the next records are read from the log's new start.
  ASSERT_EQ(host.tool({"evt", "clear", kRoadServiceLog}).exitCode, 0);
  ASSERT_TRUE(host.writeEvents(kRoadServiceLog, roadAppRecords(kRoadServiceLog, 11, 15)));
  ASSERT_TRUE(arrived(11, 15)) << received().describe() << "\n" << agent.log();

  // A burst far larger than the channel keeps: what the reader had not read yet is partly gone.
  ASSERT_TRUE(host.writeEvents(kRoadChannel, roadAppRecords(kRoadChannel, 16, 45)));
  const auto kept = roadNumbersIn(host, kRoadChannel);
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), 30u) << "the channel did not wrap";
  ASSERT_TRUE(host.writeEvents(kRoadChannel, roadAppRecords(kRoadChannel, 46, 48)));
  ASSERT_TRUE(arrived(46, 48)) << received().describe() << "\n" << agent.log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();

  const auto report = received();
  EXPECT_TRUE(report.duplicated.empty() && report.unexpected.empty()) << report.describe();
  // Whatever the burst left in the channel was read, as were the records around it.
  for (const auto& gap : report.missing) {
    EXPECT_TRUE(gap.first >= 16 && gap.last <= 45) << report.describe();
    for (std::uint64_t n = gap.first; n <= gap.last; ++n) EXPECT_FALSE(kept.contains(n)) << "seq" << n << " was kept";
  }
}

}  // namespace
}  // namespace Velun::e2e
