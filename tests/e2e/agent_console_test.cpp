// The agent program in the console on a fresh host: heartbeats to rsyslog, a clean stop on
// SIGTERM and SIGINT that saves the queue for the next start, a restart of the components when
// the registry changes, a Security record through an objective to rsyslog, and the refusal of a
// second instance.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include "../destinations/peers.h"
#include "agent_harness.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

// One minute of heartbeats or ten of reset checks become 60 ms and 600 ms.
constexpr double TIME_SCALE = 0.001;

bool sendsTo(const AgentHost& host, unsigned short port, unsigned socketType) {
  return host.setLocal("Network", "Destination1Host", "127.0.0.1") && host.setLocal("Network", "Destination1Port", port) &&
         host.setLocal("Network", "Destination1SocketType", socketType);
}

// The disk cache in a folder of the host's drive C:.
bool cachesOnDriveC(const AgentHost& host) {
  std::filesystem::create_directories(host.driveC() / "VelunCache");
  return host.setLocal("Config", "CachePath", "C:\\VelunCache");
}

std::size_t savedCount(const std::string& log) {
  std::size_t total = 0;
  const std::regex saved(R"(Queue: (\d+) unsent event\(s\) saved)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), saved); it != std::sregex_iterator(); ++it) {
    total += std::stoul((*it)[1].str());
  }
  return total;
}

TEST(AgentConsole, HeartbeatsReachRsyslogAndAStopKeepsTheQueueForTheNextStart) {
  AgentHost host;
  // Held until rsyslog takes it: a peer of another test must not receive what is to be saved.
  test::HeldPort held;
  const unsigned short port = held.port();
  ASSERT_TRUE(sendsTo(host, port, 1));
  ASSERT_TRUE(host.setLocal("Config", "HeartBeat", 1u));
  ASSERT_TRUE(host.setLocal("Config", "AgentLog", 9u));
  ASSERT_TRUE(cachesOnDriveC(host));

  // Nobody listens yet: the heartbeats stay queued, and SIGTERM saves them. What the first run
  // saved is what its own log says.
  std::size_t saved = 0;
  std::string firstLog;
  {
    AgentProcess agent(host, {"-c"}, TIME_SCALE);
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    // Each heartbeat's line comes on standard output and in the log on standard error, both with
    // the record's time: counted once by that time. The two streams share one file, and the log
    // writes a line and its line end apart, so the other stream's line may land inside it: a line
    // is no unit to count, while a copy's time and channel stay together.
    const auto heartbeats = [&agent] {
      const std::string log = agent.log();
      const std::string channel = "][HEARTBEAT]";
      std::set<std::string> times;
      for (std::size_t at = log.find(channel); at != std::string::npos; at = log.find(channel, at + 1)) {
        const std::size_t open = log.rfind('[', at);
        if (open != std::string::npos) times.insert(log.substr(open + 1, at - open - 1));
      }
      return times.size();
    };
    ASSERT_TRUE(test::waitUntil([&] { return heartbeats() >= 3; })) << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    const std::string log = agent.log();
    EXPECT_NE(log.find("Service shutdown"), std::string::npos);
    saved = savedCount(log);
    ASSERT_GE(saved, 3u) << log;
    firstLog = log;
  }
  // The next start, with heartbeats off, sends exactly what was saved; Ctrl+C ends it.
  held.release();
  test::Rsyslog rsyslog(test::Rsyslog::TCP, port);
  ASSERT_TRUE(rsyslog.ready());
  ASSERT_TRUE(host.setLocal("Config", "HeartBeat", 0u));
  AgentProcess agent(host, {"-c"}, TIME_SCALE);
  // The start-up has the harness's bound; the sending, from the started service on, its own.
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  ASSERT_TRUE(rsyslog.waitForLines(saved, 20s)) << agent.log();
  ASSERT_TRUE(agent.waitForLog("Queue: Loaded")) << agent.log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.stop(SIGINT), 0) << agent.log();
  // The saved agent events: the heartbeats and the counted log records they carried.
  const auto lines = rsyslog.lines();
  EXPECT_EQ(lines.size(), saved);
  std::size_t marks = 0;
  for (const auto& line : lines) {
    EXPECT_NE(line.find("AgentHeartBeat"), std::string::npos) << line;
    if (line.find("\tMark") != std::string::npos) ++marks;
  }
  std::string received;
  for (const auto& line : lines) received += line + "\n";
  EXPECT_GE(marks, 3u) << "what the second run sent:\n" << received << "the first run:\n" << firstLog;
}

TEST(AgentConsole, TheFirstHeartbeatArrivesAndSettingsChangedInTheRegistryRestartTheComponents) {
  AgentHost host;
  test::Rsyslog rsyslog(test::Rsyslog::TCP);
  ASSERT_TRUE(rsyslog.ready());
  ASSERT_TRUE(sendsTo(host, rsyslog.port(), 1));
  ASSERT_TRUE(host.setLocal("Config", "HeartBeat", 1u));
  ASSERT_TRUE(cachesOnDriveC(host));
  AgentProcess agent(host, {"-c"}, TIME_SCALE);
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  ASSERT_TRUE(rsyslog.waitForLines(1, 20s)) << agent.log();
  EXPECT_NE(rsyslog.lines().front().find("Heartbeats have been enabled"), std::string::npos) << rsyslog.lines().front();
  ASSERT_TRUE(host.setLocal("Config", "ClientName", "renamed-client"));
  // Ten minutes of reset check are 600 ms here.
  ASSERT_TRUE(agent.waitForLog("Agent Internal Reset", 10s)) << agent.log();
  ASSERT_TRUE(test::waitUntil([&] { return agent.countInLog("Service started") >= 2; })) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
}

TEST(AgentConsole, ASecurityLogonRecordReachesRsyslogThroughAnObjective) {
  AgentHost host;
  test::Rsyslog rsyslog(test::Rsyslog::UDP);
  ASSERT_TRUE(rsyslog.ready());
  ASSERT_TRUE(sendsTo(host, rsyslog.port(), 0));
  ASSERT_TRUE(cachesOnDriveC(host));
  ASSERT_TRUE(host.setLocal("Config", "Audit", 1u));
  // Successful and failed logons of the Security log, any user.
  ASSERT_TRUE(host.setLocal("Objective", "Objective1", "0,4,4,4,0,1,0,0,0,0\t24\t32\t4624\t**\t0\t*\t0\t0\t*\t0\t0"));
  AgentProcess agent(host, {"-c"});
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  // The reader subscribes a moment after the start and reads what comes after: a record written
  // before is not read, so the record goes in again until one arrives.
  ASSERT_TRUE(logonUntilSeen(host, "alice", [&] { return rsyslog.lines(); })) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
}

// Of a policy key and its "5.0.0.0" subkey only the subkey is read when it exists; the key itself
// (the older layout) only when the subkey does not.
TEST(AgentConsole, APolicysNewerSubkeyHidesTheOlderKey) {
  struct Case {
    const char* name;
    const char* policy;
    bool subkey;
    const char* notice;
  } cases[] = {
      {"group policy, older key only", "Super Group Policy", false, "sent every 1 minutes(s)"},
      {"group policy, both", "Super Group Policy", true, "sent every 2 minutes(s)"},
      {"agent policy, older key only", "AuditService", false, "sent every 1 minutes(s)"},
      {"agent policy, both", "AuditService", true, "sent every 2 minutes(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHost host;
    test::Rsyslog rsyslog(test::Rsyslog::TCP);
    ASSERT_TRUE(rsyslog.ready());
    ASSERT_TRUE(sendsTo(host, rsyslog.port(), 1));
    ASSERT_TRUE(cachesOnDriveC(host));
    const std::string key = std::string("HKLM\\SOFTWARE\\Policies\\Kovarent\\") + c.policy;
    ASSERT_EQ(host.tool({"reg", "set", key + "\\Config", "HeartBeat", "dword", "1"}).exitCode, 0);
    if (c.subkey) {
      ASSERT_EQ(host.tool({"reg", "set", key + "\\5.0.0.0\\Config", "HeartBeat", "dword", "2"}).exitCode, 0);
    }
    AgentProcess agent(host, {"-c"});
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    ASSERT_TRUE(rsyslog.waitForLines(1, 20s)) << agent.log();
    EXPECT_NE(rsyslog.lines().front().find(c.notice), std::string::npos) << rsyslog.lines().front();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  }
}

TEST(AgentConsole, ASecondInstanceRefusesToStart) {
  AgentHost host;
  ASSERT_TRUE(cachesOnDriveC(host));
  AgentProcess first(host, {"-c"});
  ASSERT_TRUE(first.waitForLog("VELUN Initialisation complete")) << first.log();
  const auto second = host.velun({"-c"});
  EXPECT_NE(second.exitCode, 0);
  EXPECT_NE((second.out + second.err).find("FATAL ERROR: I cannot create the Velun Agent 'Mutex' lock"), std::string::npos)
      << second.out << second.err;
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.stop(SIGTERM), 0) << first.log();
}

}  // namespace
}  // namespace Velun::e2e
